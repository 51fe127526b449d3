#!/usr/bin/env python3
"""Prints the whole-megabyte download size of each built-in model from the hub's live listing,
for the sizeMB column of the built-in rows. Run by hand when a model's files change:

    scripts/model-sizes.py            # public hub
    HF_TOKEN=... scripts/model-sizes.py   # Cohere's repository is gated

Selects files by the same rules as the application's downloader (HubModelDownloader): the
configuration and tokenizer files and the safetensors checkpoint of Whisper and Cohere, the
".nemo" archive of Parakeet, and the three files of the Kokoro voice.
"""
import json
import os
import re
import sys
import urllib.request

ENDPOINT = os.environ.get("CORVALEN_HUB_ENDPOINT", "https://huggingface.co")
SHARD = re.compile(r"^model-\d{5}-of-\d{5}\.safetensors$")


def listing(repo):
    url = "%s/api/models/%s/tree/main?recursive=true" % (ENDPOINT, repo)
    files = []
    while url:
        request = urllib.request.Request(url)
        token = os.environ.get("HF_TOKEN")
        if token:
            request.add_header("Authorization", "Bearer " + token)
        with urllib.request.urlopen(request) as response:
            files += [entry for entry in json.load(response) if entry.get("type") == "file"]
            match = re.search(r'<([^>]+)>;\s*rel="next"', response.headers.get("Link", ""))
            url = match.group(1) if match else None
    return files


def checkpoint(files):
    picked = []
    for entry in files:
        name = entry["path"]
        if "/" in name:
            continue
        if name == "model.safetensors" or SHARD.match(name) or name.endswith((".json", ".txt", ".model")):
            picked.append(entry)
    return picked


def megabytes(entries):
    return sum(entry.get("size", 0) for entry in entries) // 1_000_000


MODELS = [
    ("parakeet-v3", "nvidia/parakeet-tdt-0.6b-v3", lambda f: [e for e in f if e["path"] == "parakeet-tdt-0.6b-v3.nemo"]),
    ("parakeet-v2", "nvidia/parakeet-tdt-0.6b-v2", lambda f: [e for e in f if e["path"] == "parakeet-tdt-0.6b-v2.nemo"]),
    ("cohere-transcribe", "CohereLabs/cohere-transcribe-03-2026", checkpoint),
    ("small", "openai/whisper-small", checkpoint),
    ("large-v3-turbo", "openai/whisper-large-v3-turbo", checkpoint),
    ("large-v3", "openai/whisper-large-v3", checkpoint),
    ("tiny", "openai/whisper-tiny", checkpoint),
    ("base", "openai/whisper-base", checkpoint),
    ("kokoro", "hexgrad/Kokoro-82M",
     lambda f: [e for e in f if e["path"] in ("config.json", "kokoro-v1_0.pth", "voices/af_heart.pt")]),
]


def main():
    for model_id, repo, select in MODELS:
        try:
            print("%-18s %6d MB  (%s)" % (model_id, megabytes(select(listing(repo))), repo))
        except Exception as error:  # one unreachable repository should not hide the others
            print("%-18s  failed: %s" % (model_id, error), file=sys.stderr)


if __name__ == "__main__":
    main()
