#!/usr/bin/python3
"""A Rackspace identity and storage stand-in that records what it is sent, for
what the real Swift cannot show (it resolves dot segments itself, and no real
identity service hands out a hostile token).

  swift_recorder.py LOG

Listens on 127.0.0.1 with a port of the system's choosing and prints
"listening 127.0.0.1:PORT".
  POST /v2.0/tokens   an identity answer whose token id is the environment's
                      RECORDER_TOKEN (written into the XML as it is, so that it
                      may hold character references) and whose cloudFiles
                      endpoint is RECORDER_STORAGE_URL, by default
                      http://127.0.0.1:PORT/v1/AUTH_test.
  GET anything else   200 with "object PATH" as the body.
Every request goes to LOG as one JSON line: {"method", "path", "headers"}, the
path raw as it came and the header names lower-case.
"""
import http.server
import json
import os
import sys

LOG = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        headers = [[name.lower(), value] for name, value in self.headers.items()]
        with open(LOG, "a") as log:
            log.write(json.dumps({"method": self.command, "path": self.path, "headers": headers}) + "\n")

    def reply(self, body, ctype):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.record()
        port = self.server.server_address[1]
        storage = os.environ.get("RECORDER_STORAGE_URL", "http://127.0.0.1:%d/v1/AUTH_test" % port)
        token = os.environ.get("RECORDER_TOKEN", "tk-1")
        body = ('<?xml version="1.0" encoding="UTF-8"?>'
                '<access xmlns="http://docs.openstack.org/identity/api/v2.0">'
                '<token id="%s" expires="2099-01-01T00:00:00Z"/>'
                '<serviceCatalog><service type="object-store" name="cloudFiles">'
                '<endpoint region="DFW" publicURL="%s"/></service></serviceCatalog></access>' % (token, storage))
        self.reply(body.encode(), "application/xml")

    def do_GET(self):
        self.record()
        self.reply(("object " + self.path).encode(), "text/plain")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("listening 127.0.0.1:%d" % server.server_address[1], flush=True)
server.serve_forever()
