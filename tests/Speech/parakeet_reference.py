#!/usr/bin/python3
"""Our PyTorch reference of the Parakeet TDT model and the generator of its test fixtures.

It builds random-weight models with the real tensor names, layouts and configuration keys, saves
them as real ".nemo" archives (an uncompressed tar holding the YAML configuration, the PyTorch
zip checkpoint and the SentencePiece model) and writes what every stage computes for one test
input, so the C++ runtime can be compared with an independent implementation.

The front end and the valid lengths follow NeMo 3.0 (nemo-toolkit 3.0.1: FilterbankFeatures'
get_seq_len and forward, ConvSubsampling's masked convolutions, the conformer's padding masks):
of the samples // hop + 1 frames of the centred transform only samples // hop are valid; the
per-feature normalisation sees those alone, the last frame is set to zero, and the encoder's
length is the subsampled valid count. Releases before the masked subsampling let that zero frame
into the last encoder frames; this reference follows the current one.

  /usr/bin/python3 tests/Speech/parakeet_reference.py fixtures OUTDIR
  /usr/bin/python3 tests/Speech/parakeet_reference.py full OUT.nemo      (real-size random model)
  /usr/bin/python3 tests/Speech/parakeet_reference.py onnx MODEL.nemo OUT.onnx   (the encoder alone)
  /usr/bin/python3 tests/Speech/parakeet_reference.py long MODEL.nemo OUT.safetensors   (a 12 s take's encoder)
  /usr/bin/python3 tests/Speech/parakeet_reference.py wide-heads OUT.nemo   (heads a matrix tile deep)
"""
import argparse
import io
import json
import math
import os
import struct
import sys
import tarfile
import tempfile

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F
import yaml

DURATIONS = [0, 1, 2, 3, 4]
HASH = "1f2e3d4c5b6a4e0f8a7b6c5d4e3f2a1b"


# ---------------------------------------------------------------- front end


