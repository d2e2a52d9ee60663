#!/usr/bin/python3
"""What one change of a panel user or role costs the engine as the users held
grow, with and without browser panels signed in.

For each N (100, 1,000 and 5,000 by default) a fresh engine gets N party
lines, N roles (role i on line i) and N users; users 1 to --panels hold
role 1, every other user i holds role i. Then, first with no panel and again
with --panels panel websockets signed in (each of users 1 to --panels
signs in, opens "/ws" and binds it with "/connect"; no WebRTC), the engine's
CPU time (its process CPU clock, all threads) of:

- a role change: SetRoles of role 1 alone, its lines switched between [1]
  and [1, 2] (line 2 stays claimed by role 2, so no other role's lines
  move); every signed-in panel holds role 1 and must be told its new list;
- a user change: UpdateUser of user N, which has no panel, its roles switched
  between [N] and [N, N - 1];
- a panel user's change: UpdateUser of user 2 (with --panels), its roles
  switched between [1] and [1, 3]; its one panel stays on role 1, keeps its
  list and must be told that its role choices changed ("orvex.roles_changed").

Each change is followed by the wait for every panel it must reach to get
what it must be told, then by the same settle time for every kind (two
ticks of the panel's level thread, which sends the lists); the CPU the idle
engine spends over as long, measured between the changes, is taken off.
Printed per N the median over --changes changes of each kind, and at the
end a table of every figure beside its ceiling, measured in the same run:
the role change at 100 users with the same panels, the user change at 100
users with no panel; the limit is 1.5x.

  panel_change_cost.py --engine build/engine/OrvexCoreEngine [--sizes 100,1000,5000]
                       [--panels 50] [--changes 30] [--cpus 3]

Not run by ctest: it takes minutes.
"""

import argparse
import http.client
import json
import os
import select
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import websocket

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

import plant_scale_bench  # noqa: E402
from process_cpu import cpu_clock  # noqa: E402
from free_ports import free_port  # noqa: E402

LIMIT = 1.5
SETTLE_S = 0.3  # after the last panel was told: two level ticks and some
BATCH = 500
PASSWORD = "panel secret"

def write_settings(data, mesh):
    with open(os.path.join(data, "audio_mixing_engine.ini"), "w") as f:
        f.write("[system_config]\nrpc_port = %d\nrpc_bind_address = 127.0.0.1\nignore_master_clock = true\n"
                % free_port(socket.SOCK_STREAM))
    with open(os.path.join(data, "intramesh.ini"), "w") as f:
        if mesh:
            f.write("[intramesh]\nenabled = true\nraft_endpoint = 127.0.0.1:%d\n" % free_port(socket.SOCK_STREAM))
        else:
            f.write("[intramesh]\nenabled = false\n")
    key, certificate = os.path.join(data, "panel.key"), os.path.join(data, "panel.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", certificate, "-days", "2", "-subj", "/CN=panel.test",
                    "-addext", "subjectAltName=DNS:panel.test,IP:127.0.0.1"], check=True, capture_output=True)
    port = free_port()
    with open(os.path.join(data, "web_panel.ini"), "w") as f:
        f.write("[web_panel]\nweb_port = %d\nwebrtc_udp_port = %d\n[certificates]\ncertificate_file = %s\n"
                "private_key_file = %s\n[webrtc]\nadvertised_addresses = 127.0.0.1\n"
                "advertise_local_addresses = false\nadvertise_connected_address = false\n"
                % (port, port, certificate, key))
    return port


def https(port, method, path, body=None, cookie=None):
    """(status, JSON answer or None, the session cookie it set or None)."""
    connection = http.client.HTTPSConnection("127.0.0.1", port, timeout=30,
                                             context=ssl._create_unverified_context())
    headers = {"Content-Type": "application/json"}
    if cookie:
        headers["Cookie"] = cookie
    connection.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
    answer = connection.getresponse()
    text = answer.read()
    session = None
    for name, value in answer.getheaders():
        if name.lower() == "set-cookie" and value.startswith("orvex_session="):
            session = value.split(";", 1)[0]
    connection.close()
    try:
        parsed = json.loads(text) if text else None
    except ValueError:
        parsed = None
    return answer.status, parsed, session


