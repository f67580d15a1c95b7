#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the site simulator need.
# Non-interactive and idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  clang clang-format clang-tidy libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libyaml-cpp-dev libfmt-dev libssl-dev
  libusb-1.0-0-dev umockdev libumockdev-dev
  libmpg123-dev libasound2-dev libasound2-plugins alsa-utils lame sox
  portaudio19-dev libopus-dev python3-aiortc python3-numpy
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  libnice-dev
  wrk nginx-light libhttp-parser-dev prometheus prometheus-alertmanager
  openssl
  libqrencode-dev espeak-ng chromium
  lintian
  qemu-system-x86 qemu-utils debootstrap
)
# The arm64 cross build and the install test under emulation (scripts/cross-arm64.sh,
# scripts/arm64-install-test.sh) only: MANLESS_CROSS=1.
if [ "${MANLESS_CROSS:-0}" = 1 ]; then
  packages+=(crossbuild-essential-arm64 qemu-user-static debootstrap)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node and npm drive the dashboard's browser test. A machine may already carry a Node build of its
# own with npm inside it, which Debian's npm package conflicts with: take whatever node and npm are
# on the PATH, and Debian's only when there are none.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
