"""The other programs of the port allocator's cases (FreePortProcessTest.cpp).

lease N: leases N ports through free_ports, prints "leased P1 P2 ... end" and
keeps them until killed.
hold: binds eight in ten ports of the allocator's range as another program on
a busy host would: for UDP on every IPv4 address (most), on IPv6 alone, on
127.0.0.1 alone, or for TCP on 127.0.0.1; leaves the ports that end in 9 and
0 free (a lease holds the port after its own), prints "holding N" and keeps
them until killed.
"""

import resource
import socket
import sys
import time

import free_ports


def hold():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    held = []
    for port in range(free_ports.FIRST_LEASED_PORT, free_ports._HIGH):
        kind = port % 10
        if kind in (0, 9):
            continue
        if kind == 1:
            s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            address = ("::", port)
        elif kind == 2:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            address = ("127.0.0.1", port)
        elif kind == 3:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            address = ("127.0.0.1", port)
        else:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            address = ("0.0.0.0", port)
        try:
            s.bind(address)
            if s.type == socket.SOCK_STREAM:
                s.listen(1)
            held.append(s)
        except OSError:
            s.close()
    print("holding %d" % len(held), flush=True)
    time.sleep(600)


def main():
    if sys.argv[1] == "lease":
        ports = [free_ports.free_port() for _ in range(int(sys.argv[2]))]
        print("leased " + " ".join(str(p) for p in ports) + " end", flush=True)
        time.sleep(600)
    elif sys.argv[1] == "hold":
        hold()


if __name__ == "__main__":
    main()
