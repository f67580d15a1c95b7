#!/bin/sh
# A Prometheus scrape beside a ping on the local control server: requests/s and latency of
# GET /metrics (the series of a gate after a busy day) and of the ping, taking turns round after
# round, and the size of one scrape. Usage: [BUILD=build-dir] bench/server/wrk_metrics.sh [seconds] [rounds]
set -eu
. "$(cd "$(dirname "$0")" && pwd)/common.sh"
secs=${1:-5}
rounds=${2:-3}
build_targets server_ping_bench
start_server --fill
curl -s "http://127.0.0.1:$port/metrics" >"$work/scrape.txt"
bytes=$(wc -c <"$work/scrape.txt")
lines=$(grep -vc '^#' "$work/scrape.txt")
echo "one scrape: $bytes bytes, $lines samples"
echo "${secs}s per run, wrk 2 threads, loopback"
for c in 2 16; do
  for r in $(seq 1 "$rounds"); do
    m=$(wrk -t2 -c"$c" -d"${secs}s" --latency "http://127.0.0.1:$port/metrics" | wrk_summary)
    p=$(wrk -t2 -c"$c" -d"${secs}s" --latency "http://127.0.0.1:$port/api/v1/gate/ping" | wrk_summary)
    echo "  $c connections, round $r  metrics: $m"
    echo "  $c connections, round $r  ping:    $p"
  done
done