def slaney_mel_filterbank(sample_rate, n_fft, n_mels, fmin, fmax):
    def hz_to_mel(hz):
        hz = np.asanyarray(hz, dtype=np.float64)
        mel = hz / (200.0 / 3)
        logstep = math.log(6.4) / 27.0
        return np.where(hz >= 1000.0, 15.0 + np.log(np.maximum(hz, 1e-10) / 1000.0) / logstep, mel)

    def mel_to_hz(mel):
        mel = np.asanyarray(mel, dtype=np.float64)
        logstep = math.log(6.4) / 27.0
        return np.where(mel >= 15.0, 1000.0 * np.exp(logstep * (mel - 15.0)), mel * (200.0 / 3))

    fft_freqs = np.linspace(0, sample_rate / 2, 1 + n_fft // 2)
    mel_f = mel_to_hz(np.linspace(hz_to_mel(fmin), hz_to_mel(fmax), n_mels + 2))
    fdiff = np.diff(mel_f)
    ramps = mel_f[:, None] - fft_freqs[None, :]
    weights = np.zeros((n_mels, len(fft_freqs)))
    for i in range(n_mels):
        lower = -ramps[i] / fdiff[i]
        upper = ramps[i + 2] / fdiff[i + 1]
        weights[i] = np.maximum(0, np.minimum(lower, upper))
    enorm = 2.0 / (mel_f[2 : n_mels + 2] - mel_f[:n_mels])
    weights *= enorm[:, None]
    return weights.astype(np.float32)


class Featurizer(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        sr = cfg["sample_rate"]
        self.win_length = int(round(cfg["window_size"] * sr))
        self.hop_length = int(round(cfg["window_stride"] * sr))
        self.n_fft = cfg["n_fft"]
        self.preemph = cfg.get("preemph", 0.97)
        self.register_buffer("window", torch.hann_window(self.win_length, periodic=False))
        fb = slaney_mel_filterbank(sr, self.n_fft, cfg["features"], 0.0, sr / 2)
        self.register_buffer("fb", torch.from_numpy(fb).unsqueeze(0))

    def valid_frames(self, samples):
        # The centred transform pads n_fft // 2 on each side and yields samples // hop + 1 frames;
        # the framework counts floor((samples + 2 * (n_fft // 2) - n_fft) / hop) of them as valid,
        # one fewer, and no frame at all for an input shorter than one hop.
        return (samples + 2 * (self.n_fft // 2) - self.n_fft) // self.hop_length

    def forward(self, audio):  # (N,) -> (features, all transform frames), valid frame count
        valid = self.valid_frames(audio.shape[0])
        x = audio.unsqueeze(0)
        x = torch.cat((x[:, :1], x[:, 1:] - self.preemph * x[:, :-1]), dim=1)
        spec = torch.stft(x, n_fft=self.n_fft, hop_length=self.hop_length, win_length=self.win_length,
                          window=self.window, center=True, pad_mode="constant", return_complex=True)
        power = torch.view_as_real(spec).pow(2).sum(-1)
        mel = torch.matmul(self.fb, power)
        logmel = torch.log(mel + 2 ** -24)[0]
        # Mean and unbiased deviation per feature over the valid frames only; a single valid
        # frame has no deviation (NaN there, zero here, as the framework replaces it).
        inside = logmel[:, :valid]
        mean = inside.mean(dim=1, keepdim=True)
        if valid > 1:
            std = torch.sqrt(((inside - mean) ** 2).sum(dim=1, keepdim=True) / (valid - 1))
        else:
            std = torch.zeros_like(mean)
        normalised = (logmel - mean) / (std + 1e-5)
        # Frames past the valid count are set to the pad value, zero.
        normalised[:, valid:] = 0.0
        return normalised, valid


# ---------------------------------------------------------------- encoder


class Subsampling(nn.Module):
    def __init__(self, feat_in, channels, d_model):
        super().__init__()
        self.conv = nn.Sequential(
            nn.Conv2d(1, channels, 3, 2, 1), nn.ReLU(),
            nn.Conv2d(channels, channels, 3, 2, 1, groups=channels), nn.Conv2d(channels, channels, 1), nn.ReLU(),
            nn.Conv2d(channels, channels, 3, 2, 1, groups=channels), nn.Conv2d(channels, channels, 1), nn.ReLU())
        freq = feat_in
        for _ in range(3):
            freq = (freq + 2 - 3) // 2 + 1
        self.out = nn.Linear(channels * freq, d_model)

    def forward(self, feats, valid):  # (F, T), valid frames -> (T', d), valid frames'
        # As the framework's masked convolution sequence: frames past the valid count are zeroed
        # before every layer, and each strided layer shortens the count by its own arithmetic.
        x = feats.t().unsqueeze(0).unsqueeze(0)
        for layer in self.conv:
            x = x.clone()
            x[:, :, valid:, :] = 0.0
            x = layer(x)
            if isinstance(layer, nn.Conv2d) and layer.stride != (1, 1):
                valid = (valid + 2 * layer.padding[0] - layer.kernel_size[0]) // layer.stride[0] + 1
        x = x.clone()
        x[:, :, valid:, :] = 0.0
        b, c, t, f = x.shape
        return self.out(x.transpose(1, 2).reshape(b, t, c * f))[0], valid


class FeedForward(nn.Module):
    def __init__(self, d, d_ff, bias):
        super().__init__()
        self.linear1 = nn.Linear(d, d_ff, bias=bias)
        self.linear2 = nn.Linear(d_ff, d, bias=bias)

    def forward(self, x):
        return self.linear2(F.silu(self.linear1(x)))


def rel_shift(x):
    b, h, qlen, pos_len = x.size()
    x = F.pad(x, pad=(1, 0))
    x = x.view(b, h, -1, qlen)
    return x[:, :, 1:].view(b, h, qlen, pos_len)


class RelAttention(nn.Module):
    def __init__(self, d, heads, bias):
        super().__init__()
        self.h = heads
        self.d_k = d // heads
        self.linear_q = nn.Linear(d, d, bias=bias)
        self.linear_k = nn.Linear(d, d, bias=bias)
        self.linear_v = nn.Linear(d, d, bias=bias)
        self.linear_out = nn.Linear(d, d, bias=bias)
        self.linear_pos = nn.Linear(d, d, bias=False)
        self.pos_bias_u = nn.Parameter(torch.zeros(heads, self.d_k))
        self.pos_bias_v = nn.Parameter(torch.zeros(heads, self.d_k))

    def forward(self, x, pos_emb, pad=None):  # x (1, T, d), pos_emb (1, 2T-1, d), pad (T,) bool
        b, t, _ = x.shape
        q = self.linear_q(x).view(b, t, self.h, self.d_k)
        k = self.linear_k(x).view(b, t, self.h, self.d_k).transpose(1, 2)
        v = self.linear_v(x).view(b, t, self.h, self.d_k).transpose(1, 2)
        p = self.linear_pos(pos_emb).view(1, -1, self.h, self.d_k).transpose(1, 2)
        q_u = (q + self.pos_bias_u).transpose(1, 2)
        q_v = (q + self.pos_bias_v).transpose(1, 2)
        ac = torch.matmul(q_u, k.transpose(-2, -1))
        bd = rel_shift(torch.matmul(q_v, p.transpose(-2, -1)))[:, :, :, :t]
        scores = (ac + bd) / math.sqrt(self.d_k)
        if pad is not None:
            scores = scores.masked_fill(pad, -10000.0)  # no frame attends to padding
        attn = torch.softmax(scores, dim=-1)
        out = torch.matmul(attn, v).transpose(1, 2).reshape(b, t, -1)
        return self.linear_out(out)


class ConvModule(nn.Module):
    def __init__(self, d, kernel, bias):
        super().__init__()
        self.pointwise_conv1 = nn.Conv1d(d, 2 * d, 1, bias=bias)
        self.depthwise_conv = nn.Conv1d(d, d, kernel, padding=(kernel - 1) // 2, groups=d, bias=bias)
        self.batch_norm = nn.BatchNorm1d(d)
        self.pointwise_conv2 = nn.Conv1d(d, d, 1, bias=bias)

    def forward(self, x, pad=None):
        x = x.transpose(1, 2)
        x = F.glu(self.pointwise_conv1(x), dim=1)
        if pad is not None:
            x = x.masked_fill(pad, 0.0)  # padding reaches the depthwise convolution as zeros
        x = F.silu(self.batch_norm(self.depthwise_conv(x)))
        return self.pointwise_conv2(x).transpose(1, 2)


class ConformerLayer(nn.Module):
    def __init__(self, d, heads, ff, kernel, bias):
        super().__init__()
        self.norm_feed_forward1 = nn.LayerNorm(d)
        self.feed_forward1 = FeedForward(d, d * ff, bias)
        self.norm_self_att = nn.LayerNorm(d)
        self.self_attn = RelAttention(d, heads, bias)
        self.norm_conv = nn.LayerNorm(d)
        self.conv = ConvModule(d, kernel, bias)
        self.norm_feed_forward2 = nn.LayerNorm(d)
        self.feed_forward2 = FeedForward(d, d * ff, bias)
        self.norm_out = nn.LayerNorm(d)

    def forward(self, x, pos_emb, pad=None):
        r = x + 0.5 * self.feed_forward1(self.norm_feed_forward1(x))
        r = r + self.self_attn(self.norm_self_att(r), pos_emb, pad)
        r = r + self.conv(self.norm_conv(r), pad)
        r = r + 0.5 * self.feed_forward2(self.norm_feed_forward2(r))
        return self.norm_out(r)


def relative_positions(t, d):
    positions = torch.arange(t - 1, -t, -1, dtype=torch.float32).unsqueeze(1)
    div_term = torch.exp(torch.arange(0, d, 2, dtype=torch.float32) * -(math.log(10000.0) / d))
    pe = torch.zeros(2 * t - 1, d)
    pe[:, 0::2] = torch.sin(positions * div_term)
    pe[:, 1::2] = torch.cos(positions * div_term)
    return pe.unsqueeze(0)


def traced_relative_positions(x, d):
    """relative_positions() for x (1, T, d), built from T by operations the ONNX exporter records,
    so that the exported graph takes any length."""
    t = x.shape[1]
    positions = torch.arange(t - 1, -t, -1, dtype=torch.float32).unsqueeze(1)
    div_term = torch.exp(torch.arange(0, d, 2, dtype=torch.float32) * -(math.log(10000.0) / d))
    angles = positions * div_term
    # Sines in the even columns, cosines in the odd ones.
    return torch.stack((torch.sin(angles), torch.cos(angles)), dim=2).reshape(1, -1, d)


class Encoder(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        d = cfg["d_model"]
        bias = cfg.get("use_bias", True)
        self.d = d
        self.xscale = math.sqrt(d) if cfg.get("xscaling", True) else None
        self.pre_encode = Subsampling(cfg["feat_in"], cfg["subsampling_conv_channels"], d)
        self.layers = nn.ModuleList([
            ConformerLayer(d, cfg["n_heads"], cfg["ff_expansion_factor"], cfg["conv_kernel_size"], bias)
            for _ in range(cfg["n_layers"])])

    def forward(self, feats, valid, trace=None):  # -> the valid encoded frames only
        x, valid = self.pre_encode(feats, valid)
        if trace is not None:
            trace["subsampled"] = x[:valid]
        if self.xscale:
            x = x * self.xscale
        pos_emb = relative_positions(x.shape[0], self.d)
        pad = torch.arange(x.shape[0]) >= valid
        x = x.unsqueeze(0)
        for i, layer in enumerate(self.layers):
            x = layer(x, pos_emb, pad)
            if trace is not None:
                trace[f"layer{i}"] = x[0, :valid]
        return x[0, :valid]


class ExportedEncoder(nn.Module):
    """The encoder of a take whose feature frames are all valid, without the masks that
    Subsampling and the layers need for a padded batch: features (1, F, T) -> encoded (1, T', d).
    With every frame valid no mask zeroes anything, so this computes what Encoder computes."""

    def __init__(self, encoder):
        super().__init__()
        self.encoder = encoder

    def forward(self, feats):
        e = self.encoder
        x = e.pre_encode.conv(feats.transpose(1, 2).unsqueeze(1))
        b, c, t, f = x.shape
        x = e.pre_encode.out(x.transpose(1, 2).reshape(b, t, c * f))
        if e.xscale:
            x = x * e.xscale
        pos_emb = traced_relative_positions(x, e.d)
        for layer in e.layers:
            x = layer(x, pos_emb)
        return x


# ---------------------------------------------------------------- decoder and joint


class PredictionRnn(nn.Module):
    def __init__(self, hidden, layers):
        super().__init__()
        self.lstm = nn.LSTM(hidden, hidden, layers)


class Prediction(nn.Module):
    def __init__(self, vocab, hidden, layers):
        super().__init__()
        self.embed = nn.Embedding(vocab + 1, hidden, padding_idx=vocab)
        self.dec_rnn = PredictionRnn(hidden, layers)


class Decoder(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.vocab = cfg["vocab_size"]
        p = cfg["prednet"]
        self.hidden = p["pred_hidden"]
        self.layers = p["pred_rnn_layers"]
        self.prediction = Prediction(self.vocab, self.hidden, self.layers)

    def step(self, token, state):
        if token is None:
            x = torch.zeros(1, 1, self.hidden)
        else:
            x = self.prediction.embed(torch.tensor([[token]]))
        out, state = self.prediction.dec_rnn.lstm(x, state)
        return out[0, 0], state


class Joint(nn.Module):
    def __init__(self, cfg, outputs):
        super().__init__()
        j = cfg["jointnet"]
        self.pred = nn.Linear(j["pred_hidden"], j["joint_hidden"])
        self.enc = nn.Linear(j["encoder_hidden"], j["joint_hidden"])
        self.joint_net = nn.Sequential(nn.ReLU(), nn.Dropout(0.0), nn.Linear(j["joint_hidden"], outputs))


class Model(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.cfg = cfg
        self.preprocessor = nn.Module()
        self.preprocessor.featurizer = Featurizer(cfg["preprocessor"])
        self.encoder = Encoder(cfg["encoder"])
        self.decoder = Decoder(cfg["decoder"])
        self.vocab = cfg["decoder"]["vocab_size"]
        self.joint = Joint(cfg["joint"], self.vocab + 1 + len(DURATIONS))


def greedy_tdt(model, enc, max_symbols, record=None):
    """Greedy TDT decoding as the framework's batched decoder does it for one input."""
    blank = model.vocab
    f = model.joint.enc(enc)
    tokens, frames, durations, margins = [], [], [], []
    last, state, g = None, None, None
    g, state_after = model.decoder.step(None, None)
    pg = model.joint.pred(g)
    t = 0
    while t < enc.shape[0]:
        symbols = 0
        while symbols < max_symbols:
            logits = model.joint.joint_net(f[t] + pg)
            if record is not None and "first_logits" not in record:
                record["first_logits"] = logits
            token_logits = logits[: blank + 1]
            duration_logits = logits[blank + 1 :]
            top2 = torch.topk(token_logits, 2).values
            dtop2 = torch.topk(duration_logits, 2).values
            margins.append(min(float(top2[0] - top2[1]), float(dtop2[0] - dtop2[1])))
            k = int(token_logits.argmax())
            skip = DURATIONS[int(duration_logits.argmax())]
            symbols += 1
            if k == blank:
                t += max(skip, 1)
                break
            tokens.append(k)
            frames.append(t)
            durations.append(skip)
            state = state_after
            g, state_after = model.decoder.step(k, state)
            pg = model.joint.pred(g)
            t += skip
            if skip > 0:
                break
        else:
            t += 1
    return tokens, frames, durations, min(margins) if margins else 0.0


# ---------------------------------------------------------------- files


def make_config(vocab_size, d_model, layers, heads, ff, channels, kernel, pred_hidden, joint_hidden,
                use_bias, xscaling, tokenizer_file, vocabulary):
    return {
        "sample_rate": 16000,
        "model_defaults": {"enc_hidden": d_model, "pred_hidden": pred_hidden, "joint_hidden": joint_hidden,
                           "tdt_durations": DURATIONS, "num_tdt_durations": len(DURATIONS)},
        "tokenizer": {"dir": None, "type": "bpe", "model_path": "nemo:" + tokenizer_file},
        "preprocessor": {
            "_target_": "nemo.collections.asr.modules.AudioToMelSpectrogramPreprocessor",
            "sample_rate": 16000, "normalize": "per_feature", "window_size": 0.025, "window_stride": 0.01,
            "window": "hann", "features": 128, "n_fft": 512, "log": True, "frame_splicing": 1,
            "dither": 1.0e-05, "pad_to": 0, "pad_value": 0.0},
        "encoder": {
            "_target_": "nemo.collections.asr.modules.ConformerEncoder",
            "feat_in": 128, "feat_out": -1, "n_layers": layers, "d_model": "${model_defaults.enc_hidden}",
            "use_bias": use_bias, "subsampling": "dw_striding", "subsampling_factor": 8,
            "subsampling_conv_channels": channels, "causal_downsampling": False,
            "ff_expansion_factor": ff, "self_attention_model": "rel_pos", "n_heads": heads,
            "att_context_size": [-1, -1], "xscaling": xscaling, "untie_biases": True,
            "pos_emb_max_len": 5000, "conv_kernel_size": kernel, "conv_norm_type": "batch_norm",
            "dropout": 0.1},
        "decoder": {
            "_target_": "nemo.collections.asr.modules.RNNTDecoder", "normalization_mode": None,
            "random_state_sampling": False, "blank_as_pad": True, "vocab_size": vocab_size,
            "prednet": {"pred_hidden": "${model_defaults.pred_hidden}", "pred_rnn_layers": 2, "t_max": None,
                        "dropout": 0.2}},
        "joint": {
            "_target_": "nemo.collections.asr.modules.RNNTJoint", "log_softmax": None,
            "num_classes": vocab_size, "vocabulary": vocabulary,
            "num_extra_outputs": "${model_defaults.num_tdt_durations}",
            "jointnet": {"joint_hidden": "${model_defaults.joint_hidden}", "activation": "relu",
                         "dropout": 0.2, "encoder_hidden": "${model_defaults.enc_hidden}",
                         "pred_hidden": "${model_defaults.pred_hidden}"}},
        "decoding": {"strategy": "greedy_batch", "model_type": "tdt", "durations": DURATIONS,
                     "greedy": {"max_symbols": 10}},
    }


def resolved(cfg):
    text = json.dumps(cfg)
    for key, value in cfg["model_defaults"].items():
        text = text.replace('"${model_defaults.%s}"' % key, json.dumps(value))
    return json.loads(text)


def train_tokenizer(folder, vocab_size):
    import sentencepiece as spm
    words = ("the quick brown fox jumps over the lazy dog while seven bright stars watch quietly "
             "dictation should type what people say into the window in front of them. "
             "hello world, models listen and write. is it ready? yes! numbers one two three four five")
    corpus = os.path.join(folder, "corpus.txt")
    with open(corpus, "w") as f:
        for i in range(200):
            f.write(words + "\n")
    prefix = os.path.join(folder, "tok")
    spm.SentencePieceTrainer.train(input=corpus, model_prefix=prefix, vocab_size=vocab_size, model_type="bpe",
                                   character_coverage=1.0, bos_id=-1, eos_id=-1, unk_id=0,
                                   minloglevel=2)
    with open(prefix + ".model", "rb") as f:
        model = f.read()
    sp = spm.SentencePieceProcessor(model_file=prefix + ".model")
    return model, [sp.id_to_piece(i) for i in range(sp.get_piece_size())]


def save_nemo(path, config, state_dict, tokenizer_model, tokenizer_file):
    def add(tar, name, data):
        info = tarfile.TarInfo("./" + name)
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))

    with tempfile.TemporaryDirectory() as tmp:
        ckpt = os.path.join(tmp, "model_weights.ckpt")
        torch.save(state_dict, ckpt)
        with open(ckpt, "rb") as f:
            weights = f.read()
    with tarfile.open(path, "w:") as tar:
        add(tar, "model_config.yaml", yaml.safe_dump(config, sort_keys=False).encode())
        add(tar, "model_weights.ckpt", weights)
        add(tar, tokenizer_file, tokenizer_model)


def load_nemo(path):
    with tarfile.open(path, "r:") as tar:
        names = {m.name.lstrip("./"): m for m in tar.getmembers()}
        config = yaml.safe_load(tar.extractfile(names["model_config.yaml"]).read())
        state = torch.load(io.BytesIO(tar.extractfile(names["model_weights.ckpt"]).read()), map_location="cpu")
    model = Model(resolved(config)).eval()
    # The stored front end's window and filter bank are optional: the reference builds its own.
    model.load_state_dict(state, strict=False)
    return model


def save_safetensors(path, tensors):
    header, blobs, offset = {}, [], 0
    for name, value in tensors.items():
        array = np.ascontiguousarray(value.detach().numpy() if torch.is_tensor(value) else value)
        dtype = {np.float32: "F32", np.int32: "I32", np.float16: "F16"}[array.dtype.type]
        data = array.tobytes()
        header[name] = {"dtype": dtype, "shape": list(array.shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for blob in blobs:
            f.write(blob)


def randomise(model, scale):
    gen = torch.Generator().manual_seed(scale[1])
    with torch.no_grad():
        for name, p in model.named_parameters():
            if name.endswith("batch_norm.weight"):
                p.copy_(1.0 + 0.2 * torch.rand(p.shape, generator=gen))
            elif "norm" in name and name.endswith("weight"):
                p.copy_(1.0 + 0.1 * torch.randn(p.shape, generator=gen))
            else:
                fan_in = p.shape[1] if p.dim() > 1 else p.shape[0]
                if p.dim() > 2:
                    fan_in = int(np.prod(p.shape[1:]))
                p.copy_(torch.randn(p.shape, generator=gen) * (scale[0] / math.sqrt(fan_in)))
        for layer in model.encoder.layers:
            bn = layer.conv.batch_norm
            bn.running_mean.copy_(0.1 * torch.randn(bn.running_mean.shape, generator=gen))
            bn.running_var.copy_(0.5 + torch.rand(bn.running_var.shape, generator=gen))
            bn.num_batches_tracked.fill_(1234)
        embed = model.decoder.prediction.embed.weight
        embed[model.vocab].zero_()


def test_audio(seconds, seed):
    rng = np.random.default_rng(seed)
    n = int(seconds * 16000)
    t = np.arange(n) / 16000.0
    signal = 0.3 * np.sin(2 * np.pi * (220 + 400 * t) * t) + 0.2 * np.sin(2 * np.pi * 1300 * t) * (t % 0.5 < 0.25)
    signal += 0.05 * rng.standard_normal(n)
    pcm = np.clip(np.round(signal * 32767), -32768, 32767).astype(np.int16)
    return pcm


def write_wav(path, pcm):
    data = pcm.astype("<i2").tobytes()
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


VARIANTS = {
    # name: vocab, d_model, layers, heads, ff, channels, kernel, pred, joint, use_bias, xscaling, store fb
    "tiny-v2": (96, 64, 2, 4, 4, 16, 9, 32, 32, True, True, True),
    "tiny-v3": (128, 48, 2, 2, 4, 8, 9, 24, 40, False, False, False),
}


def build(name, folder, tokenizer, seed):
    vocab, d, layers, heads, ff, ch, kernel, pred, joint, bias, xscaling, keep_fb = VARIANTS[name]
    tok_model, pieces = tokenizer
    tok_file = HASH + "_tokenizer.model"
    cfg = make_config(vocab, d, layers, heads, ff, ch, kernel, pred, joint, bias, xscaling, tok_file, pieces)
    model = Model(resolved(cfg)).eval()
    randomise(model, (1.0, seed))
    state = model.state_dict()
    if not keep_fb:
        del state["preprocessor.featurizer.fb"]
        del state["preprocessor.featurizer.window"]
    return cfg, model, state, tok_file


# Like tiny-v2, but with two heads of 32 channels, the depth of a matrix tile: on a processor with
# tiles the runtime multiplies such heads there.
WIDE_HEADS = (96, 64, 2, 2, 4, 16, 9, 32, 32, True, True, True)


def wide_heads(path, seed=1):
    vocab, d, layers, heads, ff, ch, kernel, pred, joint, bias, xscaling, _ = WIDE_HEADS
    with tempfile.TemporaryDirectory() as tmp:
        tok_model, pieces = train_tokenizer(tmp, vocab)
        tok_file = HASH + "_tokenizer.model"
        cfg = make_config(vocab, d, layers, heads, ff, ch, kernel, pred, joint, bias, xscaling, tok_file, pieces)
        model = Model(resolved(cfg)).eval()
        randomise(model, (1.0, seed))
        save_nemo(path, cfg, model.state_dict(), tok_model, tok_file)


def fixtures(out):
    os.makedirs(out, exist_ok=True)
    pcm = test_audio(2.37, 7)  # the same take as whisper_reference.py's
    write_wav(os.path.join(out, "take.wav"), pcm)
    audio = torch.from_numpy(pcm.astype(np.float32) / 32768.0)
    with tempfile.TemporaryDirectory() as tmp:
        tokenizers = {}
        for name in VARIANTS:
            vocab = VARIANTS[name][0]
            if vocab not in tokenizers:
                tokenizers[vocab] = train_tokenizer(tmp, vocab)
            for seed in range(1, 200):
                cfg, model, state, tok_file = build(name, tmp, tokenizers[vocab], seed)
                with torch.inference_mode():
                    trace = {}
                    feats, valid = model.preprocessor.featurizer(audio)
                    enc = model.encoder(feats, valid, trace)
                    record = {}
                    tokens, frames, durs, margin = greedy_tdt(model, enc, 10, record)
                if len(tokens) >= 6 and margin > 1e-2 and len(set(durs)) >= 3:
                    break
            print(f"{name}: seed {seed}, {len(tokens)} tokens, durations {sorted(set(durs))}, margin {margin:.4f}")
            save_nemo(os.path.join(out, name + ".nemo"), cfg, state, tokenizers[vocab][0], tok_file)
            ref = {"audio": audio, "features": feats[:, :valid], "subsampled": trace["subsampled"], "encoded": enc,
                   "first_logits": record["first_logits"],
                   "tokens": np.array(tokens, dtype=np.int32), "token_frames": np.array(frames, dtype=np.int32),
                   "token_durations": np.array(durs, dtype=np.int32)}
            for i in range(VARIANTS[name][2]):
                ref[f"layer{i}"] = trace[f"layer{i}"]
            save_safetensors(os.path.join(out, name + "-reference.safetensors"), ref)
            import sentencepiece as spm
            sp = spm.SentencePieceProcessor(model_proto=tokenizers[vocab][0])
            with open(os.path.join(out, name + "-text.txt"), "w") as f:
                f.write(sp.decode(tokens))


def train_large_tokenizer(folder, vocab_size):
    """A tokenizer of the real vocabulary size, trained on made-up words."""
    import sentencepiece as spm
    rng = np.random.default_rng(3)
    letters = np.array(list("abcdefghijklmnopqrstuvwxyz"))
    corpus = os.path.join(folder, "large.txt")
    with open(corpus, "w") as f:
        for _ in range(4000):
            words = ["".join(rng.choice(letters, size=rng.integers(2, 9))) for _ in range(12)]
            f.write(" ".join(words) + ".\n")
    prefix = os.path.join(folder, "large")
    spm.SentencePieceTrainer.train(input=corpus, model_prefix=prefix, vocab_size=vocab_size, model_type="bpe",
                                   character_coverage=1.0, bos_id=-1, eos_id=-1, unk_id=0, minloglevel=2)
    with open(prefix + ".model", "rb") as f:
        model = f.read()
    sp = spm.SentencePieceProcessor(model_file=prefix + ".model")
    return model, [sp.id_to_piece(i) for i in range(sp.get_piece_size())]


def full(path, vocab=1024, seed=1):
    """A random-weight model at the real size of version 2 (0.6B parameters)."""
    with tempfile.TemporaryDirectory() as tmp:
        tok = train_large_tokenizer(tmp, vocab)
        tok_file = HASH + "_tokenizer.model"
        cfg = make_config(vocab, 1024, 24, 8, 4, 256, 9, 640, 640, False, True, tok_file, tok[1])
        model = Model(resolved(cfg)).eval()
        randomise(model, (1.0, seed))
        save_nemo(path, cfg, model.state_dict(), tok[0], tok_file)


def long_take(model_path, out):
    """The encoder of a fixture model over a take long enough that the runtime splits each head's
    query rows into several blocks: its valid features and its output."""
    model = load_nemo(model_path)
    audio = torch.from_numpy(test_audio(12.0, 11).astype(np.float32) / 32768.0)
    with torch.inference_mode():
        feats, valid = model.preprocessor.featurizer(audio)
        enc = model.encoder(feats, valid, {})
    print(f"{model_path}: {int(valid)} frames, {enc.shape[0]} encoded")
    save_safetensors(out, {"features": feats[:, :valid], "encoded": enc})


def export_onnx(model_path, out):
    """The encoder of MODEL.nemo as an ONNX graph whose input length is open. A graph past
    protobuf's 2 GB keeps its weights in files beside OUT, which must then be a folder of its own."""
    model = load_nemo(model_path)
    encoder = ExportedEncoder(model.encoder).eval()
    feats = torch.randn(1, model.cfg["encoder"]["feat_in"], 101)
    with torch.inference_mode():
        torch.onnx.export(encoder, (feats,), out, input_names=["features"], output_names=["encoded"],
                          dynamic_axes={"features": {2: "frames"}, "encoded": {1: "encoded_frames"}},
                          opset_version=17, do_constant_folding=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["fixtures", "full", "onnx", "long", "wide-heads"])
    parser.add_argument("paths", nargs="+", help="OUTDIR | OUT.nemo | MODEL.nemo OUT.onnx|OUT.safetensors")
    args = parser.parse_args()
    two = args.what in ("onnx", "long")
    if len(args.paths) != (2 if two else 1):
        parser.error(f"{args.what} takes {'two paths' if two else 'one path'}")
    torch.manual_seed(0)
    if args.what == "fixtures":
        fixtures(args.paths[0])
    elif args.what == "full":
        full(args.paths[0])
    elif args.what == "wide-heads":
        wide_heads(args.paths[0])
    elif args.what == "long":
        long_take(*args.paths)
    else:
        export_onnx(*args.paths)


if __name__ == "__main__":
    sys.exit(main())
