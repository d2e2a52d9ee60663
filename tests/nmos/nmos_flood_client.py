"""Client of NmosFloodProcessTest: the running engine's NMOS Node API port
held by COUNT connections from ten addresses that send nothing or the start
of a request head. The engine (process PID) grows no thread for each, answers
a GET of the node within a second meanwhile, and closes each once its time
for a head (5 s) is over.
  PORT COUNT PID
"""

import sys
import time

from nmos_http import failures, fail, local
from unfinished_heads import engine_threads, open_unfinished, wait_all_closed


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
