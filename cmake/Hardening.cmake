# Debian's hardening flags on the optimised builds (the ones the package is made
# from): dpkg-buildflags with hardening=+all gives the stack protector, the
# fortified libc functions, full RELRO and immediate binding. Its -O and -g are
# dropped so the build types' optimisation levels (and the cold code's -Os) stay
# ours; its -ffile-prefix-map names the directory it was run from, not ours.
# Sanitizer builds and Debug builds (fortify needs optimisation) go without.
option(TARVO_HARDENING "Debian's hardening flags on Release and RelWithDebInfo builds" ON)
find_program(TARVO_DPKG_BUILDFLAGS dpkg-buildflags)

function(tarvo_dpkg_buildflags name out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${TARVO_DPKG_BUILDFLAGS} --get ${name}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${name} failed")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-O|^-g|^-ffile-prefix-map=")
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

if(TARVO_HARDENING AND TARVO_SANITIZE STREQUAL "" AND TARVO_DPKG_BUILDFLAGS)
  tarvo_dpkg_buildflags(CPPFLAGS tarvo_cppflags)
  tarvo_dpkg_buildflags(CXXFLAGS tarvo_cxxflags)
  tarvo_dpkg_buildflags(LDFLAGS tarvo_ldflags)
  set(tarvo_optimised "$<CONFIG:Release,RelWithDebInfo>")
  add_compile_options("$<${tarvo_optimised}:${tarvo_cppflags};${tarvo_cxxflags}>")
  add_link_options("$<${tarvo_optimised}:${tarvo_ldflags}>")
  message(STATUS "hardening (optimised builds): ${tarvo_cppflags} ${tarvo_cxxflags} ${tarvo_ldflags}")
elseif(TARVO_HARDENING AND TARVO_SANITIZE STREQUAL "")
  message(STATUS "hardening: dpkg-buildflags not found, built without Debian's hardening flags")
endif()
