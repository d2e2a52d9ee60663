"""A model file server for the download tests: serves the files of a folder
over HTTP, or HTTPS with a given certificate, and misbehaves on request.

  /files/<name>     the file
  /missing/<name>   404
  /short/<name>     announces the whole length, sends half, closes
  /hold/<name>      sends 64 KiB, then waits until /release is asked for
  /moved/<name>     302 to /files/<name>
  /away/<name>      302 to //<host>:<port>/files/<name> (no scheme)
  /carried/<name>   302 to /files/<name>?from=http://elsewhere.invalid/
  /loop/<name>      302 to itself, for ever
  /up/<name>        302 to ../files/<name> (a relative reference)
  /again/<name>     302 to ?copy=1 (a query alone); with a query, the file
  /marked/<name>    302 to /files/<name>#part (a fragment, never sent)
  /heavy/<name>     302 to /files/<name> with a body of 1 GiB announced
                    (at most 64 MiB sent, until the client stops reading)
  /endless-head/<name>  a status line, then header lines without end (at
                    most 256 MiB, until the client stops reading)
  /release          lets every held answer finish
  any other path    the file at that path below the folder

Prints "port <n>" once it listens. Arguments: folder [port] [certificate key]."""

import http.server
import os
import ssl
import sys
import threading
import urllib.parse

FOLDER = sys.argv[1]
PORT = int(sys.argv[2]) if len(sys.argv) > 2 else 0
released = threading.Event()
agents = []


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        agents.append(self.headers.get("User-Agent", ""))
        parts = self.path.split("/", 2)
        kind = parts[1] if len(parts) > 1 else ""
        if kind == "release":
            released.set()
            return self.answer(200, b"released")
        if kind == "agents":
            return self.answer(200, "\n".join(agents[:-1]).encode())
        if len(parts) < 3:
            return self.answer(404, b"")
        if kind == "loop":
            return self.redirect(self.path)
        if kind == "endless-head":
            return self.endless_head()
        known = kind in ("files", "missing", "short", "hold", "moved", "away", "carried", "heavy", "to", "up",
                         "again", "marked")
        name = parts[2].split("?", 1)[0]  # a query is not part of the name
        path = os.path.join(FOLDER, name if known else self.path.lstrip("/"))
        if kind == "missing" or not os.path.isfile(path):
            return self.answer(404, b"not here")
        if kind == "moved":
            return self.redirect("/files/" + parts[2])
        if kind == "up":
            return self.redirect("../files/" + parts[2])
        if kind == "again" and "?" not in parts[2]:
            return self.redirect("?copy=1")
        if kind == "marked":
            return self.redirect("/files/" + parts[2] + "#part")
        if kind == "heavy":
            return self.heavy_redirect("/files/" + name)
        if kind == "to":
            # A redirect to the address its query names ("?at=<url>"), on another server.
            query = parts[2].split("?", 1)[1] if "?" in parts[2] else ""
            return self.redirect(urllib.parse.parse_qs(query).get("at", [""])[0])
        if kind == "carried":
            return self.redirect("/files/" + name + "?from=http://elsewhere.invalid/")
        if kind == "away":
            # A location without its scheme: the server, and the scheme of the request.
            return self.redirect("//%s:%d/files/%s" % (self.server.server_address[0], self.server.server_address[1],
                                                       parts[2]))
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if kind == "short":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if kind == "hold":
            self.wfile.write(body[:65536])
            self.wfile.flush()
            released.wait(60)
            body = body[65536:]
        self.wfile.write(body)

    def endless_head(self):
        self.connection.settimeout(0.5)
        chunk = (b"X-Filler: " + b"a" * 1000 + b"\r\n") * 64
        try:
            self.connection.sendall(b"HTTP/1.1 200 OK\r\n")
            for _ in range((256 << 20) // len(chunk)):
                self.connection.sendall(chunk)
        except OSError:
            pass
        self.close_connection = True

    def heavy_redirect(self, location):
        self.connection.settimeout(0.5)
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", str(1 << 30))
        self.end_headers()
        chunk = b"r" * 65536
        try:
            for _ in range((64 << 20) // len(chunk)):
                self.wfile.write(chunk)
        except OSError:
            pass
        self.close_connection = True

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1" if PORT == 0 else "0.0.0.0", PORT), Handler)
server.daemon_threads = True
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("port", server.server_address[1], flush=True)
server.serve_forever()
