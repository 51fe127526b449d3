#!/usr/bin/python3
"""Our PyTorch reference of Cohere Transcribe and the generator of its test fixtures.

The model is a FastConformer encoder (parakeet_reference.py's front end and encoder, without input
scaling) whose output is projected to the width of a pre-norm Transformer decoder: token embedding
plus a stored sinusoidal position table, a layer norm, layers of causal self-attention,
cross-attention on the encoder output and a ReLU feed-forward, a final norm and the output layer.
The checkpoint is written in the hub's layout: config.json, BF16 safetensors in two shards with an
index, and a SentencePiece tokenizer holding the model's special tokens. Decoding is greedy after
the prompt, with the repetition penalty and the ban of repeated 3-grams applied to the logits over
the prompt and the output, as the generation library applies them.

  /usr/bin/python3 tests/Speech/cohere_reference.py fixtures OUTDIR
  /usr/bin/python3 tests/Speech/cohere_reference.py full DIR      (real-size random model, ~4 GB)
"""
import argparse
import json
import math
import os
import struct
import sys
import tempfile

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import parakeet_reference as pr  # noqa: E402

LANGUAGES = ["en", "fr", "de", "es", "it", "pt", "nl", "pl", "el", "ar", "ja", "zh", "vi", "ko"]
SPECIALS = (["<|endoftext|>", "<|startoftranscript|>", "<|startofcontext|>", "<|emo:undefined|>",
             "<|pnc|>", "<|nopnc|>", "<|itn|>", "<|noitn|>", "<|timestamp|>", "<|notimestamp|>",
             "<|diarize|>", "<|nodiarize|>"] + ["<|%s|>" % code for code in LANGUAGES])
END = "<|endoftext|>"
PENALTY = 1.1
NGRAM = 3


def prompt_pieces(language):
    return ["\u2581", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>",
            "<|%s|>" % language, "<|%s|>" % language, "<|pnc|>", "<|noitn|>", "<|notimestamp|>",
            "<|nodiarize|>"]


# ---------------------------------------------------------------- decoder


class MultiHeadAttention(nn.Module):
    def __init__(self, d, heads):
        super().__init__()
        self.heads = heads
        self.query_net = nn.Linear(d, d)
        self.key_net = nn.Linear(d, d)
        self.value_net = nn.Linear(d, d)
        self.out_projection = nn.Linear(d, d)

    def forward(self, queries, keys, values, causal):
        tq, tk, d = queries.shape[0], keys.shape[0], queries.shape[1]
        hd = d // self.heads
        q = self.query_net(queries).view(tq, self.heads, hd).transpose(0, 1)
        k = self.key_net(keys).view(tk, self.heads, hd).transpose(0, 1)
        v = self.value_net(values).view(tk, self.heads, hd).transpose(0, 1)
        scores = torch.matmul(q, k.transpose(1, 2)) / math.sqrt(hd)
        if causal:
            scores = scores.masked_fill(torch.ones(tq, tk).triu(1).bool(), float("-inf"))
        out = torch.matmul(torch.softmax(scores, dim=-1), v).transpose(0, 1).reshape(tq, d)
        return self.out_projection(out)


class FeedForward(nn.Module):
    def __init__(self, d, inner):
        super().__init__()
        self.dense_in = nn.Linear(d, inner)
        self.dense_out = nn.Linear(inner, d)

    def forward(self, x):
        return self.dense_out(F.relu(self.dense_in(x)))


class DecoderLayer(nn.Module):
    def __init__(self, d, heads, inner):
        super().__init__()
        self.layer_norm_1 = nn.LayerNorm(d)
        self.first_sub_layer = MultiHeadAttention(d, heads)
        self.layer_norm_2 = nn.LayerNorm(d)
        self.second_sub_layer = MultiHeadAttention(d, heads)
        self.layer_norm_3 = nn.LayerNorm(d)
        self.third_sub_layer = FeedForward(d, inner)

    def forward(self, x, memory):
        h = self.layer_norm_1(x)
        x = x + self.first_sub_layer(h, h, h, True)
        h = self.layer_norm_2(x)
        x = x + self.second_sub_layer(h, memory, memory, False)
        return x + self.third_sub_layer(self.layer_norm_3(x))


def sinusoidal_table(positions, d):
    position = torch.arange(positions, dtype=torch.float32).unsqueeze(1)
    coefficient = torch.exp(torch.arange(0, d, 2, dtype=torch.float32) * -(math.log(10000.0) / d))
    table = torch.zeros(positions, d)
    table[:, 0::2] = torch.sin(position * coefficient)
    table[:, 1::2] = torch.cos(position * coefficient)
    return table / math.sqrt(d)


