#!/bin/sh
# Requests per second and latency of the real controller's ping route on loopback, in a simulated
# site: first with the gate idle, then while entry vehicles cycle through it (pins driven by
# manless-site --cycles).
# Usage: bench/site/wrk_cycle.sh [build-dir] [seconds] [connections]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-bench}
secs=${2:-10}
conns=${3:-16}
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target manless manless-site >/dev/null

work=$(mktemp -d /tmp/manless-wrkXXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a site in $work/$1 with extra manless-site options; sets pid and url.
start_site() {
  dir="$work/$1"
  shift
  "$build/sim/site/manless-site" --dir "$dir" --manless "$build/manless" "$@" >"$work/site.out" 2>&1 &
  pid=$!
  url=""
  for _ in $(seq 1 300); do
    if grep -q "The gate is up" "$work/site.out" 2>/dev/null; then
      url=$(sed -n 's/^WEB_URL=//p' "$dir/site.env")
      break
    fi
    kill -0 "$pid" 2>/dev/null || { cat "$work/site.out" >&2; echo "site did not start" >&2; exit 1; }
    sleep 0.1
  done
  [ -n "$url" ] || { echo "site did not come up" >&2; exit 1; }
}

stop_site() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}

echo "== ping route of manless, idle gate, ${secs}s, 2 threads, ${conns} connections, loopback"
start_site idle --quiet
wrk -t2 -c"$conns" -d"${secs}s" --latency "$url/api/v1/gate/ping"
stop_site

echo
echo "== ping route of manless while entry vehicles cycle, ${secs}s, 2 threads, ${conns} connections"
start_site busy --quiet --cycles 0
wrk -t2 -c"$conns" -d"${secs}s" --latency "$url/api/v1/gate/ping"
stop_site
passed=$(grep -c "passed in" "$work/site.out" || true)
failed=$(grep -c " failed: " "$work/site.out" || true)
echo "vehicle cycles during the run: $passed passed, $failed failed"
grep "passed in\| failed: " "$work/site.out" | sed 's/^/  /' | tail -n 20
