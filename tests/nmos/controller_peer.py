"""The network an NMOS controller looks at, for the engine's controller tests:
  controller_peer.py HOST PORT LOG
serves on HOST:PORT
  - an IS-04 v1.3 Query API (/x-nmos/query/v1.3/...) over two remote
    devices: device A with an IS-05 control (sender S, receivers R and SLOW),
    device B without one (receiver B); every document is checked against the
    AMWA IS-04 schemas at start;
  - device A's IS-05 Connection API: S's transport file, and PATCHes of its
    receivers' staged endpoints, each body judged by the IS-05 receiver stage
    schema; a PATCH makes the receiver's subscription the one asked for; a
    PATCH of SLOW is held until GET /release;
  - POST /answers: the answers of the controller;
  - GET /connect/RECEIVER/SENDER and /disconnect/RECEIVER: a connection made
    or taken down by someone else, as the Query API then shows it;
  - GET /fail/KIND and /recover/KIND: the Query API answers 500 for the
    collection KIND and each of its resources, and then again as it should.
Collections are served two at a time, newest first, older pages behind the
"prev" cursor of the Link header, as a Query API with a paging limit of 2.
Every request is appended to LOG as one JSON line {"method", "path", "body",
"verdict"}. Prints "listening" once it serves."""

import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nmos_schemas  # noqa: E402

HOST, PORT, LOG = sys.argv[1], int(sys.argv[2]), sys.argv[3]
BASE = "http://%s:%d" % (HOST, PORT)
CONNECTION = BASE + "/x-nmos/connection/v1.1/"
NODE = "5d8bcd62-7cbd-4ab5-8c2b-95c0e2ef6e01"
DEVICE_A = "5d8bcd62-7cbd-4ab5-8c2b-95c0e2ef6e0a"
DEVICE_B = "5d8bcd62-7cbd-4ab5-8c2b-95c0e2ef6e0b"
SENDER = "5d8bcd62-7cbd-4ab5-8c2b-95c0e2ef6e05"
SENDER_2 = "5d8bcd62-7cbd-4ab5-8c2b-95c0e2ef6e06"
PAGE = 2
FLOW = "5d8bcd62-7cbd-4ab5-8c2b-95c0e2ef6e0f"
RECEIVER = "5d8bcd62-7cbd-4ab5-8c2b-95c0e2ef6e11"
SLOW = "5d8bcd62-7cbd-4ab5-8c2b-95c0e2ef6e12"
RECEIVER_B = "5d8bcd62-7cbd-4ab5-8c2b-95c0e2ef6e13"
SDP = ("v=0\r\no=- 1 1 IN IP4 %s\r\ns=Remote tone\r\nt=0 0\r\nm=audio 5004 RTP/AVP 96\r\n"
       "c=IN IP4 239.69.1.1/32\r\na=rtpmap:96 L24/48000/2\r\na=ptime:1\r\n" % HOST)

release = threading.Event()
lock = threading.Lock()
failing = set()


def device(did, senders, receivers, controls):
    return {"id": did, "version": "1700000000:0", "label": "device " + did[-1], "description": "", "tags": {},
            "type": "urn:x-nmos:device:generic", "node_id": NODE, "senders": senders, "receivers": receivers,
            "controls": controls}


def receiver(rid, did):
    return {"id": rid, "version": "1700000000:0", "label": "receiver " + rid[-2:], "description": "", "tags": {},
            "device_id": did, "transport": "urn:x-nmos:transport:rtp", "interface_bindings": ["eth0"],
            "subscription": {"sender_id": None, "active": False}, "format": "urn:x-nmos:format:audio",
            "caps": {"media_types": ["audio/L24"]}}


resources = {
    "devices": [device(DEVICE_A, [SENDER, SENDER_2], [RECEIVER, SLOW],
                       [{"type": "urn:x-manufacturer:control:generic", "href": "http://example.invalid/"},
                        {"type": "urn:x-nmos:control:sr-ctrl/v1.1", "href": ""},
                        {"type": "urn:x-nmos:control:sr-ctrl/v1.1", "href": CONNECTION}]),
                device(DEVICE_B, [], [RECEIVER_B], [])],
    "senders": [{"id": sid, "version": "1700000000:0", "label": "remote " + sid[-2:], "description": "", "tags": {},
                 "flow_id": FLOW, "transport": "urn:x-nmos:transport:rtp.mcast", "device_id": DEVICE_A,
                 "manifest_href": CONNECTION + "single/senders/%s/transportfile" % sid,
                 "interface_bindings": ["eth0"], "subscription": {"receiver_id": None, "active": False}}
                for sid in (SENDER, SENDER_2)],
    "receivers": [receiver(RECEIVER, DEVICE_A), receiver(SLOW, DEVICE_A), receiver(RECEIVER_B, DEVICE_B)],
    "flows": [],
    "sources": [],
}
SCHEMAS = {"devices": "device.json", "senders": "sender.json", "receivers": "receiver.json"}
for kind, schema in SCHEMAS.items():
    for document in resources[kind]:
        nmos_schemas.check(document, "is04", schema)
    nmos_schemas.check(resources[kind], "is04", kind + ".json")


