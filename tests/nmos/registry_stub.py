"""An IS-04 Registration API v1.3 written for the tests from RegistrationAPI.raml:
  registry_stub.py HOST PORT LOG [--refuse TYPE] [--known-node] [--pool PORT2] [--tls CERT KEY]
                   [--silent-after TYPE] [--hold TYPE] [--paced]
POST /resource answers 201 for a new resource and 200 for a known one (a body
that fails the registration schema gets 400), DELETE /resource/{type}s/{id}
204 (404 when unknown), POST /health/nodes/{id} 200 for a registered node and
404 otherwise. --refuse TYPE answers 400 to every POST of that type;
--known-node answers the first node POST with 200, as a registry that still
remembers the node does; --pool PORT2 serves a second registry of the same
pool on PORT2, sharing the one store; --tls serves HTTPS with that
certificate and key. POST /control {"forget": true} forgets
everything (the next heartbeat gets 404), with {"known_node": true} as well
the next node POST is answered 200 again (a registry that lost the node's
heartbeats but not its record); {"unavailable": true} makes the port it was
sent to answer 503 to every registration request (logged), as a registry
that is down does, {"unavailable": false} ends that; {"fail_deletes": N}
makes the port it was sent to answer its next N DELETEs with 500 (and keep
what they name); {"fail_posts": TYPE} makes it answer its next POST of a
resource of that type with 500 (and keep what it held); {"delay": S} makes
the port it was sent to wait S seconds before answering each registration
request, as a busy registry does; {"silence": "read"} makes the port
it was sent to take connections and never answer them, {"silence": "connect"}
makes it take no connection at all (connects time out), {"silence": "head"}
makes it answer each registration request with a status line and then
header lines without end (at most 256 MiB; a "HEAD" line in LOG gives the
bytes "sent" once the client stops reading). Every request is
appended to LOG as one JSON line: method, path, the port it came to, its
Content-Type and Content-Length headers, the parsed body and the schema
verdict. --silent-after TYPE answers the first POST of a resource of that
type and then falls silent on that port ("read"), as a registry that stops
in the middle of a registration pass. --hold TYPE logs the first POST of a
resource of that type as "HOLD" and answers it only after POST /control
{"release": true}, as a slow registry does. --paced writes every answer in
pieces of 64 KiB with 10 ms after each, as an answer of some size comes over
a network. Prints "listening" once serving."""

import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, __file__.rsplit("/", 1)[0])
try:
    import nmos_schemas
except ImportError:  # python3-jsonschema missing: no verdicts
    nmos_schemas = None

host, port, log_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
refuse = sys.argv[sys.argv.index("--refuse") + 1] if "--refuse" in sys.argv else None
known_node = "--known-node" in sys.argv
pool_port = int(sys.argv[sys.argv.index("--pool") + 1]) if "--pool" in sys.argv else None
tls = sys.argv[sys.argv.index("--tls") + 1:sys.argv.index("--tls") + 3] if "--tls" in sys.argv else None
silent_after = sys.argv[sys.argv.index("--silent-after") + 1] if "--silent-after" in sys.argv else None
hold_type = sys.argv[sys.argv.index("--hold") + 1] if "--hold" in sys.argv else None
paced = "--paced" in sys.argv
released = threading.Event()
silent_ports = set()  # ports whose requests are never answered
endless_head_ports = set()  # ports that answer with a head without end
unavailable_ports = set()  # ports that answer 503
failing_deletes = {}  # port -> how many DELETEs it still answers 500
failing_posts = {}  # port -> the resource type whose next POST it answers 500
delays = {}  # port -> seconds it waits before answering a registration request
servers = {}
lock = threading.Lock()
resources = {}  # (type, id) -> data
PREFIX = "/x-nmos/registration/v1.3"


