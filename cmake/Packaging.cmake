# What `cmake --install` puts in place and the Debian package that CPack makes of it: the two
# programs, their manual pages, the desktop entry, the icons, the copyright file and the
# changelog; nothing of the tests, benchmarks or fuzz targets.
if(DICTELLA_FUZZ OR CMAKE_CROSSCOMPILING OR NOT TARGET dictella_desktop OR NOT TARGET glossa_cli)
  return()
endif()
include(GNUInstallDirs)
set(DICTELLA_PACKAGE dictella-desktop)
set(packaging ${PROJECT_SOURCE_DIR}/packaging)

# One folder for both: the shell takes the glossa_cli beside its own executable.
install(TARGETS dictella_desktop glossa_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The entry's name, the icon's name and the windows' class are the application identifier.
set(DICTELLA_APP_ID org.dictella.desktop)
install(FILES ${PROJECT_SOURCE_DIR}/shell/${DICTELLA_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# Every size the tree holds ("48x48.png", "128x128@2x.png" for a doubled scale): a panel, a
# tray or the launcher then picks a sharp one.
file(GLOB icons CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/shell/icons/*x*.png)
foreach(icon ${icons})
  get_filename_component(size ${icon} NAME_WE)
  string(REGEX REPLACE "x$" "" size "${size}")
  install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
    RENAME ${DICTELLA_APP_ID}.png)
endforeach()

# Manual pages and the changelog go compressed, without a time stamp, as Debian has them.
set(compressed)
foreach(file glossa_cli.1 dictella_desktop.1 changelog)
  set(out ${CMAKE_BINARY_DIR}/packaging/${file}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E copy ${packaging}/${file} ${CMAKE_BINARY_DIR}/packaging/${file}
    COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/${file}
    DEPENDS ${packaging}/${file}
    VERBATIM)
  list(APPEND compressed ${out})
endforeach()
add_custom_target(dictella_packaging ALL DEPENDS ${compressed})
install(FILES ${CMAKE_BINARY_DIR}/packaging/glossa_cli.1.gz
  ${CMAKE_BINARY_DIR}/packaging/dictella_desktop.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
set(doc ${CMAKE_INSTALL_DATADIR}/doc/${DICTELLA_PACKAGE})
install(FILES ${packaging}/copyright DESTINATION ${doc})
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${doc}
  RENAME changelog.Debian.gz)
install(FILES ${packaging}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME ${DICTELLA_PACKAGE})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${DICTELLA_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Dictella)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Dictella desktop shell")
set(CPACK_PACKAGE_DESCRIPTION "Dictation companion of the Dictella voice-notes service.
The desktop shell dictella_desktop hosts the service's pages, with a HUD, a
tray menu and a global hotkey; glossa_cli recognises speech on the user's own
machine. The speech model is not in the package: it is downloaded on first
use. The recogniser needs a 64-bit x86 processor with AVX2, FMA and F16C.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Dictella developers <developers@dictella.app>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# The libraries come from the binaries; the programs that the shell starts do not.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "curl, osslsigncode, ca-certificates")
include(CPack)
