#!/usr/bin/python3
"""What one change of the configuration costs the engine with its save, and
how long after its answer it is in the data folder, as the configuration grows.

For each N (100, 1,000 and 5,000 by default) a fresh engine gets the 240
talkers of plant_scale_bench.py, N lines (AddPartyLines of 500 at a time) and
2N joins (two talkers a line, one JoinPartyLine each). Then --changes times
each, in turn:

- a line change: UpdatePartyLines of one line, its name changed;
- a join: JoinPartyLine of a third talker to one line (a LeavePartyLine of it
  follows, not measured);
- a line change at the fold: a rename saved, then after the quiet second less
  the settle time (plus 0 to 35 ms, in turn) a second rename, whose save meets
  the journal's fold into the file (its CPU figure holds the fold's and the
  idle engine's).

For each change: the time from its answer until the configuration file or its
journal ("default.config.json.journal") holds it (a rename: its new name is
in one of them, polled every 2 ms; a join: either changed, polled every
0.2 ms; the sync that follows is in the CPU figure), and the engine's CPU time (its
process CPU clock, all threads) from the call until then, the CPU the idle
engine spends over as long, measured just before each change, taken off.
Changes are --window seconds apart, so that a journal's fold into the file
after its quiet second comes between them (its cost, one whole write per
quiet spell, is not in the figures: the idle engine's periodic rebuild makes
a figure over so long a window too noisy). Printed per N: the medians (and the longest time to saved), and at
the end each figure as a multiple of its figure at the first size. With
--panels K, K browser panels are signed in over websockets during the changes
(users 1 to K of role 1, role i on line i, signed in as panel_change_cost.py
signs them in), so that a change's cost beside signed-in panels can be set against
its cost without them (a run without --panels, its first size the ceiling).

  config_save_cost.py --engine build/engine/OrvexCoreEngine [--sizes 100,1000,5000]
                      [--changes 20] [--window 1.6] [--cpus 9] [--client-cpus 11] [--panels 50]

Not run by ctest: it takes minutes.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

import panel_change_cost  # noqa: E402
import plant_scale_bench  # noqa: E402
from orvex_grpc import message  # noqa: E402

BATCH = 500
POLL_S = 0.0002
# The engine's quiet spell before it folds the journal into the file, and the
# settle time from a change's answer to its save.
FOLD_QUIET_S = 1.0
SETTLE_S = 0.1


def stored_state(data):
    state = []
    for name in ("default.config.json", "default.config.json.journal"):
        try:
            st = os.stat(os.path.join(data, name))
            state.append((st.st_ino, st.st_size, st.st_mtime_ns))
        except FileNotFoundError:
            state.append(None)
    return state


def join_request(line, index, leave=False):
    request = message("LeavePartyLineRequest" if leave else "JoinPartyLineRequest")
    request.party_line_id = line
    session, channel = plant_scale_bench.talker(index % plant_scale_bench.TALKERS)
    request.talk_channel.entity_type = plant_scale_bench.INBOUND_CHANNEL
    request.talk_channel.session_id = session
    request.talk_channel.channel_index = channel
    return request


def set_up(engine, n):
    plant_scale_bench.add_talkers(engine, plant_scale_bench.TALKERS)
    for first in range(1, n + 1, BATCH):
        engine.call("PartyLineService", "AddPartyLines",
                    {"partylines": [{"partyLineId": i, "partyLineName": "Line %d" % i}
                                    for i in range(first, min(n, first + BATCH - 1) + 1)]})
    for line in range(1, n + 1):
        for side in range(2):
            answer = engine.api.invoke("PartyLineService", "JoinPartyLine",
                                       join_request(line, 2 * (line - 1) + side))
            if answer.status != 1:
                sys.exit("JoinPartyLine %d answered %s" % (line, answer))


def holds(data, text):
    """Whether the configuration file or its journal holds the text."""
    needle = text.encode()
    for name in ("default.config.json.journal", "default.config.json"):
        try:
            with open(os.path.join(data, name), "rb") as f:
                if needle in f.read():
                    return True
        except FileNotFoundError:
            pass
    return False


def measure(engine, data, call, window, saved_text=None, idle=True):
    """(seconds from the answer until the folder holds the change, CPU to then), the idle engine's taken off.

    With saved_text the folder holds the change once its file or journal holds
    the text; otherwise once either of them changed."""
    began, before = time.monotonic(), engine.cpu()
    if idle:
        time.sleep(window)
    idle_rate = (engine.cpu() - before) / max(1e-6, time.monotonic() - began) if idle else 0.0
    was = stored_state(data)
    began, before = time.monotonic(), engine.cpu()
    call()
    answered = time.monotonic()
    deadline = answered + 10
    while (not holds(data, saved_text)) if saved_text else stored_state(data) == was:
        if time.monotonic() > deadline:
            sys.exit("the change was not saved within 10 s")
        time.sleep(POLL_S if not saved_text else 10 * POLL_S)
    durable = time.monotonic()
    to_durable = engine.cpu() - before - idle_rate * (durable - began)
    if idle:
        time.sleep(max(0.0, answered + window - time.monotonic()))
    return durable - answered, max(0.0, to_durable)


def sign_in_panels(engine, port, n, count):
    """`count` websocket panels signed in, users 1 to `count` of role 1, as panel_change_cost.py signs them in.

    Role i holds line i, as panel_change_cost.py makes them: a line no role
    claims is open to every role, and a change of it is every panel's."""
    for first in range(1, n + 1, BATCH):
        engine.call("WebUserService", "SetRoles",
                    {"roles": [{"roleId": i, "name": "role %d" % i, "partyLineIds": [i]}
                               for i in range(first, min(n, first + BATCH - 1) + 1)]})
    panels = []
    for i in range(1, count + 1):
        user = "user%05d" % i
        code = engine.call("WebUserService", "CreateUser", {"userId": user}).reset_token
        engine.call("WebUserService", "UpdateUser", {"userId": user, "roleIds": [1], "defaultRoleId": 1})
        panels.append(panel_change_cost.Panel(port, user, code, 1))
    return panels


