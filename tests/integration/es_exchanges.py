#!/usr/bin/python3
"""The HTTP exchanges of a recorded Elasticsearch capture, read without the agent: what the tests
of the query pipeline expect the agent to have seen.

    es_exchanges.py CAPTURE SERVER_PORT [SEEN_CAPTURE]

Reads a classic pcap file (Ethernet or Linux cooked framing, IPv4), puts each TCP connection to
SERVER_PORT back together by sequence numbers, splits both directions into HTTP/1.1 messages
(Content-Length, chunked, interim 1xx answers, pipelining), pairs requests with their answers in
order and prints one JSON object per exchange on a line. With SEEN_CAPTURE (the same traffic with
frames left out, as a capture that began late or missed segments holds it), only the exchanges
whose request's first segment it holds are printed:

  client_host, client_port, method, target, body (text, gunzipped), user (Basic authorization),
  app (X-Opaque-Id, else the product of User-Agent), status,
  error ("STATUS TYPE" of a failed answer, else ""), hits (hit total of a search answer),
  start_us (capture time of the request's first segment), end_us (capture time of the segment
  that completes the answer), duration_us, index (of the path, else, for a bulk or multi-search
  request, the one its first action names), action, verb, digest, id (decimal).

The family of a request (its digest and id) follows the rules the product documents for
Elasticsearch requests: path literals and parameter values become "?", namespace operations and
index names stay, a JSON body keeps its keys and nesting with every literal "?", an array of
literals "[?]", and each distinct shape of a document stream once.
"""
import base64
import gzip
import hashlib
import json
import struct
import sys
import zlib

READS = {"_search", "_count", "_msearch", "_mget", "_explain", "_termvectors", "_mtermvectors",
         "_field_caps", "_validate", "_source", "_sql", "_async_search", "_knn_search", "_terms_enum",
         "_eql", "_rank_eval", "_search_shards", "_pit"}
WRITES = {"_bulk", "_update", "_create", "_delete_by_query", "_update_by_query", "_reindex"}
NAMESPACES = {"_cat", "_cluster", "_nodes", "_tasks", "_ingest", "_snapshot", "_ilm", "_security",
              "_license", "_index_template", "_component_template", "_template", "_search", "_stats",
              "_ml", "_transform", "_xpack", "_slm", "_ccr", "_data_stream", "_migration",
              "_autoscaling", "_sql"}


def packets(path, port):
    """(time_us, client, to_server, seq, flags, payload) of every TCP segment to or from port;
    client is the client's (address, port)."""
    data = open(path, "rb").read()
    magic, _, _, _, _, _, link = struct.unpack("<IHHiIII", data[:24])
    assert magic == 0xA1B2C3D4, "a microsecond pcap is expected"
    at = 24
    while at + 16 <= len(data):
        sec, usec, caplen, _ = struct.unpack("<IIII", data[at:at + 16])
        frame = data[at + 16:at + 16 + caplen]
        at += 16 + caplen
        if link == 1:  # Ethernet
            ethertype, ip = struct.unpack(">H", frame[12:14])[0], frame[14:]
        elif link == 113:  # Linux cooked
            ethertype, ip = struct.unpack(">H", frame[14:16])[0], frame[16:]
        else:
            raise SystemExit(f"link type {link} not handled")
        if ethertype != 0x0800 or ip[9] != 6:
            continue
        ihl = (ip[0] & 15) * 4
        total = struct.unpack(">H", ip[2:4])[0]
        tcp = ip[ihl:total]
        sport, dport, seq = struct.unpack(">HHI", tcp[:8])
        off = (tcp[12] >> 4) * 4
        flags = tcp[13]
        if port not in (sport, dport):
            continue
        to_server = dport == port
        client = (".".join(map(str, ip[12:16] if to_server else ip[16:20])), sport if to_server else dport)
        yield sec * 1000000 + usec, client, to_server, seq, flags, tcp[off:]


class Stream:
    """One direction of a connection: its bytes in sequence order, each with its capture time."""

    def __init__(self):
        self.isn = None
        self.data = bytearray()
        self.times = []  # capture time of every byte

    def add(self, t, seq, flags, payload):
        if flags & 0x02:  # SYN
            self.isn = seq + 1
            return
        if not payload or self.isn is None:
            return
        at = (seq - self.isn) & 0xFFFFFFFF
        if at < len(self.data):  # a retransmission: the new part only
            payload = payload[len(self.data) - at:]
            at = len(self.data)
        assert at == len(self.data), "a gap in the capture"
        self.data += payload
        self.times += [t] * len(payload)


def split_messages(stream, is_request):
    """[(start_us, end_us, head fields, first line, body)] of the messages of one direction."""
    out, at, data = [], 0, bytes(stream.data)
    while at < len(data):
        start = at
        end_head = data.index(b"\r\n\r\n", at)
        lines = data[at:end_head].decode("latin-1").split("\r\n")
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        body_at = end_head + 4
        if fields.get("transfer-encoding", "").lower() == "chunked":
            body, pos = b"", body_at
            while True:
                size_end = data.index(b"\r\n", pos)
                size = int(data[pos:size_end].split(b";")[0], 16)
                pos = size_end + 2
                if size == 0:
                    pos = data.index(b"\r\n", pos) + 2  # no trailers in these captures
                    break
                body += data[pos:pos + size]
                pos += size + 2
            end = pos
        else:
            length = int(fields.get("content-length", "0"))
            body, end = data[body_at:body_at + length], body_at + length
        out.append((stream.times[start], stream.times[end - 1], fields, lines[0], body,
                    (stream.isn + start) & 0xFFFFFFFF))
        at = end
    return out


