#!/usr/bin/env bash
# Builds manless and runs it in ./run with the example configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default --target manless
mkdir -p run
[ -f run/config.yaml ] || install -m 600 docs/example-config.yaml run/config.yaml
cd run
exec ../build/manless
