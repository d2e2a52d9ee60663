#!/usr/bin/python3
"""The engine program started on a data folder whose stored configuration was
damaged on disk after its last change was answered (one byte flipped, its
modification time unchanged), and killed with SIGKILL before one step of its
file writes, each step in turn: the put-back of the last good generation, the
journal that leads from it to the damaged file's content, the rebuilt file,
and every write after them up to the engine's stop. Every start after such a
kill serves the last change answered before the damage, with no alarm; a kill
that lands while the stored entities are being re-created leaves the crash
guard's marker, and that start sets the configuration aside as the guard does.

The steps are counted across the engine's threads by a library preloaded into
it (support/KillAtFileStep.cpp): every rename, link, removal, truncation or
open for writing of a file whose name starts with "default.config.json".
Two folders: a small configuration, written whole at every save with its
change journalled beside the previous generation, and a large one, kept as a
file and a journal of changes, folded into the file once before the damage.
The file rebuilt at such a start, damaged in turn, comes back the same way.
  killed_during_restore_at_start_test.py ENGINE_PATH KILL_AT_FILE_STEP_LIBRARY"""

import json
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

import grpc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from engine_under_test import EngineUnderTest  # noqa: E402
import owned_processes  # noqa: E402
from api_client import Api  # noqa: E402
from stored_generations_at_start_test import damage_in_place, flip_middle  # noqa: E402

ENGINE = None
LIBRARY = None
CONFIG = "default.config.json"
MARKER = "restore_config_started"
ALARM = "SYSTEM_EVENT_SEVERITY_ALARM"
# A bound on one start or stop of the engine, never waited out when it goes well.
WITHIN = 60.0
LARGE_LINES = 5000


def damage(path, inside=None):
    """Flips one byte of the file (at the first `inside`, else in the middle), keeping its modification time."""
    with open(path, "rb") as f:
        good = f.read()
    if inside is None:
        damage_in_place(path, flip_middle(good))
        return
    at = good.find(inside.encode())
    assert at >= 0, "%s does not hold %r" % (path, inside)
    damage_in_place(path, good[:at] + bytes([good[at] ^ 0x01]) + good[at + 1:])


def large_change(change):
    lines = [{"party_line_id": n, "page": "Main",
              "party_line_name": "renamed by change %d" % change if n == change % LARGE_LINES + 1
              else "Production line %d" % n} for n in range(1, LARGE_LINES + 1)]
    return {"configuration_name": "change %d" % change, "configuration_version": change, "party_lines": lines}


class Engine:
    """The engine on one data folder, without the mesh, started and stopped as a user does."""

    def __init__(self):
        self.under_test = EngineUnderTest(ENGINE)
        self.data = self.under_test.data
        with open(os.path.join(self.data, "intramesh.ini"), "a") as ini:
            ini.write("enabled = false\n")
        self.api = None
        self.log_from = 0

    def path(self, name):
        return os.path.join(self.data, name)

    def start(self, env=None):
        self.log_from = os.path.getsize(self.under_test.log_path) if os.path.exists(self.under_test.log_path) else 0
        self.under_test.env = dict(self.under_test.env, **(env or {}))
        try:
            self.under_test.start()
        finally:
            for name in env or {}:
                del self.under_test.env[name]

    def serving(self):
        """Until the engine serves (True) or has ended (False), within the bound."""
        socket_path = self.path("grpc.sock")
        deadline = time.monotonic() + WITHIN
        while time.monotonic() < deadline:
            if self.under_test.process.poll() is not None:
                return False
            if self.api is None and os.path.exists(socket_path):
                try:
                    self.api = Api(socket_path, ready_timeout=1)
                except grpc.FutureTimeoutError:  # not listening yet, or left by an engine killed since
                    pass
            if self.api is not None:
                try:
                    check = self.api.channel.unary_unary("/grpc.health.v1.Health/Check")
                    if check(b"", timeout=1) == b"\x08\x01":
                        return True
                except Exception:  # noqa: BLE001 - not answering yet
                    pass
            time.sleep(0.02)
        raise AssertionError("the engine neither served nor ended:\n" + self.under_test.log_tail())

    def call(self, service, method, request=None):
        code, reply, details = self.api.call_dict(service, method, request)
        if reply is None:
            raise AssertionError("%s/%s: %s %s\n%s" % (service, method, code, details, self.under_test.log_tail()))
        return reply

    def stop(self):
        if self.api is not None:
            self.api.channel.close()
            self.api = None
        if self.under_test.process is not None:
            owned_processes.stop(self.under_test.process, timeout=WITHIN)
            self.under_test.log.close()
            self.under_test.process = None

    def kill(self):
        self.under_test.process.send_signal(signal.SIGKILL)
        self.under_test.process.wait(timeout=WITHIN)
        self.stop()

    def log(self):
        """What the engine logged since its last start."""
        with open(self.under_test.log_path, "rb") as f:
            f.seek(self.log_from)
            return f.read().decode("utf-8", "replace")

    def close(self):
        self.stop()
        self.under_test.stop()


