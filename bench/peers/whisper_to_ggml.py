#!/usr/bin/python3
"""Writes a Whisper checkpoint in the hub's layout (config.json, tokenizer.json, model.safetensors
or its shards) as one ggml model file, so that whisper.cpp runs on exactly our weights.

  /usr/bin/python3 bench/peers/whisper_to_ggml.py CHECKPOINT_FOLDER OUT.bin [--ftype f16|f32]

The file: the magic "ggml" as a little-endian uint32; eleven int32 hyperparameters (vocabulary,
audio context, audio width, audio heads, audio layers, text context, text width, text heads, text
layers, mel bins, ftype); the mel filterbank (int32 mels, int32 FFT bins, then float32 rows); the
vocabulary up to the end-of-text token (int32 count, then each token's bytes after a uint32
length; the loader names the special tokens above it itself); then each tensor: int32 dimension
count, int32 name length, int32 type (0 float32, 1 float16), the dimensions innermost first, the
name, the data. Matrices and the convolutions' kernels are float16 in an f16 file; vectors, the
positional embeddings and the convolutions' biases (as [width][1]) stay float32, as the loader
expects. Tensors are read through a memory map one at a time, so a large model is never held
twice.
"""
import argparse
import json
import os
import re
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "Speech"))
from whisper_reference import bytes_to_unicode, mel_filters  # noqa: E402

GGML_MAGIC = 0x67676D6C
F32, F16 = 0, 1


def safetensor_files(folder):
    single = os.path.join(folder, "model.safetensors")
    if os.path.exists(single):
        return [single]
    with open(os.path.join(folder, "model.safetensors.index.json")) as f:
        return [os.path.join(folder, name) for name in sorted(set(json.load(f)["weight_map"].values()))]


def open_tensors(folder):
    """name -> a function giving the tensor as float32, read through a memory map."""
    found = {}
    for path in safetensor_files(folder):
        with open(path, "rb") as f:
            length = struct.unpack("<Q", f.read(8))[0]
            header = json.loads(f.read(length))
        body = np.memmap(path, dtype=np.uint8, mode="r", offset=8 + length)
        for name, entry in header.items():
            if name == "__metadata__":
                continue
            dtype = {"F32": np.float32, "F16": np.float16, "BF16": np.uint16}[entry["dtype"]]
            begin, end = entry["data_offsets"]

            def load(body=body, begin=begin, end=end, dtype=dtype, shape=entry["shape"]):
                raw = np.frombuffer(body[begin:end], dtype=dtype).reshape(shape)
                if dtype is np.uint16:  # bf16: the high half of a float32
                    return (raw.astype(np.uint32) << 16).view(np.float32)
                return raw.astype(np.float32)

            found[name.removeprefix("model.")] = load
    return found


# Our checkpoint's names (the hub's) to the loader's (the original release's), in order.
RENAMES = [
    (r"^encoder\.embed_positions\.weight$", "encoder.positional_embedding"),
    (r"^decoder\.embed_positions\.weight$", "decoder.positional_embedding"),
    (r"^decoder\.embed_tokens\.weight$", "decoder.token_embedding.weight"),
    (r"^encoder\.layer_norm\.", "encoder.ln_post."),
    (r"^decoder\.layer_norm\.", "decoder.ln."),
    (r"\.layers\.", ".blocks."),
    (r"\.self_attn_layer_norm\.", ".attn_ln."),
    (r"\.encoder_attn_layer_norm\.", ".cross_attn_ln."),
    (r"\.final_layer_norm\.", ".mlp_ln."),
    (r"\.self_attn\.", ".attn."),
    (r"\.encoder_attn\.", ".cross_attn."),
    (r"\.q_proj\.", ".query."),
    (r"\.k_proj\.", ".key."),
    (r"\.v_proj\.", ".value."),
    (r"\.out_proj\.", ".out."),
    (r"\.fc1\.", ".mlp.0."),
    (r"\.fc2\.", ".mlp.2."),
]


def ggml_name(name):
    for pattern, replacement in RENAMES:
        name = re.sub(pattern, replacement, name)
    return name


def vocabulary(folder, end_of_text):
    """Token bytes for ids below end-of-text, from the byte-level BPE vocabulary."""
    with open(os.path.join(folder, "tokenizer.json"), encoding="utf-8") as f:
        vocab = json.load(f)["model"]["vocab"]
    char_byte = {c: b for b, c in bytes_to_unicode().items()}
    tokens = [b""] * end_of_text
    for text, i in vocab.items():
        if i < end_of_text:
            tokens[i] = bytes(char_byte[c] for c in text) if all(c in char_byte for c in text) else text.encode()
    return tokens


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("out")
    parser.add_argument("--ftype", choices=["f16", "f32"], default="f16")
    args = parser.parse_args()
    with open(os.path.join(args.folder, "config.json")) as f:
        cfg = json.load(f)
    ftype = F16 if args.ftype == "f16" else F32
    d = cfg["d_model"]
    if cfg["decoder_attention_heads"] != cfg["encoder_attention_heads"]:
        sys.exit("whisper.cpp's format has one head count per stack; this checkpoint differs")
    hparams = [cfg["vocab_size"], cfg["max_source_positions"], d, cfg["encoder_attention_heads"],
               cfg["encoder_layers"], cfg["max_target_positions"], d, cfg["decoder_attention_heads"],
               cfg["decoder_layers"], cfg["num_mel_bins"], ftype]
    tensors = open_tensors(args.folder)
    filters = mel_filters(cfg["num_mel_bins"]).numpy().astype(np.float32)
    tokens = vocabulary(args.folder, cfg["eos_token_id"])
    tmp = args.out + ".part"
    with open(tmp, "wb") as out:
        out.write(struct.pack("<I", GGML_MAGIC))
        out.write(struct.pack("<11i", *hparams))
        out.write(struct.pack("<ii", *filters.shape))
        out.write(filters.tobytes())
        out.write(struct.pack("<i", len(tokens)))
        for token in tokens:
            out.write(struct.pack("<I", len(token)))
            out.write(token)
        for name, load in tensors.items():
            data = load()
            target = ggml_name(name)
            if target in ("encoder.conv1.bias", "encoder.conv2.bias"):
                data = data.reshape(-1, 1)
            small = data.ndim < 2 or target.endswith("positional_embedding") or target.endswith("conv1.bias") \
                or target.endswith("conv2.bias")
            kind = F32 if small or ftype == F32 else F16
            data = np.ascontiguousarray(data.astype(np.float16 if kind == F16 else np.float32))
            encoded = target.encode()
            out.write(struct.pack("<iii", data.ndim, len(encoded), kind))
            out.write(struct.pack(f"<{data.ndim}i", *reversed(data.shape)))
            out.write(encoded)
            out.write(data.tobytes())
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
