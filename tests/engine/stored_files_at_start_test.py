#!/usr/bin/python3
"""The engine program started on a data folder whose stored configuration or
panel users file is damaged (written there by hand, with no earlier
generation beside it): the file is set aside (kept as found beside it) and
the start says so as an active condition, not only in the log, read with the
project's own client (scripts/orvex): "config/stored_set_aside" names the
stored document's kept copy and why, "web_users/users_file" the users file,
what was read of it and where it is kept, "web_users/session_removals_file" the
panel session removals kept for the mesh. A damaged file the engine starts
without is an ALARM; a document of which only some entries are left out, or
one set aside by the crash guard, a WARNING. A data folder without damage
raises neither.
  stored_files_at_start_test.py ENGINE_PATH"""

import glob
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from engine_under_test import ROOT, EngineUnderTest  # noqa: E402

ORVEX = os.path.join(ROOT, "scripts", "orvex")
ENGINE = None
WAIT = 60
STORED = "config/stored_set_aside"
USERS = "web_users/users_file"
REMOVALS = "web_users/session_removals_file"
GOOD_DOCUMENT = '{"inboundAudioStreams":[{"session_id":1,"sample_rate":48000}],"outboundAudioStreams":[{"session_id":2}]}'
GOOD_USERS = '{"users": [{"userId": "first"}, {"userId": "second"}], "roles": []}'
WARNING = "SYSTEM_EVENT_SEVERITY_WARNING"
ALARM = "SYSTEM_EVENT_SEVERITY_ALARM"


class StoredFilesSetAsideAtStart(unittest.TestCase):
    def start(self, files):
        engine = EngineUnderTest(ENGINE)
        self.addCleanup(engine.stop)
        for name, text in files.items():
            with open(os.path.join(engine.data, name), "w") as f:
                f.write(text)
        engine.start()
        engine.wait_for_socket()
        return engine

    def orvex(self, engine, *args):
        done = subprocess.run([ORVEX, "--wait", str(WAIT)] + list(args), capture_output=True, text=True,
                              env=engine.env, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def conditions(self, engine):
        answer = self.orvex(engine, "SystemEventService/GetActiveConditions")
        return {c.get("conditionId"): c for c in answer.get("conditions", [])}

    def test_each_damaged_file_set_aside_at_start_raises_its_condition(self):
        document = os.path.join("{data}", "default.config.json")
        cases = [
            # (name, files written, condition, texts of its detail, kept file's pattern, severity)
            ("a truncated stored document", {"default.config.json": GOOD_DOCUMENT[:40]}, STORED,
             [document + " is not JSON (at byte ", "the engine started without it"], "default.config.json.refused-*",
             ALARM),
            ("a stored document that is no object", {"default.config.json": "[1, 2]"}, STORED,
             [document + " holds array, not an object"], "default.config.json.refused-*", ALARM),
            ("a wrong-typed stored entry",
             {"default.config.json": '{"inboundAudioStreams":[{"session_id":1},{"sample_rate":"fast"}]}'}, STORED,
             ["1 stored entries of " + document + " could not be read and are left out"],
             "default.config.json.unreadable-entries-*", WARNING),
            ("a restore that did not finish", {"default.config.json": GOOD_DOCUMENT, "restore_config_started": ""},
             STORED, ["A restore of " + document + " did not finish"], "default.config.json.restore-crashed-*",
             WARNING),
            ("a users file that is not JSON", {"web_users.json": GOOD_USERS[:30]}, USERS,
             [os.path.join("{data}", "web_users.json") + " cannot be read: ", "0 user(s), 0 role(s)"],
             "web_users.json.refused-*", ALARM),
            ("a users file whose roles are no list",
             {"web_users.json": '{"users": [{"userId": "first"}], "roles": {"roleId": 1}}'}, USERS,
             ['"roles" is not an array', "1 user(s), 0 role(s)"], "web_users.json.refused-*", ALARM),
            ("a file of panel session removals that is not JSON",
             {"panel_session_removals.json": '{"sessions": {"ab'}, REMOVALS,
             [os.path.join("{data}", "panel_session_removals.json") + " cannot be read: ", "reset their users"],
             "panel_session_removals.json.refused-*", ALARM),
        ]
        for name, files, condition, texts, kept, severity in cases:
            with self.subTest(name):
                engine = self.start(files)
                active = self.conditions(engine)
                self.assertIn(condition, active, active)
                detail = active[condition].get("detail", "")
                for text in texts:
                    self.assertIn(text.format(data=engine.data), detail)
                copies = glob.glob(os.path.join(engine.data, kept))
                self.assertEqual(len(copies), 1, os.listdir(engine.data))
                self.assertIn("it is kept as " + copies[0], detail)
                with open(copies[0]) as f:
                    self.assertEqual(f.read(), next(iter(files.values())))
                self.assertEqual(active[condition].get("severity"), severity, active[condition])
                engine.stop()

    def test_a_users_file_kept_at_start_stays_as_found_when_changes_are_saved(self):
        engine = self.start({"web_users.json": GOOD_USERS[:30]})
        copies = glob.glob(os.path.join(engine.data, "web_users.json.refused-*"))
        self.assertEqual(len(copies), 1, os.listdir(engine.data))
        self.assertIn("it is kept as " + copies[0], self.conditions(engine)[USERS].get("detail", ""))
        self.orvex(engine, "WebUserService/CreateUser", '{"userId": "carol"}')
        self.assertEqual(glob.glob(os.path.join(engine.data, "web_users.json.refused-*")), copies)
        with open(copies[0]) as f:
            self.assertEqual(f.read(), GOOD_USERS[:30])

    def test_a_folder_without_damage_raises_neither(self):
        engine = self.start({"default.config.json": GOOD_DOCUMENT, "web_users.json": GOOD_USERS})
        active = self.conditions(engine)
        self.assertNotIn(STORED, active)
        self.assertNotIn(USERS, active)


if __name__ == "__main__":
    ENGINE = sys.argv.pop(1)
    unittest.main()
