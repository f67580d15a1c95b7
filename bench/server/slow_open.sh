#!/bin/sh
# The real controller in a simulated site while 200 slow connections are held open (each sends a
# header line a second, reconnecting when the head deadline ends it): the ping route's latency,
# and the time from a set_state "open" to relay 1 going high (the pin file's edge time).
# Usage: [BUILD=build-dir] bench/server/slow_open.sh [seconds] [opens]
set -eu
. "$(cd "$(dirname "$0")" && pwd)/common.sh"
secs=${1:-5}
opens=${2:-50}
build_targets manless manless-site

dir="$work/site"
"$build/sim/site/manless-site" --dir "$dir" --manless "$build/manless" --quiet >"$work/site.out" 2>&1 &
pids="$pids $!"
url=""
for _ in $(seq 1 300); do
  if grep -q "The gate is up" "$work/site.out" 2>/dev/null; then
    url=$(sed -n 's/^WEB_URL=//p' "$dir/site.env")
    break
  fi
  sleep 0.1
done
[ -n "$url" ] || { cat "$work/site.out" >&2; echo "site did not come up" >&2; exit 1; }
port=${url##*:}

echo "manless in a simulated site, loopback"
m=$(wrk -t2 -c16 -d"${secs}s" --latency "$url/api/v1/gate/ping" | wrk_summary)
echo "  no slow connections,   ping, 16 connections: $m"
python3 "$here/load.py" opens "$dir" "$port" "$opens" | sed 's/^/  no slow connections,   /'

python3 "$here/load.py" slow "$port" 200 $((secs * 2 + opens / 5 + 30)) >"$work/slow.out" &
slow=$!
pids="$slow $pids"
sleep 2  # let the 200 connections open
m=$(wrk -t2 -c16 -d"${secs}s" --latency "$url/api/v1/gate/ping" | wrk_summary)
echo "  200 slow connections,  ping, 16 connections: $m"
python3 "$here/load.py" opens "$dir" "$port" "$opens" | sed 's/^/  200 slow connections,  /'
kill "$slow" 2>/dev/null || true
