"""The mock document site and identity service of the cloud client tests, run
by tests/support/https_server.py.

    argv: [handler, <work dir>, <server certificate.pem>, <server key.pem>]

The identity part is tests/net/oauth2_service.py (/authorize, /token with the
PKCE check, refresh, /reset), loaded and extended here: its state decides
which bearer token is valid. The site part answers under "/_api".

Every request is appended to <work dir>/requests.jsonl as one JSON object:
server ("site", or "other" for the second server), method, path, raw query,
query, form, headers (lower-case names), body (text), and verdict: what the
mock found wrong with the request ("ok", "no bearer", "no digest", "stale
digest", "bearer sent to another host").

A second TLS server with the same certificate listens on another port of
127.0.0.1 (another host as far as the client can tell); its port is written to
<work dir>/other_port before the first server reports its own. It answers
every request 200 with {"other":true}, and 400 when the request carries an
"Authorization" header.

What the site answers is read from <work dir>/scenario.json before each
request (missing: every default); besides the keys of oauth2_service.py:

  now              the mock's clock, seconds since 1970 (default: real time)
  digest_lifetime  "FormDigestTimeoutSeconds" of issued digests (default 1800)
  contextinfo      [status, body] answered by POST /_api/contextinfo instead
                   of a new digest, or "drop": the connection is closed
                   without an answer (a transport failure); null: a digest
  answers          {"<METHOD> <path>": [status, body, {header: value}]}: the
                   answer for that request once its bearer (and, for a write,
                   its digest) passed; "{other}" in a body or header value
                   becomes the second server's base URL, "{site}" this one's.
                   The body is sent as it is, so it need not be JSON.

Checks, in order, for every request under "/_api" but /_api/contextinfo
(which checks only the bearer):
  - "Authorization" must be "Bearer <the access token last issued>": else
    401 {"error":{"code":"InvalidAuthenticationToken",...}};
  - a write (POST, PUT, PATCH, DELETE) must carry "X-RequestDigest" with a
    digest this mock issued whose lifetime has not run out on the mock's
    clock (it is still good at the second it runs out): else 403 {"error":{"code":"digestInvalid",...}}.
Without a canned answer, GET answers 200 {"ok":true,"method":..,"path":..}
and a write the same with its body echoed as "body".

Endpoints of further tests go into route modules next to this file, asked in
this order: cloud_location_routes.py (the drive "DLOC" of the web metadata
storage tests, whose items the test lays down), cloud_navigation_routes.py
(listings, search, sharing, site users, mail), cloud_transfer_routes.py
(folders, moves, copies, downloads, uploads) and cloud_site_routes.py (the
drive's items and the sites). Each module's
handle(handler, method, url, body) answers a request (after the
bearer check; writes after the digest check) with handler.reply(status, body,
{header: value}) and returns True, or returns False to leave it to the rules
above (url is urllib.parse.urlsplit of the path; handler.plan() is the
scenario; handler.fill(text) replaces "{other}" and "{site}").
"""
import http.server
import json
import os
import runpy
import ssl
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
WORK, CERTIFICATE, KEY = sys.argv[1:4]
sys.argv = sys.argv[:2]  # what oauth2_service.py expects: [handler, work dir]
IDENTITY = runpy.run_path(os.path.join(HERE, "..", "net", "oauth2_service.py"),
                          run_name="oauth2_service")
IdentityHandler = IDENTITY["Handler"]
STATE = IDENTITY["STATE"]
scenario = IDENTITY["scenario"]

# Route modules, asked in this order; the first whose handle() answers wins.
ROUTE_FILES = ("cloud_location_routes.py", "cloud_navigation_routes.py",
               "cloud_transfer_routes.py", "cloud_site_routes.py")
ROUTES = [runpy.run_path(os.path.join(HERE, name)) for name in ROUTE_FILES
          if os.path.exists(os.path.join(HERE, name))]
ROUTES = [module["handle"] for module in ROUTES if "handle" in module]

LOCK = threading.Lock()
DIGESTS = {}  # digest -> expiry on the mock's clock
SERIAL = {"digest": 0}
WRITES = ("POST", "PUT", "PATCH", "DELETE")
LARGE_BODY = 64 * 1024


def now():
    return scenario().get("now", int(time.time()))


def record(handler, server, body, verdict):
    url = urllib.parse.urlsplit(handler.path)
    form = None
    if handler.headers.get("Content-Type", "").startswith("application/x-www-form-urlencoded"):
        form = urllib.parse.parse_qs(body, keep_blank_values=True)
    entry = {
        "server": server,
        "method": handler.command,
        "path": url.path,
        "raw_query": url.query,
        "query": urllib.parse.parse_qs(url.query, keep_blank_values=True),
        "form": form,
        "headers": {k.lower(): v for k, v in handler.headers.items()},
        "body": body,
        "verdict": verdict,
    }
    with LOCK, open(os.path.join(WORK, "requests.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")
    return url


def send(handler, status, body, headers=None):
    data = body.encode("utf-8") if isinstance(body, str) else body
    handler.send_response(status)
    headers = dict(headers or {})
    headers.setdefault("Content-Type", "application/json")
    for name, value in headers.items():
        handler.send_header(name, value)
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)


