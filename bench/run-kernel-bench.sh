#!/usr/bin/env bash
# Our own loops beside their PyTorch counterparts, one thread each, at the Parakeet encoder's
# shapes: the two programs alternate for a few rounds (the machine may be shared) and each
# kernel's best median is kept. Prints PyTorch's time over ours per instruction set.
#   bench/run-kernel-bench.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=${1:?build folder}
rounds=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$rounds"); do
  "$build/bench/speech_kernel_bench" >> "$work/ours"
  LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp \
    /usr/bin/python3 "$here/speech_kernels_torch.py" >> "$work/torch"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
grep -h '^widest_isa\|^torch' "$work/ours" "$work/torch" | sort -u
# kernel NAME frames T isa SET ms X → the best of the rounds per (name, frames, set)
printf "%-26s %6s %10s" kernel frames torch_ms
for set in generic avx2 avx512; do
  grep -q " isa $set " "$work/ours" && printf " %10s %8s" "${set}_ms" speedup
done
printf "\n"
cat "$work/ours" "$work/torch" | awk '$1 == "kernel" {
    key = $2 " " $4; set = $6
    if (!((key, set) in best) || $8 < best[key, set]) best[key, set] = $8
    keys[key] = 1; sets[set] = 1
  }
  END {
    split("generic avx2 avx512", order, " ")
    for (key in keys) {
      split(key, part, " ")
      printf "%-26s %6s %10.4f", part[1], part[2], best[key, "torch"]
      # A kernel some sets have no form of (the head products: AVX-512 BF16 only) shows a dash there.
      for (i = 1; i <= 3; ++i) if (order[i] in sets) {
        if ((key, order[i]) in best)
          printf " %10.4f %7.2fx", best[key, order[i]], best[key, "torch"] / best[key, order[i]]
        else
          printf " %10s %8s", "-", "-"
      }
      printf "\n"
    }
  }' | sort -k2,2n -k1,1
