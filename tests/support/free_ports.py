"""Ports for the test peers, as the C++ suites pick them.

A port below the kernel's ephemeral range: one the kernel handed out could be
handed out again, as the source port of a connection another test opens before
the peer binds it. Each process walks the range from a start of its own.
"""

import itertools
import os
import socket
import time

_LOWEST = 10000


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


_HIGH = _ephemeral_low()
_next = itertools.count(os.getpid() * 7919)


def free_port(kind=socket.SOCK_DGRAM):
    """A port free on every address a moment ago (kind: SOCK_DGRAM or
    SOCK_STREAM): the engine binds its receive ports on every address, so a
    port another program holds on any address of the host is taken for it."""
    span = _HIGH - _LOWEST
    for _ in range(200 if span >= 1000 else 0):
        port = _LOWEST + (next(_next) * 104729) % span
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("0.0.0.0", port))
                return port
            except OSError:
                continue
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def free_udp_port():
    return free_port(socket.SOCK_DGRAM)


def udp_port_bound(port):
    """Whether some socket holds the datagram port (any address, IPv4 or IPv6)."""
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                next(f, None)
                for line in f:
                    local = line.split()[1]
                    if int(local.rsplit(":", 1)[1], 16) == port:
                        return True
        except OSError:
            continue
    return False


def wait_udp_bound(port, timeout=20.0):
    """Waits until a peer program has bound the port; whether it did in time."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if udp_port_bound(port):
            return True
        time.sleep(0.05)
    return False
