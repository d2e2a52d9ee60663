"""Connections that hold a web server of the running engine without a request:
COUNT from ten loopback addresses (127.0.6.1 to 127.0.6.10), every third
sending the start of a request head and no more, or COUNT TLS connections that
stop in their handshake or their head; the engine's thread count; and the wait
for the engine to close them all."""

import socket
import ssl
import time


def engine_threads(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def open_unfinished(port, count, head_start):
    """The sockets and when they were opened; head_start: the bytes every third one sends."""
    held = []
    for i in range(count):
        sock = socket.create_connection(("127.0.0.1", port), timeout=2, source_address=("127.0.6.%d" % (1 + i % 10), 0))
        if i % 3 == 0:
            sock.sendall(head_start)
        held.append(sock)
    return held, time.monotonic()


def wait_all_closed(held, opened, limit=30.0):
    """(sockets still open, seconds since opened, sockets the engine answered)
    once the engine has closed every one or the limit has passed; closes them all."""
    open_ones, answered = list(held), 0
    while open_ones and time.monotonic() - opened < limit:
        time.sleep(0.2)
        still = []
        for sock in open_ones:
            sock.setblocking(False)
            try:
                if sock.recv(1) != b"":
                    answered += 1
                else:
                    continue
            except BlockingIOError:
                still.append(sock)
            except OSError:
                pass
        open_ones = still
    took = time.monotonic() - opened
    for sock in held:
        sock.close()
    return len(open_ones), took, answered
def _tls_client():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    return context.wrap_bio(incoming, outgoing), incoming, outgoing


def _stop_tls(sock, stop, head_start):
    """Drives a TLS client over sock until it stops: "hello" after its client
    hello, "flight" halfway through its answer to the server's flight, "head"
    with the handshake done and half a request head sent over it."""
    tls, incoming, outgoing = _tls_client()
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    sock.sendall(outgoing.read())
    if stop == "hello":
        return None
    while True:
        data = sock.recv(65536)
        if not data:
            raise ConnectionError("the server ended the handshake")
        incoming.write(data)
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            pass
    answer = outgoing.read()
    if stop == "flight":
        sock.sendall(answer[:len(answer) // 2])
        return None
    tls.write(head_start)
    sock.sendall(answer + outgoing.read())
    return tls, incoming


def open_unfinished_tls(port, count, head_start):
    """COUNT TLS connections from ten loopback addresses (127.0.7.1 to
    127.0.7.10) that stop on their way to a request: in turn after the client
    hello, halfway through the client's second flight, and with half a request
    head (head_start) sent over the finished handshake. The connections, for
    wait_all_closed_tls."""
    held = []
    for i in range(count):
        opened = time.monotonic()
        sock = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=("127.0.7.%d" % (1 + i % 10), 0))
        held.append((sock, _stop_tls(sock, ("hello", "flight", "head")[i % 3], head_start), opened))
    return held


def _answered(session, data):
    """Whether data from the server holds an answer: decrypted over the
    client's finished handshake (the server's own handshake records and
    session tickets are no answer)."""
    if session is None:
        return False
    tls, incoming = session
    incoming.write(data)
    try:
        return tls.read(65536) != b""
    except (ssl.SSLWantReadError, ssl.SSLError):
        return False


def wait_all_closed_tls(held, limit=30.0):
    """(connections still open, the shortest and the longest time from a
    connection's opening to its close, connections the engine answered) once
    the engine has closed every one of open_unfinished_tls's connections or
    the limit has passed; closes them all."""
    start = time.monotonic()
    open_ones, answered, ages = list(held), 0, []
    while open_ones and time.monotonic() - start < limit:
        time.sleep(0.1)
        still = []
        for sock, session, opened in open_ones:
            sock.setblocking(False)
            closed = False
            try:
                while True:
                    data = sock.recv(65536)
                    if data == b"":
                        closed = True
                        break
                    if _answered(session, data):
                        answered += 1
            except BlockingIOError:
                pass
            except OSError:
                closed = True
            if closed:
                ages.append(time.monotonic() - opened)
            else:
                still.append((sock, session, opened))
        open_ones = still
    for sock, _, _ in held:
        sock.close()
    return len(open_ones), min(ages, default=0.0), max(ages, default=0.0), answered
