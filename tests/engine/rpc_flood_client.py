"""Attacks on the engine's gRPC port, each with a real gRPC client beside it
that must still be served:

  continuation PORT PID plain|tls KEY CA bound|unbound
      one raw connection (over ssl for tls) sends the HTTP/2 preface, SETTINGS,
      a HEADERS frame without END_HEADERS, then CONTINUATION frames of 14 kB
      HPACK literals as fast as it can: the engine must close it, and (bound)
      its resident memory must come back within 64 MB of where it was; a
      sanitized engine's allocator keeps freed memory aside, so there the
      figure is only printed (unbound).
  slow PORT PID KEY CONNECTIONS ADDRESSES SECONDS RATE [CA]
      CONNECTIONS raw connections (over TLS with CA) from ADDRESSES loopback addresses
      (127.0.0.2 up) each send the preface, SETTINGS and a HEADERS frame
      without END_HEADERS, then a CONTINUATION frame every 50 ms, RATE bytes
      a second each, for SECONDS; one the engine closes is opened again at
      once. The engine's resident memory must stay within 64 MB of its rest
      during the flood and come back within 16 MB of it once the attacker
      has gone; a real client on an open channel, and one opening a new
      connection for each call, must be served in every call throughout
      (within 5 s each for the latter).
  table PORT KEY SECONDS
      17 loopback addresses (127.0.0.2 to 127.0.0.18) keep 1,100 idle
      connections open, reopening each one the engine closes: a real client
      opening a new connection for each call must be served in 95 % of them.
  upload TARGET PID plain|tls KEY CA MB BOUND_MB
      not an attack: a data-folder archive with a recording of MB MB of
      incompressible bytes, uploaded with its digest to TARGET (host:port, or
      the local socket's path), must be staged whole while the engine's
      resident memory stays less than BOUND_MB above where it was ("-":
      printed, not judged).
  video TARGET KEY MB [CA]
      not an attack: a video file of MB MB uploaded at full speed to TARGET (over TLS with CA)
      while a second client adds 125 outbound and 125 inbound streams and
      200 party lines over the same port, five in each call: the upload
      succeeds and the stored file is the bytes sent, and every call of the
      second client succeeds.

  paths PORT PID KEY CA COUNT
      COUNT calls without a key on one channel, each naming a method of its
      own that no service has, its path 7.5 kB long (most of what a header
      may hold): each is answered with a refusal, a real client beside is
      served, and the engine's resident memory comes back within 16 MB of
      where it was (before, every made-up path was kept for the engine's
      lifetime: 7.5 kB a call).
  reset PORT PID KEY CA CONNECTIONS SECONDS RATE
      CONNECTIONS raw connections (over TLS with CA) from as many loopback
      addresses each open a call (HEADERS) and cancel it at once
      (RST_STREAM), RATE pairs a second each, for SECONDS, opening a
      connection the engine closes again at once: the engine must tell some
      of them GOAWAY (ENHANCE_YOUR_CALM), its resident memory must stay
      within 64 MB of its rest during the flood and after it, and a real
      client must be served in 95 % of its calls; with the flood running
      again, the engine must end within 5 s of SIGTERM.
  downloads PORT PID KEY CA CONNECTIONS MB SECONDS FLOOD_KEY
      with a video recording of MB MB in the engine's data folder, CONNECTIONS
      raw connections (over TLS with CA) from 16 loopback addresses each
      start its download (with FLOOD_KEY, "-" for none) and never read, for
      SECONDS, judged as unread.
  ping PORT PID KEY CA FLOODS SECONDS
      FLOODS times, one raw connection (over TLS with CA) sends PING frames
      as fast as it can for SECONDS, never reading their ACKs: the engine
      must close each, its resident memory must stay within 64 MB of its
      rest during the floods and after them, and a real client must be
      served in 95 % of its calls.
  handshakes PORT PID KEY CA ADDRESSES SECONDS full|hello
      ADDRESSES loopback addresses (127.0.0.2 up), each from a thread of its
      own, open connection after connection to the TLS port as fast as they
      can for SECONDS and close each at once: after the whole handshake
      (full) or after sending its ClientHello (hello). Beside them, a client
      opening a new connection for each call (from 127.0.0.1) must get 7 of
      its 8 calls answered within 5 s each, and a client on an open channel
      95 % of its calls.
  unread PORT PID KEY CA CONNECTIONS CALLS SECONDS FLOOD_KEY
      with 1,600 party lines of 200-byte names (a GetPartyLines answer of
      about 345 kB), CONNECTIONS raw connections (over TLS with CA) from 16
      loopback addresses each make CALLS GetPartyLines calls at once (with
      FLOOD_KEY, "-" for none) and never read, for SECONDS, opening a
      connection the engine closes again: the engine's resident memory must
      stay within 64 MB of its rest during the flood and after it, and a real
      client must be served in 95 % of its calls.

  young PORT KEY CA HOLDERS
      with the party lines of unread, HOLDERS raw connections (over TLS
      with CA), one after the other, each make one GetPartyLines call and
      never read: each call must be let in (what the connection was sent
      fills the answer's window) and none of the connections closed.
  grants PORT KEY CA
      not an attack: with the party lines of unread, one raw connection (over
      TLS with CA) on the windows a connection starts with calls
      GetPartyLines and gives back the bytes of each DATA frame as it comes,
      in WINDOW_UPDATE frames each sent alone (the stream's, then the
      connection's): the whole answer must come within 20 s. Then a level
      stream, once its first message came, is sent a WINDOW_UPDATE of no
      increment, alone, which the library must refuse (a reset or the
      connection's end) within 5 s. Last, a log stream of a connection whose
      streams open with 17 KiB of window, given 4 MiB more of both windows in
      one send once its first line came and then only read while other calls
      make the engine log, must bring more than the 17 KiB the library had.

  levels PORT KEY CA STREAMS MESSAGES
      not an attack: STREAMS level streams on one channel (over TLS with CA),
      each read as its messages come: every one must bring MESSAGES within
      60 s.
KEY is an API key ("-" for none), CA the engine's certificate ("-" for plain).
Figures are printed as "figure: ..." lines; a failure as "FAILED: ..."."""

import concurrent.futures
import fcntl
import gzip
import hashlib
import io
import json
import os
import resource
import select
import selectors
import socket
import ssl
import struct
import subprocess
import sys
import tarfile
import tempfile
import termios
import threading
import time

import grpc

from api_client import Api
from free_ports import free_port_block
from orvex_grpc import fail
from system_data_client import as_dict, pieces, uploader

CALL = "/audio_worker.SystemService/GetServerInfo"
SUCCESS = 1  # AUDIO_ACTION_STATUS_SUCCESS
MB = 1 << 20


