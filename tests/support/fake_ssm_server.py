#!/usr/bin/python3
"""A fake AWS parameter store (GetParametersByPath), container credentials endpoint and instance
metadata service (IMDSv2) for the tests of the agent's parameter-store client.

Usage: fake_ssm_server.py STATE.json
It binds 127.0.0.1 on a free port, prints the port on a line of its own, and serves until its
standard input closes (so it ends with the test that started it).

Every parameter-store request must carry a valid AWS Signature Version 4 made with the state's
credentials: the server recomputes the signature with botocore from the request it received and
answers 400 InvalidSignatureException when it differs, or when host, x-amz-date, x-amz-target,
content-type (and x-amz-security-token with a session token) are not all signed.

STATE keys: access_key, secret_key, session_token (optional), region, parameters (list of
{"Name", "Value"}), page_size (default 2), repeat_token (answer the token that was sent instead of
the next one), container_token (Authorization expected by GET /creds), imds (serve IMDSv2).
Credentials handed out by /creds and by the metadata service are the state's own.
"""
import json
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

STATE = json.load(open(sys.argv[1]))
IMDS_TOKEN = "imds-session-token-1"
AUTH_RE = re.compile(
    r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request,\s*"
    r"SignedHeaders=([^,]+),\s*Signature=([0-9a-f]{64})$")


def signature_problem(handler, body):
    auth = handler.headers.get("Authorization", "")
    m = AUTH_RE.match(auth)
    if not m:
        return "malformed Authorization header"
    akid, date, region, service, signed, signature = m.groups()
    if akid != STATE["access_key"]:
        return "unknown access key"
    if region != STATE["region"] or service != "ssm":
        return "wrong credential scope %s/%s" % (region, service)
    amz_date = handler.headers.get("X-Amz-Date", "")
    if not amz_date.startswith(date):
        return "X-Amz-Date does not match the credential scope"
    names = signed.split(";")
    required = {"host", "x-amz-date", "x-amz-target", "content-type"}
    if STATE.get("session_token"):
        required.add("x-amz-security-token")
        if handler.headers.get("X-Amz-Security-Token") != STATE["session_token"]:
            return "wrong session token"
    if not required.issubset(names):
        return "unsigned headers: %s" % sorted(required - set(names))
    headers = {}
    for name in names:
        value = handler.headers.get(name)
        if value is None:
            return "signed header %s missing" % name
        headers[name] = value
    request = AWSRequest(method=handler.command, url="http://%s%s" % (headers["host"], handler.path),
                         data=body, headers=headers)
    request.context["timestamp"] = amz_date
    creds = Credentials(STATE["access_key"], STATE["secret_key"], STATE.get("session_token"))
    signer = SigV4Auth(creds, "ssm", STATE["region"])
    canonical = signer.canonical_request(request)
    expected = signer.signature(signer.string_to_sign(request, canonical), request)
    if expected != signature:
        return "signature mismatch"
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("x-amzn-RequestId", "req-1")
        self.end_headers()
        self.wfile.write(data)

    def credentials(self):
        return json.dumps({"Code": "Success", "AccessKeyId": STATE["access_key"],
                           "SecretAccessKey": STATE["secret_key"], "Token": STATE.get("session_token", ""),
                           "Expiration": "2100-01-01T00:00:00Z"})

    def do_PUT(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.path == "/latest/api/token" and STATE.get("imds") and \
                self.headers.get("X-aws-ec2-metadata-token-ttl-seconds"):
            return self.reply(200, IMDS_TOKEN, "text/plain")
        self.reply(403, "forbidden", "text/plain")

    def do_GET(self):
        if self.path == "/creds":
            if self.headers.get("Authorization") != STATE.get("container_token"):
                return self.reply(401, "{}")
            return self.reply(200, self.credentials())
        if self.path.startswith("/latest/meta-data/iam/security-credentials/") and STATE.get("imds"):
            if self.headers.get("X-aws-ec2-metadata-token") != IMDS_TOKEN:
                return self.reply(401, "unauthorized", "text/plain")
            if self.path.endswith("/"):
                return self.reply(200, "test-role\n", "text/plain")
            if self.path.endswith("/test-role"):
                return self.reply(200, self.credentials())
        self.reply(404, "not found", "text/plain")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.headers.get("X-Amz-Target") != "AmazonSSM.GetParametersByPath":
            return self.reply(400, json.dumps({"__type": "UnknownOperationException", "message": "bad target"}))
        problem = signature_problem(self, body)
        if problem:
            return self.reply(400, json.dumps({"__type": "InvalidSignatureException", "message": problem}))
        req = json.loads(body)
        if req.get("WithDecryption") is not True or req.get("Recursive", False) is not False:
            return self.reply(400, json.dumps({"__type": "ValidationException", "message": "flags"}))
        path = req["Path"]
        matches = [p for p in STATE["parameters"]
                   if p["Name"].startswith(path) and "/" not in p["Name"][len(path):]]
        token = req.get("NextToken", "")
        start = int(token[4:]) if token.startswith("tok-") else 0
        size = STATE.get("page_size", 2)
        page = {"Parameters": matches[start:start + size]}
        if start + size < len(matches):
            page["NextToken"] = token if (STATE.get("repeat_token") and token) else "tok-%d" % (start + size)
        self.reply(200, json.dumps(page), "application/x-amz-json-1.1")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()  # until the test closes our standard input


if __name__ == "__main__":
    main()
