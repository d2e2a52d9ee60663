"""The tests' own DNS-SD peer, written from RFC 6762 and RFC 6763:
  mdns_peer.py respond ADDRESS LOG [NAME:PORT:PRI[:PROTO] ...]
    advertises each NAME as a "_nmos-register._tcp" instance on host
    "registry.local" (ADDRESS) at PORT with the IS-04 TXT keys (api_proto
    PROTO, http when not given) and pri=PRI (after a filler record of N bytes
    when "pad=N" is among them; as "_nmos-query._tcp" instances when "query"
    is among them), in one message
    once a second and in answer to every query for the service, and appends
    every record it hears about "_nmos-node._tcp" to LOG, one JSON line per
    message: time, source, whether it was a response, and the records (name,
    type, ttl, and the strings of a TXT). Prints "ready" once listening.
  mdns_peer.py query ADDRESS COUNT
    sends COUNT one-shot queries (RFC 6762 6.7, from a port other than 5353)
    for the PTR of "_nmos-node._tcp.local", each with its own ID, waits up to
    1 s for each reply, and prints one JSON line: how many were answered, the
    TXT strings and TTLs of the last reply, and whether every reply repeated
    its query's ID and question.
  mdns_peer.py query-from OFF ON
    sends a one-shot query for "_nmos-node._tcp.local" from address OFF and
    then one from address ON, waits up to 5 s for the reply to ON, then takes
    what came to OFF meanwhile, and prints one JSON line: whether each was
    answered (a reply to OFF would have left before the one to ON).
  mdns_peer.py flood-then-ask FLOODER ASKER COUNT
    sends COUNT one-shot queries from address FLOODER as fast as they go,
    then one from address ASKER, waits up to 3 s for the reply to ASKER, and
    prints one JSON line: whether ASKER was answered, and how many replies
    FLOODER got."""

import json
import socket
import struct
import sys
import time

GROUP, PORT = "224.0.0.251", 5353
NODE = "_nmos-node._tcp.local"
REGISTER = "_nmos-register._tcp.local"
QUERY = "_nmos-query._tcp.local"


def name_bytes(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def read_name(data, at, steps=64):
    labels, end = [], None
    while steps > 0 and at < len(data):
        steps -= 1
        size = data[at]
        if size >= 0xC0:
            if end is None:
                end = at + 2
            at = (size & 0x3F) << 8 | data[at + 1]
            continue
        if size == 0:
            return ".".join(labels).lower(), end if end is not None else at + 1
        labels.append(data[at + 1:at + 1 + size].decode(errors="replace"))
        at += 1 + size
    raise ValueError("bad name")


def parse(data):
    """(id, flags, questions [(name, type)], records [dict])."""
    ident, flags, qd, an, ns, ar = struct.unpack("!6H", data[:12])
    at, questions, records = 12, [], []
    for _ in range(qd):
        name, at = read_name(data, at)
        questions.append((name, struct.unpack("!H", data[at:at + 2])[0]))
        at += 4
    for _ in range(an + ns + ar):
        name, at = read_name(data, at)
        kind, klass, ttl, size = struct.unpack("!HHIH", data[at:at + 10])
        rdata = data[at + 10:at + 10 + size]
        record = {"name": name, "type": kind, "class": klass, "ttl": ttl}
        if kind == 16:
            strings, p = [], 0
            while p < len(rdata):
                strings.append(rdata[p + 1:p + 1 + rdata[p]].decode(errors="replace"))
                p += 1 + rdata[p]
            record["txt"] = strings
        if kind == 33:
            record["port"] = struct.unpack("!H", rdata[4:6])[0]
        records.append(record)
        at += 10 + size
    return ident, flags, questions, records


def record(name, kind, ttl, rdata):
    return name_bytes(name) + struct.pack("!HHIH", kind, 0x8001, ttl, len(rdata)) + rdata


def registrations(address, entries, pad=0, service=REGISTER):
    """The announcement of the registries; with pad, a TXT record of another
    owner of about that many bytes comes first, so that the registries' records
    lie that far into the message."""
    records = []
    if pad:
        strings = b"".join(bytes([min(255, pad - n)]) + b"p" * min(255, pad - n) for n in range(0, pad, 256))
        records.append(record("padding._http._tcp.local", 16, 120, strings))
    for entry in entries:
        name, port, pri, proto = (entry.split(":") + ["http"])[:4]
        instance = name + "." + service
        txt = b"".join(bytes([len(s)]) + s.encode()
                       for s in ("api_ver=v1.2,v1.3", "api_proto=" + proto, "api_auth=false", "pri=" + pri))
        records += [record(service, 12, 120, name_bytes(instance)),
                    record(instance, 33, 120, struct.pack("!HHH", 0, 0, int(port)) + name_bytes("registry.local")),
                    record(instance, 16, 120, txt)]
    records.append(record("registry.local", 1, 120, socket.inet_aton(address)))
    return struct.pack("!6H", 0, 0x8400, 0, len(records), 0, 0) + b"".join(records)


def respond(address, log_path, entries):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("0.0.0.0", PORT))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(GROUP) + socket.inet_aton(address))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
    sock.settimeout(0.2)
    pad = sum(int(e[4:]) for e in entries if e.startswith("pad="))
    service = QUERY if "query" in entries else REGISTER
    entries = [e for e in entries if not e.startswith("pad=") and e != "query"]
    announcement = registrations(address, entries, pad, service) if entries else None
    print("ready", flush=True)
    last = 0.0
    while True:
        if announcement and time.monotonic() - last >= 1:
            sock.sendto(announcement, (GROUP, PORT))
            last = time.monotonic()
        try:
            data, source = sock.recvfrom(9000)
        except socket.timeout:
            continue
        try:
            ident, flags, questions, records = parse(data)
        except (ValueError, struct.error, IndexError):
            continue
        if announcement and not flags & 0x8000 and any(q[0] == service for q in questions):
            sock.sendto(announcement, (GROUP, PORT))
        about = [r for r in records if r["name"].endswith(NODE) or r["name"] == NODE]
        if about:
            with open(log_path, "a") as log:
                log.write(json.dumps({"time": time.monotonic(), "source": source[0],
                                      "response": bool(flags & 0x8000), "records": records}) + "\n")


