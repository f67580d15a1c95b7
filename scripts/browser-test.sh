#!/usr/bin/env bash
# Runs the dashboard's browser test: the node modules it needs are installed from npm into the
# build folder on first use (pinned versions), Debian's chromium is started headless by the test.
#   browser-test.sh <manless-site> <chromium> <build folder of the test>
set -euo pipefail
site="$1" chromium="$2" dir="$3"
src="$(cd "$(dirname "$0")/.." && pwd)"
mods="$dir/node"
if [ ! -d "$mods/node_modules/playwright-core" ] || [ ! -d "$mods/node_modules/jsqr" ] || [ ! -d "$mods/node_modules/pngjs" ]; then
  mkdir -p "$mods"
  npm install --no-audit --no-fund --loglevel=error --prefix "$mods" playwright-core@1.57.0 jsqr@1.4.0 pngjs@7.0.0
fi
NODE_PATH="$mods/node_modules" exec node "$src/tests/browser/dashboard_test.js" "$site" "$chromium" "$dir/site" "$dir/screenshots"
