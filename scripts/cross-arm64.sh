#!/usr/bin/env bash
# Cross build for the gate's board (Debian bookworm arm64) and the unit tests under qemu-aarch64.
# Not part of .ci/run: the first run sets up an arm64 root with the -dev packages (minutes), and
# the build itself takes as long as a native Release build of everything.
#
#   scripts/cross-arm64.sh            set up (once), build, package, run the unit tests
#   scripts/cross-arm64.sh --deps     only the set-up
#
# Why a root and not multiarch :arm64 packages on the host: libyaml-cpp-dev and the GStreamer
# -dev packages are not co-installable across architectures in bookworm, so apt would remove the
# host's amd64 ones. The arm64 -dev packages live in their own root (debootstrap, run under
# qemu-user-static through binfmt) and the host's aarch64-linux-gnu-g++ builds against it.
# Needs root (debootstrap, chroot, binfmt registration).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=${MANLESS_ARM64_SYSROOT:-/srv/pkg/sysroot-arm64}
MIRROR=${MIRROR:-http://deb.debian.org/debian}
BUILD=${BUILD_DIR:-build-arm64}
export MANLESS_ARM64_SYSROOT=$ROOT

arm64_dev=(
  libc6-dev libstdc++-12-dev libgtest-dev libgmock-dev
  libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libyaml-cpp-dev libfmt-dev libssl-dev
  libusb-1.0-0-dev libmpg123-dev libasound2-dev portaudio19-dev libopus-dev libhttp-parser-dev
  libqrencode-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
)

host_tools() {
  local need=()
  for p in crossbuild-essential-arm64 qemu-user-static debootstrap; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
  done
  if [ ${#need[@]} -gt 0 ]; then
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}"
  fi
}

binfmt() {
  # Lets the kernel run arm64 programs in the root (dpkg's maintainer scripts) through qemu.
  [ -f /proc/sys/fs/binfmt_misc/register ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] || cat /usr/lib/binfmt.d/qemu-aarch64.conf >/proc/sys/fs/binfmt_misc/register
}

sysroot() {
  if [ ! -x "$ROOT/usr/bin/apt-get" ]; then
    debootstrap --arch=arm64 --variant=minbase bookworm "$ROOT" "$MIRROR"
  fi
  # The marker holds the list it was made for: a package added to the list is installed next run.
  if [ "$(cat "$ROOT/.manless-dev" 2>/dev/null)" != "${arm64_dev[*]}" ]; then
    chroot "$ROOT" apt-get update -q
    chroot "$ROOT" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${arm64_dev[@]}"
    # Absolute symlinks (lib.so -> /usr/lib/...) would point into the host: make them root-relative.
    find "$ROOT/usr/lib" -type l -lname '/*' | while read -r l; do
      t=$(readlink "$l")
      case "$t" in "$ROOT"/*) t=${t#"$ROOT"} ;; esac
      ln -srfn "$ROOT$t" "$l"
    done
    echo "${arm64_dev[*]}" >"$ROOT/.manless-dev"
  fi
}

host_tools
binfmt
sysroot
[ "${1:-}" = "--deps" ] && exit 0

start=$(date +%s)
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$PWD/packaging/toolchain-aarch64.cmake"
BUILD_DIR=$BUILD scripts/package.sh arm64
packaged=$(date +%s)
nice ninja -C "$BUILD" -j"${JOBS:-2}"
built=$(date +%s)
# The unit tests under emulation; QEMU_LD_PREFIX lets them find the arm64 libraries.
# qemu looks up absolute paths in the root first: /dev/ptmx there must be the host's (the card
# reader tests use pseudo-terminals).
export QEMU_LD_PREFIX=$ROOT
mountpoint -q "$ROOT/dev" || mount --rbind /dev "$ROOT/dev"
trap 'umount -R "$ROOT/dev" 2>/dev/null || true' EXIT
ctest --test-dir "$BUILD" -L unit -j"${JOBS:-2}" --output-on-failure ${CTEST_ARGS:-}
end=$(date +%s)
echo "cross-arm64: package $((packaged - start)) s, rest of the build $((built - packaged)) s, unit tests $((end - built)) s"
