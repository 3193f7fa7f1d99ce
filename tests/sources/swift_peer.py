#!/usr/bin/python3
"""A Rackspace Cloud Files stand-in for tests: the real OpenStack Swift from Debian
(proxy, account, container and object servers, one replica, tempauth with its
tokens in a memcached) on loopback, and in front of it an identity v2.0 service
that speaks Rackspace's XML.

  swift_peer.py FOLDER SEED

FOLDER is a fresh folder for configs, rings, storage and logs. SEED holds lines
"container<TAB>object<TAB>file[<TAB>ORD]": the objects stored before the peer
says it is ready (an object name of "-" only creates the container); a line
ending in ORD stores into the ORD region's account when the regions are apart. The ports are free ones
picked at start. Once every server answers, one line goes to stdout:
"listening 127.0.0.1:PORT", the identity service.

The identity service:
  POST /v2.0/tokens   apiKeyCredentials (username, apiKey; XML-escaped values are
                      read back) -> a real tempauth token and a catalog with two
                      cloudFiles regions, DFW and ORD, both on this proxy and the
                      same account; with SWIFT_TEST_REGIONS_APART=1, ORD is an
                      account of its own (the user is a reseller admin of both);
                      wrong credentials get 401.
  POST /control/expire      every token is forgotten (memcached flush_all), so
                            the next request with one gets 401 from Swift.
  POST /control/no-cloudfiles, /control/cloudfiles
                            the catalogs that follow lack, or again hold, cloudFiles.
  GET  /control/auths       how many authentications succeeded, as text.

Tempauth's user is test:tester with the key given by SWIFT_TEST_KEY (default
"testing"). On SIGTERM every process started here is stopped by its PID.
"""
import http.server
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape, quoteattr

H = "127.0.0.1"
folder, seed = sys.argv[1], sys.argv[2]
key = os.environ.get("SWIFT_TEST_KEY", "testing")
apart = os.environ.get("SWIFT_TEST_REGIONS_APART") == "1"
children = []


def free_port():
    with socket.socket() as s:
        s.bind((H, 0))
        return s.getsockname()[1]


def stop(*_):
    for p in children:
        try:
            p.terminate()
        except ProcessLookupError:
            pass
    for p in children:
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
    os._exit(0)


signal.signal(signal.SIGTERM, stop)

pp, op, cp, ap, mp = (free_port() for _ in range(5))
etc, node, logs = (os.path.join(folder, d) for d in ("etc", "srv/node", "log"))
for d in (etc, os.path.join(node, "d1"), logs):
    os.makedirs(d, exist_ok=True)
user = subprocess.run(["id", "-un"], capture_output=True, text=True, check=True).stdout.strip()
common = f"""bind_ip = {H}
workers = 0
user = {user}
swift_dir = {etc}
devices = {node}
mount_check = false
disable_fallocate = true
log_udp_host = {H}
log_udp_port = 9
"""
for name, port in (("account", ap), ("container", cp), ("object", op)):
    with open(os.path.join(etc, f"{name}-server.conf"), "x") as f:
        f.write(f"[DEFAULT]\n{common}bind_port = {port}\n[pipeline:main]\npipeline = {name}-server\n"
                f"[app:{name}-server]\nuse = egg:swift#{name}\n")
filters = "catch_errors gatekeeper healthcheck proxy-logging cache listing_formats bulk copy dlo".split()
with open(os.path.join(etc, "proxy-server.conf"), "x") as f:
    f.write(f"[DEFAULT]\n{common}bind_port = {pp}\n[pipeline:main]\n"
            "pipeline = catch_errors gatekeeper healthcheck proxy-logging cache listing_formats bulk tempauth "
            "copy dlo proxy-logging proxy-server\n"
            "[app:proxy-server]\nuse = egg:swift#proxy\naccount_autocreate = true\n"
            f"[filter:tempauth]\nuse = egg:swift#tempauth\nreseller_prefix = MossoCloudFS\n"
            f"user_test_tester = {key} .admin{' .reseller_admin' if apart else ''}\n"
            f"[filter:cache]\nuse = egg:swift#memcache\nmemcache_servers = {H}:{mp}\n")
    for flt in filters:
        if flt != "cache":
            f.write(f"[filter:{flt}]\nuse = egg:swift#{flt.replace('-', '_')}\n")
for name, port in (("account", ap), ("container", cp), ("object", op)):
    b = os.path.join(etc, f"{name}.builder")
    subprocess.run(["swift-ring-builder", b, "create", "6", "1", "1"], check=True, capture_output=True)
    subprocess.run(["swift-ring-builder", b, "add", f"r1z1-{H}:{port}/d1", "100"], check=True, capture_output=True)
    subprocess.run(["swift-ring-builder", b, "rebalance"], check=True, capture_output=True)


def start(name, argv):
    log = open(os.path.join(logs, name + ".log"), "x")
    children.append(subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL))


