# Installation layout and the Debian packages (cpack -G DEB): "manless", the controller, and
# "manless-prompts" (architecture all), the spoken prompts the build generates for the simulated
# site. The executable goes to /usr/lib/manless; the package's postinst puts a copy into the gate's
# working folder, where the unit runs it.
include(GNUInstallDirs)
# "cpack" builds only what it installs, not every test (scripts/package.sh builds the prompts).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME controller)
set(MANLESS_PKG_DIR ${CMAKE_SOURCE_DIR}/packaging)

install(TARGETS manless RUNTIME DESTINATION lib/manless)
# The gate's device list and the helper that turns it into udev rules (docs/deployment.md).
install(FILES ${MANLESS_PKG_DIR}/udev/usb-devices DESTINATION /etc/manless)
install(PROGRAMS ${MANLESS_PKG_DIR}/udev/manless-udev-rules DESTINATION lib/manless)
# The unit, with a DeviceAllow= line for every register window of the board table, so the window a
# new board maps is allowed the moment the board is added.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/platform/gpio_devices.def MANLESS_GPIO_DEVICE_LINES REGEX "^GPIO_DEVICE\\(")
set(MANLESS_GPIO_DEVICES "")
foreach(line IN LISTS MANLESS_GPIO_DEVICE_LINES)
  if(NOT line MATCHES "^GPIO_DEVICE\\([A-Za-z0-9]+, \"(/dev/[a-z0-9]+)\"\\)$")
    message(FATAL_ERROR "gpio_devices.def: cannot read \"${line}\"")
  endif()
  list(APPEND MANLESS_GPIO_DEVICES ${CMAKE_MATCH_1})
endforeach()
list(REMOVE_DUPLICATES MANLESS_GPIO_DEVICES)
list(TRANSFORM MANLESS_GPIO_DEVICES PREPEND "DeviceAllow=" OUTPUT_VARIABLE MANLESS_GPIO_DEVICE_ALLOW)
list(TRANSFORM MANLESS_GPIO_DEVICE_ALLOW APPEND " rw")
list(JOIN MANLESS_GPIO_DEVICE_ALLOW "\n" MANLESS_GPIO_DEVICE_ALLOW)
set(MANLESS_UNIT_FILE ${CMAKE_BINARY_DIR}/packaging/manless.service)
configure_file(${MANLESS_PKG_DIR}/manless.service ${MANLESS_UNIT_FILE} @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/gpio_devices.def)
install(FILES ${MANLESS_UNIT_FILE} DESTINATION lib/systemd/system)
# For the fleet's Prometheus host: rules, examples, a Grafana dashboard and the generator of its
# scrape targets (docs/metrics.md).
install(FILES ${MANLESS_PKG_DIR}/prometheus/manless-rules.yml ${MANLESS_PKG_DIR}/prometheus/manless-dashboard.json
              ${MANLESS_PKG_DIR}/prometheus/prometheus.yml.example ${MANLESS_PKG_DIR}/prometheus/alertmanager.yml.example
        DESTINATION share/manless/prometheus)
install(PROGRAMS ${MANLESS_PKG_DIR}/prometheus/manless-file-sd DESTINATION lib/manless)
install(FILES ${CMAKE_SOURCE_DIR}/docs/example-config.yaml DESTINATION /etc/manless RENAME config.yaml
        PERMISSIONS OWNER_READ OWNER_WRITE)
# The prompts: a site's own recordings in a top-level media/ folder win over the generated speech.
if(EXISTS ${CMAKE_SOURCE_DIR}/media)
  set(MANLESS_PROMPTS_SOURCE ${CMAKE_SOURCE_DIR}/media)
else()
  set(MANLESS_PROMPTS_SOURCE ${MANLESS_MEDIA_DIR})
