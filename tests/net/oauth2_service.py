"""A mock OAuth2 authorization and resource server for the web-authentication
tests, run by tests/support/https_server.py.

    argv: [handler, <work dir>]

Every request is appended to <work dir>/requests.jsonl as one JSON object:
method, path, raw query, query and form (urllib.parse.parse_qs, blanks kept)
and headers. What the server answers is read from <work dir>/scenario.json
before each request (missing: every default):

  token_body     a text sent as the /token answer instead of a real one
  refresh        "ok", or [status, body] answered to a refresh
  resource_error [status, body] answered by /resource to a wrong token
  lifetime       "expires_in" of issued tokens (default 3600)

/authorize and /token may come after a path of the authority (a tenant's
"/<tenant>/oauth2/v2.0/authorize"). /authorize answers 302 to redirect_uri with a new code and the state it was
given. /token checks the PKCE verifier of the code against the S256 challenge
the code was issued for (hashlib), the redirect URI and the client, and issues
"AT-<n>" and "RT-<n>"; a refresh needs the refresh token last issued.
/reset forgets every code and token (a new test). /resource answers 200 when the Authorization header is "Bearer <last access
token>". /echo answers 200 and records the headers.
"""
import base64
import hashlib
import http.server
import json
import os
import sys
import threading
import urllib.parse

WORK = sys.argv[1]
LOCK = threading.Lock()
STATE = {"codes": {}, "serial": 0, "access": None, "refresh": None}


def scenario():
    try:
        with open(os.path.join(WORK, "scenario.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def s256(verifier):
    digest = hashlib.sha256(verifier.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).decode("ascii").rstrip("=")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, form):
        url = urllib.parse.urlsplit(self.path)
        entry = {
            "method": self.command,
            "path": url.path,
            "raw_query": url.query,
            "query": urllib.parse.parse_qs(url.query, keep_blank_values=True),
            "form": form,
            "headers": {k.lower(): v for k, v in self.headers.items()},
        }
        with LOCK, open(os.path.join(WORK, "requests.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")
        return url, entry

    def answer(self, status, body, headers=()):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def issue(self, scope):
        with LOCK:
            STATE["serial"] += 1
            n = STATE["serial"]
            STATE["access"] = "AT-%d" % n
            STATE["refresh"] = "RT-%d" % n
        body = {"token_type": "bearer", "access_token": STATE["access"],
                "refresh_token": STATE["refresh"],
                "expires_in": scenario().get("lifetime", 3600), "scope": scope}
        self.answer(200, json.dumps(body))

    def do_GET(self):
        url, entry = self.record(None)
        query = entry["query"]
        if url.path.endswith("/authorize"):
            code = "code-%d" % (len(STATE["codes"]) + 1)
            with LOCK:
                STATE["codes"][code] = {
                    "challenge": query.get("code_challenge", [""])[0],
                    "method": query.get("code_challenge_method", [""])[0],
                    "redirect_uri": query.get("redirect_uri", [""])[0],
                    "client_id": query.get("client_id", [""])[0],
                }
            redirect = query.get("redirect_uri", [""])[0]
            target = redirect + ("&" if "?" in redirect else "?") + urllib.parse.urlencode(
                {"code": code, "state": query.get("state", [""])[0]})
            self.answer(302, "", [("Location", target)])
        elif url.path == "/reset":
            with LOCK:
                STATE.update({"codes": {}, "serial": 0, "access": None, "refresh": None})
            self.answer(200, "{}")
        elif url.path == "/resource":
            if self.headers.get("Authorization") == "Bearer %s" % STATE["access"]:
                self.answer(200, '{"ok":true}')
            else:
                status, body = scenario().get("resource_error",
                                              [401, '{"error_description":"expired"}'])
                self.answer(status, body)
        else:
            self.answer(200, "{}")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length).decode("ascii")
        form = urllib.parse.parse_qs(raw, keep_blank_values=True)
        url, entry = self.record(form)
        if not url.path.endswith("/token"):
            self.answer(404, "{}")
            return
        plan = scenario()
        grant = form.get("grant_type", [""])[0]
        if grant == "authorization_code":
            issued = STATE["codes"].pop(form.get("code", [""])[0], None)
            verifier = form.get("code_verifier", [""])[0]
            if (issued is None or issued["method"] != "S256"
                    or s256(verifier) != issued["challenge"]
                    or form.get("redirect_uri", [""])[0] != issued["redirect_uri"]
                    or form.get("client_id", [""])[0] != issued["client_id"]):
                self.answer(400, '{"error":"invalid_grant","error_codes":[54005]}')
                return
            if "token_body" in plan:
                self.answer(200, plan["token_body"])
                return
            self.issue(form.get("scope", [""])[0])
        elif grant == "refresh_token":
            refresh = plan.get("refresh", "ok")
            if refresh != "ok":
                self.answer(refresh[0], refresh[1])
            elif form.get("refresh_token", [""])[0] != STATE["refresh"]:
                self.answer(400, '{"error":"invalid_grant","error_codes":[70008]}')
            else:
                self.issue(form.get("scope", [""])[0])
        else:
            self.answer(400, '{"error":"unsupported_grant_type"}')