start("memcached", ["memcached", "-l", H, "-p", str(mp), "-U", "0", "-m", "16", "-u", user])
for name in ("account", "container", "object", "proxy"):
    start(name, [f"swift-{name}-server", os.path.join(etc, f"{name}-server.conf"), "-v"])

proxy = f"http://{H}:{pp}"


def answers(url):
    try:
        urllib.request.urlopen(url, timeout=5)
        return True
    except urllib.error.HTTPError:
        return True
    except Exception:
        return False


# Awaited, not timed: the bound only keeps a broken install from hanging the test.
for _ in range(1200):
    if all(answers(f"http://{H}:{p}/") for p in (ap, cp, op)) and answers(proxy + "/healthcheck"):
        break
    if any(p.poll() is not None for p in children):
        print("a Swift server ended; see " + logs, file=sys.stderr)
        stop()
    time.sleep(0.1)


def tempauth(username, api_key):
    req = urllib.request.Request(proxy + "/auth/v1.0",
                                 headers={"X-Auth-User": "test:" + username, "X-Auth-Key": api_key})
    r = urllib.request.urlopen(req, timeout=30)
    return r.headers["X-Auth-Token"], r.headers["X-Storage-Url"]


def request(method, url, token, data=None):
    req = urllib.request.Request(url, data=data, method=method, headers={"X-Auth-Token": token})
    urllib.request.urlopen(req, timeout=60).read()


def ord_url(url):
    """The ORD region's storage URL: the same account, or one of its own when apart."""
    return url.replace("/MossoCloudFS_test", "/MossoCloudFS_ord") if apart else url


token, storage = tempauth("tester", key)
made = set()
with open(seed) as f:
    for line in f:
        line = line.rstrip("\n")
        if not line:
            continue
        container, obj, path, *region = line.split("\t")
        base = ord_url(storage) if region == ["ORD"] else storage
        cont_url = base + "/" + urllib.parse.quote(container, safe="")
        if cont_url not in made:
            request("PUT", cont_url, token)
            made.add(cont_url)
        if obj != "-":
            with open(path, "rb") as body:
                request("PUT", cont_url + "/" + urllib.parse.quote(obj, safe="/"), token, body.read())

auths = 0
no_cloudfiles = False
lock = threading.Lock()


def flush_tokens():
    with socket.create_connection((H, mp)) as s:
        s.sendall(b"flush_all\r\n")
        s.recv(64)


class Identity(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def reply(self, status, body, ctype="application/xml"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/control/auths":
            return self.reply(200, str(auths), "text/plain")
        self.reply(404, "")

    def do_POST(self):
        global auths, no_cloudfiles
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.path == "/control/expire":
            flush_tokens()
            return self.reply(204, "")
        if self.path in ("/control/no-cloudfiles", "/control/cloudfiles"):
            no_cloudfiles = self.path == "/control/no-cloudfiles"
            return self.reply(204, "")
        if self.path.rstrip("/") != "/v2.0/tokens":
            return self.reply(404, "")
        try:
            root = ET.fromstring(body)
            cred = next(e for e in root.iter() if e.tag.rsplit("}", 1)[-1] == "apiKeyCredentials")
            username, api_key = cred.attrib["username"], cred.attrib["apiKey"]
        except Exception:
            return self.reply(400, '<badRequest code="400"><message>Malformed request body</message></badRequest>')
        try:
            tok, url = tempauth(username, api_key)
        except urllib.error.HTTPError:
            return self.reply(401, '<?xml version="1.0" encoding="UTF-8"?><unauthorized '
                                   'xmlns="http://docs.openstack.org/identity/api/v2.0" code="401">'
                                   '<message>Username or api key is invalid</message></unauthorized>')
        with lock:
            auths += 1
        files = "" if no_cloudfiles else (
            '<service type="object-store" name="cloudFiles">'
            f'<endpoint region="DFW" tenantId="MossoCloudFS_test" publicURL={quoteattr(url)} internalURL={quoteattr(url)}/>'
            f'<endpoint region="ORD" tenantId="MossoCloudFS_test" publicURL={quoteattr(ord_url(url))} '
            f'internalURL={quoteattr(ord_url(url))}/>'
            '</service>')
        self.reply(200, '<?xml version="1.0" encoding="UTF-8"?>'
                        '<access xmlns="http://docs.openstack.org/identity/api/v2.0">'
                        f'<token id={quoteattr(tok)} expires="2099-01-01T00:00:00.000-00:00"/>'
                        f'<user id="1" name={quoteattr(username)}/><serviceCatalog>{files}'
                        '<service type="rax:object-cdn" name="cloudFilesCDN">'
                        '<endpoint region="DFW" tenantId="t" publicURL="http://127.0.0.1:9/cdn"/></service>'
                        '</serviceCatalog></access>')


server = http.server.ThreadingHTTPServer((H, 0), Identity)
print(f"listening {H}:{server.server_address[1]}", flush=True)
server.serve_forever()
