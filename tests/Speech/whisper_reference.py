#!/usr/bin/python3
"""Our PyTorch reference of the Whisper model and the generator of its test fixtures.

It builds random-weight Whisper checkpoints in the model hub's layout (config.json, tokenizer.json
with a small byte-level BPE vocabulary and the real special tokens, model.safetensors with the real
tensor names, optionally sharded) and writes what every stage computes for one test take: the
log-mel features, the encoder output, the decoder's logits step by step and the greedy tokens of
several decoding set-ups. The C++ runtime is compared with it.

  /usr/bin/python3 tests/Speech/whisper_reference.py fixtures OUTDIR
    (the tests read OUTDIR's whisper-* files from tests/Speech/fixtures/whisper; take.wav is the
    Parakeet fixtures' take, the same signal)
  /usr/bin/python3 tests/Speech/whisper_reference.py full small|turbo OUTDIR   (real-size random model)
"""
import argparse
import json
import math
import os
import struct
import sys
import unicodedata
import zlib

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

SAMPLE_RATE = 16000
N_FFT = 400
HOP = 160
CHUNK_SAMPLES = 30 * SAMPLE_RATE
CHUNK_FRAMES = CHUNK_SAMPLES // HOP

LANGUAGES = ("en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu ta no th ur "
             "hr bg lt la mi ml cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk sq sw gl mr pa si "
             "km sn yo so af oc ka be tg sd gu am yi lo uz fo ht ps tk nn mt sa lb my bo tl mg as tt haw ln "
             "ha ba jw su").split()


# ---------------------------------------------------------------- tokenizer


def bytes_to_unicode():
    """The byte-level alphabet: every byte as one printable character."""
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + \
        list(range(ord("®"), ord("ÿ") + 1))
    chars = printable[:]
    extra = 0
    for b in range(256):
        if b not in printable:
            printable.append(b)
            chars.append(256 + extra)
            extra += 1
    return {b: chr(c) for b, c in zip(printable, chars)}


BYTE_CHAR = bytes_to_unicode()
CHAR_BYTE = {c: b for b, c in BYTE_CHAR.items()}


def category(ch):
    c = unicodedata.category(ch)
    if c[0] == "L":
        return "L"
    if c[0] == "N":
        return "N"
    if ch.isspace():
        return "S"
    return "O"


def pretokenize(text):
    """GPT-2's split: contractions, ' ?letters', ' ?digits', ' ?other', spaces (a run of spaces
    before a word leaves its last space to the word)."""
    out, i, n = [], 0, len(text)
    while i < n:
        matched = None
        if text[i] == "'":
            for suffix in ("s", "t", "re", "ve", "m", "ll", "d"):
                if text.startswith(suffix, i + 1):
                    matched = text[i:i + 1 + len(suffix)]
                    break
        if matched is None:
            j = i + 1 if text[i] == " " and i + 1 < n and category(text[i + 1]) != "S" else i
            kind = category(text[j])
            if kind in ("L", "N", "O") and (j == i or kind != "S"):
                k = j
                while k < n and category(text[k]) == kind:
                    k += 1
                matched = text[i:k]
            else:
                k = i
                while k < n and category(text[k]) == "S":
                    k += 1
                if k < n and k - i > 1:
                    k -= 1  # the last space goes with the next word
                matched = text[i:k]
        out.append(matched)
        i += len(matched)
    return out


def bpe_word(word, ranks):
    parts = list(word)
    while len(parts) > 1:
        best, best_rank = None, None
        for i in range(len(parts) - 1):
            r = ranks.get((parts[i], parts[i + 1]))
            if r is not None and (best_rank is None or r < best_rank):
                best, best_rank = i, r
        if best is None:
            break
        parts[best:best + 2] = [parts[best] + parts[best + 1]]
    return parts


class Tokenizer:
    def __init__(self, vocab, merges, added):
        self.vocab = vocab
        self.ranks = {tuple(m.split(" ")): i for i, m in enumerate(merges)}
        self.added = added
        self.id_to_token = {i: t for t, i in vocab.items()}
        self.id_to_token.update({i: t for t, i in added.items()})
        self.eot = added["<|endoftext|>"]

    def encode(self, text):
        ids = []
        for piece in pretokenize(text):
            mapped = "".join(BYTE_CHAR[b] for b in piece.encode("utf-8"))
            ids.extend(self.vocab[p] for p in bpe_word(mapped, self.ranks))
        return ids

    def decode(self, ids):
        text = "".join(self.id_to_token[i] for i in ids if i < self.eot)
        return bytes(CHAR_BYTE[c] for c in text).decode("utf-8", errors="replace")


