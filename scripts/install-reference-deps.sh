#!/usr/bin/env bash
# What renewing the speech fixtures (tests/Speech/parakeet_reference.py) and the speech benchmark
# need beyond the build: Debian's PyTorch and the Python modules of the reference. Not needed to
# build or test; the fixtures are committed.
set -euo pipefail
packages=(python3-torch python3-numpy python3-yaml python3-sentencepiece libopenblas0-openmp libtcmalloc-minimal4)
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${packages[@]}"
