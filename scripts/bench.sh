#!/bin/sh
# The controller's figures in one table, each beside its reference measured in the same run:
# idle CPU and wake-ups (intercom off and on) beside the floor of the required periodic work,
# resident and private memory idle and after vehicle cycles, start-up to the local server
# answering, operator open -> relay 1 high idle and with vehicles cycling next door, and the
# local server's ping beside nginx.
#
#   scripts/bench.sh          full run (about 5 minutes)
#   scripts/bench.sh smoke    every measurement briefly (under 2 minutes); fails on errors only
#
# Builds what it needs with the default preset (BUILD_DIR, default build). Needs wrk and
# nginx-light (scripts/install-deps.sh).
set -eu
cd "$(dirname "$0")/.."
mode=${1:-full}
case "$mode" in full | smoke) ;; *) echo "usage: scripts/bench.sh [smoke]" >&2; exit 2 ;; esac
build=${BUILD_DIR:-build}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target manless site_bench server_ping_bench >/dev/null

if [ "$mode" = smoke ]; then
  "$build/bench/site/site_bench" --manless "$build/manless" --smoke
  ping_secs=1
  ping_rounds=1
else
  "$build/bench/site/site_bench" --manless "$build/manless"
  ping_secs=5
  ping_rounds=3
fi

# The ping rows of the same table: manless beside nginx, round after round.
out=$(mktemp /tmp/manless-pingXXXXXX)
trap 'rm -f "$out"' EXIT
BUILD="$PWD/$build" sh bench/server/wrk_ping.sh "$ping_secs" "$ping_rounds" >"$out"
awk '
  / manless: / { sub(/^ +/, ""); split($0, a, "  manless: "); m[a[1]] = a[2]; order[++n] = a[1] }
  / nginx: +/ { sub(/^ +/, ""); split($0, a, "  nginx: +"); g[a[1]] = a[2]; sub(/ +$/, "", g[a[1]]) }
  END {
    if (n == 0) exit 1
    for (i = 1; i <= n; i++) printf "| local server ping, %s | %s | nginx: %s |\n", order[i], m[order[i]], g[order[i]]
  }' "$out" || { cat "$out" >&2; echo "bench.sh: no ping figures" >&2; exit 1; }
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