class Panel:
    """One signed-in panel websocket; a reader thread counts the party-line lists it gets."""

    def __init__(self, port, user, reset_code, role):
        status, answer, _ = https(port, "POST", "/reset-password",
                                  {"userId": user, "currentPassword": reset_code, "password": PASSWORD})
        if status != 200:
            sys.exit("reset-password %s: %s %s" % (user, status, answer))
        status, answer, self.cookie = https(port, "POST", "/login", {"userId": user, "password": PASSWORD})
        if status != 200 or not self.cookie:
            sys.exit("login %s: %s %s" % (user, status, answer))
        status, answer, _ = https(port, "POST", "/select-role", {"roleId": role}, self.cookie)
        if status != 200:
            sys.exit("select-role %s: %s %s" % (user, status, answer))
        self.lists = 0
        self.roles = 0
        self.frames = 0
        self.cond = threading.Condition()
        self.token = None
        for attempt in range(50):
            try:
                self.ws = websocket.create_connection("wss://127.0.0.1:%d/ws" % port,
                                                      sslopt={"cert_reqs": ssl.CERT_NONE}, timeout=30)
                break
            except Exception:
                time.sleep(0.2)
        else:
            sys.exit("no websocket for %s" % user)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        with self.cond:
            if not self.cond.wait_for(lambda: self.token is not None, 30):
                sys.exit("no connection token for %s" % user)
        status, answer, _ = https(port, "POST", "/connect", {"connToken": self.token, "protocol": 4}, self.cookie)
        if status != 200:
            sys.exit("connect %s: %s %s" % (user, status, answer))

    def _read(self):
        while True:
            try:
                if not self.ws.sock.pending():
                    readable, _, _ = select.select([self.ws.sock], [], [], 0.5)
                    if not readable:
                        continue
                text = self.ws.recv()
            except Exception:
                return
            if not text:
                return
            frame = json.loads(text)
            with self.cond:
                self.frames += 1
                if frame.get("type") == "connection":
                    self.token = frame.get("token")
                if frame.get("type") == "orvex.get_party_lines":
                    self.lists += 1
                if frame.get("type") == "orvex.roles_changed":
                    self.roles += 1
                self.cond.notify_all()

    def list_count(self, what="lists"):
        with self.cond:
            return getattr(self, what)

    def wait_lists(self, count, timeout=10, what="lists"):
        with self.cond:
            return self.cond.wait_for(lambda: getattr(self, what) >= count, timeout)

    def close(self):
        try:
            self.ws.close()
        except Exception:
            pass


class RunningEngine(plant_scale_bench.RunningEngine):
    """The engine as plant_scale_bench.py starts it, with its CPU clock."""

    def __init__(self, binary, data, cpus):
        super().__init__(binary, data, cpus)
        self.clock = cpu_clock(self.process.pid)

    def cpu(self):
        return time.clock_gettime(self.clock)

    def call(self, service, method, fields):
        answer = self.api.invoke(service, method, fields)
        status = getattr(answer, "status", None)
        if status is not None and (list(status) != [1] * len(status) if hasattr(status, "__len__") else status != 1):
            sys.exit("%s answered %s" % (method, answer))
        return answer


def set_up(engine, n, panels):
    for first in range(1, n + 1, BATCH):
        ids = range(first, min(n, first + BATCH - 1) + 1)
        engine.call("PartyLineService", "AddPartyLines",
                    {"partylines": [{"partyLineId": i, "partyLineName": "Line %d" % i} for i in ids]})
        engine.call("WebUserService", "SetRoles",
                    {"roles": [{"roleId": i, "name": "role %d" % i, "partyLineIds": [i]} for i in ids]})
    codes = {}
    for i in range(1, n + 1):
        user = "user%05d" % i
        codes[user] = engine.call("WebUserService", "CreateUser", {"userId": user}).reset_token
        role = 1 if i <= panels else i
        engine.call("WebUserService", "UpdateUser", {"userId": user, "roleIds": [role], "defaultRoleId": role})
    return codes


def measure(what, engine, changes, count, idle_pairs, told="lists"):
    """The median engine CPU of one change, the idle engine's taken off; each
    change is (call, panels that must get a list), and each differs from the
    one before (a change kind keeps its own count across calls)."""
    costs = []
    for _ in range(count):
        call, reached = changes()
        # The idle engine over a window as long as a change's.
        began, before = time.monotonic(), engine.cpu()
        time.sleep(idle_pairs)
        idle_rate = (engine.cpu() - before) / (time.monotonic() - began)
        wanted = [(panel, panel.list_count(told) + 1) for panel in reached]
        began, before = time.monotonic(), engine.cpu()
        call()
        for panel, at_least in wanted:
            if not panel.wait_lists(at_least, what=told):
                sys.exit("%s: a panel was not told of the change" % what)
        time.sleep(SETTLE_S)
        took = engine.cpu() - before
        costs.append(max(0.0, took - idle_rate * (time.monotonic() - began)))
    return statistics.median(costs)


