#!/usr/bin/python3
"""Serves a test's own request handler over HTTPS on 127.0.0.1 at a free port.

    https_server.py <certificate.pem> <key.pem> <handler.py> [argument ...]

handler.py is run as a module and must define Handler, a subclass of
http.server.BaseHTTPRequestHandler; sys.argv holds [handler.py, argument ...]
while it runs. The server is threading (one thread per connection), prints its
port on the first line of standard output, and stops when its standard input
closes. A handler finds the server's stop event as self.server.stopping: a
handler that must never answer waits on it.

The TLS handshake runs in the connection's own thread, so a client that never
finishes one holds up nothing else; failed handshakes (a client that refuses the
certificate) are not reported.
"""
import http.server
import runpy
import ssl
import sys
import threading

certificate, key, handler_path = sys.argv[1:4]
sys.argv = [handler_path] + sys.argv[4:]
Handler = runpy.run_path(handler_path)["Handler"]


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def finish_request(self, request, client_address):
        request.do_handshake()
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(certificate, key)
server = Server(("127.0.0.1", 0), Handler)
server.stopping = threading.Event()
server.socket = context.wrap_socket(server.socket, server_side=True,
                                    do_handshake_on_connect=False)
threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                 daemon=True).start()
print(server.server_address[1], flush=True)
sys.stdin.read()
server.stopping.set()
server.shutdown()
server.server_close()
