# Install rules and packages.
#   Linux:   cmake -S . -B build-pkg -DCMAKE_INSTALL_PREFIX=/usr -DWEIGHTD_TESTS=OFF
#            ninja -C build-pkg && (cd build-pkg && cpack -G DEB)
#   Windows: (cd build-win && cpack -G ZIP)
# The service reads config.txt beside its executable.  On Linux the package
# puts a link to the administrator's copy in /etc there; on Windows the zip
# (like the installer, packaging/windows/build-msi) carries only
# config.example.txt, which the first run copies to config.txt, so that an
# update unpacked over the folder keeps the edited one.

set(CPACK_PACKAGE_NAME weightd)
set(CPACK_PACKAGE_VENDOR "weightd")
set(CPACK_PACKAGE_CONTACT "weightd maintainers <weightd@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "weighing scale on HTTP: serves a serial scale's weight as JSON")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(_pkg ${PROJECT_SOURCE_DIR}/packaging)

if(WIN32)
  install(TARGETS weightd RUNTIME DESTINATION .)
  # The Windows example: COM port names.
  install(FILES ${_pkg}/windows/config.example.txt ${_pkg}/windows/README.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME weightd-${PROJECT_VERSION}-windows-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(_out ${CMAKE_BINARY_DIR}/packaging)
  file(MAKE_DIRECTORY ${_out})
  file(CREATE_LINK /etc/weightd/config.txt ${_out}/config.txt SYMBOLIC)
  # On PATH for administrators; the service still finds its config.txt
  # beside the real file, since it resolves its own path.
  file(CREATE_LINK ../lib/weightd/weightd ${_out}/weightd SYMBOLIC)

  # Documentation as Debian wants it: compressed with no timestamp.
  find_program(GZIP_EXECUTABLE gzip REQUIRED)
  add_custom_command(OUTPUT ${_out}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${_pkg}/linux/changelog ${_out}/changelog
    COMMAND ${GZIP_EXECUTABLE} -9nf ${_out}/changelog
    DEPENDS ${_pkg}/linux/changelog VERBATIM)
  set(_docs ${_out}/changelog.gz)

  # Manual pages from their Markdown sources with pandoc (Debian pandoc).
  # Without it the build still works, but installing or packaging fails:
  # the units name the pages, so a package must never go out without them.
  # (Generated pages kept in the tree would need pandoc to check they are
  # current anyway, and one source cannot go stale.)
  # Markdown's extras do not fit a manual page: quotes stay straight
  # (config.txt's JSON is typed as the page shows it), "\r\n" is no TeX
  # command and <node> no HTML tag, both of which man pages drop; and keys
  # are never hyphenated across lines.
  find_program(PANDOC_EXECUTABLE pandoc)
  set(_man_pages weightd.8 weightd-sim.1)
  if(PANDOC_EXECUTABLE)
    foreach(page IN LISTS _man_pages)
      configure_file(${_pkg}/linux/${page}.md ${_out}/${page}.md @ONLY)
      add_custom_command(OUTPUT ${_out}/${page}.gz
        COMMAND ${PANDOC_EXECUTABLE} -s -f markdown-smart-raw_tex-raw_html -M hyphenate=false -t man -o ${_out}/${page} ${_out}/${page}.md
        COMMAND ${GZIP_EXECUTABLE} -9nf ${_out}/${page}
        DEPENDS ${_out}/${page}.md VERBATIM)
      list(APPEND _docs ${_out}/${page}.gz)
      string(REGEX REPLACE ".*\\." "" _section ${page})
      install(FILES ${_out}/${page}.gz DESTINATION share/man/man${_section})
    endforeach()
  else()
    message(STATUS "pandoc not found: the manual pages cannot be made, so installing and packaging will fail")
    install(CODE "message(FATAL_ERROR \"no manual pages: pandoc was not found (apt install pandoc, then run cmake again)\")")
  endif()
  add_custom_target(package_docs ALL DEPENDS ${_docs})

  install(TARGETS weightd RUNTIME DESTINATION lib/weightd)
  # HTTPS, loaded only when configured (cmake/tls.cmake): beside the
  # executable, where it looks first.
  if(TARGET weightd-tls)
    install(TARGETS weightd-tls LIBRARY DESTINATION lib/weightd PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  install(FILES ${_out}/config.txt DESTINATION lib/weightd)
  install(FILES ${_out}/weightd DESTINATION sbin)
  install(TARGETS weightd-sim RUNTIME DESTINATION bin)
  install(FILES ${PROJECT_SOURCE_DIR}/config.example.txt DESTINATION /etc/weightd RENAME config.txt)
  install(FILES ${_pkg}/linux/weightd.service ${_pkg}/linux/weightd@.service DESTINATION /lib/systemd/system)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${_pkg}/linux/copyright ${_out}/changelog.gz
          DESTINATION share/doc/weightd)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # CPack puts the summary first and indents these lines itself.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"weightd reads the text a weighing scale sends on a serial line (RS-232,
USB adapters), takes the current weight from it with one of seven parsing
algorithms (four for plain text, and the Toledo, SICS and SMA protocols)
and answers GET / over HTTP with a small JSON object, for
warehouse, shop-floor and point-of-sale software that polls it. A status
page for browsers is at /ui.

The package runs it as a systemd service under its own system user,
configured in /etc/weightd/config.txt; the template unit weightd@.service
runs one instance per scale. weightd-sim, a simulated scale on a
pseudo-terminal, checks an installation without a scale.")
  # adduser: postinst creates the service's system user.  libmosquitto1:
  # the service loads it at run time when MqttBroker is set, so the link
  # shows no dependency on it; 1.6 brought mosquitto_int_option.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libmosquitto1 (>= 1.6)")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_pkg}/linux/conffiles ${_pkg}/linux/postinst ${_pkg}/linux/prerm ${_pkg}/linux/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
