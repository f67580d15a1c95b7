#!/usr/bin/env bash
# Builds manless, the site simulator and its spoken prompts, then runs an entry and an exit gate in
# a simulated site in ./run-site and serves its dashboard: open the printed address to watch the
# gates and drive them. Ctrl-C stops everything. Options go to manless-site (e.g. --gate in --demo).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default --target manless manless-site simpin prompts
exec build/sim/site/manless-site --dir run-site "$@"
