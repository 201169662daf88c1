# Debian's hardening flags for what the package ships (tarvo_harden, called by
# Packaging.cmake on the programs, libraries and the static libraries linked into
# them): dpkg-buildflags with hardening=+all gives the stack protector, the
# fortified libc functions, full RELRO and immediate binding. Its -O and -g are
# dropped so the build types' optimisation levels (and the cold code's -Os) stay
# ours; its -ffile-prefix-map names the directory it was run from, not ours.
# Only the optimised builds (fortify needs optimisation) and no sanitizer build
# take them; tests and benchmarks keep plain flags of their own.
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

set(TARVO_HARDEN_COMPILE "")
set(TARVO_HARDEN_LINK "")
if(TARVO_HARDENING AND TARVO_SANITIZE STREQUAL "" AND TARVO_DPKG_BUILDFLAGS)
  tarvo_dpkg_buildflags(CPPFLAGS cppflags)
  tarvo_dpkg_buildflags(CXXFLAGS cxxflags)
  tarvo_dpkg_buildflags(LDFLAGS ldflags)
  set(TARVO_HARDEN_COMPILE ${cppflags} ${cxxflags})
  set(TARVO_HARDEN_LINK ${ldflags})
  message(STATUS "hardening (optimised builds): ${TARVO_HARDEN_COMPILE} ${TARVO_HARDEN_LINK}")
elseif(TARVO_HARDENING AND TARVO_SANITIZE STREQUAL "")
  message(STATUS "hardening: dpkg-buildflags not found, built without Debian's hardening flags")
endif()

function(tarvo_harden)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE
      "$<$<CONFIG:Release,RelWithDebInfo>:${TARVO_HARDEN_COMPILE}>")
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY")
      target_link_options(${target} PRIVATE
        "$<$<CONFIG:Release,RelWithDebInfo>:${TARVO_HARDEN_LINK}>")
    endif()
  endforeach()
endfunction()
