#!/usr/bin/python3
"""The PyTorch baseline of the Cohere Transcribe benchmark: our reference modules on the same
checkpoint, in inference mode, timed per stage on the same synthetic takes as cohere_bench: the
encoder (front end, encoder, projection, the decoder's cross keys and values) over the first chunk
and a pass of 40 forced tokens with a key/value cache, as a generation library runs it.

  LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-openmp /usr/bin/python3 bench/cohere_torch_baseline.py FOLDER
"""
import argparse
import json
import math
import os
import struct
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "Speech"))
import cohere_reference as ref  # noqa: E402


def synthetic_take(seconds):
    # The same signal as cohere_bench's, up to the noise generator.
    n = int(seconds * 16000)
    t = np.arange(n) / 16000.0
    rng = np.random.default_rng(11)
    x = 0.3 * np.sin(2 * np.pi * (180 + 90 * np.sin(t)) * t) + 0.1 * np.sin(2 * np.pi * 1200 * t)
    return torch.from_numpy((x + 0.03 * rng.standard_normal(n)).astype(np.float32))


def read_shard(path):
    with open(path, "rb") as f:
        length = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(length))
        data = f.read()
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        raw = torch.frombuffer(bytearray(data[begin:end]), dtype=torch.int16)
        tensors[name] = raw.view(torch.bfloat16).float().reshape(entry["shape"])
    return tensors


def load(folder):
    with open(os.path.join(folder, "config.json")) as f:
        cfg = json.load(f)
    with open(os.path.join(folder, "model.safetensors.index.json")) as f:
        shards = sorted(set(json.load(f)["weight_map"].values()))
    model = ref.Model(cfg, cfg["vocab_size"]).eval()
    for shard in shards:
        model.load_state_dict(read_shard(os.path.join(folder, shard)), strict=False)
    return model


def heads(x, n):
    return x.view(x.shape[0], n, -1).transpose(0, 1)


def forced_pass(model, memory, tokens):
    """Greedy-style decoding with caches: cross keys and values once, self keys and values grown."""
    dec = model.transf_decoder
    layers = dec._decoder.layers
    n = layers[0].first_sub_layer.heads
    cross = [(heads(l.second_sub_layer.key_net(memory), n), heads(l.second_sub_layer.value_net(memory), n))
             for l in layers]
    cache = [None] * len(layers)
    position = 0
    for step, chunk in enumerate([tokens[:10]] + [[t] for t in tokens[10:]]):
        x = dec._embedding.token_embedding(torch.tensor(chunk))
        x = dec._embedding.layer_norm(x + dec._embedding.position_embedding.pos_enc[position:position + len(chunk)])
        for i, l in enumerate(layers):
            a = l.first_sub_layer
            h = l.layer_norm_1(x)
            q, k, v = heads(a.query_net(h), n), heads(a.key_net(h), n), heads(a.value_net(h), n)
            if cache[i] is not None:
                k, v = torch.cat([cache[i][0], k], 1), torch.cat([cache[i][1], v], 1)
            cache[i] = (k, v)
            scores = q @ k.transpose(1, 2) / math.sqrt(q.shape[-1])
            if len(chunk) > 1:
                scores = scores.masked_fill(torch.ones(len(chunk), k.shape[1]).triu(1).bool(), float("-inf"))
            x = x + a.out_projection((torch.softmax(scores, -1) @ v).transpose(0, 1).reshape(len(chunk), -1))
            c = l.second_sub_layer
            q = heads(c.query_net(l.layer_norm_2(x)), n)
            scores = q @ cross[i][0].transpose(1, 2) / math.sqrt(q.shape[-1])
            x = x + c.out_projection((torch.softmax(scores, -1) @ cross[i][1]).transpose(0, 1).reshape(len(chunk), -1))
            x = x + l.third_sub_layer(l.layer_norm_3(x))
        model.log_softmax.mlp.layer0(dec._decoder.final_layer_norm(x[-1]))
        position += len(chunk)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("model")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", default="5,30,120")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    model = load(args.model)
    vocab = model.log_softmax.mlp.layer0.out_features
    prompt = list(range(10))
    forced = prompt + list(range(100, 100 + 40))[: vocab - 100] if vocab > 140 else prompt + list(range(10, 50))
    print(f"torch {torch.__version__} threads {torch.get_num_threads()}")
    with torch.inference_mode():
        for seconds in [float(s) for s in args.seconds.split(",")]:
            audio = synthetic_take(seconds)[: 35 * 16000]
            encoder, decoder = [], []
            for run in range(args.runs + 1):
                t0 = time.perf_counter()
                feats, valid = model.preprocessor.featurizer(audio)
                memory = model.encoder_decoder_proj(model.encoder(feats, valid))
                t1 = time.perf_counter()
                forced_pass(model, memory, forced)
                t2 = time.perf_counter()
                if run:
                    encoder.append(t1 - t0)
                    decoder.append(t2 - t1)
            print(f"take {seconds:.0f}s (median of {args.runs})")
            print(f"  encoder_s {sorted(encoder)[len(encoder) // 2]:.4f}")
            print(f"  decoder_40_tokens_s {sorted(decoder)[len(decoder) // 2]:.4f}")


if __name__ == "__main__":
    main()
