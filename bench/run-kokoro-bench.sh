#!/usr/bin/env bash
# Runs the Kokoro benchmark: our voice and the PyTorch baseline on the same random-weight voice at
# the real size, in turn (ours, baseline, ours, ...) so that a busy machine's drift touches both,
# and prints each figure's median and the baseline-to-ours ratio (the median of the rounds' ratios).
#   bench/run-kokoro-bench.sh BUILD_DIR [VOICE_DIR] [THREADS] [ROUNDS]
# The voice is generated once (330 MB) when absent.
set -euo pipefail
build=${1:?build folder}
voice=${2:-/tmp/kokoro-bench-82m}
threads=${3:-4}
rounds=${4:-3}
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -f "$voice/kokoro-v1_0.pth" ]; then
  /usr/bin/python3 "$here/../tests/Speech/kokoro_reference.py" full "$voice"
fi
# Threads that wait passively, as in the other speech benchmarks.
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
echo "OMP_WAIT_POLICY=$OMP_WAIT_POLICY threads=$threads rounds=$rounds load: $(cut -d' ' -f1-3 /proc/loadavg)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for round in $(seq 1 "$rounds"); do
  echo "--- round $round: ours (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  "$build/bench/kokoro_bench" --model "$voice" --threads "$threads" --chunk-ids "$work/chunk" \
    | tee "$work/ours.$round"
  echo "--- round $round: PyTorch baseline (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libtcmalloc_minimal.so.4 \
  LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp \
    /usr/bin/python3 "$here/kokoro_torch_baseline.py" "$voice" --threads "$threads" --chunk-ids "$work/chunk" \
    | tee "$work/torch.$round"
done
echo "--- summary (load: $(cut -d' ' -f1-3 /proc/loadavg)); medians over $rounds rounds"
/usr/bin/python3 - "$work" "$rounds" <<'PY'
import statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
def figures(path):
    out = {}
    for line in open(path):
        parts = line.split()
        if len(parts) == 2:
            try:
                out[parts[0]] = float(parts[1])
            except ValueError:
                pass
    return out
ours = [figures(f"{work}/ours.{r}") for r in range(1, rounds + 1)]
theirs = [figures(f"{work}/torch.{r}") for r in range(1, rounds + 1)]
audio = ours[0]["audio_s"]
for name in ["total_s", "first_chunk_cold_s", "first_chunk_warm_s", "load_cold_s", "load_warm_s", "peak_rss_mb"]:
    o = statistics.median(f[name] for f in ours)
    t = statistics.median(f[name] for f in theirs)
    ratio = statistics.median(b[name] / a[name] for a, b in zip(ours, theirs))
    extra = f" (real-time factor ours {o / audio:.3f}, baseline {t / audio:.3f})" if name == "total_s" else ""
    print(f"{name:<20} ours {o:8.3f}  baseline {t:8.3f}  baseline/ours {ratio:.2f}x{extra}")
PY
