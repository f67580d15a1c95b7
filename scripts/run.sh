#!/usr/bin/env bash
# Builds manless and the site simulator, then runs the real controller in a simulated site in
# ./run-site and drives one entry vehicle through it. Ctrl-C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default --target manless manless-site simpin
exec build/sim/site/manless-site --dir run-site --demo "$@"
