# What `cmake --install` puts in place and the Debian package that CPack makes of it: the two
# programs, the desktop entry and the icons; nothing of the tests, benchmarks or fuzz targets.
if(DICTELLA_FUZZ OR CMAKE_CROSSCOMPILING OR NOT TARGET dictella_desktop OR NOT TARGET glossa_cli)
  return()
endif()
include(GNUInstallDirs)

# One folder for both: the shell takes the glossa_cli beside its own executable.
install(TARGETS dictella_desktop glossa_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The entry's name, the icon's name and the windows' class are the application identifier.
set(DICTELLA_APP_ID org.dictella.desktop)
install(FILES ${PROJECT_SOURCE_DIR}/shell/${DICTELLA_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 32 128 256)
  install(FILES ${PROJECT_SOURCE_DIR}/shell/icons/${size}x${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
    RENAME ${DICTELLA_APP_ID}.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dictella-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Dictella)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Dictella desktop shell")
set(CPACK_PACKAGE_DESCRIPTION "Dictation companion of the Dictella voice-notes service.
The desktop shell dictella_desktop hosts the service's pages, with a HUD, a tray
menu and a global hotkey; glossa_cli recognises speech on the user's own machine.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER Dictella)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# The libraries come from the binaries; the programs that the shell starts do not.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "curl, osslsigncode, ca-certificates")
include(CPack)
