"""Client of NmosFloodProcessTest: the running engine's NMOS Node API port
held by COUNT connections from ten addresses that send nothing or the start
of a request head. The engine (process PID) grows no thread for each, answers
a GET of the node within a second meanwhile, and closes each once its time
for a head (5 s) is over.
  PORT COUNT PID
"""

import socket
import sys
import time

from nmos_http import failures, fail, local


def engine_threads(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def answered(port, what):
    start = time.monotonic()
    status, _, _ = local(port, "/x-nmos/node/v1.3/self")
    took = time.monotonic() - start
    print("%s: GET self answered %d in %.0f ms" % (what, status, took * 1000), flush=True)
    if status != 200 or took > 1.0:
        fail("%s: GET self answered %d after %.2f s" % (what, status, took))


def main():
    port, count, pid = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    answered(port, "before")
    before = engine_threads(pid)
    held = []
    for i in range(count):
        sock = socket.create_connection(("127.0.0.1", port), timeout=2, source_address=("127.0.6.%d" % (1 + i % 10), 0))
        if i % 3 == 0:
            sock.sendall(b"GET /x-nmos/node/v1.3/self HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        held.append(sock)
    opened = time.monotonic()
    answered(port, "with %d idle connections" % count)
    during = engine_threads(pid)
    print("engine threads: %d before, %d with %d connections waiting" % (before, during, count), flush=True)
    if during > before + 40:
        fail("the engine grew %d threads for %d idle connections" % (during - before, count))
    open_ones = list(held)
    while open_ones and time.monotonic() - opened < 30:
        time.sleep(0.2)
        still = []
        for sock in open_ones:
            sock.setblocking(False)
            try:
                if sock.recv(1) != b"":
                    fail("an unfinished head was answered")
            except BlockingIOError:
                still.append(sock)
            except OSError:
                pass
        open_ones = still
    if open_ones:
        fail("%d of %d connections without a head still open" % (len(open_ones), count))
    else:
        print("all %d closed by the engine within %.1f s of opening" % (count, time.monotonic() - opened), flush=True)
    for sock in held:
        sock.close()
    answered(port, "after")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