def query(address, count):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
    sock.bind((address, 0))
    answered, last, echoed = 0, None, True
    for n in range(count):
        ident = 0x4100 + n
        sock.sendto(struct.pack("!6H", ident, 0, 1, 0, 0, 0) + name_bytes(NODE) + struct.pack("!HH", 12, 1),
                    (GROUP, PORT))
        deadline = time.monotonic() + 1
        while time.monotonic() < deadline:
            sock.settimeout(max(deadline - time.monotonic(), 0.01))
            try:
                data, _ = sock.recvfrom(9000)
            except socket.timeout:
                break
            got, flags, questions, records = parse(data)
            if not flags & 0x8000:
                continue
            answered += 1
            echoed = echoed and got == ident and questions == [(NODE, 12)]
            last = records
            break
    txt = [r["txt"] for r in last or [] if r["type"] == 16]
    print(json.dumps({"answered": answered, "echoed": echoed, "txt": txt[0] if txt else [],
                      "ttls": [r["ttl"] for r in last or []],
                      "classes": [r["class"] for r in last or []]}), flush=True)


def query_from(off, on):
    sockets = {}
    for address in (off, on):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
        sock.bind((address, 0))
        sock.sendto(struct.pack("!6H", 0x4200, 0, 1, 0, 0, 0) + name_bytes(NODE) + struct.pack("!HH", 12, 1),
                    (GROUP, PORT))
        sockets[address] = sock
    answered = {}
    sockets[on].settimeout(5)
    try:
        answered["on"] = bool(parse(sockets[on].recvfrom(9000)[0])[1] & 0x8000)
    except socket.timeout:
        answered["on"] = False
    sockets[off].setblocking(False)
    try:
        sockets[off].recvfrom(9000)
        answered["off"] = True
    except BlockingIOError:
        answered["off"] = False
    print(json.dumps(answered), flush=True)


def flood_then_ask(flooder, asker, count):
    sockets = {}
    for address in (flooder, asker):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        sock.bind((address, 0))
        sockets[address] = sock
    for n in range(count):
        sockets[flooder].sendto(struct.pack("!6H", n & 0xFFFF, 0, 1, 0, 0, 0) + name_bytes(NODE) +
                                struct.pack("!HH", 12, 1), (GROUP, PORT))
    sockets[asker].sendto(struct.pack("!6H", 0x4300, 0, 1, 0, 0, 0) + name_bytes(NODE) + struct.pack("!HH", 12, 1),
                          (GROUP, PORT))
    sockets[asker].settimeout(3)
    try:
        asked = parse(sockets[asker].recvfrom(9000)[0])
        answered = bool(asked[1] & 0x8000) and asked[0] == 0x4300
    except socket.timeout:
        answered = False
    sockets[flooder].setblocking(False)
    replies = 0
    while True:
        try:
            sockets[flooder].recvfrom(9000)
            replies += 1
        except BlockingIOError:
            break
    print(json.dumps({"asker": answered, "flooder": replies}), flush=True)


if sys.argv[1] == "respond":
    respond(sys.argv[2], sys.argv[3], sys.argv[4:])
elif sys.argv[1] == "query":
    query(sys.argv[2], int(sys.argv[3]))
elif sys.argv[1] == "query-from":
    query_from(sys.argv[2], sys.argv[3])
elif sys.argv[1] == "flood-then-ask":
    flood_then_ask(sys.argv[2], sys.argv[3], int(sys.argv[4]))
