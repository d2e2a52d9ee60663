#!/usr/bin/python3
"""scripts/orvex against the running engine on a fresh data folder: unary
calls over the default local socket, another data folder's socket and a TCP
port; an API key sent with --key names the caller; server streams printed
one JSON message a line (and ended after --count messages); a request from standard input; the engine's errors
shown with their status code and text, and an answer that refuses the
request (a status ..._FAIL or ..._INVALID) printed and ending in exit code 1;
bad requests, unknown methods and a missing engine refused with a reason
before anything is sent; the help saying what every option does; "list"
showing each method's request fields; --wait waits for a socket this user can
open while another candidate (the service's) is out of reach, and a health
check asks again until the engine answers SERVING.
  orvex_test.py ENGINE_PATH"""

import importlib.machinery
import importlib.util
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest
from concurrent import futures

import grpc

from engine_under_test import ROOT, EngineUnderTest

ORVEX = os.path.join(ROOT, "scripts", "orvex")
ENGINE = None


class OrvexAgainstTheEngine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = EngineUnderTest(ENGINE)
        cls.engine.start()
        cls.engine.wait_for_socket()

    @classmethod
    def tearDownClass(cls):
        cls.engine.stop()

    def orvex(self, *args, stdin=None):
        done = subprocess.run([ORVEX] + list(args), input=stdin, capture_output=True, text=True,
                              env=self.engine.env, timeout=120)
        return done.returncode, done.stdout, done.stderr

    def answer(self, *args, stdin=None):
        code, out, err = self.orvex(*args, stdin=stdin)
        self.assertEqual(code, 0, "orvex %s: %s" % (" ".join(args), err))
        return json.loads(out)

    def test_unary_calls_reach_the_engine_by_socket_and_port(self):
        cases = [
            (("--wait", "30", "grpc.health.v1.Health/Check"), lambda a: a["status"] == "SERVING"),
            (("--data-dir", self.engine.data, "grpc.health.v1.Health/Check"), lambda a: a["status"] == "SERVING"),
            (("--port", str(self.engine.rpc_port), "SystemService/GetServerInfo"), lambda a: a.get("semver")),
            (("--socket", os.path.join(self.engine.data, "grpc.sock"), "audio_worker.AuthService/GetAuthStatus"),
             lambda a: a["caller"].get("kind") == "AUTH_PRINCIPAL_KIND_LOCAL_SOCKET" or a["localSocketPath"]),
        ]
        for args, check in cases:
            with self.subTest(args=args):
                self.assertTrue(check(self.answer(*args)), args)

    def test_a_line_made_and_read_back(self):
        made = self.answer("PartyLineService/AddPartyLines",
                           '{"partylines": [{"partyLineId": 5, "partyLineName": "Five"}]}')
        self.assertEqual(made["status"], ["AUDIO_ACTION_STATUS_SUCCESS"])
        line = self.answer("PartyLineService/GetPartyLine", "-", stdin='{"party_line_id": 5}')
        self.assertEqual(line["partyline"]["partyLineName"], "Five")

    def test_an_api_key_names_the_caller(self):
        created = self.answer("AuthService/CreateApiKey", '{"name": "viewer", "role": "AUTH_ROLE_VIEWER"}')
        status = self.answer("--port", str(self.engine.rpc_port), "--key", created["apiKey"],
                             "AuthService/GetAuthStatus")
        self.assertEqual(status["caller"]["kind"], "AUTH_PRINCIPAL_KIND_API_KEY")
        self.assertEqual(status["caller"]["name"], "viewer")
        anonymous = self.answer("--port", str(self.engine.rpc_port), "AuthService/GetAuthStatus")
        self.assertNotEqual(anonymous.get("caller", {}).get("kind"), "AUTH_PRINCIPAL_KIND_API_KEY")

    def test_a_server_stream_prints_one_message_a_line(self):
        code, out, err = self.orvex("--count", "1", "SystemService/GetHeartbeatStream")
        self.assertEqual(code, 0, err)
        lines = out.splitlines()
        self.assertEqual(len(lines), 1, out)
        self.assertLess(abs(json.loads(lines[0])["timestamp"] - time.time()), 120)
        code, out, err = self.orvex("--count", "3", "SystemService/StreamLoad", '{"intervalMs": 250}')
        self.assertEqual(code, 0, err)
        lines = out.splitlines()
        self.assertEqual(len(lines), 3, out)
        for line in lines:
            self.assertIsInstance(json.loads(line), dict)

    def test_errors_are_shown_with_their_reason(self):
        missing = os.path.join(self.engine.home, "nowhere")
        cases = [
            # (arguments, exit code, text on standard error)
            (("PartyLineService/GetPartyLine", '{"partyLineId": 99}'), 1, "ERROR NOT_FOUND (5): no party line 99"),
            (("PartyLineService/GetPartyLine", '{"bogus": 1}'), 1, 'no field named "bogus"'),
            (("PartyLineService/GetPartyLine", '{"partyLineId": '), 1, "does not fit audio_worker.GetPartyLineRequest"),
            (("NoSuchService/Call",), 1, "no service NoSuchService"),
            (("PartyLineService/NoSuchMethod",), 1, "has no method NoSuchMethod"),
            (("PartyLineService",), 2, "Service/Method"),
            (("--port", "70000", "grpc.health.v1.Health/Check"), 2, "--port must be 1-65535"),
            (("--data-dir", missing, "--wait", "0.5", "grpc.health.v1.Health/Check"), 1, "no engine socket at"),
        ]
        for args, wanted_code, wanted_text in cases:
            with self.subTest(args=args):
                code, out, err = self.orvex(*args)
                self.assertEqual(code, wanted_code, err)
                self.assertIn(wanted_text, err)
                self.assertEqual(out, "")

    def test_an_answer_that_refuses_the_request_exits_with_1(self):
        cases = [
            # (request, status in the answer, exit code, what standard error names)
            ('{"partylines": [{"partyLineId": 7, "partyLineName": "Seven"}]}', "AUDIO_ACTION_STATUS_SUCCESS", 0, ""),
            # A name over the 256 bytes a name may hold.
            ('{"partylines": [{"partyLineId": 8, "partyLineName": "%s"}]}' % ("n" * 300),
             "AUDIO_ACTION_STATUS_INVALID", 1, "status: AUDIO_ACTION_STATUS_INVALID"),
        ]
        for request, status, wanted_code, wanted_text in cases:
            with self.subTest(status=status):
                code, out, err = self.orvex("PartyLineService/AddPartyLines", request)
                self.assertEqual(code, wanted_code, err)
                self.assertEqual(json.loads(out)["status"], [status])
                if wanted_text:
                    self.assertIn("orvex: the engine refused the request (%s)" % wanted_text, err)
                else:
                    self.assertEqual(err, "")

    def test_help_says_what_each_option_does_and_in_what_unit(self):
        code, out, err = self.orvex("--help")
        self.assertEqual(code, 0, err)
        options, current = {}, None
        for line in out.split("options:", 1)[1].split("\n\n", 1)[0].splitlines():
            if line.startswith("  -"):
                name, _, text = line.strip().partition("  ")
                current = name.split()[0].rstrip(",")
                options[current] = text.strip()
            elif current:
                options[current] += " " + line.strip()
        for option in ("--data-dir", "--socket", "--port", "--host", "--key", "--tls", "--ca", "--timeout", "--count",
                       "--wait", "--proto"):
            with self.subTest(option=option):
                self.assertGreater(len(options.get(option, "")), 10, out)
        for option in ("--timeout", "--wait"):
            self.assertIn("seconds", options[option])
        # What it exits with, and where it calls without an address.
        self.assertIn("Exit status: 0 when the call succeeded; 1 when it failed", out)
        self.assertIn("/var/lib/orvex-core", out)

    def test_list_names_services_methods_and_their_request_fields(self):
        code, out, err = self.orvex("list")
        self.assertEqual(code, 0, err)
        self.assertIn("PartyLineService", out.split())
        code, out, err = self.orvex("list", "PartyLineService")
        self.assertEqual(code, 0, err)
        self.assertIn("PartyLineService/JoinPartyLine(JoinPartyLineRequest) returns (JoinPartyLineResponse)\n", out)
        # Each request's fields below its method, nested messages indented under their field.
        self.assertIn("PartyLineService/AddPartyLines(AddPartyLinesRequest) returns (AddPartyLinesResponse)\n"
                      "  userData: int32\n  partylines: repeated PartyLine\n    partyLineId: uint32\n"
                      "    partyLineName: string\n", out)
        code, out, err = self.orvex("list", "ToneChannelService/AddToneChannels")
        self.assertEqual(code, 0, err)
        self.assertEqual(out.splitlines()[0], "ToneChannelService/AddToneChannels(AddToneChannelsRequest) "
                         "returns (AddToneChannelsResponse)")
        self.assertIn("    shape: ToneShape (TONE_SHAPE_UNKNOWN, TONE_SHAPE_SINE_WAVE,", out)


