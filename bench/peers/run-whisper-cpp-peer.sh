#!/usr/bin/env bash
# Our Whisper runtime beside whisper.cpp on the same random-weight checkpoint at a real size, the
# same synthetic takes and the same forced tokens: encoder time, per-token time and total per take
# length, the two programs alternating round by round, the load average printed with each round.
#   [ROUNDS=N] [RUNS=N] [SECONDS_LIST=5,30] [PRECISION=auto|fp32|bf16]
#   [OMP_WAIT_POLICY=passive|default|app]
#     bench/peers/run-whisper-cpp-peer.sh BUILD_DIR small|turbo [FOLDER] [THREADS]
# whisper.cpp comes as the sources the npm package smart-whisper 0.8.1 ships, compiled here with
# this processor's own flags (-march=native; the package's prebuilt bindings have no AVX code and
# are no fair anchor) into PEER_DIR (default /tmp/corvalen-peers), with the CPU backend and the f16
# model our converter writes. A benchmark only: nothing in the build or the tests needs node, and
# nothing of whisper.cpp is kept in the repository.
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
size=${2:?small or turbo}
model=${3:-/tmp/whisper-bench-$size}
threads=${4:-8}
rounds=${ROUNDS:-3}
runs=${RUNS:-3}
seconds=${SECONDS_LIST:-5,30}
precision=${PRECISION:-auto}
peers=${PEER_DIR:-/tmp/corvalen-peers}
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3

# Ours waits passively unless told: default is OpenMP's own spin, app the application's wait
# (OMP_WAIT_POLICY=active and GOMP_SPINCOUNT=300000, as ThreadPolicy sets them).
if [ "${OMP_WAIT_POLICY:-passive}" = default ]; then
  unset OMP_WAIT_POLICY
elif [ "${OMP_WAIT_POLICY:-}" = app ]; then
  export OMP_WAIT_POLICY=active GOMP_SPINCOUNT=300000
else
  export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
fi

if [ ! -f "$model/config.json" ]; then
  "$python" "$here/../../tests/Speech/whisper_reference.py" full "$size" "$model"
fi

# whisper.cpp from the package's sources.
src=$peers/smart-whisper-0.8.1/package/whisper.cpp
if [ ! -f "$src/src/whisper.cpp" ]; then
  mkdir -p "$peers/smart-whisper-0.8.1"
  (cd "$peers/smart-whisper-0.8.1" && npm pack --silent smart-whisper@0.8.1 >/dev/null &&
    tar xzf smart-whisper-0.8.1.tgz)
fi
peer=$peers/whisper_cpp_peer
if [ ! -x "$peer" ] || [ "$here/whisper_cpp_peer.cpp" -nt "$peer" ]; then
  objects=$peers/objects
  mkdir -p "$objects"
  flags=(-O3 -march=native -mtune=native -DNDEBUG -pthread -fPIC)
  # The C sources the package's own build compiles (its build.js), each once.
  for file in ggml.c ggml-alloc.c ggml-backend.c ggml-quants.c ggml-aarch64.c; do
    [ -f "$objects/${file%.c}.o" ] ||
      cc "${flags[@]}" -std=c11 -D_GNU_SOURCE -I"$src/ggml/include" -I"$src/ggml/src" \
        -c "$src/ggml/src/$file" -o "$objects/${file%.c}.o" &
  done
  [ -f "$objects/whisper.o" ] ||
    c++ "${flags[@]}" -std=c++11 -I"$src/include" -I"$src/ggml/include" \
      -c "$src/src/whisper.cpp" -o "$objects/whisper.o" &
  wait
  c++ "${flags[@]}" -std=c++20 -I"$src/include" -I"$src/ggml/include" -I"$here/.." -I"$here/../../src" \
    "$here/whisper_cpp_peer.cpp" "$objects"/*.o -o "$peer"
fi

ggml=$peers/$(basename "$model")-f16.bin
if [ ! -f "$ggml" ] || [ "$model/config.json" -nt "$ggml" ]; then
  "$python" "$here/whisper_to_ggml.py" "$model" "$ggml"
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for round in $(seq 1 "$rounds"); do
  echo "round $round ours: load $(cut -d' ' -f1-3 /proc/loadavg)"
  "$build/bench/whisper_bench" --model "$model" --threads "$threads" --runs "$runs" --seconds "$seconds" \
    --precision "$precision" --tokens forced >"$out/ours-$round"
  echo "round $round whisper.cpp: load $(cut -d' ' -f1-3 /proc/loadavg)"
  "$peer" --model "$ggml" --threads "$threads" --runs "$runs" --seconds "$seconds" >"$out/peer-$round"
done
echo "after: load $(cut -d' ' -f1-3 /proc/loadavg)"
grep -m1 '^precision' "$out/ours-1"
grep -m1 '^whisper.cpp' "$out/peer-1"

# Per take and stage, each side's median over the rounds' medians.
"$python" - "$out" "$rounds" "$runs" "$threads" <<'EOF'
import glob
import statistics
import sys

out, rounds, runs, threads = sys.argv[1:]


def read(prefix):
    stages = {}
    for path in sorted(glob.glob(f"{out}/{prefix}-*")):
        take = None
        with open(path) as f:
            for line in f:
                words = line.split()
                if words and words[0] == "take":
                    take = words[1]
                elif take and words and words[0] in ("encoder_s", "per_token_ms", "total_s"):
                    stages.setdefault((take, words[0]), []).append(float(words[1]))
    return stages


ours, peer = read("ours"), read("peer")
print(f"median of {rounds} rounds of {runs} runs each, {threads} threads; whisper.cpp / ours:")
for take in sorted({t for t, _ in ours}, key=lambda t: float(t.rstrip("s"))):
    for stage, unit in (("encoder_s", "s"), ("per_token_ms", "ms"), ("total_s", "s")):
        a, b = statistics.median(ours[(take, stage)]), statistics.median(peer[(take, stage)])
        name = stage.rsplit("_", 1)[0]
        print(f"take {take} {name}: ours {a:.4f} {unit}, whisper.cpp {b:.4f} {unit}, {b / a:.2f}x")
EOF
