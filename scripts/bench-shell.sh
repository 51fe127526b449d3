#!/usr/bin/env bash
# The shell's benchmarks: HUD frame times (offscreen), then start-up to the tray item, idle CPU
# and RSS, and CPU while the waveform animates, on a private X server and session bus.
#   scripts/bench-shell.sh [idle seconds, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build -DCORVALEN_BUILD_BENCH=ON >/dev/null
./build/bench/hud_frame_bench
services=$(mktemp -d)
trap 'bash scripts/test-services.sh stop "$services"' EXIT
eval "$(bash scripts/test-services.sh start "$services")"
dbus-run-session -- ./build/bench/shell_startup_bench ./build/src/App/corvalen "${1:-60}"
