#!/usr/bin/env bash
# Renders every HUD style × state (light and dark) and the tray icons and menu to docs/screenshots/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build
./build/tools/corvalen-render-screenshots docs/screenshots
