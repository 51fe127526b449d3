#!/usr/bin/python3
"""The PyTorch baseline of the Parakeet benchmark: our reference modules on the same weights,
in inference mode, timed per stage on the same synthetic takes as parakeet_bench.

  LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp /usr/bin/python3 bench/parakeet_torch_baseline.py MODEL.nemo
(the library path gives Debian's torch the OpenMP OpenBLAS instead of whatever libblas.so.3 is)
"""
import argparse
import math
import os
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "Speech"))
import parakeet_reference as ref  # noqa: E402


def synthetic_take(seconds):
    # The same signal as parakeet_bench's, up to the noise generator.
    n = int(seconds * 16000)
    t = np.arange(n) / 16000.0
    rng = np.random.default_rng(11)
    x = 0.3 * np.sin(2 * np.pi * (180 + 90 * np.sin(t)) * t) + 0.1 * np.sin(2 * np.pi * 1200 * t)
    return torch.from_numpy((x + 0.03 * rng.standard_normal(n)).astype(np.float32))


def gemm_rate(rows):
    a, b = torch.randn(rows, 1024), torch.randn(4096, 1024)
    times = []
    for _ in range(15):
        start = time.perf_counter()
        torch.nn.functional.linear(a, b)
        times.append(time.perf_counter() - start)
    return 2 * rows * 1024 * 4096 / min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("model")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seconds", default="5,30")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    model = ref.load_nemo(args.model)
    print(f"torch {torch.__version__} threads {torch.get_num_threads()}")
    with torch.inference_mode():
        for seconds in [float(s) for s in args.seconds.split(",")]:
            audio = synthetic_take(seconds)
            stages = {"features": [], "subsampling": [], "encoder": [], "decoding": [], "total": []}
            for run in range(args.runs + 1):
                t0 = time.perf_counter()
                feats, valid = model.preprocessor.featurizer(audio)
                t1 = time.perf_counter()
                x, valid = model.encoder.pre_encode(feats, valid)
                x = x[:valid]  # the layers then need no padding mask
                t2 = time.perf_counter()
                x = x * model.encoder.xscale if model.encoder.xscale else x
                pos = ref.relative_positions(x.shape[0], model.encoder.d)
                x = x.unsqueeze(0)
                for layer in model.encoder.layers:
                    x = layer(x, pos)
                t3 = time.perf_counter()
                ref.greedy_tdt(model, x[0], 10)
                t4 = time.perf_counter()
                if run == 0:
                    continue  # warm-up
                for key, value in zip(stages, (t1 - t0, t2 - t1, t3 - t2, t4 - t3, t4 - t0)):
                    stages[key].append(value)
            frames = feats.shape[1]
            rows = frames
            for _ in range(3):
                rows = (rows - 1) // 2 + 1
            print(f"take {seconds:.0f}s (median of {args.runs})")
            for key, values in stages.items():
                print(f"  {key}_s {sorted(values)[len(values) // 2]:.4f}")
            print(f"  gemm_gflops {gemm_rate(rows) / 1e9:.1f} (rows {rows} x 1024 x 4096)")


if __name__ == "__main__":
    main()
