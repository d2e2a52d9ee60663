"""Connections that hold a web server of the running engine without a request:
COUNT from ten loopback addresses (127.0.6.1 to 127.0.6.10), every third
sending the start of a request head and no more; the engine's thread count;
and the wait for the engine to close them all."""

import socket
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
