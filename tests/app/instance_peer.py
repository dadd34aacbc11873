#!/usr/bin/env python3
"""The other end of the single-instance channel for the launcher tests, written
with python's own socket module.

  send <path> <size> close|hold   connect, send <size> pattern bytes, then close
                                  (or keep the connection until stdin ends)
  stale <path>                    bind a socket file and exit without removing it,
                                  as a crashed instance leaves it
  connect <path>                  connect, print "connected" or "refused"
  receive <path>                  listen, print "ready", take one connection, read
                                  to its end, print "<length> <sha256>"
"""
import hashlib
import os
import socket
import sys


def pattern(size):
    return bytes((i * 7 + 3) % 251 + 1 for i in range(size))


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "send":
        size, end = int(sys.argv[3]), sys.argv[4]
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        s.sendall(pattern(size))
        if end == "hold":
            print("sent", flush=True)
            sys.stdin.read()
        s.close()
        print("done", flush=True)
    elif mode == "stale":
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(path)
        os._exit(0)
    elif mode == "connect":
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            print("connected", flush=True)
        except OSError:
            print("refused", flush=True)
    elif mode == "receive":
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(path)
        s.listen(1)
        print("ready", flush=True)
        c, _ = s.accept()
        data = b""
        while True:
            chunk = c.recv(65536)
            if not chunk:
                break
            data += chunk
        print(len(data), hashlib.sha256(data).hexdigest(), flush=True)
        os.unlink(path)


main()
