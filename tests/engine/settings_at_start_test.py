#!/usr/bin/python3
"""The engine program started on settings files with a fault that --check-config
finds: each fault is said at start too, in the log with its setting, file and
line and as the active condition "config/settings", read with the project's
own client (scripts/orvex). A misspelt key names the key meant; the browser
panel put on the API's port is named as the holder of the port in the API's
bind error; a panel certificate file that is not there is named with its
path, and no condition advises a restart, which would not help. A settings
file that cannot be read at all is an ALARM naming it and its text before the
last save, until a start reads it again, and a change meant for it is not
answered as stored; the engine's one runs access control as required. A
settings file found empty or damaged (NUL bytes: filled with zeros by a
crash, or saved as UTF-16) is read from its text before the last save, which
the start writes back (the damaged file kept aside), with a WARNING saying so
(or that there is none to read); so is one the engine saved that the disk
then cut short, its modification time kept, while the same cut written by
hand is read as it is.
  settings_at_start_test.py ENGINE_PATH"""

import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from engine_under_test import ROOT, EngineUnderTest  # noqa: E402
import owned_processes  # noqa: E402
from free_ports import free_port, free_port_block  # noqa: E402

ORVEX = os.path.join(ROOT, "scripts", "orvex")
ENGINE = None
WAIT = 60


