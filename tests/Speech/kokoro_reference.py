#!/usr/bin/python3
"""Our PyTorch reference of the Kokoro voice and the generator of its test fixtures.

It builds random-weight voices in the published layout: config.json, kokoro-v1_0.pth (a torch zip
holding one state dictionary per part, keys prefixed "module.", weight norm stored as
weight_g/weight_v) and voices/af_heart.pt (one bare [510, 1, 2 * style] tensor), and writes what
every stage computes for fixed phoneme ids, so the C++ voice can be compared with an independent
implementation. ALBERT is written out here (no transformers on Debian).

The harmonic source's randomness comes from test_noise(), a formula the C++ test computes too, so
the fixtures need not store it.

  /usr/bin/python3 tests/Speech/kokoro_reference.py fixtures OUTDIR
  /usr/bin/python3 tests/Speech/kokoro_reference.py full OUTDIR       (real-size random voice)
"""
import argparse
import functools
import json
import math
import os
import struct
import sys

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F
from torch.nn.utils import weight_norm

SAMPLE_RATE = 24000

# ---------------------------------------------------------------- noise shared with the C++ test


def mix(i, salt):
    """A 32-bit hash of an index: the test noise's source of bits."""
    x = (i * 2654435761 + salt * 40503 + 12345) & 0xFFFFFFFF
    x ^= x >> 16
    x = (x * 0x45D9F3B) & 0xFFFFFFFF
    x ^= x >> 16
    return x


def unit(i, salt):
    return (mix(i, salt) + 0.5) / 4294967296.0


@functools.lru_cache(maxsize=4)
def test_noise(harmonics, samples):
    """(initial phases [harmonics], gaussian [samples, harmonics]) as float32."""
    uniform = np.array([unit(k, 1) for k in range(harmonics)], dtype=np.float32)
    count = samples * harmonics
    gaussian = np.empty(count, dtype=np.float32)
    for i in range(count):
        u1, u2 = unit(i, 2), unit(i, 3)
        gaussian[i] = math.sqrt(-2.0 * math.log(u1)) * math.cos(2.0 * math.pi * u2)
    return torch.from_numpy(uniform), torch.from_numpy(gaussian.reshape(samples, harmonics))


# ---------------------------------------------------------------- ALBERT


class AlbertEmbeddings(nn.Module):
    def __init__(self, vocab, embedding, positions):
        super().__init__()
        self.word_embeddings = nn.Embedding(vocab, embedding)
        self.position_embeddings = nn.Embedding(positions, embedding)
        self.token_type_embeddings = nn.Embedding(2, embedding)
        self.LayerNorm = nn.LayerNorm(embedding, eps=1e-12)
        self.register_buffer("position_ids", torch.arange(positions).unsqueeze(0))

    def forward(self, ids):
        n = ids.shape[1]
        x = self.word_embeddings(ids) + self.position_embeddings(self.position_ids[:, :n])
        x = x + self.token_type_embeddings(torch.zeros_like(ids))
        return self.LayerNorm(x)


class AlbertAttention(nn.Module):
    def __init__(self, width, heads):
        super().__init__()
        self.heads = heads
        self.query = nn.Linear(width, width)
        self.key = nn.Linear(width, width)
        self.value = nn.Linear(width, width)
        self.dense = nn.Linear(width, width)
        self.LayerNorm = nn.LayerNorm(width, eps=1e-12)

    def forward(self, x):
        b, n, w = x.shape
        d = w // self.heads

        def split(t):
            return t.view(b, n, self.heads, d).transpose(1, 2)

        q, k, v = split(self.query(x)), split(self.key(x)), split(self.value(x))
        scores = q @ k.transpose(-1, -2) / math.sqrt(d)
        context = (scores.softmax(-1) @ v).transpose(1, 2).reshape(b, n, w)
        return self.LayerNorm(x + self.dense(context))