class WaitingForASocket(unittest.TestCase):
    """open_channel of scripts/orvex with the service's socket out of this
    user's reach and the user's own engine still starting: the wait goes on
    until the own socket appears, and only a wait that ends with nothing
    usable reports the refusal."""

    @staticmethod
    def load_orvex():
        loader = importlib.machinery.SourceFileLoader("orvex_script", ORVEX)
        module = importlib.util.module_from_spec(importlib.util.spec_from_loader("orvex_script", loader))
        loader.exec_module(module)
        return module

    def test_a_refused_candidate_does_not_end_the_wait(self):
        orvex = self.load_orvex()
        with tempfile.TemporaryDirectory() as folder:
            own = os.path.join(folder, "own", "grpc.sock")
            service = os.path.join(folder, "service", "grpc.sock")
            os.makedirs(os.path.dirname(own))
            orvex.default_sockets = lambda: [own, service]
            orvex.socket_refused = lambda path: "permission denied: %s" % path if path == service else ""
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            starting = threading.Timer(0.5, lambda: listener.bind(own))
            starting.start()
            args = types.SimpleNamespace(port=None, socket=None, data_dir=None, wait=10)
            try:
                started = time.monotonic()
                target, channel = orvex.open_channel(args)
                channel.close()
                self.assertEqual(target, own)
                self.assertGreaterEqual(time.monotonic() - started, 0.4)
            finally:
                starting.join()
                listener.close()
            # Nothing usable by the end of the wait: the refusal is the answer.
            os.remove(own)
            args.wait = 0.3
            with self.assertRaises(SystemExit) as ended:
                orvex.open_channel(args)
            self.assertIn("permission denied: " + service, str(ended.exception))


