#!/usr/bin/env bash
# Runs the Cohere Transcribe benchmark: our runtime in fp32 and in bf16 and the PyTorch baseline on
# the same random-weight checkpoint at the real size, and prints the ratios per stage and take.
#   bench/run-cohere-bench.sh BUILD_DIR [MODEL_FOLDER] [THREADS]
# The checkpoint is generated once (about 4 GB, and 8 GB of memory while it is made) when absent;
# ours needs about 4 GB packed in bf16 and 8 GB in fp32, the baseline 8 GB.
set -euo pipefail
build=${1:?build folder}
model=${2:-/tmp/cohere-bench-2b}
threads=${3:-8}
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -f "$model/config.json" ]; then
  /usr/bin/python3 "$here/../tests/Speech/cohere_reference.py" full "$model"
fi
# Threads that wait passively: on a machine shared with other work, spinning OpenMP threads
# steal the cores the working ones need (every run gets the same policy).
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
echo "OMP_WAIT_POLICY=$OMP_WAIT_POLICY load: $(cut -d' ' -f1-3 /proc/loadavg)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for precision in fp32 bf16; do
  echo "--- ours, $precision"
  "$build/bench/cohere_bench" --model "$model" --threads "$threads" --precision "$precision" \
    --seconds 5,30,120 | tee "$work/$precision"
done
echo "--- PyTorch baseline"
LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libtcmalloc_minimal.so.4 \
LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp \
  /usr/bin/python3 "$here/cohere_torch_baseline.py" "$model" --threads "$threads" | tee "$work/torch"
echo "--- speed-up over the baseline (its time / ours), per stage; load: $(cut -d' ' -f1-3 /proc/loadavg)"
for precision in fp32 bf16; do
  for stage in encoder_s decoder_40_tokens_s; do
    paste <(awk -v s="$stage" '/^take/{t=$2} $1==s{print t, $2}' "$work/$precision") \
          <(awk -v s="$stage" '$1==s{print $2}' "$work/torch") |
      awk -v p="$precision" -v s="$stage" '{printf "take %s %s %s: ours %.4f s, baseline %.4f s, %.2fx\n", $1, p, s, $2, $3, $3 / $2}'
  done
done
