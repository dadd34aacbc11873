#!/usr/bin/python3
"""An HTTP server for the request tests, on 127.0.0.1 at a free port.

Prints its port on the first line of standard output, appends one JSON line
per request it receives to the file named by its argument (method, path,
headers, body as hex) before it answers, and stops when its standard input
closes. Paths:
  /status/<n>          answers with status n
  /echo                answers 200 with the request's body and X-Echo-Method
  /headers?<n>=<v>...  answers 200 with each query pair as a response header
  /bytes/<n>           answers 200 with n bytes: 0, 1, ..., 255, 0, 1, ...
  /slow                never answers (until the server stops)
"""
import http.server
import json
import sys
import threading
import urllib.parse

record_path = sys.argv[1]
record_lock = threading.Lock()
stopping = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with record_lock, open(record_path, "a", encoding="utf-8") as record:
            record.write(json.dumps({
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.hex(),
            }) + "\n")
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        status, payload, extra = 200, b"", []
        if parts[0] == "status":
            status = int(parts[1])
            payload = b"status %d" % status
        elif parts[0] == "echo":
            payload = body
            extra.append(("X-Echo-Method", self.command))
        elif parts[0] == "headers":
            extra += urllib.parse.parse_qsl(url.query)
            payload = b"headers"
        elif parts[0] == "bytes":
            n = int(parts[1])
            payload = (bytes(range(256)) * (n // 256 + 1))[:n]
        elif parts[0] == "slow":
            stopping.wait(60)
            self.close_connection = True
            return
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = answer


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
print(server.server_address[1], flush=True)
sys.stdin.read()
stopping.set()
server.shutdown()
