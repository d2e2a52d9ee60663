"""Client of NmosFloodProcessTest: the running engine's NMOS Node API port
held by COUNT connections from ten addresses that send nothing or the start
of a request head. The engine (process PID) grows no thread for each, answers
a GET of the node within a second meanwhile, and closes each once its time
for a head (5 s) is over.
  PORT COUNT PID
Requests the server cannot read (a malformed request line, a head above the
head limit, a Content-Length that is no number, a body above the body limit,
two Transfer-Encoding fields: each answered, then the connection closed)
get the NMOS error object (error.json), with the CORS headers, and the node
serves on:
  PORT unreadable
IS-07 websocket peers (on EVENTS_PORT) that send health commands whose
answers come to eight times the output one socket may have waiting (4 MB),
and read nothing until the engine takes no more of them: the engine (process
PID) holds little for them meanwhile (it reads no further command of a peer
while a few hundred kilobytes of answers wait for it), and once they read,
every command is answered and no socket was closed:
  PORT unread EVENTS_PORT PID
IS-07 websocket peers from two addresses that each subscribe to 9,000 short
texts (one message of 58 kB, naming no source): the engine keeps none of
them, so its resident memory grows little while the peers stay:
  PORT subscribe EVENTS_PORT PID
An IS-07 controller's websocket, then 16 addresses opening 64 websockets
each, which hold every request worker of the events port and say they are
there (health commands) without reading: a new controller from another
address still gets in (a websocket of the crowd gives way, from the address
holding the most), and the first controller is answered on:
  PORT crowd EVENTS_PORT
"""

import base64
import json
import os
import select
import socket
import struct
import sys
import time

from nmos_http import failures, fail, judge, local
from unfinished_heads import engine_threads, open_unfinished, wait_all_closed


def answered(port, what):
    start = time.monotonic()
    status, _, _ = local(port, "/x-nmos/node/v1.3/self")
    took = time.monotonic() - start
    print("%s: GET self answered %d in %.0f ms" % (what, status, took * 1000), flush=True)
    if status != 200 or took > 1.0:
        fail("%s: GET self answered %d after %.2f s" % (what, status, took))