class SettingsFaultsSaidAtStart(unittest.TestCase):
    def start(self, engine_extra="", panel_text=None):
        engine = EngineUnderTest(ENGINE)
        self.addCleanup(engine.stop)
        if engine_extra:
            with open(os.path.join(engine.data, "audio_mixing_engine.ini"), "a") as ini:
                ini.write(engine_extra)
        if panel_text is not None:
            with open(os.path.join(engine.data, "web_panel.ini"), "w") as ini:
                ini.write(panel_text(engine))
        engine.start()
        engine.wait_for_socket()
        return engine

    def wait_for_log(self, engine, text):
        lines = engine.log_file().wait_for(text, WAIT)
        if not lines or text not in lines[-1]:
            self.fail("no %r in the log:\n%s" % (text, engine.log_tail(80)))

    def conditions(self, engine):
        done = subprocess.run([ORVEX, "--wait", str(WAIT), "SystemEventService/GetActiveConditions"],
                              capture_output=True, text=True, env=engine.env, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        return {c.get("conditionId"): c for c in json.loads(done.stdout).get("conditions", [])}

    def test_each_fault_is_said_at_start_with_its_setting_file_and_line(self):
        missing = "/nonexistent/orvex-settings-test/panel.crt"
        cases = [
            # (name, engine settings appended, panel settings file, log lines, condition texts)
            ("a misspelt key", "rpc_prot = 50051\n", None,
             ["Settings: [system_config] rpc_prot is not a setting Orvex Core knows, so it is ignored; did you mean "
              "rpc_port? (audio_mixing_engine.ini line 4)"],
             ["rpc_prot", "did you mean rpc_port?", "audio_mixing_engine.ini line 4"]),
            ("the panel on the API's port", "",
             lambda e: "[web_panel]\nweb_port = %d\nwebrtc_udp_port = %d\n" % (e.rpc_port, e.panel_port),
             ["Settings: [web_panel] web_port = {rpc} is also the port of [system_config] rpc_port "
              "(audio_mixing_engine.ini line 2): two servers cannot listen on one TCP port (web_panel.ini line 2)",
              "it is [web_panel] web_port of this engine's own browser panel (web_panel.ini line 2)"],
             ["web_port = {rpc}", "web_panel.ini line 2"]),
            ("a panel certificate file that is not there", "",
             lambda e: "[web_panel]\nweb_port = %d\nwebrtc_udp_port = %d\n[certificates]\ncertificate_file = %s\n"
                       "private_key_file = %s\n" % (e.panel_port, e.panel_port, missing, missing + ".key"),
             ["Settings: [certificates] certificate_file '%s' of web_panel.ini is not a readable file" % missing,
              "Certificates: web serves plaintext: the certificate %s or its key %s.key is not there" % (missing, missing)],
             [missing, "web_panel.ini line 5"]),
        ]
        for name, engine_extra, panel_text, log_lines, condition_texts in cases:
            with self.subTest(name):
                engine = self.start(engine_extra, panel_text)
                for line in log_lines:
                    self.wait_for_log(engine, line.format(rpc=engine.rpc_port))
                active = self.conditions(engine)
                self.assertIn("config/settings", active, active)
                for text in condition_texts:
                    self.assertIn(text.format(rpc=engine.rpc_port), active["config/settings"].get("detail", ""))
                # No advice that cannot help.
                for condition in active.values():
                    self.assertNotIn("Restart to apply", condition.get("title", ""), condition)
                engine.stop()
                engine.process = None

    def test_clean_settings_raise_no_settings_condition(self):
        engine = self.start()
        self.wait_for_log(engine, "gRPC Server listening on")
        self.assertNotIn("config/settings", self.conditions(engine))
        logged = engine.log_file().through_marker(engine.api())
        self.assertEqual([line for line in logged if "Settings: " in line], [])

    def namespace(self):
        """A network namespace of the test's own, deleted after it."""
        if os.geteuid() != 0:
            self.skipTest("needs root for a network namespace")
        namespace = "orvex-settings-%d" % os.getpid()
        for command in (["ip", "netns", "add", namespace], ["ip", "-n", namespace, "link", "set", "lo", "up"]):
            done = subprocess.run(command, capture_output=True, text=True)
            if done.returncode != 0:
                self.skipTest("could not set up a network namespace: %s" % done.stderr)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", namespace], capture_output=True)
        return namespace

    def test_a_fault_put_right_through_the_api_is_no_longer_shown(self):
        # The panel's HTTPS on the API's port and its WebRTC on SIP's; each
        # put right in turn through SetSystemSettings. The engine sends mDNS,
        # so it runs in a namespace of the test's own.
        namespace = self.namespace()
        engine = EngineUnderTest(ENGINE)
        self.addCleanup(engine.stop)
        with open(os.path.join(engine.data, "audio_mixing_engine.ini")) as ini:
            sip_port = int(re.search(r"^sip_port = (\d+)$", ini.read(), re.M).group(1))
        with open(os.path.join(engine.data, "web_panel.ini"), "w") as ini:
            ini.write("[web_panel]\nweb_port = %d\nwebrtc_udp_port = %d\n" % (engine.rpc_port, sip_port))
        engine.engine_path = "ip"
        engine.start(["netns", "exec", namespace, ENGINE, "--no-startup-delay"])
        engine.wait_for_socket()
        web = "[web_panel] web_port = %d is also the port of [system_config] rpc_port" % engine.rpc_port
        webrtc = "[system_config] sip_port = %d is also the port of [web_panel] webrtc_udp_port" % sip_port
        active = self.conditions(engine)
        self.assertIn("config/settings", active, active)
        self.assertEqual(active["config/settings"].get("title"), "The settings files have 2 problems")
        steps = [
            # (the change, the title then (None: no condition), in its detail, no longer in it)
            ({"systemSettings": {"sipPort": free_port_block(1)}}, "The settings files have a problem", web, webrtc),
            ({"systemSettings": {"webPort": engine.panel_port, "webrtcUdpPort": engine.panel_port}}, None, None, web),
        ]
        for change, title, kept, gone in steps:
            with self.subTest(change):
                done = subprocess.run([ORVEX, "--wait", str(WAIT), "SystemService/SetSystemSettings",
                                       json.dumps(change)], capture_output=True, text=True, env=engine.env,
                                      timeout=120)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                active = self.conditions(engine)
                if title is None:
                    self.assertNotIn("config/settings", active, active)
                    continue
                self.assertIn("config/settings", active, active)
                self.assertEqual(active["config/settings"].get("title"), title)
                self.assertIn(kept, active["config/settings"].get("detail", ""))
                self.assertNotIn(gone, active["config/settings"].get("detail", ""))

    def test_a_settings_file_that_cannot_be_read_is_an_alarm_until_it_loads_again(self):
        # The mesh runs on its defaults then, so the engine runs in a network
        # namespace of its own: its default ports are bound only there.
        namespace = self.namespace()
        engine = EngineUnderTest(ENGINE)
        self.addCleanup(engine.stop)
        path = os.path.join(engine.data, "intramesh.ini")
        os.remove(path)  # the test support's, with a Raft port of the allocator
        os.mkdir(path)  # there, but not a file that can be read
        with open(path + ".prev", "w") as prev:
            prev.write("[intramesh]\nenabled = false\n")
        engine.engine_path, launched = "ip", ["netns", "exec", namespace, ENGINE, "--no-startup-delay"]
        engine.start(launched)
        engine.wait_for_socket()
        self.wait_for_log(engine, "so continuing with defaults")
        active = self.conditions(engine)
        condition = "settings/unreadable/intramesh.ini"
        self.assertIn(condition, active, active)
        self.assertEqual(active[condition].get("severity"), "SYSTEM_EVENT_SEVERITY_ALARM", active[condition])
        self.assertEqual(active[condition].get("title"), "The settings file intramesh.ini cannot be read")
        detail = active[condition].get("detail", "")
        self.assertTrue(detail.startswith(path + " could not be read"), detail)
        self.assertIn("copy %s.prev, its text before the last save, over it" % path, detail)
        owned_processes.stop(engine.process, timeout=20)
        engine.log.close()

        # The generation before the last save put back: the next start reads it.
        os.rmdir(path)
        os.rename(path + ".prev", path)
        socket_path = os.path.join(engine.data, "grpc.sock")
        if os.path.exists(socket_path):
            os.remove(socket_path)
        engine.start(launched)
        engine.wait_for_socket()
        self.assertNotIn(condition, self.conditions(engine))

    def test_a_settings_file_found_empty_or_damaged_is_read_from_its_last_good_generation(self):
        # A file run on its defaults binds their ports, so each engine runs in
        # a namespace of the test's own, where they are bound only there.
        namespace = self.namespace()
        in_use = "its last good generation (its text before the last save), and writes it back"
        zeros = lambda text: "\0" * len(text)  # blocks a crash lost  # noqa: E731
        cases = [
            # (name, file, its ".prev" text (a function of the test support's file), the file's lines after the start
            # (None: the ".prev" text's), condition detail, the damage (a function of the file's text; None: emptied))
            ("the mesh settings", "intramesh.ini", "[intramesh]\nenabled = false\n", None, in_use, None),
            ("the engine settings, access control required", "audio_mixing_engine.ini",
             lambda text: text + "[grpc_auth]\nmode = required\n", None, in_use, None),
            ("a kept generation that holds nothing either", "intramesh.ini", "\n", [], "no good generation to read",
             None),
            ("the engine settings filled with zeros, access control required", "audio_mixing_engine.ini",
             lambda text: text + "[grpc_auth]\nmode = required\n", None, in_use, zeros),
            ("the mesh settings saved as UTF-16", "intramesh.ini", "[intramesh]\nenabled = false\n", None, in_use,
             lambda text: "\ufeff[intramesh]\nenabled = true\n".encode("utf-16-le").decode("latin-1")),
        ]
        for name, file_name, previous_text, expected_lines, detail_text, damage in cases:
            with self.subTest(name):
                engine = EngineUnderTest(ENGINE)
                self.addCleanup(engine.stop)
                path = os.path.join(engine.data, file_name)
                with open(path) as ini:
                    supported = ini.read()
                if callable(previous_text):
                    previous_text = previous_text(supported)
                if expected_lines is None:
                    expected_lines = [line for line in previous_text.splitlines() if line]
                with open(path + ".prev", "w") as prev:
                    prev.write(previous_text)
                found = "damaged" if damage else "empty"
                damaged_text = damage(supported).encode("latin-1") if damage else b""
                with open(path, "wb") as ini:  # emptied by a tool, or damaged
                    ini.write(damaged_text)
                engine.engine_path, launched = "ip", ["netns", "exec", namespace, ENGINE, "--no-startup-delay"]
                engine.start(launched)
                engine.wait_for_socket()
                self.wait_for_log(engine, "%s was found %s" % (path, found))
                self.wait_for_log(engine, "gRPC Server listening on")
                with open(path) as ini:
                    written = ini.read()
                for line in expected_lines:  # the start may add generated values
                    self.assertIn(line, written.splitlines(), "the file after the start")
                with open(path + ".prev") as prev:
                    self.assertEqual(prev.read(), previous_text, "the kept generation was replaced")
                if "mode = required" in previous_text:
                    # Access control is in force: a call without a key over the network is refused.
                    done = subprocess.run(["ip", "netns", "exec", namespace, ORVEX, "--port", str(engine.rpc_port),
                                           "SystemService/GetSystemVersion"],
                                          capture_output=True, text=True, env=engine.env, timeout=120)
                    self.assertNotEqual(done.returncode, 0, done.stdout)
                    self.assertIn("UNAUTHENTICATED", done.stdout + done.stderr)
                if damage:
                    with open(path + ".damaged", "rb") as kept:
                        self.assertEqual(kept.read(), damaged_text, "the damaged file kept aside")
                active = self.conditions(engine)
                condition = "settings/%s/%s" % ("damaged" if damage else "emptied", file_name)
                self.assertIn(condition, active, active)
                self.assertEqual(active[condition].get("severity"), "SYSTEM_EVENT_SEVERITY_WARNING", active[condition])
                self.assertEqual(active[condition].get("title"), "The settings file %s was found %s" % (file_name, found))
                self.assertIn(detail_text, active[condition].get("detail", ""))
                engine.stop()
                engine.process = None

    def test_a_settings_file_cut_by_the_disk_is_read_from_its_last_good_generation(self):
        # The engine saves its settings file (a change over the API), then the
        # disk cuts it short at a line end with its modification time kept;
        # the same cut written by hand (a time of its own) is an edit. Cut, it
        # runs on its defaults' ports, so each engine runs in a namespace.
        namespace = self.namespace()
        cases = [
            # (name, its modification time kept, found damaged)
            ("cut by the disk", True, True),
            ("cut by hand", False, False),
        ]
        for name, time_kept, damaged in cases:
            with self.subTest(name):
                engine = EngineUnderTest(ENGINE)
                self.addCleanup(engine.stop)
                path = os.path.join(engine.data, "audio_mixing_engine.ini")
                engine.engine_path, launched = "ip", ["netns", "exec", namespace, ENGINE, "--no-startup-delay"]
                engine.start(launched)
                engine.wait_for_socket()
                sip_port = free_port_block(1)
                done = subprocess.run([ORVEX, "--wait", str(WAIT), "SystemService/SetSystemSettings",
                                       json.dumps({"systemSettings": {"sipPort": sip_port}})],
                                      capture_output=True, text=True, env=engine.env, timeout=120)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                # Stopped with its data folder kept; the next start's log and socket are its own.
                owned_processes.stop(engine.process, timeout=20)
                engine.log.close()
                engine.process = None
                for left in (engine.log_path, os.path.join(engine.data, "grpc.sock")):
                    if os.path.exists(left):
                        os.remove(left)
                with open(path) as ini:
                    saved = ini.read()
                self.assertIn("sip_port=%d\n" % sip_port, saved)
                with open(path + ".prev") as prev:
                    previous = prev.read()
                cut = saved[:saved.index("sip_port")]
                stamp = os.stat(path)
                with open(path, "w") as ini:
                    ini.write(cut)
                if time_kept:
                    os.utime(path, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
                # --check-config reads the file as the start does.
                checked = subprocess.run([ENGINE, "--check-config"], capture_output=True, text=True, env=engine.env,
                                         timeout=120)
                self.assertEqual("%s was found damaged" % path in checked.stdout + checked.stderr, damaged,
                                 checked.stdout + checked.stderr)
                engine.start(launched)
                engine.wait_for_socket()
                self.wait_for_log(engine, "gRPC Server listening on")
                active = self.conditions(engine)
                condition = "settings/damaged/audio_mixing_engine.ini"
                if not damaged:
                    self.assertNotIn(condition, active, active)
                    with open(path) as ini:
                        self.assertNotIn("sip_port", ini.read(), "a hand edit is read as it is")
                    engine.stop()
                    engine.process = None
                    continue
                self.assertIn(condition, active, active)
                self.assertEqual(active[condition].get("severity"), "SYSTEM_EVENT_SEVERITY_WARNING", active[condition])
                self.assertEqual(active[condition].get("title"),
                                 "The settings file audio_mixing_engine.ini was found damaged")
                self.assertIn("%s was found damaged (its %d bytes are not those Orvex Core saved in it" %
                              (path, len(cut)), active[condition].get("detail", ""))
                self.assertIn("its last good generation", active[condition].get("detail", ""))
                with open(path) as ini:
                    written = ini.read()
                for line in previous.splitlines():  # the start may add generated values
                    if line:
                        self.assertIn(line, written.splitlines(), "the file after the start")
                with open(path + ".damaged") as kept:
                    self.assertEqual(kept.read(), cut, "the damaged file kept aside")
                engine.stop()
                engine.process = None

    def start_unreadable(self, engine, name, namespace):
        """Starts the engine in the namespace with its settings file `name`
        there but no file that can be read (a folder), once it runs on its
        defaults; the folder's path."""
        path = os.path.join(engine.data, name)
        os.remove(path)
        os.mkdir(path)
        engine.engine_path = "ip"
        engine.start(["netns", "exec", namespace, ENGINE, "--no-startup-delay"])
        engine.wait_for_socket()
        self.wait_for_log(engine, "so continuing with defaults")
        return path

    def test_an_engine_settings_file_that_cannot_be_read_keeps_access_control_closed(self):
        # Its defaults hold access control off, which would open the API to the
        # network though the file may require keys: the mode runs as required.
        namespace = self.namespace()
        engine = EngineUnderTest(ENGINE)
        self.addCleanup(engine.stop)
        self.start_unreadable(engine, "audio_mixing_engine.ini", namespace)
        done = subprocess.run([ORVEX, "--wait", str(WAIT), "AuthService/GetAuthStatus"],
                              capture_output=True, text=True, env=engine.env, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(json.loads(done.stdout).get("mode"), "GRPC_AUTH_MODE_REQUIRED", done.stdout)
        self.wait_for_log(engine, "so access control runs as required")

    def test_the_settings_an_unreadable_engine_settings_file_would_move_out_wait_until_it_can_be_read(self):
        # An engine settings file of an older version holds the browser panel's
        # and the mesh's settings, this engine's Raft server id among them; they
        # move into files of their own only while those are not there. Too
        # large to be read at the first start, then put right: nothing moved to
        # defaults meanwhile, and the second start moves the file's own values.
        namespace = self.namespace()
        engine = EngineUnderTest(ENGINE)
        self.addCleanup(engine.stop)
        moved = {"web_panel.ini": "web_port=%d" % engine.panel_port, "intramesh.ini": "raft_server_id=424242"}
        for name in moved:
            os.remove(os.path.join(engine.data, name))
        path = os.path.join(engine.data, "audio_mixing_engine.ini")
        with open(path) as ini:
            text = ini.read() + "web_port = %d\nwebrtc_udp_port = %d\nraft_server_id = 424242\nraft_endpoint = :%d\n" % (
                engine.panel_port, engine.panel_port, free_port())
        with open(path, "w") as ini:
            ini.write(text + ("; " + "x" * 1022 + "\n") * 1100)  # more than a settings file may have
        engine.engine_path, launched = "ip", ["netns", "exec", namespace, ENGINE, "--no-startup-delay"]
        engine.start(launched)
        engine.wait_for_socket()
        self.wait_for_log(engine, "gRPC Server listening on")
        for name in moved:
            self.assertFalse(os.path.exists(os.path.join(engine.data, name)), name + " created on the defaults")
        owned_processes.stop(engine.process, timeout=20)
        engine.log.close()

        with open(path, "w") as ini:
            ini.write(text)
        socket_path = os.path.join(engine.data, "grpc.sock")
        if os.path.exists(socket_path):
            os.remove(socket_path)
        engine.start(launched)
        engine.wait_for_socket()
        self.wait_for_log(engine, "gRPC Server listening on")
        for name, line in moved.items():
            with open(os.path.join(engine.data, name)) as ini:
                self.assertIn(line, [kept.replace(" ", "") for kept in ini.read().splitlines()], name)

    def test_a_change_to_a_settings_file_that_cannot_be_read_is_not_answered_as_stored(self):
        # The file runs on its defaults, so each engine runs in the namespace,
        # where those default ports are bound only there.
        namespace = self.namespace()
        stun = "stun:stun.example.invalid:3478"
        cases = [
            # (unreadable file, method, request)
            ("web_panel.ini", "SystemService/SetWebPanelSettings", {"settings": {"webrtcStunServers": stun}}),
            ("web_panel.ini", "SystemService/SetSystemSettings", {"systemSettings": {"webrtcStunServers": stun}}),
            ("intramesh.ini", "IntermeshConfigurationService/SetIntermeshSettings",
             {"settings": {"enabled": False, "raftServerId": 7, "deviceName": "core-b"}}),
        ]
        for name, method, request in cases:
            with self.subTest(name + " through " + method):
                engine = EngineUnderTest(ENGINE)
                try:
                    path = self.start_unreadable(engine, name, namespace)
                    done = subprocess.run([ORVEX, "--wait", str(WAIT), method, json.dumps(request)],
                                          capture_output=True, text=True, env=engine.env, timeout=120)
                    self.assertNotEqual(done.returncode, 0, done.stdout)
                    answer = json.loads(done.stdout)
                    self.assertTrue(answer.get("status", "").endswith("_ACTION_STATUS_FAIL"), answer)
                    self.assertIn(name + " could not be saved; they are lost on restart", answer.get("error", ""))
                    # Left as it was, to be repaired.
                    self.assertTrue(os.path.isdir(path), path)
                    self.assertEqual(os.listdir(path), [])
                finally:
                    engine.stop()


if __name__ == "__main__":
    ENGINE = sys.argv.pop(1)
    unittest.main()
