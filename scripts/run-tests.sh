#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test twice: in a normal build and in a build
# with AddressSanitizer and UndefinedBehaviorSanitizer. Starts the services the tests need.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

services=$(mktemp -d)
trap 'bash scripts/test-services.sh stop "$services"' EXIT
eval "$(bash scripts/test-services.sh start "$services")"

jobs=$(nproc)

# Order matters on the shared X display: something earlier tests leave there (not yet found)
# keeps a later xterm from taking a PRIMARY paste. So that xterm test runs first, then the other
# X11 programs alone, then everything else, then the shell's desktop tests. Every test still runs.
xterm_first='^PasterX11Test\.XTermGetsTheTextThroughPrimary$'
run_ctest() {
    ctest --test-dir "$1" --output-on-failure -R "$xterm_first"
    ctest --test-dir "$1" --output-on-failure -L x11 -E "$xterm_first"
    ctest --test-dir "$1" --output-on-failure --parallel "$jobs" -LE x11 -E '^DesktopTest\.'
    ctest --test-dir "$1" --output-on-failure -R '^DesktopTest\.'
}
bash scripts/build.sh build -DCORVALEN_BUILD_BENCH=ON
run_ctest build

bash scripts/build.sh build-sanitize -DCORVALEN_SANITIZE=ON -DCORVALEN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest build-sanitize