def train_bpe(corpus, merges_count):
    words = {}
    for line in corpus:
        for piece in pretokenize(line):
            mapped = tuple(BYTE_CHAR[b] for b in piece.encode("utf-8"))
            words[mapped] = words.get(mapped, 0) + 1
    vocab = {BYTE_CHAR[b]: i for i, b in enumerate(sorted(BYTE_CHAR, key=lambda b: ord(BYTE_CHAR[b])))}
    merges = []
    for _ in range(merges_count):
        pairs = {}
        for w, count in words.items():
            for a, b in zip(w, w[1:]):
                pairs[(a, b)] = pairs.get((a, b), 0) + count
        if not pairs:
            break
        (a, b), _ = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))
        merges.append(a + " " + b)
        vocab[a + b] = len(vocab)
        merged = {}
        for w, count in words.items():
            out, i = [], 0
            while i < len(w):
                if i + 1 < len(w) and w[i] == a and w[i + 1] == b:
                    out.append(a + b)
                    i += 2
                else:
                    out.append(w[i])
                    i += 1
            merged[tuple(out)] = merged.get(tuple(out), 0) + count
        words = merged
    return vocab, merges


CORPUS = [
    "The quick brown fox jumps over the lazy dog.", "Hello world, this is a test of the dictation.",
    "She said: it's what we'll do, isn't it?", "Café, naïve, résumé, über, señor, garçon.",
    "שלום עולם, מה שלומך היום?", "这是一个测试。你好，世界！", "日本語のテキストです。", "1234 5678 3.14 2026",
    "Emoji 😀 and 🎉 party", "Привет, как дела?", "the the the and and of of to to in in",
]


def special_tokens(first_id, languages):
    names = ["<|endoftext|>", "<|startoftranscript|>"] + [f"<|{code}|>" for code in languages] + \
        ["<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>",
         "<|notimestamps|>"] + [f"<|{i * 0.02:.2f}|>" for i in range(1501)]
    return {name: first_id + i for i, name in enumerate(names)}


def make_tokenizer(merges_count, languages):
    vocab, merges = train_bpe(CORPUS, merges_count)
    added = special_tokens(len(vocab), languages)
    return Tokenizer(vocab, merges, added)


def tokenizer_json(tok):
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [{"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False,
                          "normalized": False, "special": True} for t, i in tok.added.items()],
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                          "use_regex": True},
        "post_processor": None,
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "vocab": tok.vocab,
                  "merges": [" ".join(m) for m in sorted(tok.ranks, key=tok.ranks.get)]},
    }


# ---------------------------------------------------------------- front end


def mel_filters(n_mels):
    """The Slaney-normalised mel filterbank on the Slaney scale, 0 to 8 kHz."""
    def hz_to_mel(hz):
        hz = np.asanyarray(hz, dtype=np.float64)
        logstep = math.log(6.4) / 27.0
        return np.where(hz >= 1000.0, 15.0 + np.log(np.maximum(hz, 1e-10) / 1000.0) / logstep, hz / (200.0 / 3))

    def mel_to_hz(mel):
        mel = np.asanyarray(mel, dtype=np.float64)
        logstep = math.log(6.4) / 27.0
        return np.where(mel >= 15.0, 1000.0 * np.exp(logstep * (mel - 15.0)), mel * (200.0 / 3))

    fft_freqs = np.linspace(0, SAMPLE_RATE / 2, 1 + N_FFT // 2)
    mel_f = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(SAMPLE_RATE / 2), n_mels + 2))
    fdiff = np.diff(mel_f)
    ramps = mel_f[:, None] - fft_freqs[None, :]
    weights = np.zeros((n_mels, len(fft_freqs)))
    for i in range(n_mels):
        weights[i] = np.maximum(0, np.minimum(-ramps[i] / fdiff[i], ramps[i + 2] / fdiff[i + 1]))
    weights *= (2.0 / (mel_f[2:n_mels + 2] - mel_f[:n_mels]))[:, None]
    return torch.from_numpy(weights.astype(np.float32))