class Embedding(nn.Module):
    def __init__(self, vocab, d, positions):
        super().__init__()
        self.token_embedding = nn.Embedding(vocab, d)
        self.position_embedding = nn.Module()
        self.position_embedding.register_buffer("pos_enc", sinusoidal_table(positions, d))
        self.layer_norm = nn.LayerNorm(d)

    def forward(self, tokens):
        x = self.token_embedding(torch.tensor(tokens))
        return self.layer_norm(x + self.position_embedding.pos_enc[: len(tokens)])


class Stack(nn.Module):
    def __init__(self, d, heads, inner, layers):
        super().__init__()
        self.layers = nn.ModuleList([DecoderLayer(d, heads, inner) for _ in range(layers)])
        self.final_layer_norm = nn.LayerNorm(d)


class TransformerDecoder(nn.Module):
    def __init__(self, vocab, d, heads, inner, layers, positions):
        super().__init__()
        self._embedding = Embedding(vocab, d, positions)
        self._decoder = Stack(d, heads, inner, layers)

    def forward(self, tokens, memory):  # the hidden states of every position, no cache
        x = self._embedding(tokens)
        for layer in self._decoder.layers:
            x = layer(x, memory)
        return self._decoder.final_layer_norm(x)


class Head(nn.Module):
    def __init__(self, d, vocab):
        super().__init__()
        self.mlp = nn.Module()
        self.mlp.layer0 = nn.Linear(d, vocab)


class Model(nn.Module):
    def __init__(self, cfg, vocab):
        super().__init__()
        enc, dec = cfg["encoder"], cfg["transf_decoder"]["config_dict"]
        self.preprocessor = nn.Module()
        self.preprocessor.featurizer = pr.Featurizer({
            "sample_rate": 16000, "window_size": 0.025, "window_stride": 0.01, "n_fft": 512,
            "features": enc["feat_in"], "preemph": 0.97})
        self.encoder = pr.Encoder(enc)
        self.encoder_decoder_proj = nn.Linear(enc["d_model"], dec["hidden_size"])
        self.transf_decoder = TransformerDecoder(vocab, dec["hidden_size"], dec["num_attention_heads"],
                                                 dec["inner_size"], dec["num_layers"], dec["max_sequence_length"])
        self.log_softmax = Head(dec["hidden_size"], vocab)


def process_logits(logits, fed):
    """The repetition penalty, then the ban of 3-grams already seen, over every token fed."""
    logits = logits.clone()
    for token in set(fed):
        value = logits[token]
        logits[token] = value * PENALTY if value < 0 else value / PENALTY
    if len(fed) + 1 >= NGRAM:
        tail = tuple(fed[len(fed) - NGRAM + 1:])
        for i in range(len(fed) - NGRAM + 1):
            if tuple(fed[i:i + NGRAM - 1]) == tail:
                logits[fed[i + NGRAM - 1]] = float("-inf")
    return logits


def greedy(model, memory, prompt, end, max_new):
    """Greedy decoding: the raw logits of each step, the tokens and the smallest top-2 margin."""
    fed, tokens, steps, margin = list(prompt), [], [], float("inf")
    positions = model.transf_decoder._embedding.position_embedding.pos_enc.shape[0]
    while len(tokens) < max_new and len(fed) < positions:
        hidden = model.transf_decoder(fed, memory)
        logits = model.log_softmax.mlp.layer0(hidden[-1])
        steps.append(logits)
        processed = process_logits(logits, fed)
        top = torch.topk(processed, 2).values
        margin = min(margin, float(top[0] - top[1]))
        token = int(processed.argmax())
        if token == end:
            return tokens, steps, margin, True
        tokens.append(token)
        fed.append(token)
    return tokens, steps, margin, False


# ---------------------------------------------------------------- files


def make_config(enc_d, layers, heads, ff, channels, kernel, dec_d, dec_layers, dec_heads, dec_inner, positions,
                vocab):
    return {
        "model_type": "cohere_asr",
        "architectures": ["CohereAsrForConditionalGeneration"],
        "vocab_size": vocab,
        "encoder": {
            "feat_in": 128, "n_layers": layers, "d_model": enc_d, "n_heads": heads, "ff_expansion_factor": ff,
            "subsampling": "dw_striding", "subsampling_factor": 8, "subsampling_conv_channels": channels,
            "conv_kernel_size": kernel, "self_attention_model": "rel_pos", "xscaling": False, "use_bias": True},
        "transf_decoder": {"config_dict": {
            "hidden_size": dec_d, "num_layers": dec_layers, "num_attention_heads": dec_heads,
            "inner_size": dec_inner, "max_sequence_length": positions, "hidden_act": "relu", "pre_ln": True}},
    }


