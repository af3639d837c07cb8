# Installing and packaging: `cmake --install` puts the program in bin, its WebSocket module in a
# private folder (lib/brevalto, found through the program's $ORIGIN-relative run path), the
# example configuration under share/doc, the man page and the bash completion. The simulators
# are installed only on request (`cmake --install <dir> --component sim`).
#
# CPack makes brevalto-tui_<version>_amd64.deb (`cpack -G DEB`, scripts/package.sh; it needs
# dpkg-shlibdeps from dpkg-dev and file).
include(GNUInstallDirs)

set(brevalto_docdir ${CMAKE_INSTALL_DATADIR}/doc/brevalto-tui)

install(TARGETS brevalto-tui RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS brevalto_dxtrade_ws LIBRARY DESTINATION ${BREVALTO_INSTALL_MODULEDIR}
  COMPONENT runtime)
install(FILES config.example.toml README.md DESTINATION ${brevalto_docdir} COMPONENT runtime)

# Debian keeps man pages compressed, without a time stamp (-n) so the package is reproducible.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(man_page ${CMAKE_CURRENT_BINARY_DIR}/brevalto-tui.1.gz)
add_custom_command(OUTPUT ${man_page}
  COMMAND ${GZIP_EXECUTABLE} -9nc ${CMAKE_CURRENT_SOURCE_DIR}/docs/brevalto-tui.1 > ${man_page}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/brevalto-tui.1
  COMMENT "Compressing the man page")
add_custom_target(brevalto_man_page ALL DEPENDS ${man_page})
install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
install(FILES docs/brevalto-tui.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME brevalto-tui COMPONENT runtime)

foreach(sim brevalto-dxsim brevalto-twssim)
  if(TARGET ${sim})
    install(TARGETS ${sim} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
      COMPONENT sim EXCLUDE_FROM_ALL)
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brevalto-tui)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Brevalto")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quorvanta Trader TUI")
set(CPACK_PACKAGE_DESCRIPTION
  "A keyboard-driven trading terminal for the console: positions, orders, quotes and hotkey\n"
  "orders for a DXtrade web platform account or for TWS / IB Gateway.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Brevalto developers <dev@brevalto.invalid>")
# dpkg-shlibdeps names the libraries linked at start (and the module's OpenSSL); libcurl and
# libsecret are opened at run time by soname, which it cannot see.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.88), libsecret-1-0 (>= 0.20)")
# A Secret Service to keep the login in, and the public certificate authorities for TLS.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, ca-certificates")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
