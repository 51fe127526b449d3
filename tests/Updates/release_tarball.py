#!/usr/bin/env python3
"""Writes release tarballs for the update tests, good ones and hostile ones. Standard library only.

Usage: release_tarball.py CASE OUT VERSION [OUTSIDE]
CASE is one of the names in CASES. "good" is what scripts/release makes: Corvalen/ with
bin/corvalen (a shell script that writes its version to $CORVALEN_TEST_REPORT), share/ and
release.json. The others add one thing the installer must refuse; OUTSIDE is a folder outside the
archive that hostile entries aim at.
"""
import io
import json
import lzma
import os
import sys
import tarfile

CASE, OUT, VERSION = sys.argv[1], sys.argv[2], sys.argv[3]
OUTSIDE = sys.argv[4] if len(sys.argv) > 4 else "/tmp"


def program(version):
    return ("#!/bin/sh\n"
            "# Stands in for the application: says which version was started, then ends.\n"
            "[ -n \"$CORVALEN_TEST_REPORT\" ] && printf '%s\\n' \"" + version + "\" >> \"$CORVALEN_TEST_REPORT\"\n"
            "exit 0\n").encode()


def add_bytes(tar, name, data, mode=0o644, kind=tarfile.REGTYPE):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    info.type = kind
    info.mtime = 1_700_000_000
    tar.addfile(info, io.BytesIO(data))


def add_dir(tar, name, mode=0o755):
    info = tarfile.TarInfo(name)
    info.type = tarfile.DIRTYPE
    info.mode = mode
    info.mtime = 1_700_000_000
    tar.addfile(info)


def add_special(tar, name, kind, linkname="", mode=0o644):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = linkname
    info.mode = mode
    info.mtime = 1_700_000_000
    if kind in (tarfile.CHRTYPE, tarfile.BLKTYPE):
        info.devmajor, info.devminor = 1, 3
    tar.addfile(info)


def good_tree(tar, version=VERSION, manifest=True, binary=True, binary_mode=0o755):
    add_dir(tar, "Corvalen")
    add_dir(tar, "Corvalen/bin")
    if binary:
        add_bytes(tar, "Corvalen/bin/corvalen", program(version), binary_mode)
    add_dir(tar, "Corvalen/share")
    add_dir(tar, "Corvalen/share/corvalen")
    add_bytes(tar, "Corvalen/share/corvalen/notes.txt", ("Corvalen " + version + "\n").encode() * 50)
    if manifest:
        add_bytes(tar, "Corvalen/release.json",
                  json.dumps({"version": version, "build": "7", "kind": "release"}).encode())


def bomb(out):
    """A header announcing 5 GB of data, followed by only a little of it: refused on the header."""
    info = tarfile.TarInfo("Corvalen/big.bin")
    info.size = 5 * 1000 * 1000 * 1000
    info.mode = 0o644
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        add_dir(tar, "Corvalen")
    body = raw.getvalue().rstrip(b"\0")
    body += b"\0" * (-len(body) % 512)
    body += info.tobuf(format=tarfile.GNU_FORMAT) + b"\0" * (1 << 20)
    with lzma.open(out, "wb", preset=0) as f:
        f.write(body)


CASES = {
    "good": lambda tar: good_tree(tar),
    "dotdot": lambda tar: (good_tree(tar), add_bytes(tar, "Corvalen/../x", b"escaped\n")),
    "absolute": lambda tar: (good_tree(tar), add_bytes(tar, os.path.join(OUTSIDE, "abs"), b"escaped\n")),
    "symlink": lambda tar: (good_tree(tar), add_special(tar, "Corvalen/link", tarfile.SYMTYPE, OUTSIDE),
                            add_bytes(tar, "Corvalen/link/through", b"escaped\n")),
    "hardlink": lambda tar: (good_tree(tar), add_special(tar, "Corvalen/hard", tarfile.LNKTYPE,
                                                         "Corvalen/bin/corvalen")),
    "device": lambda tar: (good_tree(tar), add_special(tar, "Corvalen/null", tarfile.CHRTYPE)),
    "fifo": lambda tar: (good_tree(tar), add_special(tar, "Corvalen/pipe", tarfile.FIFOTYPE)),
    "setuid": lambda tar: (good_tree(tar, binary=False),
                           add_bytes(tar, "Corvalen/bin/corvalen", program(VERSION), 0o4755)),
    "setgid": lambda tar: (good_tree(tar), add_dir(tar, "Corvalen/shared", 0o2755)),
    "other-top": lambda tar: (good_tree(tar), add_bytes(tar, "Other/file", b"x\n")),
    "no-binary": lambda tar: good_tree(tar, binary=False),
    "binary-not-executable": lambda tar: good_tree(tar, binary_mode=0o644),
    "no-manifest": lambda tar: good_tree(tar, manifest=False),
}

if CASE == "bomb":
    bomb(OUT)
elif CASE == "not-an-archive":
    with open(OUT, "wb") as f:
        f.write(b"<html>Not Found</html>\n" * 20)
elif CASE == "truncated":
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w:xz") as tar:
        good_tree(tar)
    with open(OUT, "wb") as f:
        f.write(raw.getvalue()[: len(raw.getvalue()) // 2])
else:
    with tarfile.open(OUT, "w:xz", format=tarfile.GNU_FORMAT) as tar:
        CASES[CASE](tar)
