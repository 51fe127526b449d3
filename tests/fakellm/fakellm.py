#!/usr/bin/env python3
"""A stand-in for a local language-model server speaking the OpenAI-style API, for tests.
Standard library only.

Usage: fakellm.py ROOT [PORT]
Listens on PORT (default: a free port) of 127.0.0.1, prints the port on one line, then serves until killed.
Every request is appended to ROOT/requests.log as one JSON object per line: {"method", "path",
"body"} (the body as text), and {"event": "closed"} when a client goes away before its answer.

Behaviour is read from ROOT/llm.json at every request (all keys optional):
  models        ids listed by GET /v1/models (default ["test-model"])
  modelsStatus  status of GET /v1/models (default 200; 503 while "loading")
  answer        the content of the chat answer (default "Rewritten.")
  delayMs       wait this long before answering a chat request
  status        status of a chat answer (default 200)
  drop          true: close the connection without answering a chat request
  malformed     true: a chat answer that is JSON without choices
  rawBody       a chat answer of these bytes (given as latin-1 text) instead of JSON
  bodyBytes     a chat answer padded with blanks to this many bytes
"""
import json
import os
import select
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = os.path.abspath(sys.argv[1])
LOCK = threading.Lock()


def config():
    try:
        with open(os.path.join(ROOT, "llm.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def record(entry):
    with LOCK:
        with open(os.path.join(ROOT, "requests.log"), "a") as f:
            f.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # Headers and body go out as two writes: without this, Nagle's algorithm holds the body
        # back for the client's delayed acknowledgement (40 ms a request).
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *args):
        pass

    def send_body(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def client_gone(self):
        readable, _, _ = select.select([self.connection], [], [], 0)
        if not readable:
            return False
        try:
            return self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def do_GET(self):
        record({"method": "GET", "path": self.path, "body": ""})
        cfg = config()
        if self.path != "/v1/models":
            self.send_body(404, b'{"error": "not found"}')
            return
        status = cfg.get("modelsStatus", 200)
        if status != 200:
            self.send_body(status, b'{"error": "loading model"}')
            return
        models = cfg.get("models", ["test-model"])
        body = {"object": "list", "data": [{"id": m, "object": "model"} for m in models]}
        self.send_body(200, json.dumps(body).encode())

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        record({"method": "POST", "path": self.path, "body": body.decode("utf-8", "replace")})
        cfg = config()
        if self.path != "/v1/chat/completions":
            self.send_body(404, b'{"error": "not found"}')
            return
        deadline = time.monotonic() + cfg.get("delayMs", 0) / 1000.0
        while time.monotonic() < deadline:
            if self.client_gone():
                record({"event": "closed"})
                self.close_connection = True
                return
            time.sleep(0.01)
        if cfg.get("drop"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if "rawBody" in cfg:
            self.send_body(cfg.get("status", 200), cfg["rawBody"].encode("latin-1"))
            return
        if cfg.get("malformed"):
            answer = {"id": "x", "object": "chat.completion", "result": "no choices here"}
        else:
            answer = {
                "id": "chatcmpl-1",
                "object": "chat.completion",
                "choices": [{"index": 0, "message": {"role": "assistant", "content": cfg.get("answer", "Rewritten.")},
                             "finish_reason": "stop"}],
            }
        data = json.dumps(answer).encode()
        if "bodyBytes" in cfg and cfg["bodyBytes"] > len(data):
            data = data[:-1] + b" " * (cfg["bodyBytes"] - len(data)) + b"}"
        self.send_body(cfg.get("status", 200), data)


def main():
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