def fitted_frames(samples):
    """The feature frames a window of this much audio is encoded from: the whole seconds that
    cover it and one more, at most the 30 s window."""
    seconds = (min(samples, CHUNK_SAMPLES) + 2 * SAMPLE_RATE - 1) // SAMPLE_RATE
    return min(CHUNK_FRAMES, seconds * (SAMPLE_RATE // HOP))


def log_mel(audio, n_mels, dtype=torch.float64):
    """30 s of log-mel features: zero padding to 30 s, periodic Hann STFT with reflection at the
    edges, the last frame dropped, log10 clamped to 8 below the peak, scaled."""
    audio = F.pad(audio[:CHUNK_SAMPLES], (0, max(0, CHUNK_SAMPLES - audio.shape[0])))
    window = torch.hann_window(N_FFT)
    stft = torch.stft(audio.to(dtype), N_FFT, HOP, window=window.to(dtype), center=True, pad_mode="reflect",
                      return_complex=True)
    power = stft[..., :-1].abs() ** 2
    mel = mel_filters(n_mels).to(dtype) @ power
    log_spec = torch.clamp(mel, min=1e-10).log10()
    log_spec = torch.maximum(log_spec, log_spec.max() - 8.0)
    return ((log_spec + 4.0) / 4.0).float()


# ---------------------------------------------------------------- model


class Attention(nn.Module):
    def __init__(self, d, heads):
        super().__init__()
        self.heads = heads
        self.q_proj = nn.Linear(d, d)
        self.k_proj = nn.Linear(d, d, bias=False)
        self.v_proj = nn.Linear(d, d)
        self.out_proj = nn.Linear(d, d)

    def forward(self, x, source=None, cache=None, causal_offset=None):
        """x (T, d). Self-attention (no source) appends its keys and values to `cache`;
        cross-attention projects `source` once and keeps the result in `cache`."""
        t, d = x.shape
        hd = d // self.heads
        q = self.q_proj(x) * hd ** -0.5
        if source is None:
            k, v = self.k_proj(x), self.v_proj(x)
            if cache is not None:
                if "k" in cache:
                    k, v = torch.cat([cache["k"], k]), torch.cat([cache["v"], v])
                cache["k"], cache["v"] = k, v
        elif cache is not None and "k" in cache:
            k, v = cache["k"], cache["v"]
        else:
            k, v = self.k_proj(source), self.v_proj(source)
            if cache is not None:
                cache["k"], cache["v"] = k, v
        q = q.view(t, self.heads, hd).transpose(0, 1)
        k = k.view(-1, self.heads, hd).transpose(0, 1)
        v = v.view(-1, self.heads, hd).transpose(0, 1)
        scores = q @ k.transpose(1, 2)
        if causal_offset is not None:
            s = k.shape[1]
            mask = torch.arange(s)[None, :] > (torch.arange(t)[:, None] + causal_offset)
            scores = scores.masked_fill(mask, float("-inf"))
        out = (scores.softmax(-1) @ v).transpose(0, 1).reshape(t, d)
        return self.out_proj(out)


class EncoderLayer(nn.Module):
    def __init__(self, d, heads, ffn):
        super().__init__()
        self.self_attn = Attention(d, heads)
        self.self_attn_layer_norm = nn.LayerNorm(d)
        self.fc1 = nn.Linear(d, ffn)
        self.fc2 = nn.Linear(ffn, d)
        self.final_layer_norm = nn.LayerNorm(d)

    def forward(self, x):
        x = x + self.self_attn(self.self_attn_layer_norm(x))
        return x + self.fc2(F.gelu(self.fc1(self.final_layer_norm(x))))


class DecoderLayer(nn.Module):
    def __init__(self, d, heads, ffn):
        super().__init__()
        self.self_attn = Attention(d, heads)
        self.self_attn_layer_norm = nn.LayerNorm(d)
        self.encoder_attn = Attention(d, heads)
        self.encoder_attn_layer_norm = nn.LayerNorm(d)
        self.fc1 = nn.Linear(d, ffn)
        self.fc2 = nn.Linear(ffn, d)
        self.final_layer_norm = nn.LayerNorm(d)

    def forward(self, x, enc, cache, offset):
        x = x + self.self_attn(self.self_attn_layer_norm(x), cache=cache["self"], causal_offset=offset)
        x = x + self.encoder_attn(self.encoder_attn_layer_norm(x), source=enc, cache=cache["cross"])
        return x + self.fc2(F.gelu(self.fc1(self.final_layer_norm(x))))


class Encoder(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        d = cfg["d_model"]
        self.conv1 = nn.Conv1d(cfg["num_mel_bins"], d, 3, padding=1)
        self.conv2 = nn.Conv1d(d, d, 3, stride=2, padding=1)
        self.embed_positions = nn.Embedding(cfg["max_source_positions"], d)
        self.layers = nn.ModuleList(EncoderLayer(d, cfg["encoder_attention_heads"], cfg["encoder_ffn_dim"])
                                    for _ in range(cfg["encoder_layers"]))
        self.layer_norm = nn.LayerNorm(d)

    def forward(self, mel):  # (mels, 3000) -> (1500, d)
        x = F.gelu(self.conv1(mel[None]))
        x = F.gelu(self.conv2(x))[0].t()
        x = x + self.embed_positions.weight[: x.shape[0]]
        for layer in self.layers:
            x = layer(x)
        return self.layer_norm(x)


class Decoder(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        d = cfg["d_model"]
        self.embed_tokens = nn.Embedding(cfg["vocab_size"], d)
        self.embed_positions = nn.Embedding(cfg["max_target_positions"], d)
        self.layers = nn.ModuleList(DecoderLayer(d, cfg["decoder_attention_heads"], cfg["decoder_ffn_dim"])
                                    for _ in range(cfg["decoder_layers"]))
        self.layer_norm = nn.LayerNorm(d)

    def new_cache(self):
        return [{"self": {}, "cross": {}} for _ in self.layers]

    def forward(self, tokens, enc, cache):  # new tokens -> logits (T, vocab)
        offset = cache[0]["self"]["k"].shape[0] if "k" in cache[0]["self"] else 0
        x = self.embed_tokens(tokens) + self.embed_positions.weight[offset: offset + tokens.shape[0]]
        for layer, c in zip(self.layers, cache):
            x = layer(x, enc, c, offset)
        return self.layer_norm(x) @ self.embed_tokens.weight.t()


class Whisper(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.model = nn.Module()
        self.model.encoder = Encoder(cfg)
        self.model.decoder = Decoder(cfg)


# ---------------------------------------------------------------- decoding


class Specials:
    def __init__(self, tok):
        a = tok.added
        self.eot = a["<|endoftext|>"]
        self.sot = a["<|startoftranscript|>"]
        self.translate = a["<|translate|>"]
        self.transcribe = a["<|transcribe|>"]
        self.sot_prev = a["<|startofprev|>"]
        self.no_speech = a["<|nospeech|>"]
        self.no_timestamps = a["<|notimestamps|>"]
        self.timestamp_begin = a["<|0.00|>"]
        self.languages = {t[2:-2]: i for t, i in a.items() if self.sot < i < self.translate}


def detect_language(decoder, enc, sp):
    logits = decoder(torch.tensor([sp.sot]), enc, decoder.new_cache())[-1]
    mask = torch.full_like(logits, float("-inf"))
    ids = list(sp.languages.values())
    mask[ids] = 0
    return int((logits + mask).argmax())


def apply_rules(logits, tokens, sample_begin, sp, timestamps):
    """The logit filters at temperature 0: only text, timestamps and the end are allowed; with
    timestamps, they come in pairs, never decrease, and the first token is one."""
    logits = logits.clone()
    logits[sp.eot + 1: sp.timestamp_begin] = float("-inf")
    if not timestamps:
        logits[sp.timestamp_begin:] = float("-inf")
        return logits
    sampled = tokens[sample_begin:]
    last_ts = len(sampled) >= 1 and sampled[-1] >= sp.timestamp_begin
    penult_ts = len(sampled) < 2 or sampled[-2] >= sp.timestamp_begin
    if last_ts:
        if penult_ts:
            logits[sp.timestamp_begin:] = float("-inf")
        else:
            logits[: sp.eot] = float("-inf")
    stamps = [t for t in sampled if t >= sp.timestamp_begin]
    if stamps:
        last = stamps[-1] if (last_ts and not penult_ts) else stamps[-1] + 1
        logits[sp.timestamp_begin: last] = float("-inf")
    if len(sampled) == 0:
        logits[: sp.timestamp_begin] = float("-inf")
    logprobs = F.log_softmax(logits.double(), -1)
    if torch.logsumexp(logprobs[sp.timestamp_begin:], -1) > logprobs[: sp.timestamp_begin].max():
        logits[: sp.timestamp_begin] = float("-inf")
    return logits


def greedy(decoder, enc, sp, language, task, timestamps, prompt, sample_len=224, n_ctx=448, record=None):
    initial = []
    if prompt:
        initial = [sp.sot_prev] + prompt[-(n_ctx // 2 - 1):]
    sot_index = len(initial)
    initial += [sp.sot, language, task]
    if not timestamps:
        initial.append(sp.no_timestamps)
    cache = decoder.new_cache()
    tokens = list(initial)
    logits = decoder(torch.tensor(initial), enc, cache)
    no_speech = float(logits[sot_index].double().softmax(-1)[sp.no_speech])
    current = logits[-1]
    sum_logprob, margins, steps = 0.0, [], []
    for _ in range(sample_len):
        if record is not None and len(steps) < 6:
            steps.append(current.clone())
        filtered = apply_rules(current, tokens, len(initial), sp, timestamps)
        top2 = filtered.double().topk(2).values
        margins.append(float(top2[0] - top2[1]))
        token = int(filtered.argmax())
        sum_logprob += float(F.log_softmax(filtered.double(), -1)[token])  # the end's too
        tokens.append(token)
        if token == sp.eot or len(tokens) > n_ctx:
            break
        current = decoder(torch.tensor([token]), enc, cache)[-1]
    sampled = tokens[len(initial):]
    if record is not None:
        record["steps"] = torch.stack(steps)
        record["initial_logits"] = logits
    return sampled, sum_logprob, no_speech, min(margins)


# ---------------------------------------------------------------- files


def save_safetensors(path, tensors, dtype=np.float32):
    header, blobs, offset = {}, [], 0
    for name, value in tensors.items():
        array = value.detach().numpy() if torch.is_tensor(value) else np.asarray(value)
        if array.dtype.kind == "f":
            array = array.astype(dtype)
        array = np.ascontiguousarray(array)
        kind = {np.float32: "F32", np.int32: "I32", np.float16: "F16"}[array.dtype.type]
        data = array.tobytes()
        header[name] = {"dtype": kind, "shape": list(array.shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    header["__metadata__"] = {"format": "pt"}
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for blob in blobs:
            f.write(blob)


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    length = struct.unpack("<Q", data[:8])[0]
    header = json.loads(data[8:8 + length])
    body = memoryview(data)[8 + length:]
    out = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        dtype = {"F32": np.float32, "F16": np.float16, "I32": np.int32}[entry["dtype"]]
        begin, end = entry["data_offsets"]
        array = np.frombuffer(body[begin:end], dtype=dtype).reshape(entry["shape"])
        out[name] = torch.from_numpy(array.astype(np.float32) if dtype == np.float16 else array.copy())
    return out


def load_checkpoint(folder):
    """Our reference model on a checkpoint folder in the hub's layout."""
    with open(os.path.join(folder, "config.json")) as f:
        cfg = json.load(f)
    index = os.path.join(folder, "model.safetensors.index.json")
    files = ["model.safetensors"]
    if not os.path.exists(os.path.join(folder, files[0])):
        with open(index) as f:
            files = sorted(set(json.load(f)["weight_map"].values()))
    state = {}
    for file in files:
        state.update(read_safetensors(os.path.join(folder, file)))
    model = Whisper(cfg).eval()
    model.load_state_dict(state)
    return cfg, model


def make_config(vocab, mels, d, enc_layers, dec_layers, heads, ffn, sp):
    return {
        "_name_or_path": "corvalen/whisper-random", "activation_function": "gelu", "architectures":
        ["WhisperForConditionalGeneration"], "bos_token_id": sp.eot, "d_model": d,
        "decoder_attention_heads": heads, "decoder_ffn_dim": ffn, "decoder_layers": dec_layers,
        "decoder_start_token_id": sp.sot, "encoder_attention_heads": heads, "encoder_ffn_dim": ffn,
        "encoder_layers": enc_layers, "eos_token_id": sp.eot, "max_source_positions": 1500,
        "max_target_positions": 448, "model_type": "whisper", "num_hidden_layers": enc_layers,
        "num_mel_bins": mels, "pad_token_id": sp.eot, "scale_embedding": False, "torch_dtype": "float32",
        "vocab_size": vocab,
    }


def save_checkpoint(folder, cfg, model, tok, dtype, shards):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, indent=2)
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump(tokenizer_json(tok), f, ensure_ascii=False)
    state = {k: v for k, v in model.state_dict().items()}
    if shards == 1:
        save_safetensors(os.path.join(folder, "model.safetensors"), state, dtype)
        return
    names = list(state)
    weight_map = {}
    for s in range(shards):
        part = names[s::shards]
        file = f"model-{s + 1:05d}-of-{shards:05d}.safetensors"
        save_safetensors(os.path.join(folder, file), {n: state[n] for n in part}, dtype)
        weight_map.update({n: file for n in part})
    with open(os.path.join(folder, "model.safetensors.index.json"), "w") as f:
        json.dump({"metadata": {}, "weight_map": weight_map}, f, indent=2)


def randomise(model, seed):
    gen = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if "norm" in name and name.endswith("weight"):
                p.copy_(1.0 + 0.1 * torch.randn(p.shape, generator=gen))
            elif "norm" in name or name.endswith("bias"):
                p.copy_(0.1 * torch.randn(p.shape, generator=gen))
            elif "embed" in name:
                p.copy_(0.5 * torch.randn(p.shape, generator=gen))
            else:
                fan_in = int(np.prod(p.shape[1:]))
                p.copy_(torch.randn(p.shape, generator=gen) / math.sqrt(fan_in))


def test_audio(seconds, seed):
    rng = np.random.default_rng(seed)
    n = int(seconds * SAMPLE_RATE)
    t = np.arange(n) / SAMPLE_RATE
    signal = 0.3 * np.sin(2 * np.pi * (220 + 400 * t) * t) + 0.2 * np.sin(2 * np.pi * 1300 * t) * (t % 0.5 < 0.25)
    signal += 0.05 * rng.standard_normal(n)
    return np.clip(np.round(signal * 32767), -32768, 32767).astype(np.int16)


def write_wav(path, pcm):
    data = pcm.astype("<i2").tobytes()
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


TOKENIZER_TEXTS = [
    "hello world", " Hello, world!", "it's we'll they're", "  two  spaces   three", "tabs\tand\nnew lines\n",
    "Café naïve résumé", "שלום עולם", "这是一个测试", "日本語", "emoji 😀🎉 end", "numbers 12345 and 3.14",
    "Привет мир", "mixed עברית and English", "", " ", "!!!???", "a", "'s'", "x  ", "  leading",
]

# name: merges, mels, d_model, encoder layers, decoder layers, heads, ffn, dtype, shards
VARIANTS = {
    "whisper-tiny": (120, 80, 48, 2, 2, 2, 96, np.float32, 1),
    "whisper-turbo-like": (60, 128, 32, 2, 1, 4, 64, np.float16, 2),
}


# A random model repeats itself rather than ending: the fixtures decode this many tokens.
FIXTURE_SAMPLE_LEN = 48


def scenarios(sp, en_id):
    # name, language (None: detect), task, timestamps, prompt
    return [
        ("en_transcribe", en_id, sp.transcribe, True, []),
        ("detect_translate_prompt", None, sp.translate, True, "PROMPT"),
        ("en_no_timestamps", en_id, sp.transcribe, False, []),
    ]


def fixtures(out):
    os.makedirs(out, exist_ok=True)
    pcm = test_audio(2.37, 7)
    write_wav(os.path.join(out, "take.wav"), pcm)
    audio = torch.from_numpy(pcm.astype(np.float32) / 32768.0)
    for name, (merges, mels, d, el, dl, heads, ffn, dtype, shards) in VARIANTS.items():
        tok = make_tokenizer(merges, LANGUAGES)
        sp = Specials(tok)
        vocab = max(tok.added.values()) + 1
        cfg = make_config(vocab, mels, d, el, dl, heads, ffn, sp)
        prompt = tok.encode(" Corvalen, dictation")
        for seed in range(1, 400):
            torch.manual_seed(seed)
            model = Whisper(cfg).eval()
            randomise(model, seed)
            if dtype == np.float16:  # the reference runs on the weights the file holds
                with torch.no_grad():
                    for p in model.parameters():
                        p.copy_(p.half().float())
            with torch.inference_mode():
                mel = log_mel(audio, mels)
                enc = model.model.encoder(mel)
                dec = model.model.decoder
                detected = detect_language(dec, enc, sp)
                ref = {"mel_head": mel[:, :400].contiguous(), "encoded": enc,
                       "detected_language": np.array([detected], dtype=np.int32)}
                ok, margin_all = True, 1e9
                for label, lang, task, stamps, p in scenarios(sp, sp.languages["en"]):
                    record = {}
                    tokens, sum_lp, no_speech, margin = greedy(dec, enc, sp, detected if lang is None else lang, task,
                                                               stamps, prompt if p else [], FIXTURE_SAMPLE_LEN,
                                                               record=record)
                    margin_all = min(margin_all, margin)
                    text_tokens = [t for t in tokens if t < sp.eot]
                    if len(set(text_tokens)) < 3 or (stamps and sum(t > sp.eot for t in tokens) < 3):
                        ok = False
                    ref[f"{label}_tokens"] = np.array(tokens, dtype=np.int32)
                    ref[f"{label}_steps"] = record["steps"]
                    ref[f"{label}_initial_logits"] = record["initial_logits"]
                    ref[f"{label}_stats"] = np.array([sum_lp, no_speech], dtype=np.float32)
            if ok and margin_all > 2e-3:
                break
        else:
            raise SystemExit(f"{name}: no seed gives a usable fixture")
        with torch.inference_mode():
            # The same take encoded from its fitted part of the window only.
            frames = fitted_frames(len(pcm))
            enc = model.model.encoder(mel[:, :frames])
            record = {}
            tokens, sum_lp, no_speech, margin = greedy(model.model.decoder, enc, sp, sp.languages["en"],
                                                       sp.transcribe, True, [], FIXTURE_SAMPLE_LEN, record=record)
            ref["fitted_encoded"] = enc
            ref["fitted_tokens"] = np.array(tokens, dtype=np.int32)
            ref["fitted_steps"] = record["steps"]
            ref["fitted_stats"] = np.array([sum_lp, no_speech], dtype=np.float32)
            print(f"{name}: fitted to {frames} frames, margin {margin:.4f}")
        print(f"{name}: seed {seed}, margin {margin_all:.4f}, tokens "
              + ", ".join(f"{k}={len(v)}" for k, v in ref.items() if k.endswith("_tokens")))
        save_checkpoint(os.path.join(out, name), cfg, model, tok, dtype, shards)
        ref["prompt"] = np.array(prompt, dtype=np.int32)
        save_safetensors(os.path.join(out, name + "-reference.safetensors"), ref)
    tok = make_tokenizer(VARIANTS["whisper-tiny"][0], LANGUAGES)
    table = [{"text": t, "ids": tok.encode(t)} for t in TOKENIZER_TEXTS]
    for row in table:
        assert tok.decode(row["ids"]) == row["text"], row
    with open(os.path.join(out, "whisper-tokenizer-cases.json"), "w") as f:
        json.dump(table, f, ensure_ascii=False, indent=1)


def full(size, out):
    """A random-weight model at a real size, for the benchmark."""
    dims = {"small": (80, 768, 12, 12, 12, 3072), "turbo": (128, 1280, 32, 4, 20, 5120)}[size]
    mels, d, el, dl, heads, ffn = dims
    tok = make_tokenizer(200, LANGUAGES + (["yue"] if mels == 128 else []))
    sp = Specials(tok)
    vocab = 51866 if mels == 128 else 51865
    # The real vocabulary size: the ids above our small vocabulary stay unused text tokens.
    added = {t: i - sp.eot + (vocab - len(tok.added)) for t, i in tok.added.items()}
    for i in range(len(tok.vocab), vocab - len(tok.added)):
        tok.vocab[f"<filler{i}>"] = i
    tok.added = added
    sp = Specials(tok)
    cfg = make_config(vocab, mels, d, el, dl, heads, ffn, sp)
    model = Whisper(cfg).eval()
    randomise(model, 1)
    save_checkpoint(out, cfg, model, tok, np.float32, 1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["fixtures", "full"])
    parser.add_argument("args", nargs="+")
    args = parser.parse_args()
    torch.set_num_threads(2)
    if args.what == "fixtures":
        fixtures(args.args[0])
    else:
        full(args.args[0], args.args[1])


if __name__ == "__main__":
    sys.exit(main())