def read_body(handler):
    """The body as text; its bytes stay in handler.raw_body. A body above
    LARGE_BODY bytes (an upload's chunk) is not decoded: its text is a note
    of its length, which is what requests.jsonl records."""
    length = int(handler.headers.get("Content-Length") or 0)
    data = handler.rfile.read(length) if length else b""
    handler.raw_body = data
    if len(data) > LARGE_BODY:
        return "<%d bytes>" % len(data)
    return data.decode("utf-8", "replace")


class OtherHandler(http.server.BaseHTTPRequestHandler):
    """The other host: must never see the bearer token."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def serve(self):
        body = read_body(self)
        leaked = "Authorization" in self.headers
        record(self, "other", body, "bearer sent to another host" if leaked else "ok")
        if leaked:
            send(self, 400, '{"error":"bearer sent to another host"}')
        else:
            send(self, 200, '{"other":true}')

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = serve


def start_other():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERTIFICATE, KEY)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), OtherHandler)
    server.daemon_threads = True
    server.handle_error = lambda *args: None
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                     daemon=True).start()
    port = server.server_address[1]
    with open(os.path.join(WORK, "other_port"), "w") as f:
        f.write(str(port))
    return port


OTHER_PORT = start_other()


class Handler(IdentityHandler):
    # An answer's headers and body go out in separate writes: without this the
    # body waits for the client's delayed acknowledgement (some 40 ms).
    disable_nagle_algorithm = True

    def reply(self, status, body, headers=None):
        send(self, status, body, headers)

    def plan(self):
        return scenario()

    def base(self):
        return "https://127.0.0.1:%d" % self.server.server_address[1]

    def fill(self, text):
        return (text.replace("{other}", "https://127.0.0.1:%d" % OTHER_PORT)
                .replace("{site}", self.base()))

    def bearer_ok(self):
        access = STATE["access"]
        return access is not None and self.headers.get("Authorization") == "Bearer " + access

    def digest_verdict(self):
        digest = self.headers.get("X-RequestDigest")
        if digest is None:
            return "no digest"
        with LOCK:
            expiry = DIGESTS.get(digest)
        if expiry is None or expiry < now():
            return "stale digest"
        return "ok"

    def contextinfo(self, plan):
        if plan.get("contextinfo") == "drop":
            self.close_connection = True
            return
        if plan.get("contextinfo") is not None:
            status, body = plan["contextinfo"]
            send(self, status, body)
            return
        lifetime = plan.get("digest_lifetime", 1800)
        with LOCK:
            SERIAL["digest"] += 1
            digest = "DIGEST-%d" % SERIAL["digest"]
            DIGESTS[digest] = now() + lifetime
        send(self, 200, json.dumps({"FormDigestValue": digest,
                                    "FormDigestTimeoutSeconds": lifetime}))

    def site(self):
        body = read_body(self)
        method = self.command
        path = urllib.parse.urlsplit(self.path).path
        plan = scenario()
        verdict = "ok" if self.bearer_ok() else "no bearer"
        if verdict == "ok" and method in WRITES and path != "/_api/contextinfo":
            verdict = self.digest_verdict()
        url = record(self, "site", body, verdict)
        if verdict == "no bearer":
            send(self, 401, json.dumps({"error": {
                "code": "InvalidAuthenticationToken",
                "message": "The bearer token is missing, unknown or expired."}}))
        elif verdict != "ok":
            send(self, 403, json.dumps({"error": {
                "code": "digestInvalid", "message": "The request digest was refused: %s." % verdict}}))
        elif path == "/_api/contextinfo" and method == "POST":
            self.contextinfo(plan)
        elif "%s %s" % (method, path) in plan.get("answers", {}):
            answer = plan["answers"]["%s %s" % (method, path)]
            headers = {k: self.fill(v) for k, v in (answer[2] if len(answer) > 2 else {}).items()}
            send(self, answer[0], self.fill(answer[1]), headers)
        elif any(handle(self, method, url, body) for handle in ROUTES):
            pass
        else:
            echo = {"ok": True, "method": method, "path": path}
            if method in WRITES:
                echo["body"] = body
            send(self, 200, json.dumps(echo))

    def do_GET(self):
        if self.path.startswith("/_api"):
            self.site()
        else:
            super().do_GET()

    def do_POST(self):
        if self.path.startswith("/_api"):
            self.site()
        else:
            super().do_POST()

    def do_PUT(self):
        self.site()

    def do_PATCH(self):
        self.site()

    def do_DELETE(self):
        self.site()
