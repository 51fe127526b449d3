#!/usr/bin/env python3
"""A stand-in for the product web service's update paths, for the installer's tests.

Usage: fakerelease.py ROOT
Serves the files under ROOT by path ("/download" is ROOT/download, "/download.minisig" is
ROOT/download.minisig, "/version.json" is ROOT/version.json) on a free local port, prints the port
on one line, then serves until killed. ROOT/config.json, read at every request, may hold:
  status   {"/path": code}: answer with that status and a short HTML body
  stall    ["/path"]: send the headers and a few bytes, then nothing for a minute
Every request is appended to ROOT/requests.log as {"path": ...}.
"""
import json
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = os.path.abspath(sys.argv[1])


def config():
    try:
        with open(os.path.join(ROOT, "config.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        with open(os.path.join(ROOT, "requests.log"), "a") as log:
            log.write(json.dumps({"path": path}) + "\n")
        cfg = config()
        status = cfg.get("status", {}).get(path)
        if status:
            body = b"<html><body>error</body></html>"
            self.send_response(status)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        name = os.path.normpath(os.path.join(ROOT, path.lstrip("/")))
        if not name.startswith(ROOT + os.sep) or not os.path.isfile(name):
            self.send_error(404)
            return
        with open(name, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if path in cfg.get("stall", []):
            self.wfile.write(data[:16])
            self.wfile.flush()
            time.sleep(60)
            return
        self.wfile.write(data)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
