#!/bin/sh
# Thread starts and context switches of each controller per vehicle, in a simulated site with an
# entry and an exit gate: two traffic runs (1 and 1+N vehicles, entry by ticket button, exit by
# card, no faults), each controller counted by a preloaded counter (thread_counter.so); the
# difference divided by N is what one more vehicle costs, start-up excluded. Periodic work during
# the extra run's time is included, as it is on a gate.
#
#   bench/threads/vehicle_threads.sh [N]     (default 20)
set -eu
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
n=${1:-20}
cmake --build "$build" --target manless manless-site thread_counter >/dev/null
root=$(mktemp -d /tmp/manless-threadsXXXXXX)
trap 'rm -rf "$root"' EXIT
wrapper=$root/manless
# Each controller counts into a file of its own folder (the gate's working directory).
cat >"$wrapper" <<WRAP
#!/bin/sh
[ -f thread-counter ] || head -c 24 /dev/zero >thread-counter
MANLESS_THREAD_COUNTER=\$PWD/thread-counter LD_PRELOAD=$PWD/$build/bench/threads/thread_counter.so exec $PWD/$build/manless "\$@"
WRAP
chmod +x "$wrapper"

run() {  # vehicles -> folder
  dir=$root/run-$1
  "$build/sim/site/manless-site" --dir "$dir" --no-dashboard --quiet --arm-travel 300 --manless "$wrapper" \
    --traffic "$1" --speed 200 --faults 0 --mix ticket=1,card=1 >"$root/site-$1.out" 2>&1 ||
    { cat "$root/site-$1.out" >&2; exit 1; }
  echo "$dir"
}

counts() {  # file -> "threads voluntary involuntary"
  od -An -t d8 -N 24 "$1" | tr -s ' ' | sed 's/^ //'
}

one=$(run 1)
more=$(run $((n + 1)))
printf '%-6s %22s %28s\n' gate "thread starts/vehicle" "context switches/vehicle"
for gate in in out; do
  set -- $(counts "$one/$gate/thread-counter")
  t1=$1 c1=$(($2 + $3))
  set -- $(counts "$more/$gate/thread-counter")
  t2=$1 c2=$(($2 + $3))
  awk -v g="$gate" -v t="$((t2 - t1))" -v c="$((c2 - c1))" -v n="$n" \
    'BEGIN { printf "%-6s %22.1f %28.0f\n", g, t / n, c / n }'
done