def schema_verdict(body):
    if nmos_schemas is None:
        return "unchecked"
    try:
        nmos_schemas.check(body, "is04", "registrationapi-resource-post-request.json")
        return "ok"
    except Exception as error:  # noqa: BLE001 - the verdict is the message
        return "invalid: %s" % str(error).splitlines()[0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, document=None):
        data = b"" if document is None else json.dumps(document).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if not paced:
            self.wfile.write(data)
            return
        self.wfile.flush()
        for at in range(0, len(data), 64 * 1024):
            self.wfile.write(data[at:at + 64 * 1024])
            self.wfile.flush()
            time.sleep(0.01)

    def record(self, body, verdict, status):
        with open(log_path, "a") as log:
            log.write(json.dumps({"time": time.monotonic(), "method": self.command, "path": self.path,
                                  "port": self.server.server_address[1],
                                  "content_type": self.headers.get("Content-Type"),
                                  "content_length": self.headers.get("Content-Length"),
                                  "body": body, "schema": verdict, "status": status}) + "\n")

    def hold_if_silent(self):
        if self.server.server_address[1] in silent_ports:
            threading.Event().wait()
        if self.path.startswith(PREFIX):
            time.sleep(delays.get(self.server.server_address[1], 0))
        if self.server.server_address[1] in endless_head_ports and self.path.startswith(PREFIX):
            self.endless_head()
            return True
        return False

    def endless_head(self):
        self.connection.settimeout(0.5)  # a client that has stopped reading ends it
        line = b"X-Filler: " + b"a" * 1000 + b"\r\n"
        chunk = line * 64
        sent = 0
        try:
            self.connection.sendall(b"HTTP/1.1 200 OK\r\n")
            while sent < 256 << 20:
                self.connection.sendall(chunk)
                sent += len(chunk)
        except OSError:
            pass
        with open(log_path, "a") as log:
            log.write(json.dumps({"time": time.monotonic(), "method": "HEAD", "path": self.path,
                                  "port": self.server.server_address[1], "status": 0, "sent": sent}) + "\n")
        self.close_connection = True

    def hold_if_asked(self, body):
        global hold_type
        if hold_type is None or not isinstance(body, dict) or body.get("type") != hold_type:
            return
        hold_type = None
        with open(log_path, "a") as log:
            log.write(json.dumps({"time": time.monotonic(), "method": "HOLD", "path": self.path,
                                  "port": self.server.server_address[1], "status": 0}) + "\n")
        released.wait()

    def do_POST(self):
        global known_node
        if self.hold_if_silent():
            return
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        body = json.loads(raw) if raw else None
        if self.path == "/control" and body.get("release"):
            released.set()
            self.answer(200, {})
            return
        self.hold_if_asked(body)
        with lock:
            if self.path == "/control":
                if body.get("forget"):
                    resources.clear()
                if body.get("known_node"):
                    known_node = True
                if "fail_deletes" in body:
                    failing_deletes[self.server.server_address[1]] = int(body["fail_deletes"])
                if "delay" in body:
                    delays[self.server.server_address[1]] = float(body["delay"])
                if "fail_posts" in body:
                    failing_posts[self.server.server_address[1]] = body["fail_posts"]
                if "unavailable" in body:
                    (unavailable_ports.add if body["unavailable"] else unavailable_ports.discard)(
                        self.server.server_address[1])
                self.answer(200, {})
                if body.get("silence") == "read":
                    silent_ports.add(self.server.server_address[1])
                elif body.get("silence") == "head":
                    endless_head_ports.add(self.server.server_address[1])
                elif body.get("silence") == "connect":
                    threading.Thread(target=refuse_connections, args=(self.server,), daemon=True).start()
                return
            if self.path.startswith(PREFIX) and self.server.server_address[1] in unavailable_ports:
                self.record(body, "", 503)
                self.answer(503, {"code": 503, "error": "unavailable", "debug": None})
                return
            if self.path == PREFIX + "/resource":
                verdict = schema_verdict(body)
                kind, data = body.get("type"), body.get("data", {})
                key = (kind, data.get("id"))
                if kind is not None and failing_posts.get(self.server.server_address[1]) == kind:
                    del failing_posts[self.server.server_address[1]]
                    self.record(body, verdict, 500)
                    self.answer(500, {"code": 500, "error": "failed", "debug": None})
                    return
                if verdict.startswith("invalid") or kind == refuse:
                    status = 400
                elif kind == "node" and known_node:
                    known_node = False
                    resources[key] = data
                    status = 200
                else:
                    status = 200 if key in resources else 201
                    resources[key] = data
                self.record(body, verdict, status)
                self.answer(status, data if status < 300 else {"code": status, "error": "refused", "debug": None})
                if kind == silent_after:
                    silent_ports.add(self.server.server_address[1])
                return
            if self.path.startswith(PREFIX + "/health/nodes/"):
                node = self.path.rsplit("/", 1)[1]
                status = 200 if ("node", node) in resources else 404
                self.record(None, "", status)
                self.answer(status, {"health": str(int(time.time()))} if status == 200 else {"code": 404, "error": "unknown", "debug": None})
                return
        self.answer(404, {"code": 404, "error": "no route", "debug": None})

    def do_DELETE(self):
        if self.hold_if_silent():
            return
        with lock:
            if self.server.server_address[1] in unavailable_ports:
                self.record(None, "", 503)
                self.answer(503, {"code": 503, "error": "unavailable", "debug": None})
                return
            if failing_deletes.get(self.server.server_address[1], 0) > 0:
                failing_deletes[self.server.server_address[1]] -= 1
                self.record(None, "", 500)
                self.answer(500, {"code": 500, "error": "failed", "debug": None})
                return
            parts = self.path[len(PREFIX + "/resource/"):].split("/")
            key = (parts[0][:-1], parts[1]) if len(parts) == 2 else None
            status = 204 if key in resources else 404
            resources.pop(key, None)
            self.record(None, "", status)
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()


held = []  # the listener and the connections that fill its queue


def refuse_connections(server):
    """The port stays bound but its accept queue is full and nobody takes from
    it, so further connects are never completed."""
    server.shutdown()
    server.server_close()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(server.server_address)
    listener.listen(0)
    held.append(listener)
    for _ in range(3):
        filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        filler.setblocking(False)
        filler.connect_ex(server.server_address)
        held.append(filler)
        time.sleep(0.05)
    with open(log_path, "a") as log:
        log.write(json.dumps({"time": time.monotonic(), "method": "SILENCE", "path": "",
                              "port": server.server_address[1], "status": 0}) + "\n")


def serve(on_port):
    servers[on_port] = ThreadingHTTPServer((host, on_port), Handler)
    if tls:
        import ssl
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls[0], tls[1])
        servers[on_port].socket = context.wrap_socket(servers[on_port].socket, server_side=True)
    return servers[on_port]


main = serve(port)
if pool_port is not None:
    threading.Thread(target=serve(pool_port).serve_forever, daemon=True).start()
print("listening", flush=True)
main.serve_forever()
while True:  # the main port was silenced: the pool's other port goes on
    time.sleep(1)
