# `cmake --install <build> [--prefix P]`: the programs, the demo, a sample
# configuration and the systemd files, in the GNU layout under the prefix
# (README, "Running as a service").
include(GNUInstallDirs)

install(TARGETS webserver velmora-rar RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The demo as demo/install.sh lays it out in a folder that is both the
# working folder and the HTML directory: the pages, the JavaScript client
# module, the report template, and demo.sql to make demo.db from.
file(GLOB VELMORA_DEMO_PAGES ${PROJECT_SOURCE_DIR}/demo/html/*)
file(GLOB VELMORA_CLIENT_MODULES ${PROJECT_SOURCE_DIR}/clients/js/*.js)
install(FILES ${VELMORA_DEMO_PAGES} ${VELMORA_CLIENT_MODULES} demo/demo.sql
        DESTINATION ${CMAKE_INSTALL_DATADIR}/velmora/demo)
install(DIRECTORY demo/templates DESTINATION ${CMAKE_INSTALL_DATADIR}/velmora/demo
        FILES_MATCHING PATTERN "*.xls")
install(FILES dist/systemd/velmora.sysusers DESTINATION lib/sysusers.d RENAME velmora.conf)

# The unit names the programs under the prefix, so it is written at install
# time (`--prefix` is only known then). The sample configuration is the
# demo's for the unit's working folder /var/lib/velmora, which serves as its
# HTML directory too; it has no TransportKey.
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(root \"\$ENV{DESTDIR}\${prefix}\")
  set(VELMORA_BINDIR \"\${prefix}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/dist/systemd/velmora.service.in\"
                 \"\${root}/lib/systemd/system/velmora.service\" @ONLY)
  message(STATUS \"Installing: \${root}/lib/systemd/system/velmora.service\")

  file(READ \"${PROJECT_SOURCE_DIR}/demo/webserver.ini.in\" sample)
  string(REPLACE \"@HTML@\" \"/var/lib/velmora/\" sample \"\${sample}\")
  string(REPLACE \"@KEY@\" \"\" sample \"\${sample}\")
  string(APPEND sample \"MonitorAllowFrom=127.0.0.1, ::1\\n\")
  file(WRITE \"\${root}/${CMAKE_INSTALL_DATADIR}/doc/velmora/examples/webserver.ini\" \"\${sample}\")
  message(STATUS \"Installing: \${root}/${CMAKE_INSTALL_DATADIR}/doc/velmora/examples/webserver.ini\")
")
