#!/bin/sh
# Memory of the local control server: peak RSS while 64 clients each send a set_state body of
# the largest size the route takes, and RSS after a flood of 100 000 hostile requests, against
# the idle figure.
# Usage: [BUILD=build-dir] bench/server/rss.sh [clients] [flood-count]
set -eu
. "$(cd "$(dirname "$0")" && pwd)/common.sh"
clients=${1:-64}
flood=${2:-100000}
max=$((6 * 1024 * 1024 - 64))  # the set_state limit, less the room the generator leaves
build_targets server_ping_bench
start_server
curl -s -o /dev/null "http://127.0.0.1:$port/api/v1/gate/ping"
sleep 1
idle=$(rss_kb "$server_pid")
echo "idle:                   RSS $((idle / 1024)) MB (peak so far $(($(hwm_kb "$server_pid") / 1024)) MB)"

python3 "$here/load.py" bodies "$port" "$clients" "$max" | sed 's/^/  /'
echo "$clients max bodies:        peak RSS $(($(hwm_kb "$server_pid") / 1024)) MB"

python3 "$here/load.py" flood "$port" "$flood" | sed 's/^/  /'
sleep 2  # the server gives freed heap back on its next quiet second
after=$(rss_kb "$server_pid")
echo "after the flood:        RSS $((after / 1024)) MB ($(awk "BEGIN {printf \"%.2f\", $after / $idle}")x idle),"\
" peak $(($(hwm_kb "$server_pid") / 1024)) MB"