def run(binary, n, changes, window, cpus, client_cpus, keep, panel_count=0):
    data = tempfile.mkdtemp(prefix="orvex-save-cost-")
    engine = None
    panels = []
    try:
        if panel_count:
            port = panel_change_cost.write_settings(data, True)
        else:
            plant_scale_bench.write_settings(data)
        engine = panel_change_cost.RunningEngine(binary, data, cpus)
        while not engine.serving():
            time.sleep(0.01)
        if client_cpus:
            os.sched_setaffinity(0, {int(c) for c in client_cpus.split(",")})
        set_up(engine, n)
        if panel_count:
            panels = sign_in_panels(engine, port, n, panel_count)
        time.sleep(3)  # the setup's saves and a fold settle
        results = {"line change": [], "join": [], "at the fold": []}
        for i in range(changes):
            line = 1 + (i * 7919) % n

            def rename(name="Line %d change %d" % (line, i)):
                engine.call("PartyLineService", "UpdatePartyLines",
                            {"partylines": [{"partyLineId": line, "partyLineName": name}]})

            def join():
                answer = engine.api.invoke("PartyLineService", "JoinPartyLine", join_request(line, 2 * n + i))
                if answer.status != 1:
                    sys.exit("JoinPartyLine answered %s" % answer)

            results["line change"].append(measure(engine, data, rename, window, "Line %d change %d\"" % (line, i)))
            results["join"].append(measure(engine, data, join, window))
            engine.api.invoke("PartyLineService", "LeavePartyLine", join_request(line, 2 * n + i, leave=True))
            # A rename saved just as the journal's fold after its quiet second
            # runs: the time before the settle ends is stepped over the fold.
            time.sleep(window)
            name = "Line %d fold %d" % (line, i)
            rename(name + " first")
            while not holds(data, name + " first\""):
                time.sleep(10 * POLL_S)
            time.sleep(FOLD_QUIET_S - SETTLE_S + (i % 8) * 0.005)
            results["at the fold"].append(
                measure(engine, data, lambda: rename(name), window, name + "\"", idle=False))
        size = os.path.getsize(os.path.join(data, "default.config.json"))
        summary = {}
        for kind, runs in results.items():
            summary[kind] = tuple(statistics.median(r[k] for r in runs) for k in range(2))
            print("N=%d %-12s answer to saved %7.1f ms (most %7.1f)  CPU to saved %6.1f ms  (file %d bytes, %d panels)"
                  % (n, kind, summary[kind][0] * 1000, max(r[0] for r in runs) * 1000, summary[kind][1] * 1000,
                     size, len(panels)), flush=True)
        return summary
    finally:
        for panel in panels:
            panel.close()
        if engine:
            engine.stop()
        if keep:
            print("kept", data)
        else:
            shutil.rmtree(data, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", default=os.path.join(HERE, "..", "build", "engine", "OrvexCoreEngine"))
    parser.add_argument("--sizes", default="100,1000,5000")
    parser.add_argument("--changes", type=int, default=20)
    parser.add_argument("--window", type=float, default=1.6)
    parser.add_argument("--cpus", default="", help="taskset CPU list for the engine")
    parser.add_argument("--client-cpus", default="", help="CPU list for this client")
    parser.add_argument("--keep", action="store_true", help="keep each data folder")
    parser.add_argument("--panels", type=int, default=0,
                        help="websocket panels signed in during the changes (users of role 1; role i holds line i)")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    results = {n: run(args.engine, n, args.changes, args.window, args.cpus, args.client_cpus, args.keep, args.panels)
                for n in sizes}
    first = sizes[0]
    print("\nAgainst N=%d (answer to saved / CPU to saved):" % first)
    for kind in results[first]:
        cells = []
        for n in sizes:
            base, now = results[first][kind], results[n][kind]
            cells.append("N=%d: %s" % (n, " / ".join("%.2fx" % (now[k] / base[k] if base[k] > 0 else float("nan"))
                                                    for k in range(2))))
        print("  %-12s %s" % (kind, "   ".join(cells)))


if __name__ == "__main__":
    main()
