#!/usr/bin/env bash
# Our Parakeet encoder beside ONNX Runtime's CPU runtime on the same random-weight model at the
# real size and the same synthetic takes: the encoder (subsampling and conformer layers) exported
# to ONNX by our PyTorch reference, its output checked against the reference's before timing.
# Three ways of waiting:
#   default: OpenMP's default wait on our side (threads spin a while at each barrier) beside ONNX
#            Runtime's default (its workers spin between operators);
#   passive: OMP_WAIT_POLICY=passive beside ONNX Runtime's allow_spinning 0;
#   app:     each as it ships: ours under the application's wait (OMP_WAIT_POLICY=active and
#            GOMP_SPINCOUNT=300000, as ThreadPolicy sets them; the spin is cut to 1,000 rounds while
#            other programs want the cores) beside ONNX Runtime's default.
# Our fp32 and bf16 and ONNX Runtime fp32 alternate round by round (the order turned each round),
# each round printed with the load average; the summary gives each side's median over the rounds.
# ONNX Runtime runs fp32 only: its dynamic int8 quantisation is a tool of its Python package,
# which neither Debian nor npm carries.
# WAITS picks the ways of waiting to run: OpenMP's default spinning on a machine busy with other
# work costs tens of seconds per take (that is why the application spins only briefly).
#   [ROUNDS=N] [RUNS=N] [SECONDS_LIST=5,30] [WAITS="default passive app"] [PEER_DIR=/tmp/corvalen-peers]
#     bench/peers/run-parakeet-ort-peer.sh BUILD_DIR [MODEL.nemo] [THREADS]
# PEER_DIR caches what is made once: onnxruntime-node 1.31.1 from npm (its prebuilt CPU library;
# the install step that would fetch GPU libraries from elsewhere is skipped), the exported encoder
# (about the model's size again) and the takes' inputs. A benchmark only: nothing in the build or
# the tests needs node, and nothing of ONNX Runtime is kept in the repository.
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
model=${2:-/tmp/parakeet-bench-0.6b.nemo}
threads=${3:-8}
rounds=${ROUNDS:-3}
runs=${RUNS:-5}
seconds=${SECONDS_LIST:-5,30}
waits=${WAITS:-default passive app}
peers=${PEER_DIR:-/tmp/corvalen-peers}
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
ort_version=1.31.1

if [ ! -f "$model" ]; then
  "$python" "$here/../../tests/Speech/parakeet_reference.py" full "$model"
fi
model=$(cd "$(dirname "$model")" && pwd)/$(basename "$model")

ort=$peers/onnxruntime-node
if [ ! -f "$ort/node_modules/onnxruntime-node/package.json" ]; then
  mkdir -p "$ort"
  ONNXRUNTIME_NODE_INSTALL=skip npm install --prefix "$ort" --no-audit --no-fund --ignore-scripts \
    --loglevel=error "onnxruntime-node@$ort_version" >/dev/null
fi

# One export per model, reused; weights past protobuf's 2 GB go to files beside the graph.
cache=$peers/parakeet-onnx/$(basename "$model" .nemo)
onnx=$cache/encoder.onnx
if [ ! -f "$onnx" ] || [ "$model" -nt "$onnx" ]; then
  rm -rf "$cache"
  mkdir -p "$cache"
  echo "exporting the encoder of $model to $onnx"
  "$python" -W ignore "$here/../../tests/Speech/parakeet_reference.py" onnx "$model" "$onnx.part"
  mv "$onnx.part" "$onnx"
fi
inputs=$cache/inputs-$seconds
if [ ! -f "$inputs/inputs.json" ] || [ "$model" -nt "$inputs/inputs.json" ]; then
  "$python" "$here/parakeet_ort_inputs.py" "$model" "$inputs" --seconds "$seconds"
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
ours() { # wait round precision
  "$build/bench/parakeet_bench" --model "$model" --threads "$threads" --runs "$runs" --seconds "$seconds" \
    --precision "$3" >"$out/ours-$3-$1-$2"
}
peer() { # wait round
  local spinning=default
  [ "$1" = passive ] && spinning=0
  node "$here/parakeet_ort_peer.mjs" --ort "$ort" --model "$onnx" --inputs "$inputs" --threads "$threads" \
    --runs "$runs" --spinning "$spinning" >"$out/ort-fp32-$1-$2"
}
for wait in $waits; do
  unset OMP_WAIT_POLICY GOMP_SPINCOUNT
  if [ "$wait" = passive ]; then export OMP_WAIT_POLICY=passive; fi
  if [ "$wait" = app ]; then export OMP_WAIT_POLICY=active GOMP_SPINCOUNT=300000; fi
  for round in $(seq 1 "$rounds"); do
    sides=("ours fp32" "ours bf16" "peer")
    [ $((round % 2)) -eq 0 ] && sides=("peer" "ours bf16" "ours fp32")
    for side in "${sides[@]}"; do
      echo "wait $wait round $round ${side/peer/onnxruntime fp32}: load $(cut -d' ' -f1-3 /proc/loadavg)"
      if [ "$side" = peer ]; then peer "$wait" "$round"; else ours "$wait" "$round" "${side#ours }"; fi
    done
  done
