#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test twice: in a Release build and in a build
# with AddressSanitizer and UndefinedBehaviorSanitizer; builds and checks the Debian package in
# between. Starts the services the tests need.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

services=$(mktemp -d)
trap 'bash scripts/test-services.sh stop "$services"' EXIT
eval "$(bash scripts/test-services.sh start "$services")"

jobs=$(nproc)

# The X11 programs share one display and its keyboard, so they run one at a time first; then
# everything else in parallel; then the Wayland sessions, each a compositor with the whole program,
# one at a time (among the parallel group, with the sanitizers, their keys' round trips through the
# compositor ran out of time); then the shell's desktop tests, which start the whole program.
run_ctest() {
    ctest --test-dir "$1" --output-on-failure -L x11
    ctest --test-dir "$1" --output-on-failure --parallel "$jobs" -LE 'x11|wayland' -E '^DesktopTest\.'
    ctest --test-dir "$1" --output-on-failure -L wayland
    ctest --test-dir "$1" --output-on-failure -R '^DesktopTest\.'
}
# Release (-O3) is what users and packagers build; g++ reports warnings there that other levels do not.
bash scripts/build.sh build -DCORVALEN_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release
run_ctest build

# The Debian package, built from the same install rules and checked without installing it.
deb=$(bash scripts/package.sh build-package | tail -n 1)
python3 tests/packaging/check_package.py "$deb"

bash scripts/build.sh build-sanitize -DCORVALEN_SANITIZE=ON -DCORVALEN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest build-sanitize
