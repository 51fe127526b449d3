#!/usr/bin/env python3
"""A stand-in for the model hub's HTTP API, for tests. Standard library only.

Usage: fakehub.py ROOT
Serves the repositories under ROOT/repos/<owner>/<name>/ on two local ports: the hub itself
and a second "storage" host that file downloads are redirected to. Prints "HUBPORT STOREPORT"
on one line, then serves until killed. Every request is appended to ROOT/requests.log as one
JSON object per line (which host, path, Authorization header, Range header).

Behaviour is read from ROOT/hub.json at every request (all keys optional):
  pageSize        listing entries per page (Link: rel="next" for the rest)
  gated           {"owner/name": "token"}: 401 GatedRepo unless "Bearer token" is sent
  redirect        true: /resolve/ answers 302 to the storage host
  redirectLoop    true: /resolve/ answers 302 to itself, forever
  fail500         {"owner/name/path": n}: the first n requests of the file answer 500
  drop            {"owner/name/path": {"after": bytes, "times": n}}: close mid-body n times
  noRange         true: ignore Range headers (always 200 and the whole file)
  throttle        bytes per second for every file body
  badChecksum     ["owner/name/path"]: the listing gives a wrong SHA-256
  extraEntries    {"owner/name": ["../x", ...]}: extra (hostile) file entries in listings
  listingDelay    seconds every listing waits before it answers
"""
import hashlib
import json
import os
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = os.path.abspath(sys.argv[1])
REPOS = os.path.join(ROOT, "repos")
LOCK = threading.Lock()
COUNTERS = {}
LFS_SUFFIXES = (".safetensors", ".nemo", ".pth", ".pt", ".bin")
PORTS = {}


