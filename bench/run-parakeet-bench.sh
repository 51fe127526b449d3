#!/usr/bin/env bash
# Runs the Parakeet benchmark: our runtime in fp32 and in bf16 and the PyTorch baseline on the same
# random-weight model at the real size, and prints the speed ratio per take length.
#   bench/run-parakeet-bench.sh BUILD_DIR [MODEL.nemo] [THREADS]
# The model is generated once (2.4 GB) when absent; scripts/install-reference-deps.sh installs
# what the baseline needs.
set -euo pipefail
build=${1:?build folder}
model=${2:-/tmp/parakeet-bench-0.6b.nemo}
threads=${3:-8}
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -f "$model" ]; then
  /usr/bin/python3 "$here/../tests/Speech/parakeet_reference.py" full "$model"
fi
# Threads that wait passively: on a machine shared with other work, spinning OpenMP threads
# steal the cores the working ones need (every run gets the same policy).
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
echo "OMP_WAIT_POLICY=$OMP_WAIT_POLICY OPENBLAS_CORETYPE=${OPENBLAS_CORETYPE:-unset} load: $(cut -d' ' -f1-3 /proc/loadavg)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for precision in fp32 bf16; do
  echo "--- ours, $precision"
  "$build/bench/parakeet_bench" --model "$model" --threads "$threads" --precision "$precision" | tee "$work/$precision"
done
echo "--- PyTorch baseline"
# On tcmalloc, as in the Whisper benchmark: glibc's allocator gives PyTorch's large tensors fresh
# pages each time, whose faults cost it a quarter of the 30 s take on a virtual machine.
LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libtcmalloc_minimal.so.4 \
LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp \
  /usr/bin/python3 "$here/parakeet_torch_baseline.py" "$model" --threads "$threads" | tee "$work/torch"
echo "--- speed-up over the baseline (its total time / ours); load: $(cut -d' ' -f1-3 /proc/loadavg)"
for precision in fp32 bf16; do
  paste <(grep -E '^take|total_s' "$work/$precision" | awk '/^take/{t=$2} /total_s/{print t, $2}') \
        <(grep -E 'total_s' "$work/torch" | awk '{print $2}') |
    awk -v p="$precision" '{printf "take %s %s: ours %.4f s, baseline %.4f s, %.2fx\n", $1, p, $2, $3, $3 / $2}'
done
