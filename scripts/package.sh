#!/usr/bin/env bash
# Builds the Debian package of manless for one architecture and checks it with lintian.
#   scripts/package.sh amd64   native build
#   scripts/package.sh arm64   cross build (toolchain from scripts/cross-arm64.sh --deps)
# The .deb lands in dist/. BUILD_DIR overrides the build folder (default build-pkg-<arch>).
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-}
case "$arch" in
  amd64) toolchain=() ;;
  arm64) toolchain=(-DCMAKE_TOOLCHAIN_FILE="$PWD/packaging/toolchain-aarch64.cmake") ;;
  *)
    echo "usage: $0 amd64|arm64" >&2
    exit 2
    ;;
esac
build=${BUILD_DIR:-build-pkg-$arch}
jobs=${JOBS:-2}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMANLESS_DEB_ARCH="$arch" "${toolchain[@]}" >/dev/null
nice ninja -C "$build" -j"$jobs" manless
if [ "$arch" = arm64 ]; then
  # dpkg-shlibdeps against the arm64 root: its packages' shlibs files name the dependencies.
  root=${MANLESS_ARM64_SYSROOT:-/srv/pkg/sysroot-arm64}
  work=$(mktemp -d)
  mkdir "$work/debian"
  printf 'Source: manless\n\nPackage: manless\nArchitecture: arm64\n' >"$work/debian/control"
  cat "$root"/var/lib/dpkg/info/*.shlibs | grep -v -e '^#' -e '^udeb:' >"$work/debian/shlibs.local"
  exe=$(realpath "$build/manless")
  deps=$(cd "$work" && dpkg-shlibdeps -O -l"$root/usr/lib/aarch64-linux-gnu" "$exe" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
  rm -rf "$work"
  [ -n "$deps" ] || { echo "package: no library dependencies found in $root" >&2; exit 1; }
  cmake -S . -B "$build" -DMANLESS_SHLIB_DEPENDS="$deps" >/dev/null
fi
(cd "$build" && cpack -G DEB >/dev/null)
mkdir -p dist
deb=$(ls -t "$build"/manless_*_"$arch".deb | head -n 1)
cp "$deb" dist/
deb=dist/$(basename "$deb")
echo "package: $deb ($(stat -c %s "$deb") bytes)"
if command -v lintian >/dev/null; then
  # Errors and warnings fail the build; the documented overrides ship in the package.
  lintian --fail-on error,warning "$deb"
  echo "lintian: clean"
else
  echo "lintian: not installed (apt-get install lintian)" >&2
  exit 1
fi