endif()
install(DIRECTORY ${MANLESS_PROMPTS_SOURCE}/ DESTINATION share/manless/media COMPONENT prompts
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ OPTIONAL)
install(FILES ${MANLESS_PKG_DIR}/debian/copyright DESTINATION share/doc/manless-prompts COMPONENT prompts)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION share/doc/manless FILES_MATCHING PATTERN "*.md")
install(FILES ${MANLESS_PKG_DIR}/debian/copyright DESTINATION share/doc/manless)
install(FILES ${MANLESS_PKG_DIR}/sudoers.example DESTINATION share/doc/manless/examples RENAME sudoers.manless)
# The access file and the address drop-in for sites that close the local server (docs/security.md).
install(FILES ${CMAKE_SOURCE_DIR}/docs/example-access.yaml ${MANLESS_PKG_DIR}/ip-address-allow.conf.example
        DESTINATION share/doc/manless/examples)
install(FILES ${MANLESS_PKG_DIR}/debian/lintian-overrides DESTINATION share/lintian/overrides RENAME manless)
# Debian wants the (native) changelog compressed reproducibly (no name, no time stamp).
set(MANLESS_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/changelog.gz)
execute_process(COMMAND gzip -9nc ${MANLESS_PKG_DIR}/debian/changelog OUTPUT_FILE ${MANLESS_CHANGELOG_GZ})
install(FILES ${MANLESS_CHANGELOG_GZ} DESTINATION share/doc/manless)
install(FILES ${MANLESS_CHANGELOG_GZ} DESTINATION share/doc/manless-prompts COMPONENT prompts)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL controller prompts)
set(CPACK_PACKAGE_NAME manless)
set(CPACK_DEBIAN_CONTROLLER_PACKAGE_NAME manless)
set(CPACK_DEBIAN_PROMPTS_PACKAGE_NAME manless-prompts)
set(CPACK_DEBIAN_PROMPTS_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_CONTROLLER_PACKAGE_RECOMMENDS manless-prompts)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Manless Developers <gate-team@example.org>")
set(CPACK_DEBIAN_CONTROLLER_DESCRIPTION
    "controller of an unattended parking gate\nThe gate controller drives the barrier, the field devices and the\npayments of one parking gate and talks to the parking back office.\nIt runs as the systemd service manless.service in the gate's working\nfolder /home/kiv/Programs/kiv-manless.")
set(CPACK_DEBIAN_PROMPTS_DESCRIPTION
    "spoken prompts of the parking gate controller\nThe Indonesian prompts the gate plays to drivers (welcome, goodbye,\npayment and error prompts, the IPL amounts), as 44.1 kHz stereo MP3\nfiles. The package copies them into the gate's working folder,\nnever over a file the site replaced.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The intercom's GStreamer elements are plugins, loaded at run time: no library dependency names
# them (the elements and their packages: IntercomElements in src/check/check.cpp).
set(CPACK_DEBIAN_CONTROLLER_PACKAGE_DEPENDS
    "adduser, init-system-helpers (>= 1.52), sudo, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice")
# A cross build's libraries are not in the host's dpkg database: scripts/package.sh works the
# library dependencies out against the arm64 root and hands them in.
set(MANLESS_SHLIB_DEPENDS "" CACHE STRING "Library dependencies worked out outside CPack (cross builds)")
if(MANLESS_SHLIB_DEPENDS)
  string(APPEND CPACK_DEBIAN_CONTROLLER_PACKAGE_DEPENDS ", ${MANLESS_SHLIB_DEPENDS}")
else()
  set(CPACK_DEBIAN_CONTROLLER_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_CONTROLLER_PACKAGE_CONTROL_EXTRA ${MANLESS_PKG_DIR}/debian/postinst ${MANLESS_PKG_DIR}/debian/prerm
                                                  ${MANLESS_PKG_DIR}/debian/postrm ${MANLESS_PKG_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PROMPTS_PACKAGE_CONTROL_EXTRA ${MANLESS_PKG_DIR}/debian-prompts/postinst)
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