done
echo "after: load $(cut -d' ' -f1-3 /proc/loadavg)"
first=${waits%% *}
grep -m1 '^cpu' "$out/ours-fp32-$first-1"
grep -m1 '^onednn_isa' "$out/ours-bf16-$first-1"
grep -m1 '^onnxruntime' "$out/ort-fp32-$first-1"

"$python" - "$out" "$rounds" "$runs" "$threads" $waits <<'EOF'
import glob
import os
import statistics
import sys

out, rounds, runs, threads = sys.argv[1:5]
waits = sys.argv[5:]


def read(path):
    """{take: {stage: value}} of one parakeet_bench or peer output."""
    takes, take = {}, None
    with open(path) as f:
        for line in f:
            words = line.split()
            if words and words[0] == "take":
                take = words[1]
                takes[take] = {}
            elif take and len(words) == 2 and words[0].endswith(("_s", "_wall")):
                takes[take][words[0]] = float(words[1])
            elif take and "encoder_vs_limit" in words:
                takes[take]["vs_limit"] = float(words[words.index("encoder_vs_limit") + 1].rstrip("x"))
    return takes


def encoder(stages):
    # ONNX Runtime's graph holds the subsampling: ours counts it too.
    return stages.get("subsampling_s", 0.0) + stages["encoder_s"]


medians = {}
for side in ("ours-fp32", "ours-bf16", "ort-fp32"):
    for wait in waits:
        runs_of = [read(p) for p in sorted(glob.glob(f"{out}/{side}-{wait}-*"))]
        for take in runs_of[0]:
            medians[side, wait, take] = {
                "encoder": statistics.median(encoder(r[take]) for r in runs_of),
                "subsampling": statistics.median(r[take].get("subsampling_s", 0.0) for r in runs_of),
                "vs_limit": statistics.median(r[take].get("vs_limit", 0.0) for r in runs_of),
                "cpu_per_wall": statistics.median(r[take].get("cpu_per_wall", 0.0) for r in runs_of),
            }
takes = sorted({t for _, _, t in medians}, key=lambda t: float(t.rstrip("s")))
print(f"encoder time (subsampling + layers), median of {rounds} rounds of {runs} runs, {threads} threads")
for wait in waits:
    for take in takes:
        peer = medians["ort-fp32", wait, take]
        line = [f"wait {wait} take {take}: onnxruntime fp32 {peer['encoder']:.4f} s "
                f"(cpu/wall {peer['cpu_per_wall']:.1f})"]
        for precision in ("fp32", "bf16"):
            m = medians[f"ours-{precision}", wait, take]
            line.append(f"ours {precision} {m['encoder']:.4f} s ({peer['encoder'] / m['encoder']:.2f}x, "
                        f"subsampling {m['subsampling']:.4f} s, vs limit {m['vs_limit']:.2f}x)")
        print("; ".join(line))
# As each program ships: ours with the application's short spin, ONNX Runtime spinning.
for take in takes if "app" in waits else []:
    peer = medians["ort-fp32", "app", take]["encoder"]
    ours = {p: medians[f"ours-{p}", "app", take]["encoder"] for p in ("fp32", "bf16")}
    print(f"as shipped take {take}: onnxruntime fp32 spinning {peer:.4f} s; ours short spin fp32 "
          f"{ours['fp32']:.4f} s ({peer / ours['fp32']:.2f}x), bf16 {ours['bf16']:.4f} s "
          f"({peer / ours['bf16']:.2f}x)")
for wait in waits:
    for take in takes:
        fp32, bf16 = (medians[f"ours-{p}", wait, take]["encoder"] for p in ("fp32", "bf16"))
        print(f"wait {wait} take {take}: ours bf16 {fp32 / bf16:.2f}x fp32")
EOF