def train_tokenizer(folder, vocab_size, corpus_lines):
    import sentencepiece as spm
    corpus = os.path.join(folder, "corpus.txt")
    with open(corpus, "w") as f:
        f.write("\n".join(corpus_lines) + "\n")
    prefix = os.path.join(folder, "tok")
    spm.SentencePieceTrainer.train(input=corpus, model_prefix=prefix, vocab_size=vocab_size, model_type="bpe",
                                   character_coverage=1.0, bos_id=-1, eos_id=-1, unk_id=0, pad_id=1,
                                   user_defined_symbols=SPECIALS, minloglevel=2)
    with open(prefix + ".model", "rb") as f:
        return f.read()


def bf16_bytes(tensor):
    return tensor.detach().contiguous().to(torch.bfloat16).view(torch.int16).numpy().tobytes()


def save_sharded(folder, state, shards=2):
    """BF16 safetensors in `shards` files and the index that names them, as the hub stores them."""
    names = list(state.keys())
    per = (len(names) + shards - 1) // shards
    weight_map = {}
    for s in range(shards):
        file = "model-%05d-of-%05d.safetensors" % (s + 1, shards)
        header, blobs, offset = {}, [], 0
        for name in names[s * per:(s + 1) * per]:
            data = bf16_bytes(state[name].float())
            header[name] = {"dtype": "BF16", "shape": list(state[name].shape),
                            "data_offsets": [offset, offset + len(data)]}
            blobs.append(data)
            offset += len(data)
            weight_map[name] = file
        text = json.dumps(header).encode()
        text += b" " * ((8 - len(text) % 8) % 8)
        with open(os.path.join(folder, file), "wb") as f:
            f.write(struct.pack("<Q", len(text)))
            f.write(text)
            for blob in blobs:
                f.write(blob)
    with open(os.path.join(folder, "model.safetensors.index.json"), "w") as f:
        json.dump({"metadata": {}, "weight_map": weight_map}, f, indent=2)


def checkpoint_state(model):
    state = {k: v for k, v in model.state_dict().items() if not k.endswith("num_batches_tracked")}
    return state


def randomise(model, seed, end_bias):
    gen = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if name.endswith("batch_norm.weight"):
                p.copy_(1.0 + 0.2 * torch.rand(p.shape, generator=gen))
            elif "norm" in name and name.endswith("weight"):
                p.copy_(1.0 + 0.1 * torch.randn(p.shape, generator=gen))
            else:
                fan_in = int(np.prod(p.shape[1:])) if p.dim() > 1 else p.shape[0]
                p.copy_(torch.randn(p.shape, generator=gen) / math.sqrt(fan_in))
        for layer in model.encoder.layers:
            bn = layer.conv.batch_norm
            bn.running_mean.copy_(0.1 * torch.randn(bn.running_mean.shape, generator=gen))
            bn.running_var.copy_(0.5 + torch.rand(bn.running_var.shape, generator=gen))
        model.log_softmax.mlp.layer0.bias[end_bias[0]] += end_bias[1]
        # Every weight as the BF16 checkpoint holds it, so the reference runs on the same values.
        for tensor in list(model.parameters()) + list(model.buffers()):
            if tensor.dtype == torch.float32:
                tensor.copy_(tensor.to(torch.bfloat16).float())


def run(model, audio, prompt, end, max_new, trace=None):
    with torch.inference_mode():
        feats, valid = model.preprocessor.featurizer(audio)
        if valid == 0:
            return [], [], float("inf"), True
        enc_trace = {} if trace is not None else None
        encoded = model.encoder(feats, valid, enc_trace)
        memory = model.encoder_decoder_proj(encoded)
        tokens, steps, margin, ended = greedy(model, memory, prompt, end, max_new)
        if trace is not None:
            trace.update(enc_trace)
            trace["features"] = feats[:, :valid]
            trace["encoded"] = encoded
            trace["projected"] = memory
            trace["logits"] = torch.stack(steps) if steps else torch.zeros(0, 1)
        return tokens, steps, margin, ended