def resident(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def descriptors(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return 0


class ResidentPeak(threading.Thread):
    """The engine's resident memory at rest (the least of a few readings),
    then the most it reaches, sampled every 10 ms until stopped; its open
    descriptors alike."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        readings = []
        for _ in range(5):
            readings.append(resident(pid))
            time.sleep(0.05)
        self.before = self.most = min(readings)
        self.descriptors_before = self.most_descriptors = descriptors(pid)
        self.stopping = threading.Event()
        self.start()

    def run(self):
        while not self.stopping.is_set():
            self.most = max(self.most, resident(self.pid))
            self.most_descriptors = max(self.most_descriptors, descriptors(self.pid))
            time.sleep(0.01)

    def stop(self):
        self.stopping.set()
        self.join()
        return self.most


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_integer(value, prefix_bits, first=0):
    top = (1 << prefix_bits) - 1
    if value < top:
        return bytes([first | value])
    out = [first | top]
    value -= top
    while value >= 128:
        out.append((value & 127) | 128)
        value >>= 7
    out.append(value)
    return bytes(out)


def literal(name, value):
    """A literal header field without indexing, with a literal name."""
    return b"\x00" + hpack_integer(len(name), 7) + name + hpack_integer(len(value), 7) + value


class RealClient(threading.Thread):
    """Calls GetServerInfo over the TCP port until stopped; with fresh, a new
    connection for each call. Counts the calls answered and the others."""

    def __init__(self, port, key, ca, fresh=False, pause=0.05, timeout=10, calls=None):
        super().__init__(daemon=True)
        self.target = "localhost:%d" % port
        self.key, self.ca, self.fresh, self.pause = key, ca, fresh, pause
        self.timeout, self.calls = timeout, calls
        self.served = self.failed = 0
        # The longest a call answered took, in seconds.
        self.slowest = 0.0
        self.errors = []
        self.stopping = threading.Event()

    def channel(self):
        options = [("grpc.use_local_subchannel_pool", 1)] if self.fresh else []
        if self.ca:
            with open(self.ca, "rb") as pem:
                return grpc.secure_channel(self.target, grpc.ssl_channel_credentials(pem.read()), options)
        return grpc.insecure_channel(self.target, options)

    def call(self, channel):
        metadata = [("authorization", "Bearer " + self.key)] if self.key else None
        method = channel.unary_unary(CALL, request_serializer=lambda x: x, response_deserializer=lambda x: x)
        started = time.monotonic()
        try:
            method(b"", timeout=self.timeout, metadata=metadata)
            self.served += 1
            self.slowest = max(self.slowest, time.monotonic() - started)
        except grpc.RpcError as error:
            self.failed += 1
            if len(self.errors) < 5:
                self.errors.append("%s %s" % (error.code(), error.details()))

    def run(self):
        shared = None if self.fresh else self.channel()
        while not self.stopping.is_set() and (self.calls is None or self.served + self.failed < self.calls):
            channel = shared or self.channel()
            self.call(channel)
            if not shared:
                channel.close()
            self.stopping.wait(self.pause)
        if shared:
            shared.close()

    def stop(self):
        self.stopping.set()
        self.join(30)


def ended(sock, started, limit=10.0):
    """How the engine ended the connection within the limit; None when it did not."""
    sock.settimeout(limit)
    try:
        while sock.recv(65536):
            pass
        return "end after %.2f s" % (time.monotonic() - started)
    except socket.timeout:
        return None
    except (OSError, ssl.SSLError) as error:
        return "%s after %.2f s" % (type(error).__name__, time.monotonic() - started)


def continuation(port, pid, mode, key, ca, bound):
    client = RealClient(port, key, ca)
    client.start()
    # Settled: the client's connection made, the engine's memory at rest.
    time.sleep(1.0)
    peak = ResidentPeak(pid)
    before = peak.before

    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    if mode == "tls":
        sock = client_context().wrap_socket(sock)
    path = b"/audio_worker.SystemService/GetServerInfo"
    head = b"\x83\x86" + b"\x44" + hpack_integer(len(path), 7) + path
    sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b"") + frame(1, 0, 1, head))
    block = frame(9, 0, 1, literal(b"x-flood", b"a" * 14000))
    sent, started, closed = 0, time.monotonic(), None
    sock.settimeout(2)
    try:
        while time.monotonic() - started < 10:
            sock.sendall(block * 8)
            sent += 8 * len(block)
            # Spares the host when the engine does not close the connection.
            if resident(pid) > before + 1024 * MB:
                break
    except socket.timeout:
        # The engine stopped reading: closed only if its end follows.
        closed = ended(sock, started)
    except (OSError, ssl.SSLError) as error:
        closed = "%s after %.2f s" % (type(error).__name__, time.monotonic() - started)
    flood_seconds = time.monotonic() - started
    sock.close()
    # The memory comes back within a few seconds of the close.
    settled = None
    for _ in range(100 if bound else 20):
        now = resident(pid)
        if now <= before + 64 * MB:
            settled = now
            break
        time.sleep(0.05)
    most = peak.stop()
    if settled is not None:
        # Where it rests a second later.
        time.sleep(1.0)
        settled = resident(pid)
    # The client is still served after the attack.
    served_during = client.served
    time.sleep(0.5)
    client.stop()
    print("figure: %s flood: resident %d MB before, %d MB at most, %s MB after; %d MB sent in %.2f s; closed: %s; "
          "real client %d served, %d not" % (mode, before // MB, most // MB,
                                            "?" if settled is None else settled // MB, sent // MB, flood_seconds,
                                            closed, client.served, client.failed), flush=True)
    if closed is None:
        fail("the engine kept the %s flood's connection open for %.1f s" % (mode, flood_seconds))
    if bound and (settled is None or settled > before + 64 * MB):
        fail("resident memory %d MB stayed more than 64 MB above %d MB" % (resident(pid) // MB, before // MB))
    if client.failed or client.served <= served_during:
        fail("the real client was not served: %d failed (%s)" % (client.failed, "; ".join(client.errors)))


def request_head(tls, path=b"/audio_worker.SystemService/GetServerInfo", key=None):
    """The header block of a gRPC call, without the dynamic table: each block
    is the same bytes."""
    block = b"\x83" + (b"\x87" if tls else b"\x86") + b"\x04" + hpack_integer(len(path), 7) + path
    block += literal(b":authority", b"localhost") + literal(b"content-type", b"application/grpc")
    block += literal(b"te", b"trailers")
    if key:
        block += literal(b"authorization", b"Bearer " + key.encode())
    return block


def client_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["h2"])
    return context


class RawConnection:
    """One raw HTTP/2 connection of a flood: what it sends after the
    preface, and what the engine's frames told it (GOAWAY codes)."""

    def __init__(self, port, address, tls, opening=b""):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind((address, 0))
        sock.settimeout(5)
        sock.connect(("127.0.0.1", port))
        if tls:
            sock = tls.wrap_socket(sock)
        sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b"") + opening)
        sock.setblocking(False)
        self.sock, self.address = sock, address
        self.pending = b""
        self.received = b""
        self.goaways = []
        self.closed = False
        self.stream = 1

    def send(self, data):
        """Sends what it can of the pending bytes and data; False once the engine ended it."""
        self.pending += data
        try:
            while self.pending:
                sent = self.sock.send(self.pending[:262144])
                self.pending = self.pending[sent:]
        except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
            pass
        except OSError:
            self.closed = True
        return not self.closed

    def read(self):
        """Reads what the engine sent, noting GOAWAY frames; False once it ended."""
        try:
            while True:
                got = self.sock.recv(65536)
                if not got:
                    self.closed = True
                    break
                self.received += got
                while len(self.received) >= 9:
                    length = int.from_bytes(self.received[:3], "big")
                    if len(self.received) < 9 + length:
                        break
                    if self.received[3] == 7 and length >= 8:
                        self.goaways.append(int.from_bytes(self.received[13:17], "big"))
                    self.received = self.received[9 + length:]
        except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
            pass
        except OSError:
            self.closed = True
        return not self.closed

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class RawFlood(threading.Thread):
    """Connections from the addresses, each sending what burst(connection)
    gives at most rate times a second (reading what comes unless told not
    to), one the engine ends opened again at once."""

    def __init__(self, port, addresses, tls, burst, rate, reads=True, reopen=True, opening=b""):
        super().__init__(daemon=True)
        self.port, self.addresses, self.burst, self.rate = port, addresses, burst, rate
        self.reads, self.reopen, self.opening = reads, reopen, opening
        self.tls = client_context() if tls else None
        self.stopping = threading.Event()
        self.connections = []
        self.opened = self.ended = self.bursts = 0
        self.goaways = {}
        self.failures = []

    def open(self, address):
        try:
            self.connections.append(RawConnection(self.port, address, self.tls, self.opening))
            self.opened += 1
        except OSError as error:
            if len(self.failures) < 5:
                self.failures.append("%s: %s" % (address, error))

    def note_end(self, connection):
        connection.read()
        for code in connection.goaways:
            self.goaways[code] = self.goaways.get(code, 0) + 1
        connection.close()
        self.ended += 1

    def run(self):
        for address in self.addresses:
            self.open(address)
        started = time.monotonic()
        while not self.stopping.is_set():
            for connection in list(self.connections):
                if not connection.send(self.burst(connection)) or (self.reads and not connection.read()):
                    self.connections.remove(connection)
                    self.note_end(connection)
                    if self.reopen and not self.stopping.is_set():
                        self.open(connection.address)
            self.bursts += 1
            # At most rate bursts a second; as fast as it can below that.
            ahead = started + self.bursts / self.rate - time.monotonic()
            if ahead > 0:
                self.stopping.wait(ahead)
        for connection in self.connections:
            self.note_end(connection)

    def stop(self):
        self.stopping.set()
        self.join(30)


