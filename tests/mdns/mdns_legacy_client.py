"""A legacy unicast mDNS querier of the running engine (RFC 6762 6.7), with
python3-dnslib reading and writing the messages: it asks from a port of the
system's choice, not 5353, and prints what it learnt as one JSON line.

  mdns_legacy_client.py names ADDRESS LABEL...
      SRV, TXT and ANY questions for the instance of these labels (one
      argument a label, a dot in it kept there) in _orvex-core._tcp.local,
      each answered or not, with the records of each answer.
  mdns_legacy_client.py flood ADDRESS COUNT
      COUNT PTR questions as fast as they go, then the answers that came
      within a second of the last, with their bytes.
"""

import json
import socket
import sys
import time

from dnslib import DNSLabel, DNSQuestion, DNSRecord, QTYPE

SERVICE = "_orvex-core._tcp.local"


def text(name):
    """A name as its labels' texts joined by dots, a dot or a backslash inside
    a label escaped with a backslash (RFC 6763 4.3)."""
    return ".".join(label.decode("utf-8", "replace").replace("\\", "\\\\").replace(".", "\\.")
                    for label in name.label)


def querier():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 0))  # the kernel's choice: a legacy querier
    return s


def ask(s, address, labels, qtype, ident):
    query = DNSRecord(q=DNSQuestion(DNSLabel([label.encode() for label in labels]), getattr(QTYPE, qtype)))
    query.header.id = ident
    s.sendto(query.pack(), (address, 5353))
    s.settimeout(3)
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        try:
            data, source = s.recvfrom(9000)
        except socket.timeout:
            break
        reply = DNSRecord.parse(data)
        if reply.header.id != ident:
            continue
        return {"port": source[1],
                "questions": [[text(q.qname), QTYPE[q.qtype]] for q in reply.questions],
                "records": [[text(r.rname), QTYPE[r.rtype], str(r.rdata), r.ttl] for r in reply.rr + reply.ar]}
    return None


def names(address, instance):
    """instance: the instance's labels, each as it is (dots and all)."""
    s = querier()
    labels = instance + SERVICE.split(".")
    answers = {}
    for ident, qtype in enumerate(("SRV", "TXT", "ANY"), start=0x5100):
        answers[qtype] = ask(s, address, labels, qtype, ident)
    print(json.dumps({"name": labels, "answers": answers}), flush=True)


def flood(address, count):
    s = querier()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    sent = 0
    started = time.monotonic()
    for i in range(count):
        query = DNSRecord(q=DNSQuestion(SERVICE, QTYPE.PTR))
        query.header.id = i & 0xFFFF
        data = query.pack()
        s.sendto(data, (address, 5353))
        sent += len(data)
    took = time.monotonic() - started
    answers = answered = 0
    s.settimeout(1)
    while True:
        try:
            data, _ = s.recvfrom(9000)
        except socket.timeout:
            break
        answers += 1
        answered += len(data)
    print(json.dumps({"queries": count, "query_bytes": sent, "seconds": took, "answers": answers,
                      "answer_bytes": answered}), flush=True)


def main():
    mode, address, what = sys.argv[1], sys.argv[2], sys.argv[3:]
    if mode == "names":
        names(address, what)
    else:
        flood(address, int(what[0]))


if __name__ == "__main__":
    main()
