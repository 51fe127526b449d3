#!/usr/bin/env bash
# Builds the Debian package from the install rules: a Release build for /usr, of install kind
# "package", without tests or benchmarks. Prints the package's path on its last line.
#   bash scripts/package.sh [build folder]      (default: build-package)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
dir="${1:-build-package}"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCORVALEN_INSTALL_KIND=package -DCORVALEN_BUILD_TESTS=OFF -DCORVALEN_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
(cd "$dir" && cpack -G DEB >/dev/null)
ls -1t "$dir"/corvalen_*.deb | head -n 1
