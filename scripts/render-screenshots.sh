#!/usr/bin/env bash
# Renders every HUD style × state, the tray, the main window's pages and the About and What's New
# windows and the feedback window's states, light and dark, to docs/screenshots/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build
./build/tools/corvalen-render-screenshots docs/screenshots
