"""A TURN server for one test: it grants every allocation (no authentication,
a one-second lifetime, so the client refreshes within a second) and refuses the
refresh of the first client with 437 (allocation mismatch), as a relay that
restarted answers. Later clients' refreshes and every permission are granted.

  turn_refusing_refresh.py PORT
      prints "ready" once it listens, then one line per allocation granted.
"""

import socket
import struct
import sys

MAGIC = 0x2112A442
ALLOCATE, REFRESH, CREATE_PERMISSION = 0x003, 0x004, 0x008
SUCCESS, ERROR = 0x100, 0x110


def attribute(kind, value):
    return struct.pack("!HH", kind, len(value)) + value + b"\0" * ((4 - len(value) % 4) % 4)


def xor_address(ip, port):
    address = struct.unpack("!I", socket.inet_aton(ip))[0] ^ MAGIC
    return struct.pack("!BBHI", 0, 1, port ^ (MAGIC >> 16), address)


def answer(sock, peer, kind, transaction, body=b""):
    sock.sendto(struct.pack("!HHI", kind, len(body), MAGIC) + transaction + body, peer)


def main(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", port))
    print("ready", flush=True)
    first_client = None
    relays = 0
    while True:
        data, peer = sock.recvfrom(2048)
        if len(data) < 20:
            continue
        kind = struct.unpack("!H", data[:2])[0]
        method, transaction = kind & 0x3EEF, data[8:20]
        if method == ALLOCATE:
            relays += 1
            if first_client is None:
                first_client = peer
            body = (attribute(0x0016, xor_address("127.0.0.1", 50000 + relays)) +
                    attribute(0x0020, xor_address(peer[0], peer[1])) + attribute(0x000D, struct.pack("!I", 1)))
            answer(sock, peer, method | SUCCESS, transaction, body)
            print("allocated relay 127.0.0.1:%d" % (50000 + relays), flush=True)
        elif method == REFRESH and peer == first_client:
            answer(sock, peer, method | ERROR, transaction,
                   attribute(0x0009, struct.pack("!HBB", 0, 4, 37) + b"Allocation Mismatch"))
        elif method in (REFRESH, CREATE_PERMISSION):
            answer(sock, peer, method | SUCCESS, transaction)


if __name__ == "__main__":
    main(int(sys.argv[1]))
