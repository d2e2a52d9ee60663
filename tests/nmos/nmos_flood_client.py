"""Client of NmosFloodProcessTest: the running engine's NMOS Node API port
held by COUNT connections from ten addresses that send nothing or the start
of a request head. The engine (process PID) grows no thread for each, answers
a GET of the node within a second meanwhile, and closes each once its time
for a head (5 s) is over.
  PORT COUNT PID
Requests the server cannot read (a malformed request line, a head above the
head limit, a Content-Length that is no number, a body above the body limit,
two Transfer-Encoding fields: each answered, then the connection closed)
get the NMOS error object (error.json), with the CORS headers, and the node
serves on:
  PORT unreadable
"""

import json
import socket
import sys
import time

from nmos_http import failures, fail, judge, local
from unfinished_heads import engine_threads, open_unfinished, wait_all_closed


def answered(port, what):
    start = time.monotonic()
    status, _, _ = local(port, "/x-nmos/node/v1.3/self")
    took = time.monotonic() - start
    print("%s: GET self answered %d in %.0f ms" % (what, status, took * 1000), flush=True)
    if status != 200 or took > 1.0:
        fail("%s: GET self answered %d after %.2f s" % (what, status, took))


def exchange(port, data):
    """Raw bytes to the port, then all it sends until it closes: (status, headers, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(data)
        answer = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            answer += chunk
    if answer.count(b"HTTP/1.1 ") > 1:
        fail("more than one answer on a connection that should have been closed: %r" % answer[:300])
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if len(lines[0].split()) > 1 else 0
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body.decode("utf-8", "replace")


# A request sent after one that must end the connection.
NEXT = b"GET /x-nmos/node/v1.3/self HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def unreadable(port):
    cases = [
        ("a malformed request line", b"NOT A REQUEST\r\n\r\n", 400),
        ("a head above 8 KiB", b"GET /x-nmos/node/v1.3/self HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"a" * 9000 +
         b"\r\n\r\n", 431),
        ("a Content-Length that is no number", b"PATCH /x-nmos/connection/v1.1/single/receivers/x/staged HTTP/1.1\r\n"
         b"Host: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ten\r\n\r\n{}", 400),
        ("a body above the body limit", b"PATCH /x-nmos/connection/v1.1/single/receivers/x/staged HTTP/1.1\r\n"
         b"Host: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2000000\r\n\r\n{", 413),
        # Lengths a proxy in front could read otherwise; the request after
        # them on the connection is never served.
        ("two Transfer-Encoding fields", b"PATCH /x-nmos/connection/v1.1/single/receivers/x/staged HTTP/1.1\r\n"
         b"Host: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: gzip\r\n"
         b"Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" + NEXT, 400),
        ("Transfer-Encoding chunked twice", b"PATCH /x-nmos/connection/v1.1/single/receivers/x/staged HTTP/1.1\r\n"
         b"Host: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + NEXT,
         400),
    ]
    for what, data, expected in cases:
        status, headers, body = exchange(port, data)
        print("%s: %d %s" % (what, status, body), flush=True)
        if status != expected:
            fail("%s answered %d, not %d" % (what, status, expected))
            continue
        if headers.get("content-type") != "application/json":
            fail("%s: content type %s" % (what, headers.get("content-type")))
        if headers.get("access-control-allow-origin") != "*":
            fail("%s: no CORS headers" % what)
        try:
            document = json.loads(body)
        except ValueError:
            fail("%s: the body is not JSON: %r" % (what, body))
            continue
        judge(document, "is04", "error.json", what)
        judge(document, "is05", "error.json", what)
        if document.get("code") != expected or not document.get("error"):
            fail("%s: %s" % (what, document))
    answered(port, "after the unreadable requests")


def main():
    if sys.argv[2] == "unreadable":
        unreadable(int(sys.argv[1]))
        sys.exit(1 if failures else 0)
    port, count, pid = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    answered(port, "before")
    before = engine_threads(pid)
    held, opened = open_unfinished(port, count, b"GET /x-nmos/node/v1.3/self HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    answered(port, "with %d idle connections" % count)
    during = engine_threads(pid)
    print("engine threads: %d before, %d with %d connections waiting" % (before, during, count), flush=True)
    if during > before + 40:
        fail("the engine grew %d threads for %d idle connections" % (during - before, count))
    left, took, replies = wait_all_closed(held, opened)
    if replies:
        fail("%d unfinished heads were answered" % replies)
    if left:
        fail("%d of %d connections without a head still open" % (left, count))
    else:
        print("all %d closed by the engine within %.1f s of opening" % (count, took), flush=True)
    answered(port, "after")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
