"""Many server streams on one connection, then their end, as a client would:
  server_streams_client.py SOCKET PID COUNT ROUNDS GATE
      each round opens COUNT heartbeat streams (SystemService/GetHeartbeatStream)
      on one channel, reads each one's first message, then cancels them all,
      waits for the file GATE-<round> (the test makes it once the engine has
      logged the burst's end; round from 1) and until the engine's thread count
      has settled, and at most 5 s more for its resident memory to come back
      within HANDED_BACK_KB of where it began; prints the engine's (process
      PID) threads and resident kB before and after each round, as JSON."""

import json
import os
import sys
import threading
import time

from api_client import Api

# How far above its start the engine's memory may stay once a round ended (the
# test's bound).
HANDED_BACK_KB = 16 * 1024


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def resident_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def settle(pid, limit=10.0):
    """Waits until the thread count has held for half a second (at most limit s)."""
    end = time.monotonic() + limit
    last, since = threads(pid), time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.05)
        now = threads(pid)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= 0.5:
            break
    return {"threads": threads(pid), "resident_kb": resident_kb(pid)}


def handed_back(pid, bound_kb, limit=5.0):
    """Waits, at most limit s, for the resident memory to fall to bound_kb: the
    engine trims its heap again a moment after a burst ended, since the
    library frees the ended calls after the burst's last one is counted."""
    end = time.monotonic() + limit
    while resident_kb(pid) > bound_kb and time.monotonic() < end:
        time.sleep(0.05)


def wait_for(path, limit=120.0):
    end = time.monotonic() + limit
    while not os.path.exists(path):
        if time.monotonic() > end:
            raise SystemExit("no %s within %d s" % (path, limit))
        time.sleep(0.05)


def main(socket_path, pid, count, rounds, gate):
    api = Api(socket_path)
    method = api.method("SystemService", "GetHeartbeatStream")
    request = api.factory.GetPrototype(method.input_type)()
    reply = api.factory.GetPrototype(method.output_type)
    stream = api.channel.unary_stream("/audio_worker.SystemService/GetHeartbeatStream",
                                      request_serializer=lambda m: m.SerializeToString(),
                                      response_deserializer=reply.FromString)
    figures = {"before": settle(pid), "rounds": []}
    for _ in range(rounds):
        calls = [stream(request, timeout=120) for _ in range(count)]
        firsts = []

        def first(call):
            try:
                next(call)
                firsts.append(1)
            except Exception:  # a call that ended early counts as not served
                pass

        readers = [threading.Thread(target=first, args=(call,)) for call in calls]
        for reader in readers:
            reader.start()
        for reader in readers:
            reader.join(30)
        opened = {"threads": threads(pid), "resident_kb": resident_kb(pid), "served": len(firsts)}
        for call in calls:
            call.cancel()
        wait_for("%s-%d" % (gate, len(figures["rounds"]) + 1))
        settled = settle(pid)
        handed_back(pid, figures["before"]["resident_kb"] + HANDED_BACK_KB)
        settled["resident_kb"] = resident_kb(pid)
        figures["rounds"].append({"open": opened, "after": settled})
    print(json.dumps(figures), flush=True)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
