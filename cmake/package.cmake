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

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantry-desktop)
set(CPACK_PACKAGE_VENDOR Torvanel)
set(CPACK_PACKAGE_CONTACT "Vantry-Desktop developers <desktop@vantry.torvanel.eu>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop client of the Vantry cloud file store")
set(CPACK_PACKAGE_DESCRIPTION
    "Keeps a local folder of every signed-in Vantry account in step with the service:\n"
    "files on demand, uploads, downloads, conflict copies and renames, with a tray icon,\n"
    "a small window and the vantryctl command.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY vantry-desktop)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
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
