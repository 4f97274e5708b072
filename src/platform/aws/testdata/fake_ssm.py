#!/usr/bin/env python3
"""A stand-in for the AWS Systems Manager endpoint, for tests only, on 127.0.0.1.

It answers GetParametersByPath from a store file and checks every request's SigV4 signature
with botocore's signer against the one set of credentials it knows. It prints its port on the
first line of standard output and appends each accepted request (JSON) to --requests.

Store file: {"<path>": [[{"Name": ..., "Value": ...}, ...], <page 2>, ...], ...}

--paging chooses the NextToken of each answer, for hostile stores: "store" (a token while the
path has more pages), "endless" (always a new token; the pages repeat), "alternate" (two tokens
in turn) or "same" (the token just sent, or a first one).
"""
import argparse
import datetime
import json
import os
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, HTTPServer

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

AUTH_RE = re.compile(
    r"^AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request, "
    r"SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})$")
REQUIRED_SIGNED = {"host", "x-amz-date", "x-amz-target", "content-type"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--access-key", required=True)
    ap.add_argument("--secret", required=True)
    ap.add_argument("--token", default="")
    ap.add_argument("--region", required=True)
    ap.add_argument("--store", required=True)
    ap.add_argument("--requests", required=True)
    ap.add_argument("--lifetime", type=float, default=120)
    ap.add_argument("--paging", choices=["store", "endless", "alternate", "same"], default="store")
    args = ap.parse_args()
    with open(args.store) as f:
        store = json.load(f)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def reply(self, status, doc):
            body = json.dumps(doc).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/x-amz-json-1.1")
            self.send_header("x-amzn-RequestId", "req-%d" % status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def refuse(self, kind, message):
            self.reply(400, {"__type": "com.amazon.coral.service#" + kind, "message": message})

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if self.path != "/" or self.headers.get("X-Amz-Target") != "AmazonSSM.GetParametersByPath":
                return self.refuse("UnknownOperationException", "unexpected target or path")
            if self.headers.get("Content-Type") != "application/x-amz-json-1.1":
                return self.refuse("SerializationException", "unexpected content type")
            m = AUTH_RE.match(self.headers.get("Authorization", ""))
            if not m:
                return self.refuse("IncompleteSignatureException", "malformed Authorization header")
            akid, day, region, service, signed, signature = m.groups()
            signed_set = set(signed.split(";"))
            if akid != args.access_key:
                return self.refuse("UnrecognizedClientException", "The security token included in the request is invalid.")
            if region != args.region or service != "ssm" or not REQUIRED_SIGNED <= signed_set:
                return self.refuse("IncompleteSignatureException", "bad credential scope or signed headers")
            if args.token and ("x-amz-security-token" not in signed_set or
                               self.headers.get("X-Amz-Security-Token") != args.token):
                return self.refuse("UnrecognizedClientException", "The security token included in the request is invalid.")
            amz_date = self.headers.get("X-Amz-Date", "")
            try:
                when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ")
            except ValueError:
                return self.refuse("IncompleteSignatureException", "bad X-Amz-Date")
            if abs((datetime.datetime.utcnow() - when).total_seconds()) > 900 or day != amz_date[:8]:
                return self.refuse("InvalidSignatureException", "Signature expired")
            # Recompute the signature over exactly the headers the client signed.
            headers = {h: self.headers.get(h, "") for h in signed.split(";")}
            req = AWSRequest(method="POST", url="http://%s%s" % (headers["host"], self.path), data=body, headers=headers)
            req.context["timestamp"] = amz_date
            signer = SigV4Auth(Credentials(args.access_key, args.secret, args.token or None), "ssm", args.region)
            canonical = signer.canonical_request(req)
            want = signer.signature(signer.string_to_sign(req, canonical), req)
            if want != signature:
                # Like the service, echo the canonical request (it holds the session token).
                return self.refuse("InvalidSignatureException",
                                   "The request signature we calculated does not match the signature you provided. "
                                   "Check your AWS Secret Access Key and signing method.\n\n"
                                   "The Canonical String for this request should have been\n'" + canonical + "'")
            doc = json.loads(body)
            with open(args.requests, "a") as f:
                f.write(json.dumps(doc, sort_keys=True) + "\n")
            path = doc.get("Path", "")
            pages = store.get(path, [[]])
            token = doc.get("NextToken", "")
            index = 0
            if token:
                if not token.startswith(path + "#"):
                    return self.refuse("InvalidNextToken", "The specified token is not valid.")
                index = int(token[len(path) + 1:])
            page = pages[index % len(pages)]
            out = {"Parameters": [dict(p, Type="SecureString") if p is not None else None for p in page]}
            nxt = {"store": index + 1 if index + 1 < len(pages) else None,
                   "endless": index + 1,
                   "alternate": (index + 1) % 2,
                   "same": index}[args.paging]
            if nxt is not None:
                out["NextToken"] = "%s#%d" % (path, nxt)
            self.reply(200, out)

    server = HTTPServer(("127.0.0.1", 0), Handler)
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