def settle(pid, before, bound=64 * MB):
    """The engine's memory once it came back within the bound (waiting up to 5 s), a second later."""
    for _ in range(100):
        if resident(pid) <= before + bound:
            break
        time.sleep(0.05)
    time.sleep(1.0)
    return resident(pid)


def judge_flood(name, pid, client, before, most, after, extra):
    calls = client.served + client.failed
    share = 100.0 * client.served / calls if calls else 0.0
    print("figure: %s: resident %d MB before, %d MB at most, %d MB after; real client served %d of %d calls "
          "(%.1f %%); %s" % (name, before // MB, most // MB, after // MB, client.served, calls, share, extra),
          flush=True)
    if most > before + 64 * MB:
        fail("resident memory reached %d MB, more than 64 MB above %d MB" % (most // MB, before // MB))
    if after > before + 64 * MB:
        fail("resident memory stayed at %d MB, more than 64 MB above %d MB" % (after // MB, before // MB))
    if calls < 10 or share < 95.0:
        fail("the real client was served in %d of %d calls (%s)" % (client.served, calls, "; ".join(client.errors)))


def ended_within(pid, seconds):
    """Whether the process ended (gone, or a zombie) within the time."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            with open("/proc/%d/stat" % pid) as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except OSError:
            return True
        time.sleep(0.02)
    return False


def reset(port, pid, key, ca, count, seconds, rate):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    client = RealClient(port, key, ca)
    client.start()
    time.sleep(1.0)
    peak = ResidentPeak(pid)
    before = peak.before
    block = request_head(bool(ca))
    # 50 bursts a second of rate / 50 pairs each.
    pairs = max(1, rate // 50)

    def burst(connection):
        out = []
        for _ in range(pairs):
            out.append(frame(1, 4, connection.stream, block) + frame(3, 0, connection.stream, struct.pack(">I", 8)))
            connection.stream += 2
        return b"".join(out)

    addresses = ["127.0.0.%d" % (2 + i) for i in range(count)]
    flood = RawFlood(port, addresses, bool(ca), burst, 50)
    flood.start()
    time.sleep(seconds)
    flood.stop()
    most = peak.stop()
    after = settle(pid, before)
    client.stop()
    sent = (flood.bursts * pairs * count)
    judge_flood("reset flood of %d connection(s)%s" % (count, " over TLS" if ca else ""), pid, client, before, most,
                after, "about %d pairs sent in %.1f s, %d connections opened, %d ended by the engine, GOAWAY codes %s"
                % (sent, seconds, flood.opened, flood.ended, flood.goaways))
    if flood.goaways.get(0xB, 0) == 0:
        fail("no connection was told GOAWAY (ENHANCE_YOUR_CALM): %s" % flood.goaways)
    # A connection the engine ended is gone with it (its socket, both ends
    # of its relay), not kept until the library would have taken it: the
    # engine never holds many more than the connections open (three
    # descriptors each).
    print("figure: descriptors %d before, %d at most" % (peak.descriptors_before, peak.most_descriptors), flush=True)
    if peak.most_descriptors > peak.descriptors_before + 3 * 64:
        fail("the engine held %d descriptors, %d at rest: connections it ended were kept"
             % (peak.most_descriptors, peak.descriptors_before))
    # SIGTERM in the middle of the flood ends the engine within 5 s.
    flood = RawFlood(port, addresses, bool(ca), burst, 50)
    flood.start()
    time.sleep(0.5)
    os.kill(pid, 15)
    stopped = ended_within(pid, 5.0)
    flood.stop()
    if not stopped:
        fail("the engine did not end within 5 s of SIGTERM during the flood")


def made_up_paths(port, pid, key, ca, count):
    client = RealClient(port, key, ca)
    client.start()
    time.sleep(1.0)
    peak = ResidentPeak(pid)
    before = peak.before
    channel = api_of(port, ca).channel
    codes = {}
    for i in range(count):
        path = "/audio_worker.MadeUp%06d/" % i + "M" * 7500
        call = channel.unary_unary(path, request_serializer=lambda x: x, response_deserializer=lambda x: x)
        try:
            call(b"", timeout=10)
            codes["OK"] = codes.get("OK", 0) + 1
        except grpc.RpcError as error:
            codes[error.code().name] = codes.get(error.code().name, 0) + 1
    most = peak.stop()
    after = settle(pid, before, 16 * MB)
    client.stop()
    judge_flood("%d made-up method paths%s" % (count, " over TLS" if ca else ""), pid, client, before, most, after,
                "answers %s" % codes)
    if "OK" in codes:
        fail("a made-up method was answered OK: %s" % codes)
    if after > before + 16 * MB:
        fail("resident memory stayed at %d MB, more than 16 MB above %d MB" % (after // MB, before // MB))


def ping(port, pid, key, ca, floods, seconds):
    client = RealClient(port, key, ca)
    client.start()
    time.sleep(1.0)
    peak = ResidentPeak(pid)
    before = peak.before
    pings = b"".join(frame(6, 0, 0, struct.pack(">Q", n)) for n in range(512))
    ends, goaways = [], {}
    for _ in range(floods):
        flood = RawFlood(port, ["127.0.0.2"], bool(ca), lambda connection: pings, 1000000, reads=False,
                         reopen=False)
        started = time.monotonic()
        flood.start()
        while flood.ended == 0 and time.monotonic() - started < seconds:
            time.sleep(0.01)
        flood.stop()
        ends.append(round(time.monotonic() - started, 2) if flood.ended else None)
        for code, times in flood.goaways.items():
            goaways[code] = goaways.get(code, 0) + times
    most = peak.stop()
    after = settle(pid, before)
    client.stop()
    judge_flood("%d PING floods%s" % (floods, " over TLS" if ca else ""), pid, client, before, most, after,
                "each ended by the engine after %s s, GOAWAY codes %s" % (ends, goaways))
    if None in ends:
        fail("the engine kept a PING flood's connection open for %.1f s" % seconds)


def unread_flood(port, pid, key, ca, count, calls, seconds, path, message, flood_key, name, answer):
    """count raw connections from 16 addresses each make calls calls of path
    with the message (and flood_key) at once and never read, beside a real
    client."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    client = RealClient(port, key, ca)
    client.start()
    time.sleep(1.0)
    peak = ResidentPeak(pid)
    before = peak.before
    block = request_head(bool(ca), path, flood_key)
    body = b"\x00" + struct.pack(">I", len(message)) + message

    def burst(connection):
        if connection.stream > 1:
            return b""
        out = []
        for _ in range(calls):
            out.append(frame(1, 4, connection.stream, block) + frame(0, 1, connection.stream, body))
            connection.stream += 2
        return b"".join(out)

    addresses = ["127.0.0.%d" % (2 + i % 16) for i in range(count)]
    flood = RawFlood(port, addresses, bool(ca), burst, 20, reads=False)
    flood.start()
    time.sleep(seconds)
    flood.stop()
    most = peak.stop()
    after = settle(pid, before)
    client.stop()
    judge_flood("%d connection(s) of %d unread %s%s" % (count, calls, name, " over TLS" if ca else ""), pid, client,
                before, most, after, "answers of %s; %d connections opened, %d ended by the engine%s"
                % (answer, flood.opened, flood.ended,
                   "; failures: " + "; ".join(flood.failures) if flood.failures else ""))


def young(port, key, ca, holders):
    """holders raw connections, one after the other, each make one call of a
    large answer and never read: each call is let in (what the connection
    was sent fills the answer's window), and none of the connections is
    closed meanwhile."""
    answer = large_party_lines(port, key, ca)
    tls = client_context() if ca else None
    block = request_head(bool(ca), b"/audio_worker.PartyLineService/GetPartyLines", key)
    sockets = []
    for _ in range(holders):
        connection = RawConnection(port, "127.0.0.2", tls)
        connection.send(frame(1, 4, 1, block) + frame(0, 1, 1, b"\x00\x00\x00\x00\x00"))
        sockets.append(connection)
    deadline = time.monotonic() + 30
    sent = []
    for connection in sockets:
        while True:
            waiting = struct.unpack("i", fcntl.ioctl(connection.sock.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]
            if waiting >= 65535 or time.monotonic() > deadline:
                sent.append(waiting)
                break
            time.sleep(0.01)
    watch = select.poll()
    for connection in sockets:
        watch.register(connection.sock.fileno(), select.POLLRDHUP)
    closed = [fd for fd, events in watch.poll(0) if events & (select.POLLRDHUP | select.POLLHUP | select.POLLERR)]
    print("figure: %d connections each with one call of a %d-byte answer unread: %d let in, %d closed; bytes sent: %s"
          % (holders, answer, sum(1 for each in sent if each >= 65535), len(closed), sent), flush=True)
    for connection in sockets:
        connection.close()
    if closed or min(sent) < 65535:
        fail("not every call was let in at once: %d connection(s) closed, bytes sent %s" % (len(closed), sent))


class FrameReader:
    """The frames of a raw connection as they come; SETTINGS and PING are acknowledged."""

    def __init__(self, connection):
        self.connection, self.buffer, self.ended = connection, b"", False

    def frames(self, until):
        """The frames read before the monotonic time until (none once the connection ended)."""
        sock = self.connection.sock
        while True:
            while len(self.buffer) >= 9 and len(self.buffer) >= 9 + int.from_bytes(self.buffer[:3], "big"):
                length = int.from_bytes(self.buffer[:3], "big")
                kind, flags = self.buffer[3], self.buffer[4]
                stream = int.from_bytes(self.buffer[5:9], "big") & 0x7FFFFFFF
                payload = self.buffer[9:9 + length]
                self.buffer = self.buffer[9 + length:]
                if kind == 4 and not flags & 1:
                    self.connection.send(frame(4, 1, 0, b""))
                elif kind == 6 and not flags & 1:
                    self.connection.send(frame(6, 1, 0, payload))
                yield kind, flags, stream, payload
            left = until - time.monotonic()
            pending = sock.pending() if isinstance(sock, ssl.SSLSocket) else 0
            if left <= 0 or (not pending and not select.select([sock], [], [], left)[0]):
                return
            try:
                got = sock.recv(65536)
            except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
                continue
            except OSError:
                got = b""
            if not got:
                self.ended = True
                return
            self.buffer += got


def grants(port, key, ca):
    answer = large_party_lines(port, key, ca)
    tls = client_context() if ca else None
    connection = RawConnection(port, "127.0.0.2", tls)
    reader = FrameReader(connection)
    block = request_head(bool(ca), b"/audio_worker.PartyLineService/GetPartyLines", key)
    connection.send(frame(1, 4, 1, block) + frame(0, 1, 1, b"\x00" * 5))
    started = time.monotonic()
    received, ended = 0, False
    for kind, flags, stream, payload in reader.frames(started + 20):
        if kind == 0 and stream == 1 and payload:
            received += len(payload)
            for granted in (1, 0):
                if not connection.send(frame(8, 0, granted, struct.pack(">I", len(payload)))):
                    fail("the connection ended after %d bytes of the answer" % received)
        if stream == 1 and kind in (0, 1) and flags & 1:
            ended = True
            break
    print("figure: a %d-byte answer over windows given back a frame at a time: %d bytes in %.2f s, %s"
          % (answer, received, time.monotonic() - started, "ended" if ended else "not ended"), flush=True)
    if not ended or received != answer + 5:
        fail("the answer stopped at %d of %d bytes" % (received, answer + 5))
    levels = request_head(bool(ca), b"/audio_worker.DiagnosticService/StreamAudioDbLevels", key)
    connection.send(frame(1, 4, 3, levels) + frame(0, 1, 3, b"\x00" * 5))
    streaming = any(kind == 0 and stream == 3 for kind, flags, stream, payload in reader.frames(time.monotonic() + 5))
    if not streaming:
        fail("the level stream sent nothing within 5 s")
    connection.send(frame(8, 0, 3, struct.pack(">I", 0)))
    refused = None
    for kind, flags, stream, payload in reader.frames(time.monotonic() + 5):
        if (kind == 3 and stream == 3) or kind == 7:
            refused = "RST_STREAM" if kind == 3 else "GOAWAY"
            break
    if refused is None and reader.ended:
        refused = "the connection's end"
    print("figure: a WINDOW_UPDATE of no increment: %s" % (refused or "not refused"), flush=True)
    connection.close()
    if refused is None:
        fail("a WINDOW_UPDATE of no increment was not refused within 5 s")
    held_grants_go_on(port, key, ca, tls)


def held_grants_go_on(port, key, ca, tls):
    """A log stream of a connection whose streams open with 17 KiB of window,
    once its first line came, is given 4 MiB more of both windows in one
    send, then only read while other calls make the engine log: more than
    the 17 KiB the library had before must come."""
    api = api_of(port, ca)
    metadata = [("authorization", "Bearer " + key)] if key else None
    log_more = lambda: api.invoke("DiagnosticService", "GetCurrentMediaClocks", {}, metadata=metadata)
    window = 17 * 1024
    # SETTINGS_INITIAL_WINDOW_SIZE (4).
    connection = RawConnection(port, "127.0.0.2", tls, frame(4, 0, 0, struct.pack(">HI", 4, window)))
    reader = FrameReader(connection)
    logs = request_head(bool(ca), b"/audio_worker.DiagnosticService/StreamLogs", key)
    # StreamLogsRequest: min_severity (1) = LOG_SEVERITY_INFO.
    connection.send(frame(1, 4, 1, logs) + frame(0, 1, 1, b"\x00\x00\x00\x00\x02\x08\x01"))
    received = 0
    deadline = time.monotonic() + 10
    while received == 0 and time.monotonic() < deadline:
        log_more()
        received += sum(len(payload) for kind, flags, stream, payload in reader.frames(time.monotonic() + 0.05)
                        if kind == 0 and stream == 1)
    if received == 0:
        fail("the log stream sent nothing within 10 s")
    connection.send(frame(8, 0, 1, struct.pack(">I", 4 * MB)) + frame(8, 0, 0, struct.pack(">I", 4 * MB)))
    enough = window + 1024
    deadline = time.monotonic() + 30
    with concurrent.futures.ThreadPoolExecutor(8) as callers:
        while received <= enough and time.monotonic() < deadline and not reader.ended:
            list(callers.map(lambda _: log_more(), range(16)))
            received += sum(len(payload) for kind, flags, stream, payload in reader.frames(time.monotonic() + 0.001)
                            if kind == 0 and stream == 1)
    print("figure: a log stream on %d bytes of window given 4 MiB more once: %d bytes came" % (window, received),
          flush=True)
    connection.close()
    if received <= enough:
        fail("the log stream stopped at %d bytes, as if its windows had not been given" % received)


def api_of(port, ca):
    credentials = None
    if ca:
        with open(ca, "rb") as pem:
            credentials = grpc.ssl_channel_credentials(pem.read())
    return Api("localhost:%d" % port, credentials=credentials)


def levels(port, key, ca, count, messages):
    api = api_of(port, ca)
    method = api.method("DiagnosticService", "StreamAudioDbLevels")
    reply = api.factory.GetPrototype(method.output_type)
    call = api.channel.unary_stream("/audio_worker.DiagnosticService/StreamAudioDbLevels",
                                    request_serializer=lambda m: m.SerializeToString(),
                                    response_deserializer=reply.FromString)
    metadata = [("authorization", "Bearer " + key)] if key else None
    streams = [call(api.message(method.input_type, {}), metadata=metadata) for _ in range(count)]
    counts = [0] * count

    def read(index):
        try:
            for _ in streams[index]:
                counts[index] += 1
        except grpc.RpcError:
            pass

    readers = [threading.Thread(target=read, args=(index,), daemon=True) for index in range(count)]
    for reader in readers:
        reader.start()
    until = time.monotonic() + 60
    while min(counts) < messages and time.monotonic() < until:
        time.sleep(0.05)
    fewest = min(counts)
    for stream in streams:
        stream.cancel()
    print("figure: %d level streams of one channel, the fewest messages %d, the most %d"
          % (count, fewest, max(counts)), flush=True)
    if fewest < messages:
        fail("a level stream brought %d of %d messages within 60 s" % (fewest, messages))


def large_party_lines(port, key, ca):
    """Adds 1,600 party lines of 200-byte names; the size of the GetPartyLines answer."""
    api = api_of(port, ca)
    metadata = [("authorization", "Bearer " + key)] if key else None
    for first in range(1, 1601, 200):
        lines = [{"party_line_id": i, "party_line_name": "line %d %s" % (i, chr(97 + i % 26) * 190)}
                 for i in range(first, first + 200)]
        api.invoke("PartyLineService", "AddPartyLines", {"partylines": lines}, metadata=metadata)
    answer = len(api.invoke("PartyLineService", "GetPartyLines", {}, metadata=metadata).SerializeToString())
    if answer < 300000:
        fail("the answer is only %d bytes" % answer)
    return answer


def unread(port, pid, key, ca, count, calls, seconds, flood_key):
    answer = large_party_lines(port, key, ca)
    unread_flood(port, pid, key, ca, count, calls, seconds, b"/audio_worker.PartyLineService/GetPartyLines", b"",
                 flood_key, "calls", "%d bytes" % answer)


def downloads(port, pid, key, ca, count, megabytes, seconds, flood_key):
    # The engine's data folder is its working folder.
    folder = os.path.join(os.readlink("/proc/%d/cwd" % pid), "video-recordings")
    os.makedirs(folder, exist_ok=True)
    name = "unread-check.mp4"
    with open(os.path.join(folder, name), "wb") as clip:
        for _ in range(megabytes):
            clip.write(os.urandom(MB))
    api = api_of(port, ca)
    metadata = [("authorization", "Bearer " + key)] if key else None
    listed = [f.get("file_name") for f in as_dict(api.invoke("VideoRecordingService", "GetRecordedVideoFiles", {},
                                                              metadata=metadata)).get("files", [])]
    if name not in listed:
        fail("the recording to download is not listed: %s" % listed)
    # RecordedVideoFileRequest: file_name = 1.
    message = b"\x0a" + bytes([len(name)]) + name.encode()
    unread_flood(port, pid, key, ca, count, 1, seconds,
                 b"/audio_worker.VideoRecordingService/DownloadRecordedVideoFile", message, flood_key,
                 "video downloads", "a %d MB recording in 1 MiB chunks" % megabytes)


class SlowFlood(threading.Thread):
    """Connections that each keep a header block open and add to it slowly,
    reopened as soon as the engine closes one."""

    def __init__(self, port, addresses, count, rate, tls=False):
        super().__init__(daemon=True)
        self.port, self.addresses, self.count = port, addresses, count
        self.tls = None
        if tls:
            self.tls = client_context()
        path = b"/audio_worker.SystemService/GetServerInfo"
        head = b"\x83\x86" + b"\x44" + hpack_integer(len(path), 7) + path
        self.opening = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b"") + frame(1, 0, 1, head)
        # A frame every 50 ms: rate / 20 bytes, the 9 of its header included.
        self.piece = frame(9, 0, 1, literal(b"x-slow", b"a" * max(1, rate // 20 - 9 - 10)))
        self.selector = selectors.DefaultSelector()
        self.stopping = threading.Event()
        self.opened = self.reopened = self.sent = 0
        self.failures = []
        # Set once every connection has been opened (or tried) and the pieces start.
        self.ready = threading.Event()
        # The first connections are opened by several threads at once (see run).
        self.lock = threading.Lock()

    def open(self, address):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind((address, 0))
        sock.settimeout(5)
        try:
            sock.connect(("127.0.0.1", self.port))
            if self.tls:
                sock = self.tls.wrap_socket(sock)
            sock.sendall(self.opening)
        except OSError as error:
            sock.close()
            with self.lock:
                if len(self.failures) < 5:
                    self.failures.append("%s: %s" % (address, error))
            return
        sock.setblocking(False)
        with self.lock:
            self.selector.register(sock, selectors.EVENT_READ, address)
            self.opened += 1

    def open_share(self, share, shares):
        """Opens the connections numbered share, share + shares, ..."""
        for i in range(share, self.count, shares):
            self.open(self.addresses[i % len(self.addresses)])

    def close(self, sock):
        address = self.selector.get_key(sock).data
        self.selector.unregister(sock)
        sock.close()
        self.reopened += 1
        if not self.stopping.is_set():
            self.open(address)

    def run(self):
        # Opened one after another, each TLS handshake waits its round trips
        # for both processes to be scheduled: on two busy processors that
        # took 120 ms a connection, and 600 took longer than the flood.
        openers = [threading.Thread(target=self.open_share, args=(k, 16), daemon=True) for k in range(16)]
        for opener in openers:
            opener.start()
        for opener in openers:
            opener.join()
        self.ready.set()
        tick = time.monotonic()
        while not self.stopping.is_set():
            for key, _ in self.selector.select(0):
                try:
                    if key.fileobj.recv(65536):
                        continue
                except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    continue
                except OSError:
                    pass
                self.close(key.fileobj)
            for key in list(self.selector.get_map().values()):
                try:
                    self.sent += key.fileobj.send(self.piece)
                except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    pass
                except OSError:
                    self.close(key.fileobj)
            tick += 0.05
            self.stopping.wait(max(0.0, tick - time.monotonic()))
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()

    def stop(self):
        self.stopping.set()
        self.join(30)


def slow(port, pid, key, count, addresses, seconds, rate, ca=None):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    client = RealClient(port, key, ca)
    client.start()
    # Settled: the client's connection made, the engine's memory at rest.
    time.sleep(1.0)
    peak = ResidentPeak(pid)
    before = peak.before
    flood = SlowFlood(port, ["127.0.0.%d" % (2 + i) for i in range(addresses)], count, rate, tls=bool(ca))
    flood.start()
    # The flood's time runs from its last connection's opening: hundreds of
    # TLS handshakes on a loaded host take seconds, and a flood timed from
    # its first would end before most of its header blocks had grown.
    if not flood.ready.wait(120):
        fail("the flood's %d connections were not opened within 120 s (%d opened)" % (count, flood.opened))
    started = time.monotonic()
    # Beside the client on an open channel, one opening a new connection for
    # each call, whose connections (and TLS handshakes) come among the
    # flood's reopened ones.
    fresh = RealClient(port, key, ca, fresh=True, pause=0.1, timeout=5)
    fresh.start()
    time.sleep(seconds)
    most = peak.stop()
    served_during, failed_during = client.served, client.failed
    fresh.stop()
    flood.stop()
    flood_seconds = time.monotonic() - started
    # The engine's memory once the attacker has gone.
    settled = resident(pid)
    for _ in range(100):
        settled = resident(pid)
        if settled <= before + 16 * MB:
            break
        time.sleep(0.05)
    time.sleep(0.5)
    client.stop()
    print("figure: slow flood%s of %d connections from %d addresses at %d B/s each for %.1f s: %d MB sent, %d "
          "connections closed by the engine and opened again; resident %d MB before, %d MB at most, %d MB after; "
          "real client %d served (slowest %.2f s), %d not; new connection per call %d served (slowest %.2f s), %d not "
          "within 5 s" % (" over TLS" if ca else "", count, addresses, rate, flood_seconds, flood.sent // MB,
                          flood.reopened, before // MB, most // MB, settled // MB, client.served, client.slowest,
                          client.failed, fresh.served, fresh.slowest, fresh.failed),
          flush=True)
    if flood.opened < count:
        fail("only %d of %d connections opened: %s" % (flood.opened, count, "; ".join(flood.failures)))
    if most > before + 64 * MB:
        fail("resident memory reached %d MB during the flood, more than 64 MB above %d MB" % (most // MB,
                                                                                               before // MB))
    if settled > before + 16 * MB:
        fail("resident memory stayed at %d MB, more than 16 MB above %d MB" % (settled // MB, before // MB))
    if client.failed or served_during < seconds or client.served <= served_during:
        fail("the real client was not served throughout: %d served during the flood, %d failed (%s)"
             % (served_during, client.failed, "; ".join(client.errors)))
    # Each call waits a TLS handshake, the library's taking the connection and
    # its own call: about a tenth of a second on a quiet machine, half a second
    # on two busy processors, two and more on six processors shared with as
    # many busy loops and a round of cases (13 calls in 16.5 s, none over 5 s).
    # What the flood must not do is hold a new connection's call past the 5 s
    # a client waits (the gate counts a call once its header block ends; its
    # own cases judge that order): so no call may miss its 5 s, and at least
    # eight must have been asked for the count to say anything, whatever the
    # processors' load.
    if fresh.failed or fresh.served < 8:
        fail("the client with a new connection per call was not served throughout: %d served, %d not within 5 s (%s)"
             % (fresh.served, fresh.failed, "; ".join(fresh.errors)))


class TableFlood(threading.Thread):
    """Keeps count idle connections open from the addresses, reopening each
    one the engine closes."""

    def __init__(self, port, addresses, count):
        super().__init__(daemon=True)
        self.port, self.addresses, self.count = port, addresses, count
        self.selector = selectors.DefaultSelector()
        self.stopping = threading.Event()
        self.reopened = 0

    def open(self, address):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.bind((address, 0))
        try:
            sock.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        self.selector.register(sock, selectors.EVENT_READ, address)

    def run(self):
        for i in range(self.count):
            self.open(self.addresses[i % len(self.addresses)])
        while not self.stopping.is_set():
            for key, _ in self.selector.select(0.2):
                sock = key.fileobj
                try:
                    if sock.recv(4096):
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                self.selector.unregister(sock)
                sock.close()
                self.reopened += 1
                if not self.stopping.is_set():
                    self.open(key.data)
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()

    def stop(self):
        self.stopping.set()
        self.join(30)


class HandshakeFlood(threading.Thread):
    """Connection after connection from one address to a TLS port, each
    closed at once: after its handshake (full) or after its ClientHello."""

    def __init__(self, port, address, mode, stopping):
        super().__init__(daemon=True)
        self.port, self.address, self.mode, self.stopping = port, address, mode, stopping
        self.context = client_context()
        self.attempts = self.handshakes = 0
        self.failures = []

    def once(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.bind((self.address, 0))
            sock.settimeout(5)
            sock.connect(("127.0.0.1", self.port))
            if self.mode == "connect":
                pass
            elif self.mode == "full":
                sock = self.context.wrap_socket(sock)
                self.handshakes += 1
            else:
                incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
                session = self.context.wrap_bio(incoming, outgoing)
                try:
                    session.do_handshake()
                except ssl.SSLWantReadError:
                    pass
                sock.sendall(outgoing.read())
        except (OSError, ssl.SSLError) as error:
            if len(self.failures) < 3:
                self.failures.append("%s: %s" % (self.address, error))
        finally:
            sock.close()
        self.attempts += 1

    def run(self):
        while not self.stopping.is_set():
            self.once()


def handshakes(port, pid, key, ca, addresses, seconds, mode):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    steady = RealClient(port, key, ca)
    steady.start()
    time.sleep(1.0)
    stopping = threading.Event()
    floods = [HandshakeFlood(port, "127.0.0.%d" % (2 + i), mode, stopping) for i in range(addresses)]
    started = time.monotonic()
    for flood in floods:
        flood.start()
    # The flood is under way before the first new connection.
    time.sleep(1.0)
    fresh = RealClient(port, key, ca, fresh=True, pause=0.1, timeout=5, calls=8)
    fresh.start()
    fresh.join(seconds + 60)
    stopping.set()
    for flood in floods:
        flood.join(30)
    flood_seconds = time.monotonic() - started
    steady.stop()
    attempts = sum(flood.attempts for flood in floods)
    done = sum(flood.handshakes for flood in floods)
    failures = [failure for flood in floods for failure in flood.failures][:3]
    calls = steady.served + steady.failed
    share = 100.0 * steady.served / calls if calls else 0.0
    print("figure: %s TLS flood from %d addresses: %d connections in %.1f s (%.0f a second, %d handshakes done); "
          "new connection per call: %d of 8 calls answered within 5 s (%s); open channel: served %d of %d calls "
          "(%.1f %%)%s" % ({"full": "handshake-and-close", "hello": "ClientHello-and-close", "connect": "connect-and-close"}[mode], addresses, attempts,
                           flood_seconds, attempts / flood_seconds, done, fresh.served, "; ".join(fresh.errors) or
                           "no errors", steady.served, calls, share,
                           "; flood failures: " + "; ".join(failures) if failures else ""), flush=True)
    if fresh.served < 7:
        fail("a client with a new connection per call got only %d of 8 calls answered within 5 s (%s)"
             % (fresh.served, "; ".join(fresh.errors)))
    if calls < 10 or share < 95.0:
        fail("the client on an open channel was served in %d of %d calls (%s)" % (steady.served, calls,
                                                                                 "; ".join(steady.errors)))


def table(port, key, seconds):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    addresses = ["127.0.0.%d" % (2 + i) for i in range(17)]
    flood = TableFlood(port, addresses, 1100)
    flood.start()
    # The table is full before the client starts.
    time.sleep(2.0)
    client = RealClient(port, key, None, fresh=True, pause=0.1)
    client.start()
    time.sleep(seconds)
    client.stop()
    flood.stop()
    calls = client.served + client.failed
    share = 100.0 * client.served / calls if calls else 0.0
    print("figure: table flood of 1100 connections from 17 addresses (%d reopened): real client served %d of %d "
          "calls (%.1f %%) in %d s" % (flood.reopened, client.served, calls, share, seconds), flush=True)
    if calls < 20:
        fail("the real client made only %d calls" % calls)
    if share < 95.0:
        fail("the real client was served in %.1f %% of its calls (%s)" % (share, "; ".join(client.errors)))


def restore_archive(megabytes):
    """A gzip ustar archive as the core exports it, with a settings file and
    a recording of incompressible bytes."""
    def member(tar, name, data):
        info = tarfile.TarInfo(name)
        info.size, info.mode, info.mtime = len(data), 0o644, 1700000000
        tar.addfile(info, io.BytesIO(data))

    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        member(tar, "audio_mixing_engine.ini", b"[system_config]\n")
        member(tar, "recordings/restore-check.wav", b"RIFF" + os.urandom(megabytes * MB))
    return gzip.compress(raw.getvalue(), compresslevel=1, mtime=0)


class BusyClient(threading.Thread):
    """Adds 125 outbound and 125 inbound streams and 200 party lines, five
    in each call; the calls' outcomes are kept."""

    def __init__(self, target, credentials, key):
        super().__init__(daemon=True)
        self.api = Api(target, credentials=credentials)
        self.metadata = [("authorization", "Bearer " + key)] if key else None
        self.calls = self.failed = 0
        self.errors = []
        self.first = free_port_block(125)

    def add(self, service, method, field, items):
        for at in range(0, len(items), 5):
            chunk = items[at:at + 5]
            try:
                reply = self.api.invoke(service, method, {field: chunk}, metadata=self.metadata)
                ok = list(reply.status) == [SUCCESS] * len(chunk)
                if not ok and len(self.errors) < 5:
                    self.errors.append("%s %s: %s" % (service, method, reply))
            except grpc.RpcError as error:
                ok = False
                if len(self.errors) < 5:
                    self.errors.append("%s %s: %s %s" % (service, method, error.code(), error.details()))
            self.calls += 1
            self.failed += 0 if ok else 1

    def run(self):
        # 4 ms packets: 250 streams of 1 ms (a quarter of a million packets a
        # second, each outbound stream feeding an inbound one) kept both
        # processors of a two-processor host busy for the whole case, so the
        # upload, and the cases run beside it, only had what the stream
        # threads left; the calls and the streams they make are the same.
        stream = {"number_of_channels": 2, "sample_rate": 48000, "codec": "CODEC_L24", "packet_time": "PACKETTIME_4MS"}
        outbound = [dict(stream, session_id=7000 + i, stream_name="out %d" % i,
                         destination_addresses=[{"ip_address": "127.0.0.1", "port": self.first + i}])
                    for i in range(125)]
        inbound = [dict(stream, session_id=8000 + i, stream_name="in %d" % i,
                        remote_address={"ip_address": "127.0.0.1", "port": self.first + i}) for i in range(125)]
        lines = [{"party_line_id": 100 + i, "party_line_name": "line %d" % i} for i in range(200)]
        self.add("OutboundAudioService", "AddOutboundAudioStreams", "streams", outbound)
        self.add("InboundStreamService", "AddInboundAudioStreams", "inbound_streams", inbound)
        self.add("PartyLineService", "AddPartyLines", "partylines", lines)


def upload(target, pid, mode, key, ca, megabytes, bound):
    archive = restore_archive(megabytes)
    credentials = None
    if ca:
        with open(ca, "rb") as pem:
            credentials = grpc.ssl_channel_credentials(pem.read())
    engine = Api(target, credentials=credentials)
    time.sleep(0.5)
    peak = ResidentPeak(pid)
    before = peak.before
    descriptor, call = uploader(engine)
    fields = {"user_data": 7, "sha256": hashlib.sha256(archive).hexdigest(),
              "speech_models": "SPEECH_MODELS_ON_RESTORE_KEEP"}
    metadata = [("authorization", "Bearer " + key)] if key else None
    started = time.monotonic()
    reply, error = None, None
    try:
        reply = as_dict(call(pieces(engine, descriptor, archive, fields), timeout=120, metadata=metadata))
    except grpc.RpcError as failure:
        error = "%s %s" % (failure.code(), failure.details())
    seconds = time.monotonic() - started
    time.sleep(0.2)
    most = peak.stop()
    print("figure: %s upload of a %d MB archive in %.2f s: resident %d MB before, %d MB at most (+%d MB); %s"
          % (mode, len(archive) // MB, seconds, before // MB, most // MB, (most - before) // MB,
             "answer %s" % json.dumps(reply) if reply is not None else "failed: " + error), flush=True)
    if reply is None:
        fail("the upload was not answered: " + error)
    if reply.get("status") != "SYSTEM_ACTION_STATUS_SUCCESS" or int(reply.get("files", 0)) != 2:
        fail("the upload was not staged: " + json.dumps(reply))
    if bound is not None and most - before >= bound * MB:
        fail("resident memory rose by %d MB during the upload, %d MB allowed" % ((most - before) // MB, bound))


def video(target, key, megabytes, ca=None):
    credentials = None
    if ca:
        with open(ca, "rb") as pem:
            credentials = grpc.ssl_channel_credentials(pem.read())
    engine = Api(target, credentials=credentials)
    method = engine.method("VideoFileService", "UploadVideoFile")
    reply_class = engine.factory.GetPrototype(method.output_type)
    call = engine.channel.stream_unary("/audio_worker.VideoFileService/UploadVideoFile",
                                       request_serializer=lambda m: m.SerializeToString(),
                                       response_deserializer=reply_class.FromString)
    # A real clip (ffmpeg, its index first), then a "free" box of
    # megabytes of random bytes, each megabyte numbered so that a byte
    # slipped or repeated shows.
    with tempfile.TemporaryDirectory() as folder:
        clip = os.path.join(folder, "clip.mp4")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=5",
                        "-frames:v", "5", "-c:v", "libx264", "-movflags", "+faststart", clip], check=True)
        with open(clip, "rb") as source:
            head = source.read()
    total = len(head) + 8 + megabytes * MB
    head += struct.pack(">I", 8 + megabytes * MB) + b"free"
    digest = hashlib.sha256()
    block = os.urandom(MB)

    def requests():
        first = True
        for n in range(-1, megabytes):
            piece = head if n < 0 else struct.pack(">I", n) + block[4:]
            digest.update(piece)
            for at in range(0, len(piece), 65536):
                request = engine.message(method.input_type)
                request.data = piece[at:at + 65536]
                if first:
                    request.file_name, request.total_size = "upload-check.mp4", total
                    first = False
                yield request

    beside = BusyClient(target, credentials, key)
    metadata = [("authorization", "Bearer " + key)] if key else None
    started = time.monotonic()
    beside.start()
    reply, error = None, None
    try:
        reply = as_dict(call(requests(), timeout=240, metadata=metadata))
    except grpc.RpcError as failure:
        error = "%s %s" % (failure.code(), failure.details())
    seconds = time.monotonic() - started
    beside.join(120)
    stored = None
    if reply is not None and reply.get("file", {}).get("file_location"):
        stored = hashlib.sha256()
        with open(reply["file"]["file_location"], "rb") as kept:
            for piece in iter(lambda: kept.read(MB), b""):
                stored.update(piece)
    print("figure: video upload%s of %d MB in %.2f s (%.0f MB/s) beside %d calls adding streams and party lines "
          "(%d failed); %s" % (" over TLS" if ca else "", megabytes, seconds, megabytes / seconds, beside.calls, beside.failed,
                               "stored " + str(reply.get("file", {}).get("size_bytes")) + " bytes"
                               if reply is not None else "failed: " + error), flush=True)
    if reply is None:
        fail("the upload was not answered: " + error)
    if reply.get("status") != "AUDIO_ACTION_STATUS_SUCCESS":
        fail("the upload was refused: " + json.dumps(reply))
    if stored is None or stored.hexdigest() != digest.hexdigest():
        fail("the stored file differs from the bytes sent")
    if beside.is_alive() or beside.failed or beside.calls != 90:
        fail("the busy client's calls did not all succeed: %d of %d failed (%s)"
             % (beside.failed, beside.calls, "; ".join(beside.errors)))


def main():
    command = sys.argv[1]
    key = lambda text: "" if text == "-" else text
    if command == "continuation":
        continuation(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], key(sys.argv[5]), key(sys.argv[6]),
                     sys.argv[7] == "bound")
    elif command == "upload":
        upload(sys.argv[2], int(sys.argv[3]), sys.argv[4], key(sys.argv[5]), key(sys.argv[6]),
               int(sys.argv[7]), None if sys.argv[8] == "-" else int(sys.argv[8]))
    elif command == "video":
        video(sys.argv[2], key(sys.argv[3]), int(sys.argv[4]), key(sys.argv[5]) if len(sys.argv) > 5 else None)
    elif command == "slow":
        slow(int(sys.argv[2]), int(sys.argv[3]), key(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]),
             float(sys.argv[7]), int(sys.argv[8]), key(sys.argv[9]) if len(sys.argv) > 9 else None)
    elif command == "reset":
        reset(int(sys.argv[2]), int(sys.argv[3]), key(sys.argv[4]), key(sys.argv[5]), int(sys.argv[6]),
              float(sys.argv[7]), int(sys.argv[8]))
    elif command == "unread":
        unread(int(sys.argv[2]), int(sys.argv[3]), key(sys.argv[4]), key(sys.argv[5]), int(sys.argv[6]),
               int(sys.argv[7]), float(sys.argv[8]), key(sys.argv[9]))
    elif command == "grants":
        grants(int(sys.argv[2]), key(sys.argv[3]), key(sys.argv[4]))
    elif command == "levels":
        levels(int(sys.argv[2]), key(sys.argv[3]), key(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]))
    elif command == "young":
        young(int(sys.argv[2]), key(sys.argv[3]), key(sys.argv[4]), int(sys.argv[5]))
    elif command == "downloads":
        downloads(int(sys.argv[2]), int(sys.argv[3]), key(sys.argv[4]), key(sys.argv[5]), int(sys.argv[6]),
                  int(sys.argv[7]), float(sys.argv[8]), key(sys.argv[9]))
    elif command == "paths":
        made_up_paths(int(sys.argv[2]), int(sys.argv[3]), key(sys.argv[4]), key(sys.argv[5]), int(sys.argv[6]))
    elif command == "ping":
        ping(int(sys.argv[2]), int(sys.argv[3]), key(sys.argv[4]), key(sys.argv[5]), int(sys.argv[6]),
             float(sys.argv[7]))
    elif command == "handshakes":
        handshakes(int(sys.argv[2]), int(sys.argv[3]), key(sys.argv[4]), key(sys.argv[5]), int(sys.argv[6]),
                   float(sys.argv[7]), sys.argv[8])
    elif command == "table":
        table(int(sys.argv[2]), key(sys.argv[3]), int(sys.argv[4]))
    else:
        fail("unknown command " + command)
    print("OK", flush=True)


if __name__ == "__main__":
    main()
