#!/usr/bin/python3
"""The inputs of the ONNX Runtime peer of the Parakeet benchmark: for each take length, the
features of the benchmark's synthetic take (as parakeet_bench and the PyTorch baseline make it)
and what our PyTorch reference's encoder (with its masks, as the fixtures are made) computes from
them, for the peer to check the exported graph's output against before it times anything.

  /usr/bin/python3 bench/peers/parakeet_ort_inputs.py MODEL.nemo OUTDIR [--seconds 5,30]

Writes OUTDIR/inputs.json and, per take, raw little-endian float32 files: the features
[1][features][frames] and the expected encoding [1][frames'][width].
"""
import argparse
import json
import os
import sys

import torch

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, ".."))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "Speech"))
import parakeet_reference as ref  # noqa: E402
import parakeet_torch_baseline as baseline  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("model")
    parser.add_argument("out")
    parser.add_argument("--seconds", default="5,30")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    model = ref.load_nemo(args.model)
    takes = []
    with torch.inference_mode():
        for seconds in [float(s) for s in args.seconds.split(",")]:
            feats, valid = model.preprocessor.featurizer(baseline.synthetic_take(seconds))
            # The valid frames only, as our runtime encodes them.
            feats = feats[:, :valid].contiguous()
            encoded = model.encoder(feats, valid).unsqueeze(0)
            feats = feats.unsqueeze(0)
            name = f"take-{seconds:g}s"
            feats.numpy().astype("<f4").tofile(os.path.join(args.out, name + ".features.f32"))
            encoded.numpy().astype("<f4").tofile(os.path.join(args.out, name + ".expected.f32"))
            takes.append({"seconds": seconds, "features": name + ".features.f32", "shape": list(feats.shape),
                          "expected": name + ".expected.f32", "expected_shape": list(encoded.shape)})
    with open(os.path.join(args.out, "inputs.json"), "w") as f:
        json.dump({"model": os.path.abspath(args.model), "takes": takes}, f, indent=1)


if __name__ == "__main__":
    main()