def config():
    try:
        with open(os.path.join(ROOT, "hub.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def count(kind, key):
    with LOCK:
        COUNTERS[(kind, key)] = COUNTERS.get((kind, key), 0) + 1
        return COUNTERS[(kind, key)]


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    host_name = "hub"

    def log_message(self, *args):
        pass

    def log_request_line(self):
        entry = {
            "host": self.host_name,
            "path": self.path,
            "auth": self.headers.get("Authorization"),
            "range": self.headers.get("Range"),
        }
        with LOCK, open(os.path.join(ROOT, "requests.log"), "a") as f:
            f.write(json.dumps(entry) + "\n")

    def reply(self, status, body=b"", headers=None):
        self.send_response(status)
        for key, value in (headers or {}).items():
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def error(self, status, code):
        self.reply(status, json.dumps({"error": code}).encode(), {"X-Error-Code": code})

    def do_GET(self):
        self.log_request_line()
        cfg = config()
        url = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(url.path)
        if self.host_name == "store":
            if path.startswith("/blob/"):
                parts = path[len("/blob/"):].split("/", 2)
                if len(parts) == 3:
                    return self.send_file(cfg, parts[0] + "/" + parts[1], parts[2])
            return self.error(404, "EntryNotFound")
        if path.startswith("/api/models/") and path.endswith("/tree/main"):
            repo = path[len("/api/models/"):-len("/tree/main")]
            if not self.allowed(cfg, repo):
                return
            return self.listing(cfg, repo, urllib.parse.parse_qs(url.query))
        if "/resolve/main/" in path:
            repo, file_path = path[1:].split("/resolve/main/", 1)
            if not self.allowed(cfg, repo):
                return
            if cfg.get("redirectLoop"):
                return self.reply(302, b"", {"Location": self.path})
            if cfg.get("redirect"):
                target = "http://127.0.0.1:%d/blob/%s/%s" % (
                    PORTS["store"], repo, urllib.parse.quote(file_path))
                return self.reply(302, b"", {"Location": target})
            return self.send_file(cfg, repo, file_path)
        self.error(404, "RepoNotFound")

    def allowed(self, cfg, repo):
        if not os.path.isdir(os.path.join(REPOS, repo)):
            self.error(404, "RepoNotFound")
            return False
        token = cfg.get("gated", {}).get(repo)
        if token is not None and self.headers.get("Authorization") != "Bearer " + token:
            self.error(401, "GatedRepo")
            return False
        return True

    def listing(self, cfg, repo, query):
        if cfg.get("listingDelay"):
            time.sleep(cfg["listingDelay"])
        base = os.path.join(REPOS, repo)
        entries = []
        for folder, dirs, files in os.walk(base):
            dirs.sort()
            for name in sorted(files):
                full = os.path.join(folder, name)
                rel = os.path.relpath(full, base).replace(os.sep, "/")
                entry = {"type": "file", "path": rel, "size": os.path.getsize(full), "oid": "0" * 40}
                if name.endswith(LFS_SUFFIXES):
                    digest = sha256(full)
                    if repo + "/" + rel in cfg.get("badChecksum", []):
                        digest = "f" * 64
                    entry["lfs"] = {"oid": digest, "size": entry["size"], "pointerSize": 134}
                entries.append(entry)
            for name in dirs:
                rel = os.path.relpath(os.path.join(folder, name), base).replace(os.sep, "/")
                entries.append({"type": "directory", "path": rel, "size": 0, "oid": "0" * 40})
        for hostile in cfg.get("extraEntries", {}).get(repo, []):
            entries.append({"type": "file", "path": hostile, "size": 1, "oid": "0" * 40})
        page_size = int(cfg.get("pageSize", 1000))
        start = int(query.get("cursor", ["0"])[0])
        page = entries[start:start + page_size]
        headers = {"Content-Type": "application/json"}
        if start + page_size < len(entries):
            next_url = "http://127.0.0.1:%d/api/models/%s/tree/main?recursive=true&cursor=%d" % (
                PORTS["hub"], repo, start + page_size)
            headers["Link"] = '<%s>; rel="next"' % next_url
        self.reply(200, json.dumps(page).encode(), headers)

    def send_file(self, cfg, repo, file_path):
        key = repo + "/" + file_path
        full = os.path.normpath(os.path.join(REPOS, repo, file_path))
        if not full.startswith(os.path.join(REPOS, repo) + os.sep) or not os.path.isfile(full):
            return self.error(404, "EntryNotFound")
        fails = cfg.get("fail500", {}).get(key, 0)
        if fails and count("500", key) <= fails:
            return self.reply(500, b"internal error")
        size = os.path.getsize(full)
        start = 0
        status = 200
        headers = {"Content-Type": "application/octet-stream", "Accept-Ranges": "bytes"}
        wanted = self.headers.get("Range")
        if wanted and not cfg.get("noRange") and wanted.startswith("bytes="):
            start = int(wanted[len("bytes="):].split("-")[0])
            if start >= size:
                return self.reply(416, b"", {"Content-Range": "bytes */%d" % size})
            status = 206
            headers["Content-Range"] = "bytes %d-%d/%d" % (start, size - 1, size)
        drop = cfg.get("drop", {}).get(key)
        cut = None
        if drop and count("drop", key) <= drop.get("times", 1):
            cut = drop["after"]
        rate = cfg.get("throttle")
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(size - start))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        sent = 0
        with open(full, "rb") as f:
            f.seek(start)
            while True:
                chunk = f.read(65536)
                if not chunk:
                    break
                if cut is not None and sent + len(chunk) > cut:
                    chunk = chunk[:max(cut - sent, 0)]
                    self.wfile.write(chunk)
                    self.wfile.flush()
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                try:
                    self.wfile.write(chunk)
                except (BrokenPipeError, ConnectionResetError):
                    return
                sent += len(chunk)
                if rate:
                    self.wfile.flush()
                    time.sleep(len(chunk) / float(rate))


class StoreHandler(Handler):
    host_name = "store"


def main():
    os.makedirs(REPOS, exist_ok=True)
    hub = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    store = ThreadingHTTPServer(("127.0.0.1", 0), StoreHandler)
    hub.daemon_threads = store.daemon_threads = True
    PORTS["hub"] = hub.server_address[1]
    PORTS["store"] = store.server_address[1]
    threading.Thread(target=store.serve_forever, daemon=True).start()
    # The test holds our standard input open; when it ends (even by a crash) we end too.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    print("%d %d" % (PORTS["hub"], PORTS["store"]), flush=True)
    hub.serve_forever()


if __name__ == "__main__":
    main()
