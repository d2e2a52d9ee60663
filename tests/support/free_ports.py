"""The test peers' ports, leased as the C++ suites lease theirs (FreePort.h).

A port is leased by an exclusive flock on the file named after it in
LEASE_FOLDER, held until this process ends (a killed process's locks drop with
its files), so no other test of the suite, in C++ or Python, gets it meanwhile.
A leased port was free, when leased, for TCP and UDP on every IPv4 and IPv6
address. The ports lie above the engine's SIP media range (RTP 10000-30000,
RTCP beside) and below the kernel's ephemeral range, where a port the kernel
hands out as a connection's source port would be taken again behind the lease.
"""

import fcntl
import os
import socket
import sys
import threading
import time

LEASE_FOLDER = "/tmp/orvex-test-ports"
FIRST_LEASED_PORT = 30002
# Where the ports above the media range run out (a host whose ephemeral range
# starts low), leases continue below the intermesh receive range (7800-7810).
SPARE_FIRST, SPARE_END = 4000, 7800


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


_HIGH = _ephemeral_low()
_CANDIDATES = list(range(FIRST_LEASED_PORT, _HIGH)) + list(range(SPARE_FIRST, min(SPARE_END, _HIGH)))
_PRIMARY = max(1, _HIGH - FIRST_LEASED_PORT)
_lock = threading.Lock()
_next = (os.getpid() * 7919) % _PRIMARY
_held = []  # the lease files, kept open for the process's lifetime


def _usable(port):
    return FIRST_LEASED_PORT <= port < _HIGH or SPARE_FIRST <= port < min(SPARE_END, _HIGH)


def _binds(kind, family, port):
    try:
        s = socket.socket(family, kind)
    except OSError:
        return family == socket.AF_INET6  # no IPv6 here
    with s:
        try:
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                s.bind(("::", port))
            else:
                s.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


def free_for_every_protocol(port):
    """Whether the port can be bound now for TCP and UDP on every IPv4 and IPv6 address."""
    return all(_binds(kind, family, port) for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM)
               for family in (socket.AF_INET, socket.AF_INET6))


def _lock_lease_file(port):
    try:
        os.mkdir(LEASE_FOLDER, 0o1777)
        os.chmod(LEASE_FOLDER, 0o1777)
    except OSError:
        pass
    try:
        f = open(os.path.join(LEASE_FOLDER, str(port)), "a")
    except OSError:
        return None
    try:
        os.fchmod(f.fileno(), 0o666)
    except OSError:
        pass
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return f
    except OSError:
        f.close()
        return None


def free_port_block(count):
    """count consecutive ports leased as free_port leases one, and the port after them, held but not
    handed out (peers bind the port after theirs unasked: RTCP beside RTP, SIP over TLS beside SIP);
    the first, or None where no block is left."""
    global _next
    held = count + 1
    with _lock:
        for _ in range(len(_CANDIDATES)):
            base = _CANDIDATES[_next % len(_CANDIDATES)]
            _next += 1
            locked = []
            for port in range(base, base + held):
                f = _lock_lease_file(port) if _usable(port) else None
                if f is None or not free_for_every_protocol(port):
                    if f is not None:
                        f.close()
                    break
                locked.append(f)
            if len(locked) == held:
                _held.extend(locked)
                _next += held - 1
                return base
            for f in locked:
                f.close()
    return None


def free_port(kind=socket.SOCK_DGRAM):
    """A port leased to this process for its lifetime, free for TCP and UDP on every address when
    leased (kind is the caller's socket kind, for readability: every port serves every protocol)."""
    port = free_port_block(1)
    if port is not None:
        return port
    sys.stderr.write("free_port: no port left to lease in %s; a kernel-chosen one is not held\n" % LEASE_FOLDER)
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
