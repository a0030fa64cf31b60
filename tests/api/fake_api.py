#!/usr/bin/python3
"""A fake of the remote API for the client's tests.

Serves HTTPS on a free loopback port with a certificate made by openssl in --certdir (the
directory also gets ca.pem, the root the client must trust). It records every request (method,
path, headers, gunzipped body, client port) and answers as it is told, one answer per request in
the order given, then "200 OK" with an empty body.

Control is by JSON lines on standard input, each answered by one JSON line on standard output:
  {"cmd": "answer", "status": 404, "body": "...", "headers": {...}, "delay": 0.5,
   "body_size": 300, "truncate": true, "body_delay": 2}   -> {"ok": true}
     ("hold": true keeps that request unanswered until the next release)
  {"cmd": "release"}                                       -> {"ok": true}
  {"cmd": "requests"}                                      -> {"requests": [...]} (and forgets them)
The first line printed is {"port": N}. The server ends when standard input closes.
"""
import argparse
import gzip
import http.server
import json
import os
import queue
import ssl
import subprocess
import sys
import threading
import time


def make_certs(d):
    if os.path.exists(os.path.join(d, "server.pem")):
        return
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=d,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=qz test root", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")


answers = queue.Queue()
recorded = []
recorded_lock = threading.Lock()
released = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        self.request.settimeout(20)
        self.request.do_handshake()
        super().setup()

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        raw = self.rfile.read(length) if length else b""
        body = raw
        if self.headers.get("Content-Encoding") == "gzip" and raw:
            body = gzip.decompress(raw)
        with recorded_lock:
            recorded.append({
                "method": self.command,
                "path": self.path,
                "headers": {k: v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
                "raw_length": len(raw),
                "client_host": self.client_address[0],
                "client_port": self.client_address[1],
            })
        try:
            a = answers.get_nowait()
        except queue.Empty:
            a = {}
        if a.get("hold"):
            released.wait(60)
        time.sleep(a.get("delay", 0))
        payload = a.get("body", "").encode()
        if "body_size" in a:
            payload = (b"x" * a["body_size"])
        status = a.get("status", 200)
        self.send_response_only(status, a.get("reason"))
        for k, v in a.get("headers", {}).items():
            self.send_header(k, v)
        declared = len(payload) + (100 if a.get("truncate") else 0)
        self.send_header("Content-Length", str(declared))
        self.end_headers()
        if a.get("body_delay"):
            half = len(payload) // 2
            self.wfile.write(payload[:half])
            self.wfile.flush()
            time.sleep(a["body_delay"])
            payload = payload[half:]
        self.wfile.write(payload)
        self.wfile.flush()
        if a.get("truncate"):
            self.close_connection = True

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, TimeoutError):
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--certdir", required=True)
    args = p.parse_args()
    make_certs(args.certdir)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(args.certdir, "server.pem"), os.path.join(args.certdir, "server.key"))
    srv = Server(("127.0.0.1", 0), Handler)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(json.dumps({"port": srv.server_address[1]}), flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        cmd = json.loads(line)
        if cmd["cmd"] == "answer":
            if cmd.get("hold"):
                released.clear()
            answers.put(cmd)
            print(json.dumps({"ok": True}), flush=True)
        elif cmd["cmd"] == "release":
            released.set()
            print(json.dumps({"ok": True}), flush=True)
        elif cmd["cmd"] == "requests":
            with recorded_lock:
                out = list(recorded)
                recorded.clear()
            print(json.dumps({"requests": out}), flush=True)
    srv.shutdown()


if __name__ == "__main__":
    main()
