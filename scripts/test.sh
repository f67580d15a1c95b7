#!/usr/bin/env bash
# Builds and runs the whole test suite. With "asan" or "tsan" as the argument, under that sanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
bash scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset"
