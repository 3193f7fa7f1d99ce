#!/usr/bin/python3
"""A tiny S3 stand-in for what the local S3 server cannot show: region redirects
and a transient 5xx. Listens on 127.0.0.1 with a port of the system's choosing,
prints "listening 127.0.0.1:PORT", and answers GET requests by the bucket (the
first path segment):

  /moved-301/...    301 PermanentRedirect with x-amz-bucket-region: eu-west-1, unless
                    the request is signed for eu-west-1
  /moved-400/...    400 AuthorizationHeaderMalformed naming eu-west-1 in the error
                    document, unless signed for eu-west-1
  /always-301/...   301 naming eu-west-1 whatever the signature (a redirect loop)
  /flaky/...        503 SlowDown on the first request, then as a normal bucket
  /broken/...       500 InternalError every time
  /stall/...        reads the request and never answers
  /trickle/...      a 200 whose body of 1000 bytes comes one byte a second
  /midbody/...      a 200 of 100000 bytes that stops after the first 1000
  /hostile/...      a bucket list naming a bucket with a line break, and a
                    location whose region holds one
Any other bucket, or a request signed for eu-west-1: an empty ListBucketResult.
Each request's "METHOD PATH?QUERY REGION" goes to the log file named on the
command line, one line each. With a certificate and key file after it, it
speaks HTTPS.
"""
import http.server
import re
import ssl
import sys
import time

LOG = sys.argv[1]
seen = {"flaky": 0}

EMPTY_LIST = (b'<?xml version="1.0" encoding="UTF-8"?>\n'
              b'<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
              b'<Name>b</Name><Prefix></Prefix><Marker></Marker><MaxKeys>1000</MaxKeys>'
              b'<IsTruncated>false</IsTruncated>'
              b'<Contents><Key>logs/one</Key><Size>3</Size></Contents></ListBucketResult>')


def error(code, message, extra=""):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code><Message>%s</Message>%s'
            '<RequestId>1</RequestId></Error>' % (code, message, extra)).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        auth = self.headers.get("Authorization", "")
        m = re.search(r"Credential=[^/]+/\d{8}/([^/]+)/s3/aws4_request", auth)
        region = m.group(1) if m else "-"
        with open(LOG, "a") as log:
            log.write("%s %s %s\n" % (self.command, self.path, region))
        bucket = self.path.split("?")[0].split("/")[1]
        if bucket == "stall":
            time.sleep(3600)
            return
        if bucket == "trickle":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            for _ in range(1000):
                self.wfile.write(b"x")
                self.wfile.flush()
                time.sleep(1)
            return
        if bucket == "midbody":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"x" * 1000)
            self.wfile.flush()
            time.sleep(3600)
            return
        if bucket == "hostile":
            if "location" in self.path:
                return self.answer(200, b'<?xml version="1.0" encoding="UTF-8"?>\n<LocationConstraint>'
                                        b'eu-west-1&#13;&#10;X-Injected: yes</LocationConstraint>')
            return self.answer(200, b'<?xml version="1.0" encoding="UTF-8"?>\n<ListAllMyBucketsResult>'
                                    b'<Buckets><Bucket><Name>logs&#13;&#10;X-Injected: yes</Name></Bucket>'
                                    b'</Buckets></ListAllMyBucketsResult>')
        if bucket == "always-301":
            return self.answer(301, error("PermanentRedirect", "Use the other endpoint."),
                               [("x-amz-bucket-region", "eu-west-1" if region != "eu-west-1" else "ap-south-1")])
        if bucket == "broken":
            return self.answer(500, error("InternalError", "We encountered an internal error."))
        if bucket == "flaky":
            seen["flaky"] += 1
            if seen["flaky"] == 1:
                return self.answer(503, error("SlowDown", "Please reduce your request rate."))
        if region != "eu-west-1":
            if bucket == "moved-301":
                return self.answer(301, error("PermanentRedirect", "The bucket you are attempting to access "
                                              "must be addressed using the specified endpoint."),
                                   [("x-amz-bucket-region", "eu-west-1")])
            if bucket == "moved-400":
                return self.answer(400, error(
                    "AuthorizationHeaderMalformed",
                    "The authorization header is malformed; the region '%s' is wrong; "
                    "expecting 'eu-west-1'" % region, "<Region>eu-west-1</Region>"))
        self.answer(200, EMPTY_LIST)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("listening 127.0.0.1:%d" % server.server_address[1], flush=True)
server.serve_forever()
