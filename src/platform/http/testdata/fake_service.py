#!/usr/bin/env python3
"""HTTP(S) fake of the service for tests.

Prints its port on the first line of standard output. Every request is recorded as one JSON line
in --record: method, path, headers, the body gunzipped (base64) and the connection id (the client's
port). Answers come from --script, a JSON file read again for every request:

  {"stall_tls": false,
   "rules": [{"path": "/v2/events", "status": 200, "reason": "OK", "headers": {"Location": "..."},
              "body": "text", "mode": "fixed|chunked|empty|nolength", "repeat": 1,
              "stall": "headers|body"}]}

The first rule whose "path" is a prefix of the request path answers; without one the answer is
200 OK with an empty body. "stall" holds the answer until the client goes away: "headers" before
any byte of it, "body" after half of the body. With "announce": true each recorded request also
prints "<method> <path>" on standard output, so a test can wait for it.
"""
import argparse
import base64
import gzip
import http.server
import json
import select
import socket
import socketserver
import ssl
import sys
import threading

args = None
lock = threading.Lock()


def script():
    try:
        with open(args.script) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def wait_gone(sock, limit=120):
    """Waits until the peer closes (or limit seconds pass)."""
    try:
        sock.settimeout(limit)
        while True:
            r, _, _ = select.select([sock], [], [], limit)
            if not r:
                return
            if not sock.recv(4096):
                return
    except (OSError, ValueError):
        return


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        body = raw
        if self.headers.get("Content-Encoding") == "gzip" and raw:
            try:
                body = gzip.decompress(raw)
            except OSError:
                body = b"<bad gzip>"
        rec = {"method": self.command, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
               "body": base64.b64encode(body).decode(), "raw_len": len(raw), "conn": self.client_address[1]}
        with lock:
            with open(args.record, "a") as f:
                f.write(json.dumps(rec) + "\n")
        current = script()
        if current.get("announce"):
            with lock:
                print("%s %s" % (self.command, self.path), flush=True)
        rule = None
        for r in current.get("rules", []):
            if self.path.startswith(r.get("path", "")):
                rule = r
                break
        rule = rule or {}
        if rule.get("stall") == "headers":
            wait_gone(self.connection)
            self.close_connection = True
            return
        status = rule.get("status", 200)
        reason = rule.get("reason", "OK")
        text = rule.get("body", "").encode("latin-1") * rule.get("repeat", 1)
        mode = rule.get("mode", "fixed")
        line = ("HTTP/1.1 %d %s\r\n" % (status, reason)) if reason is not None else ("HTTP/1.1 %d\r\n" % status)
        out = [line.encode("latin-1")]
        for k, v in rule.get("headers", {}).items():
            out.append(("%s: %s\r\n" % (k, v)).encode("latin-1"))
        if mode == "fixed":
            out.append(b"Content-Length: %d\r\n" % len(text))
        elif mode == "chunked":
            out.append(b"Transfer-Encoding: chunked\r\n")
        elif mode == "empty":
            out.append(b"Content-Length: 0\r\n")
            text = b""
        elif mode == "nolength":
            out.append(b"Connection: close\r\n")
            self.close_connection = True
        out.append(b"\r\n")
        self.wfile.write(b"".join(out))
        if mode == "chunked":
            step = max(1, len(text) // 3)
            for i in range(0, len(text), step):
                part = text[i:i + step]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            if rule.get("stall") == "body":
                self.wfile.flush()
                wait_gone(self.connection)
                self.close_connection = True
                return
            self.wfile.write(b"0\r\n\r\n")
        elif rule.get("stall") == "body":
            self.wfile.write(text[: len(text) // 2])
            self.wfile.flush()
            wait_gone(self.connection)
            self.close_connection = True
            return
        else:
            self.wfile.write(text)
        self.wfile.flush()

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = answer


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.ctx is None:
            return sock, addr
        if script().get("stall_tls"):
            threading.Thread(target=wait_gone, args=(sock,), daemon=True).start()
            raise OSError("stalled before TLS")
        return self.ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def finish_request(self, request, client_address):
        if isinstance(request, ssl.SSLSocket):
            try:
                request.do_handshake()
            except (OSError, ssl.SSLError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--record", required=True)
    p.add_argument("--script", required=True)
    args = p.parse_args()
    srv = Server(("127.0.0.1", 0), Handler)
    srv.ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        srv.ctx = ctx
    print(srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