def saved(engine, ids):
    """Waits until the stored file holds the party lines."""
    deadline = time.monotonic() + WITHIN
    while time.monotonic() < deadline:
        try:
            with open(engine.path(CONFIG)) as f:
                if sorted(line["party_line_id"] for line in json.load(f).get("partyLines", [])) == ids:
                    return
        except (OSError, ValueError):
            pass
        time.sleep(0.02)
    raise AssertionError("the configuration was not saved with %s" % ids)


def small_folder(engine):
    """Two party lines added one by one, the second the last change answered."""
    for n in (1, 2):
        engine.call("PartyLineService", "AddPartyLines",
                    {"partylines": [{"party_line_id": 100 + n, "party_line_name": "Line %d" % n}]})
        saved(engine, [101 + i for i in range(n)])
    return lambda e: sorted(line["party_line_id"] for line in
                            e.call("PartyLineService", "GetPartyLines").get("partylines", [])) == [101, 102]


def large_folder(engine):
    """Four changes of a large configuration, the journal folded into the file after the second."""
    engine.call("SystemService", "FullConfiguration", large_change(0))
    engine.call("SystemService", "FullConfiguration", large_change(1))
    deadline = time.monotonic() + WITHIN
    while "The journal of changes is folded into" not in engine.log():
        assert time.monotonic() < deadline, "the journal was not folded:\n" + engine.under_test.log_tail()
        time.sleep(0.05)
    for change in (2, 3):
        engine.call("SystemService", "FullConfiguration", large_change(change))

    def last(e):
        reply = e.call("SystemService", "GetFullConfiguration")
        names = {line.get("party_line_id"): line.get("party_line_name") for line in reply.get("party_lines", [])}
        return (reply.get("configuration_name") == "change 3" and len(names) == LARGE_LINES
                and names.get(4) == "renamed by change 3" and names.get(2) == "Production line 2")
    return last


class KilledDuringRestoreAtStart(unittest.TestCase):
    def check_folder(self, make, damage_inside):
        engine = Engine()
        self.addCleanup(engine.close)
        engine.start()
        self.assertTrue(engine.serving(), engine.under_test.log_tail())
        holds_last_change = make(engine)
        engine.kill()
        damage(engine.path(CONFIG), damage_inside)
        base = tempfile.mkdtemp(prefix="orvex-killed-restore-")
        self.addCleanup(shutil.rmtree, base, True)
        shutil.copytree(engine.data, os.path.join(base, "data"), symlinks=True,
                        ignore=shutil.ignore_patterns("grpc.sock"))

        def fresh():
            shutil.rmtree(engine.data)
            shutil.copytree(os.path.join(base, "data"), engine.data, symlinks=True)

        steps_log = os.path.join(base, "steps")

        def run(kill_at):
            """One start with the library, killed before step kill_at (0: never), then stopped; the steps made."""
            if os.path.exists(steps_log):
                os.remove(steps_log)
            engine.start({"LD_PRELOAD": LIBRARY, "ORVEX_TEST_STEP_NAME": CONFIG,
                          "ORVEX_TEST_STEP_LOG": steps_log, "ORVEX_TEST_KILL_AT": str(kill_at)})
            try:
                engine.serving()
            finally:
                engine.stop()
            if not os.path.exists(steps_log):
                return []
            with open(steps_log) as f:
                return f.read().splitlines()

        def judge(what):
            """The next start, as a user starts it, on the folder the kill left."""
            guarded = os.path.exists(engine.path(MARKER))
            engine.start()
            try:
                self.assertTrue(engine.serving(), what + "\n" + engine.under_test.log_tail())
                conditions = engine.call("SystemEventService", "GetActiveConditions").get("conditions", [])
                if guarded:
                    # The crash guard's start: the configuration is kept aside whole, and said so.
                    self.assertIn("Keeping the configuration aside", engine.log(), what)
                else:
                    self.assertTrue(holds_last_change(engine), what + "\n" + engine.under_test.log_tail())
                    alarms = [c for c in conditions if c.get("severity") == ALARM]
                    self.assertEqual(alarms, [], what)
            finally:
                engine.stop()

        fresh()
        steps = run(0)
        self.assertGreater(len(steps), 3, steps)
        judge("the start without a kill")
        for kill_at in range(1, len(steps) + 1):
            fresh()
            made = run(kill_at)
            with self.subTest(step=kill_at):
                judge("killed before step %d: %s" % (kill_at, made[kill_at - 1] if kill_at <= len(made) else "none"))

        # The file rebuilt over the generation put back, damaged in turn, is rebuilt the same way.
        fresh()
        engine.start()
        self.assertTrue(engine.serving(), engine.under_test.log_tail())
        engine.stop()
        damage(engine.path(CONFIG), damage_inside)
        judge("the rebuilt file damaged in turn")

    def test_a_small_configuration_written_whole(self):
        self.check_folder(small_folder, None)

    def test_a_large_configuration_kept_with_a_journal(self):
        self.check_folder(large_folder, "Production line")


if __name__ == "__main__":
    ENGINE = sys.argv.pop(1)
    LIBRARY = sys.argv.pop(1)
    unittest.main()
