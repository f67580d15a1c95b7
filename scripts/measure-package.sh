#!/usr/bin/env bash
# Package size, installed size, start-up time and idle CPU of the native controller and of the
# arm64 one under qemu-aarch64, side by side in one run against the simulated site (entry gate,
# no vehicle). The emulated figures only compare: a real board runs arm64 natively.
#
#   scripts/measure-package.sh [IDLE_SECONDS]      (default 30)
# Needs dist/manless_*_{amd64,arm64}.deb, the native build (BUILD_DIR, default build-rel) with
# manless-site, the arm64 build (ARM64_BUILD_DIR, default build-arm64) and its root.
set -euo pipefail
cd "$(dirname "$0")/.."
idle=${1:-30}
BUILD=${BUILD_DIR:-build-rel}
ARM_BUILD=${ARM64_BUILD_DIR:-build-arm64}
ROOT=${MANLESS_ARM64_SYSROOT:-/srv/pkg/sysroot-arm64}
site_bin=$BUILD/sim/site/manless-site
ticks=$(getconf CLK_TCK)

echo "| package | .deb bytes | Installed-Size KiB | manless bytes (stripped) |"
echo "|---|---|---|---|"
for arch in amd64 arm64; do
  deb=$(ls -t dist/manless_*_"$arch".deb 2>/dev/null | head -n 1) || true
  [ -n "$deb" ] || continue
  tmp=$(mktemp -d)
  dpkg-deb -x "$deb" "$tmp"
  echo "| $arch | $(stat -c %s "$deb") | $(dpkg-deb -f "$deb" Installed-Size) | $(stat -c %s "$tmp/usr/lib/manless/manless") |"
  rm -rf "$tmp"
done

# One controller in a fresh site: seconds from launch until ping answers, then CPU over $idle s.
measure() {
  local name=$1 exe=$2 dir out pid start ready t0 t1 c0 c1
  dir=$(mktemp -d /tmp/manless-measure.XXXXXX)
  out=$dir.out
  "$site_bin" --dir "$dir" --manless "$exe" --quiet >"$out" 2>&1 &
  pid=$!
  start=$(date +%s.%N)
  local deadline=$(($(date +%s) + 120))
  until [ -f "$dir/site.env" ]; do
    [ "$(date +%s)" -lt "$deadline" ] || { echo "$name: no site" >&2; kill -INT $pid; return 1; }
    sleep 0.05
  done
  # shellcheck disable=SC1091
  . "$dir/site.env"
  until curl -fsS --max-time 1 --noproxy '*' "$WEB_URL/api/v1/gate/ping" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$deadline" ] || { echo "$name: no ping" >&2; kill -INT $pid; return 1; }
    sleep 0.05
  done
  ready=$(date +%s.%N)
  until grep -q "The gate is up (pid" "$out"; do
    [ "$(date +%s)" -lt "$deadline" ] || { echo "$name: not up" >&2; kill -INT $pid; return 1; }
    sleep 0.05
  done
  local mpid
  mpid=$(sed -n 's/.*The gate is up (pid \([0-9]*\)).*/\1/p' "$out" | head -n 1)
  c0=$(awk '{print $14 + $15}' "/proc/$mpid/stat")
  t0=$(date +%s.%N)
  sleep "$idle"
  c1=$(awk '{print $14 + $15}' "/proc/$mpid/stat")
  t1=$(date +%s.%N)
  local rss
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$mpid/status")
  kill -INT $pid
  wait $pid || true
  awk -v n="$name" -v s="$start" -v r="$ready" -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v hz="$ticks" -v rss="$rss" \
    'BEGIN { printf "| %s | %.2f | %.2f | %d |\n", n, r - s, 100 * (c1 - c0) / hz / (t1 - t0), rss }'
  rm -rf "$dir" "$out"
}

wrapper=$(mktemp /tmp/manless-qemu.XXXXXX)
printf '#!/bin/sh\nexec qemu-aarch64-static -L "%s" "%s/manless"\n' "$ROOT" "$PWD/$ARM_BUILD" >"$wrapper"
chmod 0755 "$wrapper"
echo
echo "| controller | start-up to ping s | idle CPU % of one core over ${idle} s | RSS KiB |"
echo "|---|---|---|---|"
measure "native amd64" "$PWD/$BUILD/manless"
measure "arm64 under qemu-aarch64" "$wrapper"
rm -f "$wrapper"
