#!/bin/sh
# The local control server over TLS beside plain HTTP: the ping route (server_ping_bench, wrk,
# 16 kept-alive connections, the two taking turns round after round) and, in a simulated site with
# the real controller, the time from set_state "open" to relay 1's rising edge (load.py opens),
# plain and then with a certificate of a site CA made by scripts/site-ca.sh.
# Usage: [BUILD=build-dir] bench/server/tls.sh [seconds] [rounds] [opens]
set -eu
. "$(cd "$(dirname "$0")" && pwd)/common.sh"
secs=${1:-5}
rounds=${2:-3}
opens=${3:-50}
build_targets server_ping_bench manless manless-site manless-frontend-install
pki="$work/pki"
bash "$root/scripts/site-ca.sh" ca "$pki" >/dev/null 2>&1
bash "$root/scripts/site-ca.sh" gate "$pki" gate 127.0.0.1 >/dev/null 2>&1

start_server
plain=$port
start_server --tls "$pki/gate.pem" "$pki/gate.key"
tls=$port
echo "ping, 16 kept-alive connections, ${secs} s a run"
for r in $(seq 1 "$rounds"); do
  echo "  round $r plain: $(wrk -t2 -c16 -d"${secs}s" --latency "http://127.0.0.1:$plain/api/v1/gate/ping" | wrk_summary)"
  echo "  round $r TLS:   $(wrk -t2 -c16 -d"${secs}s" --latency "https://127.0.0.1:$tls/api/v1/gate/ping" | wrk_summary)"
done

site_opens() {  # $1: folder, $2: "tls" or ""
  dir=$1
  mkdir -p "$dir"
  if [ "$2" = tls ]; then
    mkdir -p "$dir/etc/manless/tls"
    cp "$pki/gate.pem" "$dir/etc/manless/tls/server.pem"
    cp "$pki/gate.key" "$dir/etc/manless/tls/server.key"
    chmod 0600 "$dir/etc/manless/tls/server.key"
  fi
  "$build/sim/site/manless-site" --dir "$dir" --gate in --no-dashboard --manless "$build/manless" --quiet >"$dir.out" 2>&1 &
  site=$!
  pids="$pids $site"
  url=""
  for _ in $(seq 1 300); do
    if grep -q "gate is up" "$dir.out" 2>/dev/null; then
      url=$(sed -n 's/^WEB_URL=//p' "$dir/site.env")
      break
    fi
    sleep 0.1
  done
  [ -n "$url" ] || { cat "$dir.out" >&2; echo "site did not come up" >&2; exit 1; }
  if [ "$2" = tls ]; then
    TLS_CA="$pki/site-ca.pem" python3 "$here/load.py" opens "$dir" "${url##*:}" "$opens"
  else
    python3 "$here/load.py" opens "$dir" "${url##*:}" "$opens"
  fi
  kill -INT "$site" 2>/dev/null || true
  wait "$site" 2>/dev/null || true
}
echo "manless in a simulated site, set_state open -> relay 1 high, one kept-alive connection"
echo "  plain: $(site_opens "$work/site-plain" "")"
echo "  TLS:   $(site_opens "$work/site-tls" tls)"
