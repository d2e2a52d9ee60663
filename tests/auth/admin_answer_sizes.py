#!/usr/bin/python3
"""An administration application stand-in that answers every POST with a body
of a chosen size, on 127.0.0.1 at the port given: /exact answers 65536 bytes,
/over 65537, /endless announces a gigabyte, sends 1 MiB of it and then holds
the connection without sending more. Prints "ready" once it listens."""

import http.server
import socketserver
import sys
import time

LIMIT = 65536


class Answers(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/endless":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(1 << 30))
            self.end_headers()
            self.wfile.write(b"x" * (1 << 20))
            self.wfile.flush()
            time.sleep(60)
            return
        size = LIMIT if self.path == "/exact" else LIMIT + 1
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        self.wfile.write(b"x" * size)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


with Server(("127.0.0.1", int(sys.argv[1])), Answers) as server:
    print("ready", flush=True)
    server.serve_forever()
