#!/usr/bin/env python3
"""A stand-in for the product's web service, for tests. Standard library only.

Usage: fakeservice.py ROOT
Serves on a free local port and prints "PORT" on one line, then serves until killed or until its
standard input ends. Every request is appended to ROOT/requests.log as one JSON object per line:
{"method", "path", "headers": {lower-case name: value}, "body": text, "bodyBytes": n}.
A client that hangs up while a request stalls is logged to ROOT/hangups.log: {"path"} per line.

What it answers, read afresh at every request:
  GET  /version.json    {"version": ROOT/service.json's "version", "1.0" when absent}
  GET  /<name>          the bytes of ROOT/files/<name> (e.g. "download", "download.minisig"),
                        404 when there is no such file
  GET  /                a small HTML page
  POST /api/feedback    {"ok": true}

ROOT/service.json (all keys optional) changes that:
  version     the version the feed announces
  generation  a number the harness changes at each reset; the "times" counts start afresh
  routes    {"/path": {...}}: the answer of that path, any method, with these keys (all optional):
              status       HTTP status (default 200)
              body         the body as text (else json, else the default answer's body)
              json         the body as a JSON value
              contentType  the Content-Type (default application/json, or octet-stream for files)
              stall        seconds to wait before answering at all (the client's time-out);
                           a client that hangs up meanwhile is not answered
              stallAfter   {"bytes": n, "seconds": s}: send n bytes of the body, then wait, or
                           stop once the client hangs up
              drop         close the connection after this many bytes of the body
              throttle     bytes per second for the body
              times        apply this override to the first n requests of the path only
"""
import json
import os
import select
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = os.path.abspath(sys.argv[1])
FILES = os.path.join(ROOT, "files")
LOCK = threading.Lock()
COUNTERS = {}
HOME_PAGE = b"<!doctype html><html><head><title>Corvalen</title></head><body>Corvalen</body></html>"


def config():
    try:
        with open(os.path.join(ROOT, "service.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def count(path):
    with LOCK:
        COUNTERS[path] = COUNTERS.get(path, 0) + 1
        return COUNTERS[path]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def log_request_entry(self, body):
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
            "bodyBytes": len(body),
        }
        with LOCK, open(os.path.join(ROOT, "requests.log"), "a") as f:
            f.write(json.dumps(entry) + "\n")

    def stalls_until_hung_up(self, seconds):
        """Waits up to `seconds`; true, and logged, when the client closed its end meanwhile."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            readable, _, _ = select.select([self.connection], [], [], left)
            if not readable:
                break
            try:
                hung_up = self.connection.recv(1, socket.MSG_PEEK) == b""
            except OSError:
                hung_up = True
            if not hung_up:  # bytes the client sent ahead: nothing to wait for on the socket
                time.sleep(max(0.0, deadline - time.monotonic()))
                break
            entry = {"path": urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)}
            with LOCK, open(os.path.join(ROOT, "hangups.log"), "a") as f:
                f.write(json.dumps(entry) + "\n")
            return True
        return False

    def do_GET(self):
        self.handle_any(b"")

    def do_POST(self):
        self.handle_any(self.read_body())

    def handle_any(self, body):
        self.log_request_entry(body)
        cfg = config()
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        status, content, content_type = self.default_answer(cfg, path)
        route = cfg.get("routes", {}).get(path)
        if route is not None and ("times" not in route or count((cfg.get("generation"), path)) <= int(route["times"])):
            status = int(route.get("status", 200 if status == 404 else status))
            if "body" in route:
                content = route["body"].encode("utf-8")
            elif "json" in route:
                content = json.dumps(route["json"]).encode("utf-8")
            content_type = route.get("contentType", content_type)
        else:
            route = {}
        if route.get("stall") and self.stalls_until_hung_up(float(route["stall"])):
            self.close_connection = True
            return
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(content)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        self.send_body(content, route)

    def default_answer(self, cfg, path):
        if self.command == "POST":
            if path == "/api/feedback":
                return 200, b'{"ok": true}', "application/json"
            return 404, b'{"error": "not_found"}', "application/json"
        if path == "/":
            return 200, HOME_PAGE, "text/html; charset=utf-8"
        if path == "/version.json" and not os.path.isfile(os.path.join(FILES, "version.json")):
            return 200, json.dumps({"version": cfg.get("version", "1.0")}).encode(), "application/json"
        full = os.path.normpath(os.path.join(FILES, path.lstrip("/")))
        if full.startswith(FILES + os.sep) and os.path.isfile(full):
            with open(full, "rb") as f:
                return 200, f.read(), "application/octet-stream"
        return 404, b'{"error": "not_found"}', "application/json"

    def send_body(self, content, route):
        cut = route.get("drop")
        pause = route.get("stallAfter")
        rate = route.get("throttle")
        sent = 0
        chunk_size = 65536
        try:
            while sent < len(content):
                end = min(sent + chunk_size, len(content))
                if cut is not None and end > cut:
                    end = max(int(cut), sent)
                if pause and sent < pause["bytes"] <= end:
                    end = pause["bytes"]
                self.wfile.write(content[sent:end])
                self.wfile.flush()
                piece, sent = end - sent, end
                if cut is not None and sent >= cut:
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                if pause and sent == pause["bytes"] and self.stalls_until_hung_up(float(pause["seconds"])):
                    return
                if rate:
                    time.sleep(piece / float(rate))
        except (BrokenPipeError, ConnectionResetError):
            return


def main():
    os.makedirs(FILES, exist_ok=True)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    # The test holds our standard input open; when it ends (even by a crash) we end too.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    print("%d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