def record(method, path, body, verdict=""):
    with lock, open(LOG, "a") as f:
        f.write(json.dumps({"method": method, "path": path, "body": body, "verdict": verdict}) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, document=None, text=None, content_type="application/json"):
        data = (text if text is not None else json.dumps(document)).encode() if (document is not None or text) else b""
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def page(self, kind, listing):
        """The newest PAGE resources before paging.until (an index here), with the cursor to older ones."""
        until = len(listing)
        if "paging.until=" in self.path:
            until = int(self.path.split("paging.until=")[1].split("&")[0])
        first = max(0, until - PAGE)
        data = json.dumps(listing[first:until]).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        cursors = ['<%s/x-nmos/query/v1.3/%s/?paging.since=%d&paging.limit=%d>; rel="next"' % (BASE, kind, until, PAGE)]
        if first > 0:
            cursors.append('<%s/x-nmos/query/v1.3/%s/?paging.until=%d&paging.limit=%d>; rel="prev"' %
                           (BASE, kind, first, PAGE))
        self.send_header("Link", ", ".join(cursors))
        self.send_header("X-Paging-Limit", str(PAGE))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        text = self.rfile.read(length).decode() if length else ""
        try:
            return json.loads(text)
        except ValueError:
            return text

    def do_GET(self):
        record("GET", self.path, None)
        if self.path == "/release":
            release.set()
            return self.answer(200, {})
        if self.path.startswith("/connect/") or self.path.startswith("/disconnect/"):
            parts = self.path.strip("/").split("/")
            with lock:
                for r in resources["receivers"]:
                    if r["id"] == parts[1]:
                        r["subscription"] = {"sender_id": parts[2] if len(parts) > 2 else None,
                                             "active": parts[0] == "connect"}
            return self.answer(200, {})
        if self.path.startswith("/fail/") or self.path.startswith("/recover/"):
            action, kind = self.path.strip("/").split("/")[:2]
            with lock:
                (failing.add if action == "fail" else failing.discard)(kind)
            return self.answer(200, {})
        query = "/x-nmos/query/v1.3/"
        if self.path.startswith(query):
            parts = self.path.split("?")[0][len(query):].strip("/").split("/")
            with lock:
                if parts[0] in failing:
                    return self.answer(500, {"code": 500, "error": "Failing", "debug": None})
                listing = resources.get(parts[0])
                if listing is None:
                    return self.answer(404, {"code": 404, "error": "Not found", "debug": None})
                if len(parts) == 1:
                    return self.page(parts[0], listing)
                found = [r for r in listing if r["id"] == parts[1]]
            return self.answer(200, found[0]) if found else self.answer(404, {"code": 404, "error": "Not found",
                                                                               "debug": None})
        if self.path == "/x-nmos/connection/v1.1/single/senders/%s/transportfile" % SENDER:
            return self.answer(200, text=SDP, content_type="application/sdp")
        return self.answer(404, {"code": 404, "error": "Not found", "debug": None})

    def do_PATCH(self):
        body = self.body()
        prefix = "/x-nmos/connection/v1.1/single/receivers/"
        verdict = "ok"
        try:
            nmos_schemas.check(body, "is05", "receiver-stage-schema.json")
        except Exception as error:  # noqa: BLE001
            verdict = str(error).splitlines()[0]
        record("PATCH", self.path, body, verdict)
        if not self.path.startswith(prefix) or not self.path.endswith("/staged"):
            return self.answer(404, {"code": 404, "error": "Not found", "debug": None})
        rid = self.path[len(prefix):-len("/staged")]
        if rid == SLOW:
            release.wait(30)
        with lock:
            for r in resources["receivers"]:
                if r["id"] == rid and isinstance(body, dict):
                    r["subscription"] = {"sender_id": body.get("sender_id"), "active": bool(body.get("master_enable"))}
        return self.answer(200, {"sender_id": body.get("sender_id") if isinstance(body, dict) else None,
                                 "master_enable": True, "activation": {"mode": None, "requested_time": None,
                                                                       "activation_time": None},
                                 "transport_params": [{}]})

    def do_POST(self):
        body = self.body()
        record("POST", self.path, body)
        if self.path == "/answers":
            return self.answer(200, {})
        return self.answer(404, {"code": 404, "error": "Not found", "debug": None})


server = ThreadingHTTPServer((HOST, PORT), Handler)
server.daemon_threads = True
print("listening", flush=True)
server.serve_forever()
