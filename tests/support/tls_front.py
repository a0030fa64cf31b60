#!/usr/bin/python3
"""A TLS front for a plain TCP server, to make an HTTPS proxy of the HTTP proxy in the tests.

Accepts TLS on 127.0.0.1:--port with the certificate the fake API made in --certdir (signed by the
test root) and relays each connection's bytes, both ways, to 127.0.0.1:--target.
"""
import argparse
import os
import socket
import ssl
import threading


def relay(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(conn, ctx, target):
    try:
        tls = ctx.wrap_socket(conn, server_side=True)
    except (OSError, ssl.SSLError):
        conn.close()
        return
    try:
        upstream = socket.create_connection(("127.0.0.1", target))
    except OSError:
        tls.close()
        return
    threading.Thread(target=relay, args=(upstream, tls), daemon=True).start()
    relay(tls, upstream)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--certdir", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--target", type=int, required=True)
    args = p.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(args.certdir, "server.pem"), os.path.join(args.certdir, "server.key"))
    listener = socket.create_server(("127.0.0.1", args.port))
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, ctx, args.target), daemon=True).start()


if __name__ == "__main__":
    main()
