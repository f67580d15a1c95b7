#!/usr/bin/env bash
# Fleet figures: N simulated gates (manless-site --fleet, each a real manless process with its
# twins) against one fake back office, which logs every request it gets (time, gate, route, status,
# bytes). scripts/fleet.py turns the logs into figures (JSON in docs/fleet-data/) and plots
# (docs/images/fleet-*.svg).
#
#   scripts/fleet.sh rest    [--gates N] [--minutes M]       requests and bytes per gate at rest
#   scripts/fleet.sh traffic [--gates N] [--vehicles V]      requests and bytes per vehicle
#   scripts/fleet.sh scale   [--counts "4 8 16"] [--seconds S] ping and input poll for each N
#   scripts/fleet.sh outage  [--gates N] [--outage S] [--power-cut] [--label L] [--warm S]
#                              the back office down S seconds (600), then back; with --power-cut
#                              every controller is killed halfway through (a site's power cut) and
#                              started again 5 s later, as its service would be
#   scripts/fleet.sh alerts                        every shipped alert fired by its fault and resolved,
#                              through Debian's Prometheus and Alertmanager (tests/e2e/
#                              fleet_alerts_test.cpp); the times go to docs/fleet-data/alerts.txt
#   scripts/fleet.sh plot                          the SVGs from docs/fleet-data/
#   scripts/fleet.sh all                           rest, traffic, scale, outage and plot
#
# Builds manless-site with the default preset first (FLEET_NO_BUILD=1 skips it; FLEET_JOBS sets
# -j). Runs go to build/fleet/<kind>-<N>/; the controller binary is copied there, so a rebuild
# meanwhile does not change what the running gates (or their restarts) run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build}
data=docs/fleet-data
images=docs/images
runs=$build/fleet
mkdir -p "$data" "$images" "$runs"

cmd=${1:-}
[ -n "$cmd" ] || { sed -n '2,22p' "$0"; exit 2; }
shift
gates=8 minutes=10 vehicles=40 counts="4 8 16 32 48 64" seconds=60 outage=600 label="" powercut=0 warm=180
while [ $# -gt 0 ]; do
  case "$1" in
    --gates) gates=$2; shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    --vehicles) vehicles=$2; shift 2 ;;
    --counts) counts=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --outage) outage=$2; shift 2 ;;
    --label) label=$2; shift 2 ;;
    --power-cut) powercut=1; shift ;;
    --warm) warm=$2; shift 2 ;;
    *) echo "fleet.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

if [ "$cmd" = alerts ]; then
  [ "${FLEET_NO_BUILD:-0}" = 1 ] ||
    cmake --build --preset default --target e2e_fleet_alerts_test manless ${FLEET_JOBS:+-j "$FLEET_JOBS"} >/dev/null
  out=$(mktemp)
  MANLESS_FLEET_ALERTS=1 "$build/tests/e2e/e2e_fleet_alerts_test" | tee "$out" | grep -v '^\[' || true
  grep -q '^\[  PASSED  \] 1 test' "$out" || { rm -f "$out"; echo "fleet.sh: the alerts run failed" >&2; exit 1; }
  grep -E '^(alert  |Manless[A-Za-z]+ +-?[0-9.]+ s)' "$out" >"$data/alerts.txt"
  rm -f "$out"
  exit 0
fi
if [ "$cmd" != plot ] && [ "${FLEET_NO_BUILD:-0}" != 1 ]; then
  cmake --build --preset default --target manless-site ${FLEET_JOBS:+-j "$FLEET_JOBS"} >/dev/null
fi
site=$root/$build/sim/site/manless-site

fleet_pid=""
stop_fleet() {
  if [ -n "$fleet_pid" ]; then
    kill -INT "$fleet_pid" 2>/dev/null || true
    wait "$fleet_pid" 2>/dev/null || true
    fleet_pid=""
  fi
}
trap stop_fleet EXIT INT TERM

