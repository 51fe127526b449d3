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
# Both of OpenMP's waits, for every side: its default (threads spin a while at each barrier, as
# an application runs unless told otherwise) and passive waiting, which a machine shared with
# other work favours.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for policy in default passive; do
  if [ "$policy" = default ]; then unset OMP_WAIT_POLICY; else export OMP_WAIT_POLICY=passive; fi
  echo "=== wait policy $policy; OPENBLAS_CORETYPE=${OPENBLAS_CORETYPE:-unset} load: $(cut -d' ' -f1-3 /proc/loadavg)"
  for precision in fp32 bf16; do
    echo "--- ours, $precision"
    "$build/bench/parakeet_bench" --model "$model" --threads "$threads" --precision "$precision" |
      tee "$work/$policy-$precision"
  done
  echo "--- PyTorch baseline"
  # On tcmalloc, as in the Whisper benchmark: glibc's allocator gives PyTorch's large tensors fresh
  # pages each time, whose faults cost it a quarter of the 30 s take on a virtual machine.
  LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libtcmalloc_minimal.so.4 \
  LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp \
    /usr/bin/python3 "$here/parakeet_torch_baseline.py" "$model" --threads "$threads" | tee "$work/$policy-torch"
done
echo "--- speed-up over the baseline (its time / ours, total and subsampling + encoder); load: $(cut -d' ' -f1-3 /proc/loadavg)"
for policy in default passive; do
  for precision in fp32 bf16; do
    paste <(awk '/^take/{t=$2} /subsampling_s/{s=$2} /  encoder_s/{e=$2} /total_s/{print t, $2, s + e}' "$work/$policy-$precision") \
          <(awk '/subsampling_s/{s=$2} /  encoder_s/{e=$2} /total_s/{print $2, s + e}' "$work/$policy-torch") |
      awk -v p="$precision" -v w="$policy" '{printf "wait %s take %s %s: total ours %.4f s, baseline %.4f s, %.2fx; encoder ours %.4f s, baseline %.4f s, %.2fx\n", w, $1, p, $2, $4, $4 / $2, $3, $5, $5 / $3}'
  done
done
