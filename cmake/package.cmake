# The Debian package: both programs, the desktop entries (the program and its
# sign-in callback handler) and the icon. The translations are compiled into
# the program. `cpack --config <build>/CPackConfig.cmake` packs an existing
# build tree without building again (the release preset is meant for it).
include(GNUInstallDirs)
install(TARGETS vantry-desktop vantryctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/vantry-desktop.desktop
              ${CMAKE_SOURCE_DIR}/packaging/linux/vantry-desktop-callback.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/src/ui/images/icon.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME vantry-desktop.svg)

# The manual pages, written from each program's own --help at build time.
set(man_dir ${CMAKE_BINARY_DIR}/man)
set(man_pages)
foreach(prog vantry-desktop vantryctl)
  if(prog STREQUAL vantry-desktop)
    set(summary "desktop client of the Vantry cloud file store")
  else()
    set(summary "drive the running vantry-desktop from a terminal")
  endif()
  add_custom_command(OUTPUT ${man_dir}/${prog}.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
    COMMAND ${CMAKE_COMMAND} -DPROG=$<TARGET_FILE:${prog}> -DNAME=${prog} "-DSUMMARY=${summary}"
            -DOUT=${man_dir}/${prog}.1.gz -P ${CMAKE_SOURCE_DIR}/cmake/manpage.cmake
    DEPENDS ${prog} ${CMAKE_SOURCE_DIR}/cmake/manpage.cmake
    COMMENT "Manual page of ${prog}" VERBATIM)
  list(APPEND man_pages ${man_dir}/${prog}.1.gz)
endforeach()
add_custom_target(manpages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# What Debian wants of every package: its changelog (compressed, no time
# stamp) and its copyright file.
set(changelog_gz ${CMAKE_BINARY_DIR}/changelog.Debian.gz)
find_program(GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND ${GZIP} -9n -c ${CMAKE_SOURCE_DIR}/packaging/linux/changelog.Debian > ${changelog_gz}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/linux/changelog.Debian VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${changelog_gz})
install(FILES ${changelog_gz} ${CMAKE_SOURCE_DIR}/packaging/linux/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vantry-desktop)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME vantry-desktop)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantry-desktop)
set(CPACK_PACKAGE_VENDOR Torvanel)
set(CPACK_PACKAGE_CONTACT "Vantry-Desktop developers <desktop@vantry.torvanel.eu>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop client of the Vantry cloud file store")
# One string: several would be joined as a CMake list, with ';' between.
set(CPACK_PACKAGE_DESCRIPTION
    "Keeps a local folder of every signed-in Vantry account in step with the\n\
service: files on demand, uploads, downloads, conflict copies and renames,\n\
with a tray icon, a small window and the vantryctl command.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY vantry-desktop)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The Debian revision of packaging/linux/changelog.Debian's first entry.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://vantry.torvanel.eu")
# The Debian packages of the libraries both programs load (Debian 12), the
# Qt platform plugins that show the window, and xdg-utils for the browser,
# the file manager and the callback handler's registration.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6, libstdc++6, libqt6core6, libqt6gui6, libqt6widgets6, libqt6dbus6, qt6-qpa-plugins, libcurl4, liblmdb0, libssl3, libsecret-1-0, libglib2.0-0, libgoogle-perftools4, libxcb1, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
set(CPACK_STRIP_FILES ON)
include(CPack)
