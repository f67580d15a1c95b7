#!/usr/bin/env bash
# Takes the README's picture of the dashboard (docs/images/dashboard.png) with headless chromium,
# from the site as scripts/run.sh starts it. Needs the build of scripts/run.sh and the browser
# test's node modules (scripts/browser-test.sh installs them into the build folder).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build --preset default --target manless manless-site prompts
mods=build/tests/browser/node
if [ ! -d "$mods/node_modules/playwright-core" ]; then
  npm install --no-audit --no-fund --loglevel=error --prefix "$mods" playwright-core@1.57.0 jsqr@1.4.0 pngjs@7.0.0
fi
NODE_PATH="$mods/node_modules" exec node tests/browser/readme_picture.js build/sim/site/manless-site "$(command -v chromium)" \
  build/readme-site docs/images/dashboard.png
