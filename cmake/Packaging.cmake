# The Debian package (cpack -G DEB): the installation layout of an agent,
# /opt/tarvo/agent/bin holding the programs, the module and its libraries and
# conf/, with /opt/tarvo/globalcfg and /opt/tarvo/tarvo_update beside, and a
# systemd unit that runs tarvo-host.
set(TARVO_APP_DIR opt/tarvo/agent/bin)
set(TARVO_DOC_DIR usr/share/doc/tarvo-agent)

# Installed programs find the libraries beside them.
set_target_properties(tarvo-host tarvo-ipc tarvo-netcheck tarvo-refserver tarvoNetWork olm tarvohost
  PROPERTIES INSTALL_RPATH "$ORIGIN")
# What ships is built with Debian's hardening flags (cmake/Hardening.cmake),
# with the static libraries linked into it.
tarvo_harden(tarvo-host tarvo-ipc tarvo-netcheck tarvo-refserver tarvoNetWork olm tarvohost
  tarvonet_core tarvo_rsa_keypair)
install(TARGETS tarvo-host tarvo-ipc tarvo-netcheck tarvo-refserver
  RUNTIME DESTINATION ${TARVO_APP_DIR})
install(TARGETS tarvoNetWork olm tarvohost LIBRARY DESTINATION ${TARVO_APP_DIR})
install(FILES packaging/network_config RENAME network_config.sample
  DESTINATION ${TARVO_APP_DIR}/conf PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES packaging/agent_config RENAME agent_config.sample
  DESTINATION ${TARVO_APP_DIR}/conf PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(DIRECTORY DESTINATION opt/tarvo/globalcfg)
install(DIRECTORY DESTINATION opt/tarvo/tarvo_update)
install(FILES packaging/tarvo-agent.service DESTINATION lib/systemd/system
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES packaging/copyright docs/configuration.md docs/operations.md docs/architecture.md
  DESTINATION ${TARVO_DOC_DIR} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The programs an operator types, on PATH. Across top-level directories Debian
# wants absolute links; run through them a program still finds its installation
# (/proc/self/exe names the target).
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
foreach(program tarvo-ipc tarvo-netcheck)
  file(CREATE_LINK /${TARVO_APP_DIR}/${program} ${CMAKE_BINARY_DIR}/packaging/${program} SYMBOLIC)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${program} DESTINATION usr/bin)
endforeach()
foreach(program tarvo-ipc tarvo-netcheck)
  execute_process(COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/man/${program}.1
    OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/${program}.1.gz)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/packaging/man/${program}.1)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${program}.1.gz DESTINATION usr/share/man/man1
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
install(FILES packaging/lintian-overrides RENAME tarvo-agent
  DESTINATION usr/share/lintian/overrides PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Debian wants the changelog compressed, reproducibly (no name, no time stamp).
set(TARVO_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
execute_process(COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/changelog
  OUTPUT_FILE ${TARVO_CHANGELOG_GZ})
install(FILES ${TARVO_CHANGELOG_GZ} DESTINATION ${TARVO_DOC_DIR}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvo-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host security agent: host, network module and tools")
set(CPACK_PACKAGE_DESCRIPTION
  "The agent host tarvo-host with the network-communication module, the local\nclient tarvo-ipc, the installation check tarvo-netcheck and the reference\nmanagement server tarvo-refserver, laid out in /opt/tarvo, with a systemd\nunit that runs the host.")
set(CPACK_PACKAGE_CONTACT "tarvo maintainers <maintainers@tarvo.invalid>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
# libcurl is loaded with dlopen (runtime/http/CurlLibrary.cpp), which
# dpkg-shlibdeps cannot see: it is named here. Every other library is linked.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates, libcurl4, libsqlite3-0")
# postinst lays out the configuration and enables the unit, prerm stops the
# host, postrm's purge removes what the host wrote (see docs/operations.md).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm
  ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
