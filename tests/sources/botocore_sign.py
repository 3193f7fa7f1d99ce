#!/usr/bin/python3
"""Reference SigV4 signatures from botocore for the signer test.

Reads a JSON list of cases on stdin, each {"host", "path", "query": [[name, value], ...],
"region", "access_key", "secret_key", "date": "YYYYMMDDTHHMMSSZ"} with the raw
(unencoded) path and query. The path is encoded as botocore's request serializer
encodes an S3 key (percent_encode, '/' and '~' kept); the query goes through
botocore's own parameter encoding. The request is signed with botocore's
S3SigV4Auth at the given time, and for each case the script prints

    <length in bytes of the canonical request>\n<canonical request>\n<signature>\n
"""
import datetime
import json
import sys
import types

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.utils import percent_encode


def sign(case):
    fixed = datetime.datetime.strptime(case["date"], "%Y%m%dT%H%M%SZ")

    class FixedDateTime(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return fixed

    shim = types.ModuleType("datetime")
    shim.__dict__.update(datetime.__dict__)
    shim.datetime = FixedDateTime
    botocore.auth.datetime = shim

    url = "http://" + case["host"] + percent_encode(case["path"], safe="/~")
    request = AWSRequest(method="GET", url=url, headers={})
    request.params = [(name, value) for name, value in case["query"]]
    seen = []

    class Recording(botocore.auth.S3SigV4Auth):
        def canonical_request(self, req):
            text = super().canonical_request(req)
            seen.append(text)
            return text

    auth = Recording(Credentials(case["access_key"], case["secret_key"]), "s3", case["region"])
    auth.add_auth(request)
    canonical = seen[0]
    signature = request.headers["Authorization"].rsplit("Signature=", 1)[1]
    return canonical, signature


def main():
    out = sys.stdout.buffer
    for case in json.load(sys.stdin):
        canonical, signature = sign(case)
        data = canonical.encode("utf-8")
        out.write(b"%d\n" % len(data) + data + b"\n" + signature.encode("ascii") + b"\n")


if __name__ == "__main__":
    main()
