#!/usr/bin/python3
"""The fake of the remote API that every test uses (unit, network and integration tests).

    fake_api.py [--certdir DIR]

With --certdir it serves HTTPS with a certificate made by openssl in DIR (once; DIR also gets
ca.pem, the root a client must trust); without it, plain HTTP. It listens on a free port of
127.0.0.1 and prints {"port": N} as its first line. It ends when its standard input closes, at
once, also while requests are held.

Every request is recorded on arrival, before it is answered: {"method", "path" (with the query),
"headers", "body" (text, gunzipped when sent with Content-Encoding gzip), "json" (the body parsed,
or null), "raw_length" (bytes on the wire), "client_host", "client_port"}.

Control: JSON lines on standard input, each answered by one JSON line on standard output.
  {"cmd": "answer", <answer>}               the next request (any path) gets this answer once
  {"cmd": "route", "path": P, <answer>}     every request whose path starts with P gets this
                                            answer (the longest matching P wins) until changed;
                                            {"cmd": "route", "path": P} alone removes the route
  {"cmd": "requests", "path": P, "take": B} -> {"requests": [...]}: those recorded so far whose
                                            path starts with P (default all); with take, they
                                            are forgotten
  {"cmd": "release"}                        answers the requests held by "hang" (status 200)
  {"cmd": "down"}                           the server goes away: the listening socket and every
                                            open connection are closed, connections are refused
  {"cmd": "up"}                             listens again on the same port
Other commands get {"ok": true}. One-shot answers come before routes; without either a request
gets "200 OK" with an empty body.

<answer> fields, all optional: "status" (200), "reason", "body" (text), "body_size" (N bytes of
"x" instead), "headers" (object), "delay" (seconds before the status line), "body_delay" (seconds
between the two halves of the body), "truncate" (declare 100 bytes more than sent, then close),
"garbage" (send bytes that are not HTTP, then close), "hang" (send nothing until released or the
server ends).
"""
import argparse
import gzip
import http.server
import json
import os
import queue
import socket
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
routes = {}
recorded = []
lock = threading.Lock()
released = threading.Event()


def answer_for(path):
    try:
        return answers.get_nowait()
    except queue.Empty:
        pass
    with lock:
        best = max((p for p in routes if path.startswith(p)), key=len, default=None)
        return routes[best] if best is not None else {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        self.request.settimeout(20)
        if isinstance(self.request, ssl.SSLSocket):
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
        text = body.decode("utf-8", "replace")
        try:
            parsed = json.loads(text) if text else None
        except ValueError:
            parsed = None
        with lock:
            recorded.append({
                "method": self.command,
                "path": self.path,
                "headers": {k: v for k, v in self.headers.items()},
                "body": text,
                "json": parsed,
                "raw_length": len(raw),
                "client_host": self.client_address[0],
                "client_port": self.client_address[1],
            })
        a = answer_for(self.path)
        if a.get("hang"):
            released.wait()
        time.sleep(a.get("delay", 0))
        if a.get("garbage"):
            self.wfile.write(b"\x00\xffnot http at all\r\n\r\n")
            self.wfile.flush()
            self.close_connection = True
            return
        payload = a.get("body", "").encode()
        if "body_size" in a:
            payload = b"x" * a["body_size"]
        self.send_response_only(a.get("status", 200), a.get("reason"))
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
    connections = set()  # of every server, for "down"

    def process_request(self, request, client_address):
        with lock:
            self.connections.add(request)
        super().process_request(request, client_address)

    def shutdown_request(self, request):
        with lock:
            self.connections.discard(request)
        super().shutdown_request(request)

    def handle_error(self, request, client_address):
        pass


class Listener:
    """The serving server; "down" ends it, "up" makes a new one on the same port."""

    def __init__(self, tls):
        self.tls, self.srv, self.port = tls, None, 0
        self.up()

    def up(self):
        if self.srv:
            return
        srv = Server(("127.0.0.1", self.port), Handler)
        if self.tls:
            srv.socket = self.tls.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
        self.srv, self.port = srv, srv.server_address[1]
        threading.Thread(target=srv.serve_forever, daemon=True).start()

    def down(self):
        if not self.srv:
            return
        self.srv.shutdown()
        self.srv.server_close()
        with lock:
            open_now = list(Server.connections)
        for conn in open_now:
            try:
                socket.socket.shutdown(conn, socket.SHUT_RDWR)  # under TLS too: the plain socket
            except OSError:
                pass
        self.srv = None


listener = None


def command(cmd):
    global released
    kind = cmd.pop("cmd")
    if kind == "answer":
        answers.put(cmd)
    elif kind == "route":
        path = cmd.pop("path")
        with lock:
            if cmd:
                routes[path] = cmd
            else:
                routes.pop(path, None)
    elif kind == "down":
        listener.down()
    elif kind == "up":
        listener.up()
    elif kind == "release":
        released.set()
        released = threading.Event()
    elif kind == "requests":
        prefix = cmd.get("path", "")
        with lock:
            out = [r for r in recorded if r["path"].startswith(prefix)]
            if cmd.get("take"):
                recorded[:] = [r for r in recorded if not r["path"].startswith(prefix)]
        return {"requests": out}
    return {"ok": True}


def main():
    global listener
    p = argparse.ArgumentParser()
    p.add_argument("--certdir")
    args = p.parse_args()
    ctx = None
    if args.certdir:
        make_certs(args.certdir)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(args.certdir, "server.pem"),
                            os.path.join(args.certdir, "server.key"))
    listener = Listener(ctx)
    print(json.dumps({"port": listener.port}), flush=True)
    for line in sys.stdin:
        if line.strip():
            print(json.dumps(command(json.loads(line))), flush=True)
    # Every request is recorded already: end at once, also amid held or delayed answers.
    os._exit(0)


if __name__ == "__main__":
    main()
