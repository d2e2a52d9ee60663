"""A stranger on a Raft port: one HTTP/2 connection with STREAMS gRPC calls of
RaftPeer/Deliver, each announcing one message of SIZE bytes and sending all of
it but its last byte, as fast as the port's flow control lets it, so that the
port holds every message unfinished. After HOLD seconds (or once all is sent
and held that long) it prints what it saw:

  sent <bytes the port took>
  reset <streams the port reset>
  rss_kb <the engine's resident memory then, from /proc/PID/status>

usage: raft_port_hold_client.py HOST PORT STREAMS SIZE HOLD PID
"""

import socket
import struct
import sys
import threading
import time

DATA, HEADERS, RST_STREAM, SETTINGS, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 7, 8
INITIAL_WINDOW = 65535


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name, value):
    """A header field literal without indexing, its name new (HPACK, no Huffman)."""
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Connection:
    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port), timeout=5)
        self.sock.settimeout(None)
        self.lock = threading.Condition()
        self.windows = {}
        self.connection_window = INITIAL_WINDOW
        self.initial_window = INITIAL_WINDOW
        self.reset = set()
        self.closed = False
        self.sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0, b""))
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        pending = b""
        while True:
            try:
                got = self.sock.recv(65536)
            except OSError:
                got = b""
            if not got:
                with self.lock:
                    self.closed = True
                    self.lock.notify_all()
                return
            pending += got
            while len(pending) >= 9:
                length = int.from_bytes(pending[:3], "big")
                if len(pending) < 9 + length:
                    break
                kind, flags = pending[3], pending[4]
                stream = int.from_bytes(pending[5:9], "big") & 0x7FFFFFFF
                payload, pending = pending[9:9 + length], pending[9 + length:]
                with self.lock:
                    self.take(kind, flags, stream, payload)
                    self.lock.notify_all()

    def take(self, kind, flags, stream, payload):
        if kind == SETTINGS and not flags & 1:
            self.sock.sendall(frame(SETTINGS, 1, 0, b""))
            for at in range(0, len(payload), 6):
                key, value = struct.unpack(">HI", payload[at:at + 6])
                if key == 4:  # SETTINGS_INITIAL_WINDOW_SIZE
                    for known in self.windows:
                        self.windows[known] += value - self.initial_window
                    self.initial_window = value
        elif kind == WINDOW_UPDATE:
            increment = struct.unpack(">I", payload)[0] & 0x7FFFFFFF
            if stream == 0:
                self.connection_window += increment
            else:
                self.windows[stream] = self.windows.get(stream, self.initial_window) + increment
        elif kind == RST_STREAM:
            self.reset.add(stream)
        elif kind == GOAWAY:
            self.closed = True

    def open(self, stream, authority):
        headers = (literal(b":method", b"POST") + literal(b":scheme", b"http") +
                   literal(b":path", b"/audio_worker.RaftPeer/Deliver") + literal(b":authority", authority) +
                   literal(b"content-type", b"application/grpc") + literal(b"te", b"trailers"))
        with self.lock:
            self.windows.setdefault(stream, self.initial_window)
        self.sock.sendall(frame(HEADERS, 4, stream, headers))

    def send(self, stream, data):
        """Sends what the windows allow now of data; how much."""
        with self.lock:
            if self.closed or stream in self.reset:
                return 0
            count = min(len(data), 16384, self.windows[stream], self.connection_window)
            if count <= 0:
                return 0
            self.windows[stream] -= count
            self.connection_window -= count
        self.sock.sendall(frame(DATA, 0, stream, data[:count]))
        return count


def main():
    host, port, streams, size, hold, pid = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]),
                                            float(sys.argv[5]), int(sys.argv[6]))
    connection = Connection(host, port)
    time.sleep(0.2)
    # The message's gRPC prefix (not compressed, its length), then zeros; the last byte is never sent.
    message_left = {1 + 2 * i: size + 5 - 1 for i in range(streams)}
    first = b"\x00" + struct.pack(">I", size)
    zeros = bytes(16384)
    for stream in message_left:
        connection.open(stream, ("%s:%d" % (host, port)).encode())
    sent = 0
    deadline = time.monotonic() + hold
    while time.monotonic() < deadline and any(message_left.values()):
        moved = False
        for stream, left in message_left.items():
            if left <= 0:
                continue
            chunk = (first + zeros) if left == size + 4 else zeros
            count = connection.send(stream, chunk[:left])
            message_left[stream] -= count
            sent += count
            moved = moved or count > 0
        if not moved:
            with connection.lock:
                if connection.closed or all(s in connection.reset for s, left in message_left.items() if left > 0):
                    break
                connection.lock.wait(0.2)
    # Held as long as asked, the port's answer to it seen.
    while time.monotonic() < deadline:
        time.sleep(0.1)
    with connection.lock:
        reset = len(connection.reset)
    print("sent %d" % sent)
    print("reset %d" % reset)
    print("rss_kb %d" % rss_kb(pid))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
