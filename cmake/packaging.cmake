# Install rules and packages.
#   Linux:   cmake -S . -B build-pkg -DCMAKE_INSTALL_PREFIX=/usr -DWEIGHTD_TESTS=OFF
#            ninja -C build-pkg && (cd build-pkg && cpack -G DEB)
#   Windows: (cd build-win && cpack -G ZIP)
# The service reads config.txt beside its executable, so each package puts
# one there: on Linux a link to the administrator's copy in /etc.

set(CPACK_PACKAGE_NAME weightd)
set(CPACK_PACKAGE_VENDOR "weightd")
set(CPACK_PACKAGE_CONTACT "weightd maintainers <weightd@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Weighing scale on HTTP: reads a serial scale, serves its weight as JSON")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(_pkg ${PROJECT_SOURCE_DIR}/packaging)

if(WIN32)
  install(TARGETS weightd RUNTIME DESTINATION .)
  # The Windows example: COM port names, and line ends Notepad shows.
  install(FILES ${_pkg}/windows/config.txt ${_pkg}/windows/README.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME weightd-${PROJECT_VERSION}-windows-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(_link ${CMAKE_BINARY_DIR}/packaging/config.txt)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
  file(CREATE_LINK /etc/weightd/config.txt ${_link} SYMBOLIC)

  install(TARGETS weightd RUNTIME DESTINATION lib/weightd)
  install(FILES ${_link} DESTINATION lib/weightd)
  install(FILES ${PROJECT_SOURCE_DIR}/config.example.txt DESTINATION /etc/weightd RENAME config.txt)
  install(FILES ${_pkg}/linux/weightd.service DESTINATION /lib/systemd/system)
  install(FILES ${_pkg}/linux/weightd.logrotate DESTINATION /etc/logrotate.d RENAME weightd)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/weightd)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # adduser: postinst creates the service's system user.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_pkg}/linux/conffiles ${_pkg}/linux/postinst ${_pkg}/linux/prerm ${_pkg}/linux/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
