# `cmake --install <build> [--prefix P]`: the programs, the demo, a sample
# configuration and the systemd files, in the GNU layout under the prefix
# (README, "Running as a service").
include(GNUInstallDirs)

install(TARGETS webserver velmora-rar RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY demo/html DESTINATION ${CMAKE_INSTALL_DATADIR}/velmora/demo)
install(FILES demo/demo.sql DESTINATION ${CMAKE_INSTALL_DATADIR}/velmora/demo)
install(FILES dist/systemd/velmora.sysusers DESTINATION lib/sysusers.d RENAME velmora.conf)

# The sample configuration and the unit name paths under the prefix, so they
# are written at install time: `--prefix` is only known then.
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(root \"\$ENV{DESTDIR}\${prefix}\")
  set(VELMORA_BINDIR \"\${prefix}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/dist/systemd/velmora.service.in\"
                 \"\${root}/lib/systemd/system/velmora.service\" @ONLY)
  message(STATUS \"Installing: \${root}/lib/systemd/system/velmora.service\")

  file(READ \"${PROJECT_SOURCE_DIR}/demo/webserver.ini.in\" sample)
  string(REPLACE \"@HTML@\" \"\${prefix}/${CMAKE_INSTALL_DATADIR}/velmora/demo/html/\" sample \"\${sample}\")
  string(REPLACE \"@KEY@\" \"\" sample \"\${sample}\")
  string(APPEND sample \"MonitorAllowFrom=127.0.0.1, ::1\\n\")
  file(WRITE \"\${root}/${CMAKE_INSTALL_DATADIR}/doc/velmora/examples/webserver.ini\" \"\${sample}\")
  message(STATUS \"Installing: \${root}/${CMAKE_INSTALL_DATADIR}/doc/velmora/examples/webserver.ini\")
")
