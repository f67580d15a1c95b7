# Installation layout and the Debian package (cpack -G DEB). The executable goes to /usr/lib/manless;
# the package's postinst puts a copy into the gate's working folder, where the unit runs it.
include(GNUInstallDirs)
# "cpack" builds only what it installs, not every test.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(MANLESS_PKG_DIR ${CMAKE_SOURCE_DIR}/packaging)

install(TARGETS manless RUNTIME DESTINATION lib/manless)
install(FILES ${MANLESS_PKG_DIR}/manless.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/docs/example-config.yaml DESTINATION /etc/manless RENAME config.yaml
        PERMISSIONS OWNER_READ OWNER_WRITE)
if(EXISTS ${CMAKE_SOURCE_DIR}/media)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/media/ DESTINATION share/manless/media FILE_PERMISSIONS OWNER_READ OWNER_WRITE
          GROUP_READ WORLD_READ)
endif()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION share/doc/manless FILES_MATCHING PATTERN "*.md")
install(FILES ${MANLESS_PKG_DIR}/debian/copyright DESTINATION share/doc/manless)
install(FILES ${MANLESS_PKG_DIR}/sudoers.example DESTINATION share/doc/manless/examples RENAME sudoers.manless)
install(FILES ${MANLESS_PKG_DIR}/debian/lintian-overrides DESTINATION share/lintian/overrides RENAME manless)
# Debian wants the (native) changelog compressed reproducibly (no name, no time stamp).
set(MANLESS_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/changelog.gz)
execute_process(COMMAND gzip -9nc ${MANLESS_PKG_DIR}/debian/changelog OUTPUT_FILE ${MANLESS_CHANGELOG_GZ})
install(FILES ${MANLESS_CHANGELOG_GZ} DESTINATION share/doc/manless)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME manless)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Manless Developers <gate-team@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "controller of an unattended parking gate")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The gate controller drives the barrier, the field devices and the\npayments of one parking gate and talks to the parking back office.\nIt runs as the systemd service manless.service in the gate's working\nfolder /home/kiv/Programs/kiv-manless.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.52), sudo")
# A cross build's libraries are not in the host's dpkg database: scripts/package.sh works the
# library dependencies out against the arm64 root and hands them in.
set(MANLESS_SHLIB_DEPENDS "" CACHE STRING "Library dependencies worked out outside CPack (cross builds)")
if(MANLESS_SHLIB_DEPENDS)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${MANLESS_SHLIB_DEPENDS}")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${MANLESS_PKG_DIR}/debian/postinst ${MANLESS_PKG_DIR}/debian/prerm
                                       ${MANLESS_PKG_DIR}/debian/postrm ${MANLESS_PKG_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  if(MANLESS_DEB_ARCH)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${MANLESS_DEB_ARCH})
  else()
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()
include(CPack)
