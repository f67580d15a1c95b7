#!/bin/sh
# The long soak: 2000 vehicle cycles (or the count given) through an entry and an exit controller
# with faults injected every fourth cycle of each gate, usage sampled every 100 cycles. Prints the
# sample table; fails when threads or descriptors do not come back to the warm-up level, memory
# grows past it by more than 10 % + 1 MB, or a record is missing from the files.
#
#   scripts/soak.sh [CYCLES]        (about 3 s of wall time per cycle: 2000 take about 1 h 40 min)
#
# Builds the soak with the default preset (BUILD_DIR, default build).
set -eu
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target manless e2e_soak_test >/dev/null
MANLESS_SOAK_CYCLES=${1:-2000} MANLESS_SOAK_EVERY=${MANLESS_SOAK_EVERY:-100} \
  "$build/tests/e2e/e2e_soak_test" --gtest_brief=1
