# Cross build for the gate's board (Debian arm64) with Debian's aarch64 cross compiler against an
# arm64 root that holds the -dev packages (MANLESS_ARM64_SYSROOT, made by scripts/cross-arm64.sh).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT MANLESS_ARM64_SYSROOT)
  set(MANLESS_ARM64_SYSROOT "$ENV{MANLESS_ARM64_SYSROOT}")
endif()
if(NOT MANLESS_ARM64_SYSROOT)
  set(MANLESS_ARM64_SYSROOT /srv/pkg/sysroot-arm64)
endif()
set(CMAKE_SYSROOT ${MANLESS_ARM64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH ${MANLESS_ARM64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Test discovery runs the arm64 test binaries through user-mode emulation.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static;-L;${MANLESS_ARM64_SYSROOT})

# pkg-config reads the root's .pc files and prefixes their paths with the root.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${MANLESS_ARM64_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
    "${MANLESS_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${MANLESS_ARM64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(MANLESS_DEB_ARCH arm64)
# The aarch64 compiler's format-truncation analysis reports snprintf into buffers sized for the
# real ranges (dates, times) as possible truncations the amd64 build does not see.
set(CMAKE_C_FLAGS_INIT "-Wno-format-truncation")
set(CMAKE_CXX_FLAGS_INIT "-Wno-format-truncation")
