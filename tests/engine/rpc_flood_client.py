"""Attacks on the engine's gRPC port, each with a real gRPC client beside it
that must still be served:

  continuation PORT PID plain|tls KEY CA bound|unbound
      one raw connection (over ssl for tls) sends the HTTP/2 preface, SETTINGS,
      a HEADERS frame without END_HEADERS, then CONTINUATION frames of 14 kB
      HPACK literals as fast as it can: the engine must close it, and (bound)
      its resident memory must come back within 64 MB of where it was; a
      sanitized engine's allocator keeps freed memory aside, so there the
      figure is only printed (unbound).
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

KEY is an API key ("-" for none), CA the engine's certificate ("-" for plain).
Figures are printed as "figure: ..." lines; a failure as "FAILED: ..."."""

import gzip
import hashlib
import io
import json
import os
import resource
import selectors
import socket
import ssl
import struct
import sys
import tarfile
import threading
import time

import grpc

from api_client import Api
from orvex_grpc import fail
from system_data_client import as_dict, pieces, uploader

CALL = "/audio_worker.SystemService/GetServerInfo"
MB = 1 << 20


def resident(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


class ResidentPeak(threading.Thread):
    """The engine's resident memory at rest (the least of a few readings),
    then the most it reaches, sampled every 10 ms until stopped."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        readings = []
        for _ in range(5):
            readings.append(resident(pid))
            time.sleep(0.05)
        self.before = self.most = min(readings)
        self.stopping = threading.Event()
        self.start()

    def run(self):
        while not self.stopping.is_set():
            self.most = max(self.most, resident(self.pid))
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

    def __init__(self, port, key, ca, fresh=False, pause=0.05):
        super().__init__(daemon=True)
        self.target = "localhost:%d" % port
        self.key, self.ca, self.fresh, self.pause = key, ca, fresh, pause
        self.served = self.failed = 0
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
        try:
            method(b"", timeout=10, metadata=metadata)
            self.served += 1
        except grpc.RpcError as error:
            self.failed += 1
            if len(self.errors) < 5:
                self.errors.append("%s %s" % (error.code(), error.details()))

    def run(self):
        shared = None if self.fresh else self.channel()
        while not self.stopping.is_set():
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
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["h2"])
        sock = context.wrap_socket(sock)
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


def main():
    command = sys.argv[1]
    key = lambda text: "" if text == "-" else text
    if command == "continuation":
        continuation(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], key(sys.argv[5]), key(sys.argv[6]),
                     sys.argv[7] == "bound")
    elif command == "upload":
        upload(sys.argv[2], int(sys.argv[3]), sys.argv[4], key(sys.argv[5]), key(sys.argv[6]),
               int(sys.argv[7]), None if sys.argv[8] == "-" else int(sys.argv[8]))
    elif command == "table":
        table(int(sys.argv[2]), key(sys.argv[3]), int(sys.argv[4]))
    else:
        fail("unknown command " + command)
    print("OK", flush=True)


if __name__ == "__main__":
    main()
