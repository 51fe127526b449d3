#!/usr/bin/env bash
# Installs what is needed, builds and starts the application.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build -DCORVALEN_BUILD_TESTS=OFF -DCORVALEN_BUILD_BENCH=OFF
exec ./build/src/App/corvalen "$@"