class AlbertLayer(nn.Module):
    def __init__(self, width, heads, inner):
        super().__init__()
        self.full_layer_layer_norm = nn.LayerNorm(width, eps=1e-12)
        self.attention = AlbertAttention(width, heads)
        self.ffn = nn.Linear(width, inner)
        self.ffn_output = nn.Linear(inner, width)

    def forward(self, x):
        x = self.attention(x)
        h = F.gelu(self.ffn(x), approximate="tanh")  # ALBERT's "gelu_new"
        return self.full_layer_layer_norm(x + self.ffn_output(h))


class AlbertGroup(nn.Module):
    def __init__(self, width, heads, inner):
        super().__init__()
        self.albert_layers = nn.ModuleList([AlbertLayer(width, heads, inner)])


class AlbertEncoder(nn.Module):
    def __init__(self, embedding, width, heads, inner, layers):
        super().__init__()
        self.layers = layers
        self.embedding_hidden_mapping_in = nn.Linear(embedding, width)
        self.albert_layer_groups = nn.ModuleList([AlbertGroup(width, heads, inner)])

    def forward(self, x):
        x = self.embedding_hidden_mapping_in(x)
        for _ in range(self.layers):  # one layer, its weights shared by every pass
            x = self.albert_layer_groups[0].albert_layers[0](x)
        return x


class Albert(nn.Module):
    def __init__(self, cfg, vocab):
        super().__init__()
        p = cfg
        self.embeddings = AlbertEmbeddings(vocab, p["embedding_size"], p["max_position_embeddings"])
        self.encoder = AlbertEncoder(p["embedding_size"], p["hidden_size"], p["num_attention_heads"],
                                     p["intermediate_size"], p["num_hidden_layers"])
        self.pooler = nn.Linear(p["hidden_size"], p["hidden_size"])

    def forward(self, ids):
        return self.encoder(self.embeddings(ids))


# ---------------------------------------------------------------- text encoder and prosody


class ChannelNorm(nn.Module):
    """Layer norm over the channels of a [B, C, T] tensor, with gamma and beta."""

    def __init__(self, channels):
        super().__init__()
        self.gamma = nn.Parameter(torch.ones(channels))
        self.beta = nn.Parameter(torch.zeros(channels))

    def forward(self, x):
        return F.layer_norm(x.transpose(1, -1), (x.shape[1],), self.gamma, self.beta, 1e-5).transpose(1, -1)