class AHealthCheckWaitsForServing(unittest.TestCase):
    """A health check made with --wait against a peer that answers NOT_SERVING
    (as the engine does while it restores its stored configuration): it asks
    again until SERVING, and a wait that ends before then exits with 1."""

    ANSWERS = {"SERVING": b"\x08\x01", "NOT_SERVING": b"\x08\x02"}

    def serve(self, folder, not_serving_first):
        calls = []

        def check(request, context):
            calls.append(request)
            return self.ANSWERS["NOT_SERVING" if len(calls) <= not_serving_first else "SERVING"]

        handler = grpc.method_handlers_generic_handler("grpc.health.v1.Health", {
            "Check": grpc.unary_unary_rpc_method_handler(check, lambda b: b, lambda b: b)})
        server = grpc.server(futures.ThreadPoolExecutor(max_workers=2), handlers=[handler])
        path = os.path.join(folder, "grpc.sock")
        server.add_insecure_port("unix:" + path)
        server.start()
        self.addCleanup(server.stop, None)
        return path, calls

    def test_the_check_waits_for_serving_within_the_wait(self):
        cases = [
            # (answers NOT_SERVING first, --wait, exit code, status printed, text on standard error)
            (3, "30", 0, "SERVING", ""),
            (10 ** 6, "0.6", 1, "NOT_SERVING", "orvex: the engine answers but is not serving (NOT_SERVING"),
        ]
        for not_serving_first, wait, wanted_code, wanted_status, wanted_text in cases:
            with self.subTest(not_serving_first=not_serving_first), tempfile.TemporaryDirectory() as folder:
                path, calls = self.serve(folder, not_serving_first)
                done = subprocess.run([ORVEX, "--socket", path, "--wait", wait, "grpc.health.v1.Health/Check"],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, wanted_code, done.stderr)
                self.assertEqual(json.loads(done.stdout)["status"], wanted_status)
                self.assertIn(wanted_text, done.stderr)
                if wanted_code == 0:
                    self.assertEqual(len(calls), not_serving_first + 1)
                else:
                    self.assertGreater(len(calls), 1)


if __name__ == "__main__":
    ENGINE = sys.argv.pop(1)
    unittest.main()