# start_fleet DIR N [manless-site options]: starts the fleet and waits until every gate is up.
start_fleet() {
  local dir=$1 n=$2
  shift 2
  rm -rf "$dir"
  mkdir -p "$dir/bin"
  cp "$build/manless" "$dir/bin/manless"
  "$site" --fleet "$n" --dir "$dir" --manless "$root/$dir/bin/manless" --quiet --arm-travel 1000 "$@" >"$dir/site.out" 2>&1 &
  fleet_pid=$!
  local limit=$((60 + 10 * n)) waited=0
  until [ -s "$dir/fleet.json" ]; do
    if ! kill -0 "$fleet_pid" 2>/dev/null; then
      echo "fleet.sh: the fleet of $n did not come up:" >&2
      tail -20 "$dir/site.out" >&2
      fleet_pid=""
      return 1
    fi
    if [ $waited -ge $limit ]; then
      echo "fleet.sh: the fleet of $n was not up after $limit s" >&2
      return 1
    fi
    sleep 1
    waited=$((waited + 1))
  done
  echo "fleet.sh: $n gates up in $dir ($(nproc) cores, $(uptime | sed 's/.*load/load/'))"
}

run_rest() {
  local dir=$runs/rest-$gates
  start_fleet "$dir" "$gates"
  sleep $((60 + minutes * 60))
  stop_fleet
  python3 scripts/fleet.py rest "$dir" "$data/rest.json"
}

run_traffic() {
  local dir=$runs/traffic-$gates
  [ -f "$data/rest.json" ] || { echo "fleet.sh: run 'rest' first (the rest rate is taken off)" >&2; exit 1; }
  # The site stops by itself once the vehicles are through.
  start_fleet "$dir" "$gates" --traffic "$vehicles" --rate 120 --speed 10 --faults 0
  wait "$fleet_pid" || true
  fleet_pid=""
  python3 scripts/fleet.py traffic "$dir" "$data/rest.json" "$data/traffic.json"
}

run_scale() {
  local rows=()
  for n in $counts; do
    local dir=$runs/scale-$n
    if ! start_fleet "$dir" "$n"; then
      stop_fleet
      echo "fleet.sh: stopping at $n gates"
      break
    fi
    sleep 20  # the start-up's own requests and prompts are over
    python3 scripts/fleet.py probe "$dir" "$seconds" "$dir/probe.json"
    stop_fleet
    rows+=("$dir/probe.json")
  done
  python3 - "$data/scale.json" "${rows[@]}" <<'EOF'
import json, sys
rows = []
for p in sys.argv[2:]:
    r = json.load(open(p))
    r.pop("per_gate", None)
    rows.append(r)
json.dump(rows, open(sys.argv[1], "w"), indent=1)
held = [r["gates"] for r in rows if r["holds"]]
print("largest N that holds:", max(held) if held else "none")
EOF
}

run_outage() {
  local dir=$runs/outage-$gates${label:+-$label}
  start_fleet "$dir" "$gates"
  sleep "$warm"  # a minute for the start-up, then two of the baseline the figures compare with
  kill -USR1 "$fleet_pid"
  echo "fleet.sh: back office down for $outage s"
  if [ "$powercut" = 1 ]; then
    sleep $((outage / 2))
    kill -HUP "$fleet_pid"
    echo "fleet.sh: the site's power cut"
    sleep $((outage - outage / 2))
  else
    sleep "$outage"
  fi
  kill -USR2 "$fleet_pid"
  echo "fleet.sh: back office back"
  sleep 95
  stop_fleet
  python3 scripts/fleet.py outage "$dir" "${label:-run}" "$data/outage-${label:-run}.json"
}

case "$cmd" in
  rest) run_rest ;;
  traffic) run_traffic ;;
  scale) run_scale ;;
  outage) run_outage ;;
  plot) ;;
  all) run_rest; run_traffic; run_scale; run_outage ;;
  *) echo "fleet.sh: unknown command $cmd" >&2; exit 2 ;;
esac
python3 scripts/fleet.py plot "$data" "$images"
