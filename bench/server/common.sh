# Shared by the server benchmarks: the build, the served binary, a free port. Sourced, not run.
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-$root/build-bench}
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh)" >&2; exit 1; }

build_targets() {
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" --target "$@" >/dev/null
}

work=$(mktemp -d /tmp/manless-benchXXXXXX)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Starts the server's routes without callbacks on a free loopback port; sets server_pid, port.
# Arguments go to server_ping_bench after the address (--fill: a busy gate's metrics).
start_server() {
  "$build/bench/server/server_ping_bench" 127.0.0.1:0 "$@" >"$work/server.out" 2>&1 &
  server_pid=$!
  pids="$pids $server_pid"
  port=""
  for _ in $(seq 1 100); do
    port=$(sed -n 's/^port //p' "$work/server.out" | head -n 1)
    [ -n "$port" ] && break
    kill -0 "$server_pid" 2>/dev/null || { echo "server did not start" >&2; exit 1; }
    sleep 0.05
  done
  [ -n "$port" ] || { echo "server did not report its port" >&2; exit 1; }
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# "req/s p50 p99" of a wrk run with --latency.
wrk_summary() {
  awk '/Requests\/sec/ {rps=$2} /^ +50%/ {p50=$2} /^ +99%/ {p99=$2} END {printf "%s req/s, p50 %s, p99 %s\n", rps, p50, p99}'
}

rss_kb() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status"; }
hwm_kb() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status"; }