CORPUS = ["the quick brown fox jumps over the lazy dog while seven bright stars watch quietly",
          "dictation should type what people say into the window in front of them.",
          "le renard brun saute par dessus le chien paresseux. bonjour tout le monde",
          "hello world, models listen and write. is it ready? yes! numbers one two three four five"]

# name: encoder width, layers, heads, ff, channels, kernel; decoder width, layers, heads, inner,
# positions; vocabulary
FIXTURE = (64, 2, 4, 4, 16, 9, 48, 2, 4, 192, 128, 320)


def fixtures(out):
    os.makedirs(out, exist_ok=True)
    pcm = pr.test_audio(2.37, 7)  # the take of the other references
    audio = torch.from_numpy(pcm.astype(np.float32) / 32768.0)
    enc_d, layers, heads, ff, ch, kernel, dec_d, dec_layers, dec_heads, inner, positions, vocab = FIXTURE
    folder = os.path.join(out, "cohere-tiny")
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        tok_model = train_tokenizer(tmp, vocab, CORPUS * 50)
    import sentencepiece as spm
    sp = spm.SentencePieceProcessor(model_proto=tok_model)
    assert sp.get_piece_size() == vocab
    ids = {piece: sp.piece_to_id(piece) for piece in SPECIALS + ["\u2581"]}
    assert all(sp.id_to_piece(i) == p for p, i in ids.items()), "a prompt piece is missing"
    prompt = [ids[p] for p in prompt_pieces("en")]
    end = ids[END]
    cfg = make_config(enc_d, layers, heads, ff, ch, kernel, dec_d, dec_layers, dec_heads, inner, positions, vocab)
    for seed in range(1, 400):
        torch.manual_seed(seed)
        model = Model(cfg, vocab).eval()
        randomise(model, seed, (end, 2.0))
        tokens, _, margin, ended = run(model, audio, prompt, end, 40)
        words = sum(1 for t in tokens if sp.id_to_piece(t) not in SPECIALS)
        if ended and len(tokens) >= 8 and words >= 6 and margin > 1e-1:
            break
    else:
        raise SystemExit("no seed gives a usable fixture")
    trace = {}
    tokens, steps, margin, ended = run(model, audio, prompt, end, 108, trace)
    print(f"cohere-tiny: seed {seed}, {len(tokens)} tokens, margin {margin:.4f}")
    save_sharded(folder, checkpoint_state(model))
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, indent=2)
    with open(os.path.join(folder, "tokenizer.model"), "wb") as f:
        f.write(tok_model)
    ref = {"audio": audio, "prompt": np.array(prompt, dtype=np.int32), "tokens": np.array(tokens, dtype=np.int32)}
    for key in ["features", "subsampled", "encoded", "projected", "logits"] + [f"layer{i}" for i in range(layers)]:
        ref[key] = trace[key]
    pr.save_safetensors(os.path.join(out, "cohere-tiny-reference.safetensors"), ref)
    with open(os.path.join(out, "cohere-tiny-text.txt"), "w") as f:
        f.write(sp.decode([t for t in tokens if sp.id_to_piece(t) not in SPECIALS]))


def full(folder, seed=1):
    """A random-weight model at the real size (about 2B parameters), for the benchmark."""
    os.makedirs(folder, exist_ok=True)
    vocab = 16384
    with tempfile.TemporaryDirectory() as tmp:
        rng = np.random.default_rng(3)
        letters = np.array(list("abcdefghijklmnopqrstuvwxyz"))
        lines = [" ".join("".join(rng.choice(letters, size=rng.integers(2, 9))) for _ in range(12)) + "."
                 for _ in range(20000)]
        tok_model = train_tokenizer(tmp, vocab, lines)
    cfg = make_config(1280, 48, 8, 4, 256, 9, 1024, 8, 8, 4096, 1024, vocab)
    torch.manual_seed(seed)
    model = Model(cfg, vocab).eval()
    import sentencepiece as spm
    sp = spm.SentencePieceProcessor(model_proto=tok_model)
    randomise(model, seed, (sp.piece_to_id(END), 0.0))
    save_sharded(folder, checkpoint_state(model))
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, indent=2)
    with open(os.path.join(folder, "tokenizer.model"), "wb") as f:
        f.write(tok_model)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["fixtures", "full"])
    parser.add_argument("out")
    args = parser.parse_args()
    torch.set_num_threads(1)  # small products: a thread team on a busy machine only waits
    if args.what == "fixtures":
        fixtures(args.out)
    else:
        full(args.out)


if __name__ == "__main__":
    sys.exit(main())
