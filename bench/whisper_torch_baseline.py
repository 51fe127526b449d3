#!/usr/bin/python3
"""The PyTorch baseline of the Whisper benchmark: our reference model on the same checkpoint, in
inference mode, timed per stage like whisper_bench (features of the 30 s window, encoder over the
part of the window fitted to the take or the whole of it, the decoder's prompt and greedy steps at
three tokens per second of audio, with its key/value cache).

  LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libtcmalloc_minimal.so.4 \
  LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp /usr/bin/python3 bench/whisper_torch_baseline.py FOLDER
(the library path gives Debian's torch the OpenMP OpenBLAS instead of whatever libblas.so.3 is;
tcmalloc keeps its large tensors from costing fresh pages each time, see run-whisper-bench.sh)
"""
import argparse
import json
import os
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "Speech"))
import whisper_reference as ref  # noqa: E402


def synthetic_take(seconds):
    n = int(seconds * 16000)
    t = np.arange(n) / 16000.0
    rng = np.random.default_rng(11)
    x = 0.3 * np.sin(2 * np.pi * (180 + 90 * np.sin(t)) * t) + 0.1 * np.sin(2 * np.pi * 1200 * t)
    return torch.from_numpy((x + 0.03 * rng.standard_normal(n)).astype(np.float32))


def gemm_rate(rows, width, inner):
    a, b = torch.randn(rows, width), torch.randn(inner, width)
    times = []
    for _ in range(10):
        start = time.perf_counter()
        torch.nn.functional.linear(a, b)
        times.append(time.perf_counter() - start)
    return 2 * rows * width * inner / min(times)


def english_prompt(folder):
    """Start of transcript, English and transcribe, by their texts in the checkpoint's tokenizer:
    their ids depend on how many languages the vocabulary has (large-v3 adds Cantonese)."""
    with open(os.path.join(folder, "tokenizer.json"), encoding="utf-8") as f:
        added = {t["content"]: t["id"] for t in json.load(f)["added_tokens"]}
    return [added["<|startoftranscript|>"], added["<|en|>"], added["<|transcribe|>"]]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("model")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", default="5,30")
    parser.add_argument("--window", choices=["fitted", "full"], default="fitted")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    cfg, model = ref.load_checkpoint(args.model)
    tok_eot = cfg["eos_token_id"]
    prompt = english_prompt(args.model)
    print(f"torch {torch.__version__} threads {torch.get_num_threads()}")
    dec = model.model.decoder
    with torch.inference_mode():
        for seconds in [float(s) for s in args.seconds.split(",")]:
            audio = synthetic_take(seconds)
            steps = round(seconds * 3)
            frames = ref.CHUNK_FRAMES if args.window == "full" else ref.fitted_frames(audio.shape[0])
            stages = {k: [] for k in ("features", "encoder", "prompt", "decoding", "total")}
            for run in range(args.runs + 1):
                t0 = time.perf_counter()
                mel = ref.log_mel(audio, cfg["num_mel_bins"], torch.float32)
                t1 = time.perf_counter()
                enc = model.model.encoder(mel[:, :frames])
                t2 = time.perf_counter()
                cache = dec.new_cache()
                logits = dec(torch.tensor(prompt), enc, cache)[-1]
                t3 = time.perf_counter()
                for _ in range(steps):
                    token = int(logits[:tok_eot].argmax())
                    logits = dec(torch.tensor([token]), enc, cache)[-1]
                t4 = time.perf_counter()
                if run == 0:
                    continue
                for key, value in zip(stages, (t1 - t0, t2 - t1, t3 - t2, t4 - t3, t4 - t0)):
                    stages[key].append(value)
            print(f"take {seconds:.0f}s (median of {args.runs}, {steps} decoder steps, {frames} frames encoded)")
            print(f"  gemm_gflops {gemm_rate(frames // 2, cfg['d_model'], cfg['encoder_ffn_dim']) / 1e9:.1f}")
            for key, values in stages.items():
                print(f"  {key}_s {float(np.median(values)):.4f}")


if __name__ == "__main__":
    sys.exit(main())