def exchange(port, data):
    """Raw bytes to the port, then all it sends until it closes: (status, headers, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(data)
        answer = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            answer += chunk
    if answer.count(b"HTTP/1.1 ") > 1:
        fail("more than one answer on a connection that should have been closed: %r" % answer[:300])
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if len(lines[0].split()) > 1 else 0
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body.decode("utf-8", "replace")


# A request sent after one that must end the connection.
NEXT = b"GET /x-nmos/node/v1.3/self HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def unreadable(port):
    cases = [
        ("a malformed request line", b"NOT A REQUEST\r\n\r\n", 400),
        ("a head above 8 KiB", b"GET /x-nmos/node/v1.3/self HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"a" * 9000 +
         b"\r\n\r\n", 431),
        ("a Content-Length that is no number", b"PATCH /x-nmos/connection/v1.1/single/receivers/x/staged HTTP/1.1\r\n"
         b"Host: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ten\r\n\r\n{}", 400),
        ("a body above the body limit", b"PATCH /x-nmos/connection/v1.1/single/receivers/x/staged HTTP/1.1\r\n"
         b"Host: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2000000\r\n\r\n{", 413),
        # Lengths a proxy in front could read otherwise; the request after
        # them on the connection is never served.
        ("two Transfer-Encoding fields", b"PATCH /x-nmos/connection/v1.1/single/receivers/x/staged HTTP/1.1\r\n"
         b"Host: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: gzip\r\n"
         b"Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" + NEXT, 400),
        ("Transfer-Encoding chunked twice", b"PATCH /x-nmos/connection/v1.1/single/receivers/x/staged HTTP/1.1\r\n"
         b"Host: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + NEXT,
         400),
    ]
    for what, data, expected in cases:
        status, headers, body = exchange(port, data)
        print("%s: %d %s" % (what, status, body), flush=True)
        if status != expected:
            fail("%s answered %d, not %d" % (what, status, expected))
            continue
        if headers.get("content-type") != "application/json":
            fail("%s: content type %s" % (what, headers.get("content-type")))
        if headers.get("access-control-allow-origin") != "*":
            fail("%s: no CORS headers" % what)
        try:
            document = json.loads(body)
        except ValueError:
            fail("%s: the body is not JSON: %r" % (what, body))
            continue
        judge(document, "is04", "error.json", what)
        judge(document, "is05", "error.json", what)
        if document.get("code") != expected or not document.get("error"):
            fail("%s: %s" % (what, document))
    answered(port, "after the unreadable requests")


def upgrade(sock):
    """Asks the server on sock for a websocket; the head of its answer (empty when it closed first)."""
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            break
        head += chunk
    return head


def resident_mb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


class UnreadPeer:
    """One IS-07 websocket that sends health commands (each answered with as
    many bytes: the reply repeats its time stamp) and reads only when told to."""

    STAMP = "1:" + "0" * 8000
    COMMAND = json.dumps({"command": "health", "timestamp": STAMP}).encode()

    def __init__(self, port, commands):
        self.sock = socket.socket()
        # Little held on this side: what the engine writes stays with it.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.connect(("127.0.0.1", port))
        head = upgrade(self.sock)
        if not head.startswith(b"HTTP/1.1 101"):
            fail("the websocket upgrade was refused: %r" % head)
        self.sock.setblocking(False)
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(self.COMMAND))
        frame = bytes([0x81, 0x80 | 126]) + struct.pack(">H", len(self.COMMAND)) + mask + masked
        self.frame_bytes = len(frame)
        self.outgoing = frame * commands
        self.sent = 0
        self.incoming = bytearray()
        self.answers = 0
        self.closed = None  # the close frame's code and reason, or how the connection ended

    def send_some(self):
        """True when the engine took some bytes and more are to be sent."""
        if self.sent >= len(self.outgoing) or self.closed:
            return False
        try:
            n = self.sock.send(self.outgoing[self.sent:self.sent + 262144])
        except BlockingIOError:
            return False
        except OSError as error:
            self.closed = "send failed: %s" % error
            return False
        self.sent += n
        return True

    def read_all(self):
        try:
            while True:
                chunk = self.sock.recv(262144)
                if not chunk:
                    self.closed = self.closed or "ended"
                    break
                self.incoming += chunk
        except BlockingIOError:
            pass
        except OSError as error:
            self.closed = self.closed or "ended: %s" % error
        at = 0
        while len(self.incoming) - at >= 2:
            opcode, length, body = self.incoming[at] & 0x0F, self.incoming[at + 1] & 0x7F, at + 2
            if length >= 126:
                size = 2 if length == 126 else 8
                if len(self.incoming) < at + 2 + size:
                    break
                length = int.from_bytes(self.incoming[at + 2:at + 2 + size], "big")
                body = at + 2 + size
            if len(self.incoming) < body + length:
                break
            if opcode == 0x8:
                payload = bytes(self.incoming[body:body + length])
                code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 0
                self.closed = "%d %s" % (code, payload[2:].decode("utf-8", "replace"))
            elif opcode == 0x1:
                self.answers += 1
            at = body + length
        del self.incoming[:at]


def unread(port, events_port, pid):
    peers_count, commands = 12, 4000  # 32 MB of answers each, eight times what may wait for one
    before = resident_mb(pid)
    peers = [UnreadPeer(events_port, commands) for _ in range(peers_count)]
    # Sent without reading until everything is sent or the engine took
    # nothing more for a second.
    peak = before
    while True:
        moved = any([peer.send_some() for peer in peers])
        peak = max(peak, resident_mb(pid))
        if moved:
            continue
        waiting = [peer.sock for peer in peers if peer.sent < len(peer.outgoing) and not peer.closed]
        if not waiting or not select.select([], waiting, [], 1.0)[1]:
            break
    peak = max(peak, resident_mb(pid))
    taken = sum(peer.sent // peer.frame_bytes for peer in peers)
    print("%d peers reading nothing: %d of %d commands taken, engine resident %.0f MB before, %.0f MB at most" %
          (peers_count, taken, peers_count * commands, before, peak), flush=True)
    if peak > before + 24:
        fail("peers that read nothing made the engine hold %.0f MB more" % (peak - before))
    # Now they read, and send the rest as they go.
    end = time.monotonic() + 60
    while time.monotonic() < end:
        for peer in peers:
            peer.read_all()
            while peer.send_some():
                pass
        if all(peer.closed or peer.answers == commands for peer in peers):
            break
        select.select([peer.sock for peer in peers if not peer.closed], [], [], 0.1)
    for peer in peers:
        if peer.closed or peer.answers != commands:
            fail("a peer got %d of %d answers (%s)" % (peer.answers, commands, peer.closed or "still open"))
            break
    else:
        print("every peer got its %d answers, none was closed" % commands, flush=True)
    for peer in peers:
        peer.sock.close()
    answered(port, "after")


def subscribers(port, events_port, pid):
    ids = ["%x" % i for i in range(9000)]
    subscription = json.dumps({"command": "subscription", "sources": ids}, separators=(",", ":")).encode()
    health = json.dumps({"command": "health", "timestamp": "1:0"}).encode()

    def frame(payload):
        mask = os.urandom(4)
        size = bytes([0x80 | len(payload)]) if len(payload) < 126 else bytes([0x80 | 126]) + struct.pack(">H", len(payload))
        return bytes([0x81]) + size + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

    before = resident_mb(pid)
    peers = []
    for address in range(2):
        for _ in range(48):
            peer = UnreadPeer.__new__(UnreadPeer)
            peer.sock = socket.create_connection(("127.0.0.1", events_port), timeout=10,
                                                 source_address=("127.0.7.%d" % (1 + address), 0))
            head = upgrade(peer.sock)
            if not head.startswith(b"HTTP/1.1 101"):
                fail("the websocket upgrade was refused: %r" % head)
                return
            # The health answer comes once the subscription before it was taken.
            peer.sock.sendall(frame(subscription) + frame(health))
            peer.sock.setblocking(False)
            peer.incoming, peer.answers, peer.closed = bytearray(), 0, None
            peers.append(peer)
    end = time.monotonic() + 30
    while time.monotonic() < end and not all(peer.answers or peer.closed for peer in peers):
        select.select([peer.sock for peer in peers if not peer.answers and not peer.closed], [], [], 0.1)
        for peer in peers:
            peer.read_all()
    held = resident_mb(pid)
    answered_peers = sum(1 for peer in peers if peer.answers and not peer.closed)
    print("%d peers subscribed to 9000 short texts each (%d answered): engine resident %.0f MB before, %.0f MB with them" %
          (len(peers), answered_peers, before, held), flush=True)
    if answered_peers != len(peers):
        fail("%d of %d subscribed peers were answered and open" % (answered_peers, len(peers)))
    if held > before + 30:
        fail("subscriptions naming no source made the engine hold %.0f MB more" % (held - before))
    for peer in peers:
        peer.sock.close()
    answered(port, "after")


class Controller:
    """An IS-07 websocket from source that says it is there every second, on a
    thread of its own (answering the engine's pings), as a controller does."""

    HEALTH = b'{"command":"health","timestamp":"1:0"}'

    def __init__(self, events_port, source, timeout):
        self.sock = socket.socket()
        self.sock.settimeout(timeout)
        self.fault = None
        try:
            self.sock.bind((source, 0))
            self.sock.connect(("127.0.0.1", events_port))
            head = upgrade(self.sock)
            if not head.startswith(b"HTTP/1.1 101"):
                self.fault = "refused: %r" % head[:40]
        except OSError as error:
            self.fault = "not let in: %s" % error

    @staticmethod
    def frame(opcode, payload):
        mask = os.urandom(4)
        return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

    def beat_once(self):
        """One health command and its answer; False (with the fault) otherwise."""
        try:
            self.sock.sendall(self.frame(0x1, self.HEALTH))
            while True:
                first = self.sock.recv(2)
                if len(first) < 2:
                    self.fault = "ended"
                    return False
                size, payload = first[1] & 0x7F, b""
                while len(payload) < size:
                    chunk = self.sock.recv(size - len(payload))
                    if not chunk:
                        self.fault = "ended"
                        return False
                    payload += chunk
                if first[0] == 0x89:  # a ping
                    self.sock.sendall(self.frame(0xA, payload))
                    continue
                if first[0] == 0x81:
                    return True
                self.fault = "closed: %r" % payload
                return False
        except OSError as error:
            self.fault = "failed: %s" % error
            return False

    def beat(self, stop):
        while not stop.is_set() and self.beat_once():
            stop.wait(1.0)


def crowd(port, events_port):
    import threading
    stop = threading.Event()
    first = Controller(events_port, "127.0.0.1", 10)
    if first.fault or not first.beat_once():
        fail("the first controller: %s" % first.fault)
        return
    beating = threading.Thread(target=first.beat, args=(stop,), daemon=True)
    beating.start()
    held = []
    for address in range(16):
        for _ in range(64):
            sock = open_websocket(events_port, "127.0.8.%d" % (1 + address), 0.5)
            if sock:
                held.append(sock)
    health = Controller.frame(0x1, Controller.HEALTH)

    def crowd_beats():
        while not stop.is_set():
            for sock in held:
                try:
                    sock.send(health, socket.MSG_DONTWAIT)
                except OSError:
                    pass
            stop.wait(2.0)

    threading.Thread(target=crowd_beats, daemon=True).start()
    start = time.monotonic()
    second = Controller(events_port, "127.0.9.1", 30)
    took = time.monotonic() - start
    let_in = not second.fault and second.beat_once()
    print("%d websockets of 16 addresses held; a new controller %s after %.1f s; the first one %s" %
          (len(held), "let in" if let_in else "kept out (%s)" % second.fault, took,
           "answered on" if not first.fault else first.fault), flush=True)
    if not let_in:
        fail("a new controller was kept out by 16 addresses' websockets")
    stop.set()
    beating.join(5)
    if first.fault:
        fail("the first controller: %s" % first.fault)
    for sock in held + [first.sock, second.sock]:
        sock.close()
    answered(port, "after")


def open_websocket(events_port, source, timeout):
    """A websocket from that source address, or None when it was not let in within timeout."""
    sock = socket.socket()
    sock.settimeout(timeout)
    try:
        sock.bind((source, 0))
        sock.connect(("127.0.0.1", events_port))
        head = upgrade(sock)
    except OSError:
        head = b""
    if not head.startswith(b"HTTP/1.1 101"):
        sock.close()
        return None
    return sock


def main():
    if sys.argv[2] == "unreadable":
        unreadable(int(sys.argv[1]))
        sys.exit(1 if failures else 0)
    if sys.argv[2] == "crowd":
        crowd(int(sys.argv[1]), int(sys.argv[3]))
        sys.exit(1 if failures else 0)
    if sys.argv[2] == "subscribe":
        subscribers(int(sys.argv[1]), int(sys.argv[3]), int(sys.argv[4]))
        sys.exit(1 if failures else 0)
    if sys.argv[2] == "unread":
        unread(int(sys.argv[1]), int(sys.argv[3]), int(sys.argv[4]))
        sys.exit(1 if failures else 0)
    port, count, pid = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    answered(port, "before")
    before = engine_threads(pid)
    held, opened = open_unfinished(port, count, b"GET /x-nmos/node/v1.3/self HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    answered(port, "with %d idle connections" % count)
    during = engine_threads(pid)
    print("engine threads: %d before, %d with %d connections waiting" % (before, during, count), flush=True)
    if during > before + 40:
        fail("the engine grew %d threads for %d idle connections" % (during - before, count))
    left, took, replies = wait_all_closed(held, opened)
    if replies:
        fail("%d unfinished heads were answered" % replies)
    if left:
        fail("%d of %d connections without a head still open" % (left, count))
    else:
        print("all %d closed by the engine within %.1f s of opening" % (count, took), flush=True)
    answered(port, "after")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
