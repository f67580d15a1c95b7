#!/bin/sh
# The ping route's requests/s and latency beside nginx (one worker, a static 200 of the same
# answer) on loopback, at 16 and 128 kept-alive connections.
# Usage: [BUILD=build-dir] bench/server/wrk_ping.sh [seconds] [rounds]
# The two servers take turns, round after round, so that load from elsewhere on the machine falls
# on both alike; every round is printed.
set -eu
. "$(cd "$(dirname "$0")" && pwd)/common.sh"
secs=${1:-5}
rounds=${2:-3}
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx-light is not installed" >&2; exit 1; }
build_targets server_ping_bench
start_server

nport=$(free_port)
mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport;
    location / {
      default_type application/json;
      return 200 '{"message":"success","status":true}';
    }
  }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids="$pids $!"
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$nport/" && break
  sleep 0.05
done

echo "ping, ${secs}s per run, wrk 2 threads, kept-alive connections, loopback"
for c in 16 128; do
  for r in $(seq 1 "$rounds"); do
    m=$(wrk -t2 -c"$c" -d"${secs}s" --latency "http://127.0.0.1:$port/api/v1/gate/ping" | wrk_summary)
    n=$(wrk -t2 -c"$c" -d"${secs}s" --latency "http://127.0.0.1:$nport/" | wrk_summary)
    echo "  $c connections, round $r  manless: $m"
    echo "  $c connections, round $r  nginx:   $n"
  done
done