def classify(method, path):
    segs = [s for s in path.split("/") if s][:16]
    index, k = "", 0
    if segs and not segs[0].startswith("_"):
        index, k = segs[0], 1
    while k < len(segs) and not segs[k].startswith("_"):
        k += 1
    if k < len(segs):
        kind = segs[k]
    elif not segs:
        kind = "root"
    else:
        kind = "_doc" if len(segs) >= 2 else "_index"
    reads = method in ("GET", "HEAD")
    if kind in READS or (kind == "_doc" and reads):
        action = "query"
    elif kind in WRITES or kind == "_doc":
        action = "execute"
    else:
        action = "command"
    return action, kind, index, segs


def first_action_index(body):
    """The index the first action of a bulk or multi-search body names, or ""."""
    line = body.decode().lstrip(" \t\r\n").split("\n", 1)[0]
    try:
        action = json.loads(line)
    except ValueError:
        return ""
    if not isinstance(action, dict) or not action:
        return ""
    first = next(iter(action.values()))
    if isinstance(first, dict):  # a bulk action
        index = first.get("_index", "")
        return index if isinstance(index, str) else ""
    index = action.get("index", "")  # a search header
    if isinstance(index, list):
        return ",".join(index) if all(isinstance(i, str) for i in index) else ""
    return index if isinstance(index, str) else ""


def shape(value):
    if isinstance(value, dict):
        return "{" + ",".join(json.dumps(k) + ":" + shape(v) for k, v in value.items()) + "}"
    if isinstance(value, list):
        if all(not isinstance(v, (dict, list)) for v in value):
            return "[?]" if value else "[]"
        return "[" + ",".join(shape(v) for v in value) + "]"
    return "?"


def digest_of(method, target, index, segs, body):
    path, _, query = target.partition("?")
    out = method + " " + ("/" if not segs else "")
    keep_next = False
    for i, s in enumerate(segs):
        out += "/" + (s if (i == 0 and index) or s.startswith("_") or keep_next else "?")
        keep_next = s.startswith("_") and s in NAMESPACES
    sep = "?"
    for param in query.split("#")[0].split("&"):
        if param:
            name, eq, _ = param.partition("=")
            out += sep + name + ("=?" if eq else "")
            sep = "&"
    if body:
        shapes = []
        decoder, text, pos = json.JSONDecoder(), body.decode(), 0
        while pos < len(text):
            while pos < len(text) and text[pos] in " \t\r\n":
                pos += 1
            if pos == len(text):
                break
            doc, pos = decoder.raw_decode(text, pos)
            if shape(doc) not in shapes:
                shapes.append(shape(doc))
        out += " " + "\n".join(shapes)
    return out


def basic_user(value):
    if not value.lower().startswith("basic "):
        return ""
    user, colon, _ = base64.b64decode(value[6:].strip()).decode().partition(":")
    return user if colon else ""


def main():
    capture, port = sys.argv[1], int(sys.argv[2])
    conns = {}
    for t, client, to_server, seq, flags, payload in packets(capture, port):
        conns.setdefault(client, (Stream(), Stream()))[0 if to_server else 1].add(t, seq, flags, payload)
    seen = None
    if len(sys.argv) > 3:
        seen = {(client, seq) for _, client, to_server, seq, _, payload in packets(sys.argv[3], port)
                if to_server and payload}
    for client, (req, rsp) in conns.items():
        answers = [m for m in split_messages(rsp, False) if not m[3].split()[1].startswith("1")]
        for request, answer in zip(split_messages(req, True), answers):
            start, _, fields, line, body, first_seq = request
            _, end, rfields, status_line, rbody, _ = answer
            if seen is not None and (client, first_seq) not in seen:
                continue
            method, target = line.split()[:2]
            if fields.get("content-encoding", "").lower() == "gzip" and body:
                body = gzip.decompress(body)
            if rfields.get("content-encoding", "").lower() == "gzip" and rbody:
                rbody = zlib.decompress(rbody, 32 + 15)
            status = int(status_line.split()[1])
            facts = json.loads(rbody) if rbody else {}
            error = ""
            if status >= 400:
                error = str(status)
                if isinstance(facts.get("error"), dict) and facts["error"].get("type"):
                    error += " " + facts["error"]["type"]
            hits = facts.get("hits", {}).get("total", 0) if isinstance(facts, dict) else 0
            if isinstance(hits, dict):
                hits = hits.get("value", 0)
            action, kind, index, segs = classify(method, target.partition("?")[0])
            db = index or (first_action_index(body) if kind in ("_bulk", "_msearch") and body else "")
            digest = digest_of(method, target, index, segs, body)
            app = fields.get("x-opaque-id") or fields.get("user-agent", "").split("/")[0].split(" ")[0]
            print(json.dumps({
                "client_host": client[0], "client_port": client[1], "app": app, "method": method, "target": target, "body": body.decode(),
                "user": basic_user(fields.get("authorization", "")), "status": status, "error": error,
                "hits": hits, "start_us": start, "end_us": end, "duration_us": end - start,
                "index": db, "action": action, "verb": method + " " + kind, "digest": digest,
                "id": str(int.from_bytes(hashlib.md5(digest.encode()).digest()[:8], "big")),
            }))


if __name__ == "__main__":
    main()
