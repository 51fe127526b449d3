#!/usr/bin/python3
"""The PyTorch baseline of the Kokoro benchmark: our reference voice (tests/Speech/kokoro_reference.py)
on the same weights and the same phoneme ids as kokoro_bench, timed the same way: the first chunk
(load, then the ids kokoro_bench wrote with --chunk-ids) cold and warm, then synthesis of the fixed
sequence.

  /usr/bin/python3 bench/kokoro_torch_baseline.py DIR [--threads N] [--runs N] [--phonemes N]
                   [--chunk-ids FILE]
"""
import argparse
import json
import os
import resource
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "Speech"))
import kokoro_reference as reference  # noqa: E402


def load(folder):
    with open(os.path.join(folder, "config.json")) as f:
        cfg = json.load(f)
    parts = torch.load(os.path.join(folder, "kokoro-v1_0.pth"), map_location="cpu")
    width = parts["decoder"]["module.encode.conv1.weight_v"].shape[0]
    residual = parts["decoder"]["module.asr_res.0.weight_v"].shape[0]
    model = reference.Kokoro(cfg, width, residual).eval()
    for name, state in parts.items():
        getattr(model, name).load_state_dict({k[len("module."):]: v for k, v in state.items()})
    voice = torch.load(os.path.join(folder, "voices", "af_heart.pt"))
    return model, voice


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--phonemes", type=int, default=200)
    parser.add_argument("--chunk-ids")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    chunk = None
    if args.chunk_ids:
        with open(args.chunk_ids) as f:
            chunk = [int(v) for v in f.read().strip().split(",")]
    loads, firsts = [], []
    for _ in range(2):
        model = voice = None
        start = time.perf_counter()
        model, voice = load(args.folder)
        loads.append(time.perf_counter() - start)
        if chunk:
            with torch.inference_mode():
                # Noise of one row, broadcast over the samples: the baseline is not charged for
                # drawing it.
                model(chunk, voice, 1.0, noise=(torch.rand(9), torch.randn(1, 9)))
        firsts.append(time.perf_counter() - start)
    print(f"load_cold_s {loads[0]:.3f}")
    print(f"load_warm_s {loads[1]:.3f}")
    if chunk:
        print(f"first_chunk_phonemes {len(chunk)}")
        print(f"first_chunk_cold_s {firsts[0]:.3f}")
        print(f"first_chunk_warm_s {firsts[1]:.3f}")
    ids = [1 + (i * 37) % 170 for i in range(args.phonemes)]
    with torch.inference_mode():
        trace = {}
        model(ids, voice, 1.0, noise=(torch.zeros(9), torch.zeros(1, 9)), trace=trace)  # frame count
        samples = trace["waveform"].shape[0]
        noise = (torch.rand(9), torch.randn(samples, 9))
        times = []
        for _ in range(args.runs):
            start = time.perf_counter()
            model(ids, voice, 1.0, noise=noise)
            times.append(time.perf_counter() - start)
    times.sort()
    print(f"audio_s {samples / 24000:.3f}")
    print(f"total_s {times[len(times) // 2]:.4f}")
    print(f"peak_rss_mb {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f}")


if __name__ == "__main__":
    sys.exit(main())
