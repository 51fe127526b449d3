#!/usr/bin/env bash
# Runs the Kokoro benchmark: our voice and the PyTorch baseline on the same random-weight voice at
# the real size, 200 phonemes, and prints the speed ratio.
#   bench/run-kokoro-bench.sh BUILD_DIR [VOICE_DIR] [THREADS]
# The voice is generated once (330 MB) when absent.
set -euo pipefail
build=${1:?build folder}
voice=${2:-/tmp/kokoro-bench-82m}
threads=${3:-8}
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -f "$voice/kokoro-v1_0.pth" ]; then
  /usr/bin/python3 "$here/../tests/Speech/kokoro_reference.py" full "$voice"
fi
# Threads that wait passively, as in the other speech benchmarks.
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
echo "OMP_WAIT_POLICY=$OMP_WAIT_POLICY load: $(cut -d' ' -f1-3 /proc/loadavg)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "--- ours"
"$build/bench/kokoro_bench" --model "$voice" --threads "$threads" | tee "$work/ours"
echo "--- PyTorch baseline"
LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libtcmalloc_minimal.so.4 \
LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp \
  /usr/bin/python3 "$here/kokoro_torch_baseline.py" "$voice" --threads "$threads" | tee "$work/torch"
ours=$(awk '/^total_s/{print $2}' "$work/ours")
theirs=$(awk '/^total_s/{print $2}' "$work/torch")
audio=$(awk '/^audio_s/{print $2}' "$work/ours")
echo "--- load: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v o="$ours" -v t="$theirs" -v a="$audio" \
  'BEGIN{printf "200 phonemes (%.2f s of audio): ours %.3f s (RTF %.3f), baseline %.3f s (RTF %.3f), %.2fx\n", a, o, o/a, t, t/a, t/o}'