def run(binary, n, panel_count, count, cpus, keep, mesh):
    data = tempfile.mkdtemp(prefix="orvex-change-cost-")
    engine = None
    panels = []
    try:
        port = write_settings(data, mesh)
        engine = RunningEngine(binary, data, cpus)
        started = time.monotonic()
        codes = set_up(engine, n, panel_count)
        print("N=%d: made in %.1f s" % (n, time.monotonic() - started), flush=True)
        last = "user%05d" % n

        turns = {}

        def turn(kind):
            turns[kind] = turns.get(kind, 0) + 1
            return turns[kind] % 2

        def role_change():
            index = turn("role")
            lines = [1, 2] if index % 2 else [1]
            return (lambda: engine.call("WebUserService", "SetRoles",
                                        {"roles": [{"roleId": 1, "name": "role 1", "partyLineIds": lines}]}),
                    panels)

        def user_change():
            index = turn("user")
            roles = [n, n - 1] if index % 2 else [n]
            return (lambda: engine.call("WebUserService", "UpdateUser",
                                        {"userId": last, "roleIds": roles, "defaultRoleId": n}), [])

        def panel_user_change():
            index = turn("panel user")
            # User 2's one panel: role 1 with or without role 3 beside it (a new list of its roles).
            roles = [1, 3] if index % 2 else [1]
            return (lambda: engine.call("WebUserService", "UpdateUser",
                                        {"userId": "user00002", "roleIds": roles, "defaultRoleId": 1}),
                    panels[1:2])

        result = {}
        time.sleep(2)  # the saves of the set-up settle
        result[("role", 0)] = measure("role change", engine, role_change, count, SETTLE_S)
        result[("user", 0)] = measure("user change", engine, user_change, count, SETTLE_S)
        for i in range(1, panel_count + 1):
            user = "user%05d" % i
            panels.append(Panel(port, user, codes[user], 1))
        time.sleep(2)
        result[("role", panel_count)] = measure("role change", engine, role_change, count, SETTLE_S)
        result[("user", panel_count)] = measure("user change", engine, user_change, count, SETTLE_S)
        if panel_count >= 2:
            # Its list stays role 1's: the panel is told its role choices changed.
            result[("panel user", panel_count)] = measure("panel user change", engine, panel_user_change, count, SETTLE_S,
                                                          told="roles")
        for (kind, with_panels), cost in result.items():
            print("  %-10s change, %2d panels: %8.3f ms" % (kind, with_panels, cost * 1000), flush=True)
        return result
    finally:
        for panel in panels:
            panel.close()
        if engine is not None:
            if engine.process.poll() is None:
                engine.stop()
        if keep:
            print("  data folder kept: %s" % data)
        else:
            shutil.rmtree(data, ignore_errors=True)


def report(sizes, results, panels, mesh):
    first = results[sizes[0]]
    ceilings = {("role", 0): ("role", 0), ("user", 0): ("user", 0), ("role", panels): ("role", panels),
                ("user", panels): ("user", 0), ("panel user", panels): ("user", 0)}
    print("\nEngine CPU of one change (mesh %s), and its multiple of the ceiling measured at N=%d (limit %.1fx)" %
          ("on" if mesh else "off", sizes[0], LIMIT))
    print("  %-28s" % "N" + "".join("%20d" % n for n in sizes) + "   ceiling")
    for key, ceiling_key in ceilings.items():
        if key not in first:
            continue
        ceiling = first[ceiling_key]
        cells = []
        for n in sizes:
            cost = results[n][key]
            growth = cost / ceiling if ceiling > 0 else float("inf")
            cells.append("%20s" % ("%.3f ms %.2fx%s" % (cost * 1000, growth, "" if growth <= LIMIT else " !")))
        label = "%s change, %d panels" % key
        print("  %-28s" % label + "".join(cells) + "   %s change, %d panels at N=%d" %
              (ceiling_key[0], ceiling_key[1], sizes[0]))
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--engine", default=os.path.join(HERE, "..", "build", "engine", "OrvexCoreEngine"))
    parser.add_argument("--sizes", default="100,1000,5000")
    parser.add_argument("--panels", type=int, default=50)
    parser.add_argument("--changes", type=int, default=30)
    parser.add_argument("--cpus", default="", help="taskset CPU list for the engine")
    parser.add_argument("--keep", action="store_true", help="keep each data folder")
    parser.add_argument("--mesh", choices=("on", "off"), default="on",
                        help="the engine's mesh node running alone (as an engine starts by default) or disabled")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    results = {n: run(os.path.abspath(args.engine), n, args.panels, args.changes, args.cpus, args.keep,
                     args.mesh == "on")
               for n in sizes}
    report(sizes, results, args.panels, args.mesh == "on")
    return 0


if __name__ == "__main__":
    sys.exit(main())
