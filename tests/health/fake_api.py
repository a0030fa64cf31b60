#!/usr/bin/python3
"""A fake of the remote API for the health tests.

Listens on 127.0.0.1 on a free port and prints "port <n>" on standard output once it accepts
connections. Every request is appended to the record file as one JSON line: method, path, the
Authorization header and the body (gunzipped when sent with Content-Encoding gzip, then parsed as
JSON when it is JSON). Answers with --status (default 200) after --delay seconds, with an empty
body. Ends when standard input closes, so that a crashed test leaves no server behind.
"""
import argparse
import gzip
import http.server
import json
import os
import sys
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", required=True)
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--delay", type=float, default=0.0)
    args = parser.parse_args()
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length else b""
            if self.headers.get("Content-Encoding") == "gzip" and raw:
                raw = gzip.decompress(raw)
            try:
                body = json.loads(raw) if raw else None
            except ValueError:
                body = raw.decode("utf-8", "replace")
            record = {"method": self.command, "path": self.path,
                      "authorization": self.headers.get("Authorization"), "body": body}
            with lock, open(args.records, "a") as f:
                f.write(json.dumps(record) + "\n")
            if args.delay > 0:
                time.sleep(args.delay)
            self.send_response(args.status)
            self.send_header("Content-Length", "0")
            self.end_headers()

        do_GET = do_POST = do_PUT = handle_any

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("port", server.server_address[1], flush=True)
    sys.stdin.read()
    # Every record is already written and closed: end at once, also amid a delayed answer.
    os._exit(0)


if __name__ == "__main__":
    main()
