#!/usr/bin/env bash
# Runs the Whisper benchmark: our runtime and the PyTorch baseline on the same random-weight
# checkpoint at a real size, and prints the speed ratio per take length.
#   [RUNS=N] [WINDOW=fitted|full] [PRECISION=auto|fp32|bf16] [OMP_WAIT_POLICY=passive|active|default]
#     bench/run-whisper-bench.sh BUILD_DIR small|turbo [FOLDER] [THREADS]
# WINDOW=fitted (the default) encodes a short take's part of the window on both sides, as the
# runtime does; full encodes the whole 30 s window.
# The checkpoint is generated once when absent (small: 1 GB, turbo: 3.2 GB);
# scripts/install-reference-deps.sh installs what the baseline needs.
set -euo pipefail
build=${1:?build folder}
size=${2:?small or turbo}
model=${3:-/tmp/whisper-bench-$size}
threads=${4:-8}
runs=${RUNS:-3}
window=${WINDOW:-fitted}
precision=${PRECISION:-auto}
here=$(cd "$(dirname "$0")" && pwd)
# Threads that wait passively, as in the Parakeet benchmark (every run gets the same policy);
# OMP_WAIT_POLICY=default runs both sides under the OpenMP library's own default, as the
# application runs.
if [ "${OMP_WAIT_POLICY:-passive}" = default ]; then
  unset OMP_WAIT_POLICY
else
  export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
fi
if [ ! -f "$model/config.json" ]; then
  /usr/bin/python3 "$here/../tests/Speech/whisper_reference.py" full "$size" "$model"
fi
echo "OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-unset} load: $(cut -d' ' -f1-3 /proc/loadavg)"
ours=$(mktemp)
theirs=$(mktemp)
trap 'rm -f "$ours" "$theirs"' EXIT
"$build/bench/whisper_bench" --model "$model" --threads "$threads" --runs "$runs" --window "$window" \
  --precision "$precision" | tee "$ours"
echo "--- PyTorch baseline"
# On tcmalloc, as PyTorch is advised to run on the CPU: with glibc's allocator every large tensor
# is fresh memory, and on a virtual machine its page faults took most of the full window's
# attention (a 1500 x 1500 score product: 400 ms a layer against 15 ms).
LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libtcmalloc_minimal.so.4 \
LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp \
  /usr/bin/python3 "$here/whisper_torch_baseline.py" "$model" --threads "$threads" --runs "$runs" --window "$window" \
  | tee "$theirs"
echo "--- speed-up over the baseline (its time / ours)"
for stage in features encoder decoding total; do
  paste <(grep -E "^take|  ${stage}_s" "$ours" | awk '/^take/{t=$2} /_s /{print t, $2}') \
        <(grep -E "  ${stage}_s" "$theirs" | awk '{print $2}') |
    awk -v s="$stage" '{printf "take %s %s: ours %.4f s, baseline %.4f s, %.2fx\n", $1, s, $2, $3, $3 / $2}'
done
