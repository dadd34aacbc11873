"""The version web service for the update check's tests (served over HTTPS by
tests/support/https_server.py).

    update_service.py <answer.json> <requests.jsonl>

Before it answers a request it appends the request (method, path and query,
headers) to requests.jsonl as one JSON line. Then it reads answer.json, which
the test writes before each check: {"status": <HTTP status>, "body": <text>}
answers with that status and body; {"silent": true} never answers.
"""
import http.server
import json
import sys
import threading

answer_path, record_path = sys.argv[1:3]
record_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with record_lock, open(record_path, "a", encoding="utf-8") as record:
            record.write(json.dumps({
                "method": self.command,
                "path": self.path,
                "headers": dict(self.headers.items()),
            }) + "\n")
        with open(answer_path, encoding="utf-8") as f:
            answer = json.load(f)
        if answer.get("silent"):
            self.server.stopping.wait()
            self.close_connection = True
            return
        body = answer["body"].encode("utf-8")
        self.send_response(answer["status"])
        self.send_header("Content-Type", "text/xml; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
