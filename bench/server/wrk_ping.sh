#!/bin/sh
# Requests per second and latency of the local control server's ping route on loopback.
# Usage: bench/server/wrk_ping.sh [build-dir] [seconds] [connections]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-bench}
secs=${2:-5}
conns=${3:-16}
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target server_ping_bench >/dev/null

out=$(mktemp)
"$build/bench/server/server_ping_bench" 127.0.0.1:0 >"$out" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$out"' EXIT
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/^port //p' "$out")
  [ -n "$port" ] && break
  kill -0 "$pid" 2>/dev/null || { echo "server did not start" >&2; exit 1; }
  sleep 0.05
done
[ -n "$port" ] || { echo "server did not report its port" >&2; exit 1; }

echo "ping route, ${secs}s, 2 threads, ${conns} connections, keep-alive, loopback"
wrk -t2 -c"$conns" -d"${secs}s" --latency "http://127.0.0.1:$port/api/v1/gate/ping"