class TextEncoder(nn.Module):
    def __init__(self, channels, kernel, depth, tokens):
        super().__init__()
        self.embedding = nn.Embedding(tokens, channels)
        self.cnn = nn.ModuleList([nn.Sequential(
            weight_norm(nn.Conv1d(channels, channels, kernel, padding=(kernel - 1) // 2)),
            ChannelNorm(channels), nn.LeakyReLU(0.2)) for _ in range(depth)])
        self.lstm = nn.LSTM(channels, channels // 2, 1, batch_first=True, bidirectional=True)

    def forward(self, ids):  # -> [B, C, T]
        x = self.embedding(ids).transpose(1, 2)
        for c in self.cnn:
            x = c(x)
        x, _ = self.lstm(x.transpose(1, 2))
        return x.transpose(1, 2)


class AdaLayerNorm(nn.Module):
    def __init__(self, style, channels):
        super().__init__()
        self.channels = channels
        self.fc = nn.Linear(style, channels * 2)

    def forward(self, x, s):  # x [B, T, C]
        gamma, beta = self.fc(s).chunk(2, dim=-1)
        x = F.layer_norm(x, (self.channels,), eps=1e-5)
        return (1 + gamma[:, None, :]) * x + beta[:, None, :]


class AdaIN1d(nn.Module):
    def __init__(self, style, channels):
        super().__init__()
        self.norm = nn.InstanceNorm1d(channels, affine=True)
        self.fc = nn.Linear(style, channels * 2)

    def forward(self, x, s):  # x [B, C, T]
        gamma, beta = self.fc(s)[:, :, None].chunk(2, dim=1)
        return (1 + gamma) * self.norm(x) + beta


class AdainResBlk1d(nn.Module):
    def __init__(self, dim_in, dim_out, style, upsample=False):
        super().__init__()
        self.upsample = upsample
        self.learned = dim_in != dim_out
        self.conv1 = weight_norm(nn.Conv1d(dim_in, dim_out, 3, 1, 1))
        self.conv2 = weight_norm(nn.Conv1d(dim_out, dim_out, 3, 1, 1))
        self.norm1 = AdaIN1d(style, dim_in)
        self.norm2 = AdaIN1d(style, dim_out)
        if self.learned:
            self.conv1x1 = weight_norm(nn.Conv1d(dim_in, dim_out, 1, 1, 0, bias=False))
        if upsample:
            self.pool = weight_norm(nn.ConvTranspose1d(dim_in, dim_in, 3, stride=2, groups=dim_in, padding=1,
                                                       output_padding=1))

    def forward(self, x, s):
        r = F.leaky_relu(self.norm1(x, s), 0.2)
        if self.upsample:
            r = self.pool(r)
        r = self.conv2(F.leaky_relu(self.norm2(self.conv1(r), s), 0.2))
        sc = F.interpolate(x, scale_factor=2, mode="nearest") if self.upsample else x
        if self.learned:
            sc = self.conv1x1(sc)
        return (r + sc) * torch.rsqrt(torch.tensor(2.0))


class LinearNorm(nn.Module):
    def __init__(self, a, b):
        super().__init__()
        self.linear_layer = nn.Linear(a, b)

    def forward(self, x):
        return self.linear_layer(x)


class DurationEncoder(nn.Module):
    def __init__(self, style, width, layers):
        super().__init__()
        self.lstms = nn.ModuleList()
        for _ in range(layers):
            self.lstms.append(nn.LSTM(width + style, width // 2, 1, batch_first=True, bidirectional=True))
            self.lstms.append(AdaLayerNorm(style, width))

    def forward(self, x, s):  # x [B, T, C] -> [B, T, C + S]
        sx = s[:, None, :].expand(-1, x.shape[1], -1)
        x = torch.cat([x, sx], -1)
        for block in self.lstms:
            if isinstance(block, AdaLayerNorm):
                x = torch.cat([block(x, s), sx], -1)
            else:
                x, _ = block(x)
        return x


class ProsodyPredictor(nn.Module):
    def __init__(self, style, width, layers, max_dur):
        super().__init__()
        self.text_encoder = DurationEncoder(style, width, layers)
        self.lstm = nn.LSTM(width + style, width // 2, 1, batch_first=True, bidirectional=True)
        self.duration_proj = LinearNorm(width, max_dur)
        self.shared = nn.LSTM(width + style, width // 2, 1, batch_first=True, bidirectional=True)
        self.F0 = nn.ModuleList([AdainResBlk1d(width, width, style), AdainResBlk1d(width, width // 2, style, True),
                                 AdainResBlk1d(width // 2, width // 2, style)])
        self.N = nn.ModuleList([AdainResBlk1d(width, width, style), AdainResBlk1d(width, width // 2, style, True),
                                AdainResBlk1d(width // 2, width // 2, style)])
        self.F0_proj = nn.Conv1d(width // 2, 1, 1, 1, 0)
        self.N_proj = nn.Conv1d(width // 2, 1, 1, 1, 0)

    def f0n(self, en, s):  # en [B, C, T]
        x, _ = self.shared(en.transpose(1, 2))
        f0 = x.transpose(1, 2)
        for block in self.F0:
            f0 = block(f0, s)
        n = x.transpose(1, 2)
        for block in self.N:
            n = block(n, s)
        return self.F0_proj(f0).squeeze(1), self.N_proj(n).squeeze(1)


# ---------------------------------------------------------------- decoder


class AdaINResBlock1(nn.Module):
    def __init__(self, channels, kernel, dilations, style):
        super().__init__()
        pad = lambda d: (kernel * d - d) // 2
        self.convs1 = nn.ModuleList([weight_norm(nn.Conv1d(channels, channels, kernel, 1, dilation=d, padding=pad(d)))
                                     for d in dilations])
        self.convs2 = nn.ModuleList([weight_norm(nn.Conv1d(channels, channels, kernel, 1, dilation=1, padding=pad(1)))
                                     for _ in dilations])
        self.adain1 = nn.ModuleList([AdaIN1d(style, channels) for _ in dilations])
        self.adain2 = nn.ModuleList([AdaIN1d(style, channels) for _ in dilations])
        self.alpha1 = nn.ParameterList([nn.Parameter(torch.ones(1, channels, 1)) for _ in dilations])
        self.alpha2 = nn.ParameterList([nn.Parameter(torch.ones(1, channels, 1)) for _ in dilations])

    def forward(self, x, s):
        for c1, c2, n1, n2, a1, a2 in zip(self.convs1, self.convs2, self.adain1, self.adain2, self.alpha1, self.alpha2):
            t = n1(x, s)
            t = t + (1 / a1) * torch.sin(a1 * t) ** 2
            t = c1(t)
            t = n2(t, s)
            t = t + (1 / a2) * torch.sin(a2 * t) ** 2
            x = c2(t) + x
        return x


class SourceModule(nn.Module):
    def __init__(self, harmonics):
        super().__init__()
        self.l_linear = nn.Linear(harmonics, 1)


class Generator(nn.Module):
    def __init__(self, style, kernels, rates, channels, dilations, up_kernels, n_fft, hop, harmonics=9):
        super().__init__()
        self.kernels, self.n_fft, self.hop, self.harmonics = len(kernels), n_fft, hop, harmonics
        self.scale = math.prod(rates) * hop
        self.m_source = SourceModule(harmonics)
        self.noise_convs, self.noise_res, self.ups, self.resblocks = (nn.ModuleList() for _ in range(4))
        for i, (u, k) in enumerate(zip(rates, up_kernels)):
            self.ups.append(weight_norm(nn.ConvTranspose1d(channels // 2 ** i, channels // 2 ** (i + 1), k, u,
                                                           padding=(k - u) // 2)))
        for i in range(len(self.ups)):
            ch = channels // 2 ** (i + 1)
            for k, d in zip(kernels, dilations):
                self.resblocks.append(AdaINResBlock1(ch, k, d, style))
            if i + 1 < len(rates):
                stride = math.prod(rates[i + 1:])
                self.noise_convs.append(nn.Conv1d(n_fft + 2, ch, stride * 2, stride=stride, padding=(stride + 1) // 2))
                self.noise_res.append(AdaINResBlock1(ch, 7, [1, 3, 5], style))
            else:
                self.noise_convs.append(nn.Conv1d(n_fft + 2, ch, 1))
                self.noise_res.append(AdaINResBlock1(ch, 11, [1, 3, 5], style))
        self.conv_post = weight_norm(nn.Conv1d(ch, n_fft + 2, 7, 1, padding=3))
        self.window = torch.hann_window(n_fft, periodic=True)

    def source(self, f0, initial, gaussian):
        """The NSF sine source of the model's code, its randomness given: f0 [B, frames]."""
        f0 = F.interpolate(f0[:, None], scale_factor=self.scale).transpose(1, 2)  # nearest, [B, L, 1]
        fn = f0 * torch.arange(1, self.harmonics + 1, dtype=torch.float32)[None, None, :]
        rad = (fn / SAMPLE_RATE) % 1
        rad[:, 0, :] = rad[:, 0, :] + initial[None, :] * (torch.arange(self.harmonics) > 0)
        rad = F.interpolate(rad.transpose(1, 2), scale_factor=1 / self.scale, mode="linear").transpose(1, 2)
        phase = torch.cumsum(rad, dim=1) * 2 * torch.pi
        phase = F.interpolate(phase.transpose(1, 2) * self.scale, scale_factor=self.scale, mode="linear").transpose(1, 2)
        sines = torch.sin(phase) * 0.1
        uv = (f0 > 10).float()
        amplitude = uv * 0.003 + (1 - uv) * 0.1 / 3
        waves = sines * uv + amplitude * gaussian[None]
        return torch.tanh(self.m_source.l_linear(waves)).transpose(1, 2).squeeze(1)  # [B, L]

    def forward(self, x, s, f0, initial, gaussian, trace):
        har = self.source(f0, initial, gaussian)
        trace["source"] = har[0]
        spec = torch.stft(har, self.n_fft, self.hop, self.n_fft, window=self.window, return_complex=True)
        har = torch.cat([spec.abs(), spec.angle()], dim=1)
        for i in range(len(self.ups)):
            x = F.leaky_relu(x, 0.1)
            xs = self.noise_res[i](self.noise_convs[i](har), s)
            x = self.ups[i](x)
            if i == len(self.ups) - 1:
                x = F.pad(x, (1, 0), mode="reflect")
            x = x + xs
            total = None
            for j in range(self.kernels):
                y = self.resblocks[i * self.kernels + j](x, s)
                total = y if total is None else total + y
            x = total / self.kernels
        x = self.conv_post(F.leaky_relu(x))
        half = self.n_fft // 2 + 1
        spec = torch.exp(x[:, :half, :]) * torch.exp(1j * torch.sin(x[:, half:, :]))
        return torch.istft(spec, self.n_fft, self.hop, self.n_fft, window=self.window)


class Decoder(nn.Module):
    def __init__(self, cfg, width, residual):
        super().__init__()
        hid, style, net = cfg["hidden_dim"], cfg["style_dim"], cfg["istftnet"]
        self.encode = AdainResBlk1d(hid + 2, width, style)
        self.decode = nn.ModuleList([AdainResBlk1d(width + 2 + residual, width, style) for _ in range(3)] +
                                    [AdainResBlk1d(width + 2 + residual, net["upsample_initial_channel"], style, True)])
        self.F0_conv = weight_norm(nn.Conv1d(1, 1, 3, stride=2, padding=1))
        self.N_conv = weight_norm(nn.Conv1d(1, 1, 3, stride=2, padding=1))
        self.asr_res = nn.Sequential(weight_norm(nn.Conv1d(hid, residual, 1)))
        self.generator = Generator(style, net["resblock_kernel_sizes"], net["upsample_rates"],
                                   net["upsample_initial_channel"], net["resblock_dilation_sizes"],
                                   net["upsample_kernel_sizes"], net["gen_istft_n_fft"], net["gen_istft_hop_size"])

    def decoded(self, asr, f0_curve, n, s):
        f0 = self.F0_conv(f0_curve[:, None])
        n = self.N_conv(n[:, None])
        x = self.encode(torch.cat([asr, f0, n], 1), s)
        res = self.asr_res(asr)
        for block in self.decode:
            x = block(torch.cat([x, res, f0, n], 1), s)
        return x


# ---------------------------------------------------------------- the voice


class Kokoro(nn.Module):
    def __init__(self, cfg, decoder_width, residual_width):
        super().__init__()
        self.cfg = cfg
        self.bert = Albert(cfg["plbert"], cfg["n_token"])
        self.bert_encoder = nn.Linear(cfg["plbert"]["hidden_size"], cfg["hidden_dim"])
        self.predictor = ProsodyPredictor(cfg["style_dim"], cfg["hidden_dim"], cfg["n_layer"], cfg["max_dur"])
        self.text_encoder = TextEncoder(cfg["hidden_dim"], cfg["text_encoder_kernel_size"], cfg["n_layer"],
                                        cfg["n_token"])
        self.decoder = Decoder(cfg, decoder_width, residual_width)

    @torch.no_grad()
    def forward(self, phonemes, voice, speed, noise=None, trace=None):
        trace = {} if trace is None else trace
        ids = torch.LongTensor([[0, *phonemes, 0]])
        ref = voice[len(phonemes) - 1]  # [1, 2 * style]
        style = self.cfg["style_dim"]
        s = ref[:, style:]
        bert = self.bert(ids)
        trace["albert"] = bert[0]
        d = self.predictor.text_encoder(self.bert_encoder(bert), s)
        trace["prosody_text"] = d[0]
        x, _ = self.predictor.lstm(d)
        duration = torch.sigmoid(self.predictor.duration_proj(x)).sum(-1) / speed
        trace["duration_values"] = duration[0]
        dur = torch.round(duration).clamp(min=1).long()[0]
        trace["durations"] = dur.int()
        alignment = torch.zeros(ids.shape[1], int(dur.sum()))
        at = 0
        for i in range(alignment.shape[0]):
            alignment[i, at:at + dur[i]] = 1
            at += int(dur[i])
        en = d.transpose(-1, -2) @ alignment[None]
        f0, n = self.predictor.f0n(en, s)
        trace["f0"], trace["energy"] = f0[0], n[0]
        t_en = self.text_encoder(ids)
        trace["text_encoder"] = t_en[0].transpose(0, 1)
        asr = t_en @ alignment[None]
        ds = ref[:, :style]
        x = self.decoder.decoded(asr, f0, n, ds)
        trace["decoded"] = x[0].transpose(0, 1)
        gen = self.decoder.generator
        samples = f0.shape[1] * gen.scale
        initial, gaussian = noise if noise is not None else test_noise(gen.harmonics, samples)
        wave = gen(x, ds, f0, initial, gaussian, trace)[0]
        trace["waveform"] = wave
        return wave


def state_dicts(model):
    """The published layout: one state dictionary per part, each key behind "module."."""
    out = {}
    for part in ["bert", "bert_encoder", "predictor", "text_encoder", "decoder"]:
        out[part] = {"module." + k: v for k, v in getattr(model, part).state_dict().items()}
    return out


VOCAB_SYMBOLS = ";:,.!?—…\"()“” ʣʥʦʨᵝꭧAIOQSTWYᵊabcdefhijklmnopqrstuvwxyzɑɐɒæβɔɕçɖðʤəɚɛɜɟɡɥɨɪʝɯɰŋɳɲɴøɸθœɹɾɻʁɽʂʃʈʧʊʋʌɣɤχʎʒʔˈˌːʰʲ↓→↗↘ᵻ"


def make_config(hidden, style, layers, albert, net, tokens=178):
    vocab = {}
    for i, symbol in enumerate(dict.fromkeys(VOCAB_SYMBOLS)):
        vocab[symbol] = 1 + (i * 7) % (tokens - 1)
    return {"istftnet": net, "dim_in": 64, "dropout": 0.2, "hidden_dim": hidden, "max_conv_dim": 512, "max_dur": 50,
            "multispeaker": True, "n_layer": layers, "n_mels": 80, "n_token": tokens, "style_dim": style,
            "text_encoder_kernel_size": 5, "plbert": albert, "vocab": vocab}


REAL_NET = {"upsample_kernel_sizes": [20, 12], "upsample_rates": [10, 6], "gen_istft_hop_size": 5,
            "gen_istft_n_fft": 20, "resblock_dilation_sizes": [[1, 3, 5], [1, 3, 5], [1, 3, 5]],
            "resblock_kernel_sizes": [3, 7, 11], "upsample_initial_channel": 512}


def randomise(model, seed, f0_offset):
    gen = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if name.endswith("weight_g"):
                p.mul_(0.7 + 0.6 * torch.rand(p.shape, generator=gen))
            elif ".alpha" in name:
                p.copy_(0.6 + 0.8 * torch.rand(p.shape, generator=gen))
            elif name.endswith("gamma") or ("norm" in name.lower() and name.endswith("weight") and p.dim() == 1):
                p.copy_(1.0 + 0.1 * torch.randn(p.shape, generator=gen))
            elif name.endswith("bias") or name.endswith("beta"):
                p.copy_(0.05 * torch.randn(p.shape, generator=gen))
        head = model.predictor.duration_proj.linear_layer
        # About four frames a phoneme: 50 sigmoids near 0.08 each.
        # One shared direction, so that the 50 outputs rise and fall together from phoneme to phoneme.
        common = torch.randn(1, head.weight.shape[1], generator=gen)
        head.weight.copy_(0.8 * common + 0.1 * torch.randn(head.weight.shape, generator=gen))
        head.bias.copy_(-2.44 + 0.3 * torch.randn(head.bias.shape, generator=gen))
        # Pitch around the voiced threshold, so both the voiced and the unvoiced source are used.
        model.predictor.F0_proj.weight.mul_(60.0)
        model.predictor.F0_proj.bias.fill_(f0_offset)


def make_voice(cfg, seed):
    """One row of 2 * style values per phoneme count."""
    gen = torch.Generator().manual_seed(seed + 1000)
    rows = cfg["plbert"]["max_position_embeddings"] - 2
    return 0.3 * torch.randn(rows, 1, 2 * cfg["style_dim"], generator=gen)


def save_voice(folder, model, cfg, voice):
    os.makedirs(os.path.join(folder, "voices"), exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, ensure_ascii=False, indent=1)
    torch.save(state_dicts(model), os.path.join(folder, "kokoro-v1_0.pth"))
    torch.save(voice, os.path.join(folder, "voices", "af_heart.pt"))


def save_safetensors(path, tensors):
    header, blobs, offset = {}, [], 0
    for name, value in tensors.items():
        array = np.ascontiguousarray(value.detach().numpy() if torch.is_tensor(value) else value)
        dtype = {np.float32: "F32", np.int32: "I32"}[array.dtype.type]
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


TINY_ALBERT = {"hidden_size": 16, "num_attention_heads": 2, "intermediate_size": 32, "max_position_embeddings": 512,
               "num_hidden_layers": 2, "embedding_size": 8, "dropout": 0.1}
TINY_NET = dict(REAL_NET, upsample_initial_channel=8)
PHONEMES = [50, 83, 156, 102, 16, 61, 57, 135, 43, 4]
FAST = 1.3


def fixtures(out):
    folder = os.path.join(out, "tiny")
    cfg = make_config(16, 8, 2, TINY_ALBERT, TINY_NET)
    for seed in range(1, 100):
        torch.manual_seed(seed)
        model = Kokoro(cfg, 16, 4).eval()
        randomise(model, seed, 20.0)
        voice = make_voice(cfg, seed)
        trace = {}
        model(PHONEMES, voice, 1.0, trace=trace)
        values = trace["duration_values"]
        dur = trace["durations"]
        margin = (values - values.floor() - 0.5).abs().min().item()
        fast_values = trace["duration_values"] / FAST
        fast_margin = (fast_values - fast_values.floor() - 0.5).abs().min().item()
        voiced = (trace["f0"] > 10).float().mean().item()
        if dur.min() >= 2 and dur.max() <= 6 and len(set(dur.tolist())) >= 3 and margin > 1e-3 and fast_margin > 1e-3 and 0.2 < voiced < 0.8:
            break
    print(f"kokoro tiny: seed {seed}, durations {dur.tolist()}, voiced {voiced:.2f}")
    os.makedirs(folder, exist_ok=True)
    save_voice(folder, model, cfg, voice)
    fast_trace = {}
    model(PHONEMES, voice, FAST, trace=fast_trace)
    ref = {"ids": np.array(PHONEMES, dtype=np.int32)}
    for name in ["albert", "prosody_text", "text_encoder", "durations", "f0", "energy", "decoded", "source",
                 "waveform"]:
        ref[name] = trace[name]
    ref["durations_fast"] = fast_trace["durations"]
    ref["waveform_fast_length"] = np.array([fast_trace["waveform"].shape[0]], dtype=np.int32)
    save_safetensors(os.path.join(out, "tiny-reference.safetensors"), ref)


def full(out, seed=1):
    """A random-weight voice at the real size (82M parameters)."""
    albert = {"hidden_size": 768, "num_attention_heads": 12, "intermediate_size": 2048,
              "max_position_embeddings": 512, "num_hidden_layers": 12, "dropout": 0.1}
    cfg = make_config(512, 128, 3, albert, REAL_NET)
    cfg["plbert"]["embedding_size"] = 128
    torch.manual_seed(seed)
    model = Kokoro(cfg, 1024, 64).eval()
    randomise(model, seed, 120.0)
    voice = make_voice(cfg, seed)
    save_voice(out, model, cfg, voice)
    return model


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["fixtures", "full"])
    parser.add_argument("out")
    args = parser.parse_args()
    torch.set_num_threads(2)
    if args.what == "fixtures":
        fixtures(args.out)
    else:
        full(args.out)


if __name__ == "__main__":
    sys.exit(main())
