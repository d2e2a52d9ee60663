#!/usr/bin/python3
"""The calls of the quick start in the running engine, made with scripts/orvex
as its user makes them. AddPartyLines: the talkers and listeners a new line names join it
(GetPartyLine lists them), as JoinPartyLine joins them; an item with a
member the API cannot take is refused whole. JoinPartyLine refuses channels
no line can use here (not a source or destination, not running, past the
stream's channels) with the reason in the log. A talker that plays reads
CHANNEL_ACTIVITY_ACTIVE in GetPartyLine, as the diagnostics list it. A new
outbound stream starts at the media clock's now, never "falling behind" by the
whole clock at its first packet. A panel without a certificate says why on
its page and how to give it one in the log, and the quick start's
certificate call serves it at once; a pair named in web_panel.ini whose files
come later is served once set again.
  quick_start_api_test.py ENGINE_PATH"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from engine_under_test import ROOT, EngineUnderTest

ORVEX = os.path.join(ROOT, "scripts", "orvex")
ENGINE = None
TONE = {"entityType": "ENTITYTYPE_TONE_CHANNEL", "sessionId": 1}
STREAM = {"entityType": "ENTITYTYPE_OUTBOUND_CHANNEL", "sessionId": 2}
NO_TONE = {"entityType": "ENTITYTYPE_TONE_CHANNEL", "sessionId": 77}


class QuickStartCalls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = EngineUnderTest(ENGINE)
        cls.engine.start()
        cls.engine.wait_for_socket()
        cls.call("ToneChannelService/AddToneChannels", {"channels": [
            {"sessionId": 1, "frequency": 440, "gain": -18, "sampleRate": 48000, "shape": "TONE_SHAPE_SINE_WAVE"}]})
        cls.call("OutboundAudioService/AddOutboundAudioStreams", {"streams": [
            {"sessionId": 2, "streamName": "Out", "numberOfChannels": 1, "sampleRate": 48000, "codec": "CODEC_L24",
             "packetTime": "PACKETTIME_1MS", "destinationAddresses": [{"ipAddress": "127.0.0.1", "port": 9}]}]})

    @classmethod
    def tearDownClass(cls):
        cls.engine.stop()

    @classmethod
    def call(cls, method, request):
        done = subprocess.run([ORVEX, method, json.dumps(request)], capture_output=True, text=True,
                              env=cls.engine.env, timeout=60)
        # A refusal (exit 1, said on standard error) still prints the answer,
        # whose statuses the cases judge themselves.
        refused = done.returncode == 1 and "the engine refused the request" in done.stderr
        if done.returncode != 0 and not refused:
            raise AssertionError("%s: %s" % (method, done.stderr))
        return json.loads(done.stdout)

    def members(self, line_id):
        line = self.call("PartyLineService/GetPartyLine", {"partyLineId": line_id})["partyline"]
        key = lambda m: (m["audioChannel"]["entityType"], m["audioChannel"].get("sessionId"))
        return sorted(key(m) for m in line.get("talkers", [])), sorted(key(m) for m in line.get("listeners", []))

    def refusal(self, log, text):
        """The next log line that holds text (the call logs it before it answers), waited for."""
        lines = log.wait_for(text)
        if not lines or text not in lines[-1]:
            self.fail("no %r in the log after the call" % text)
        return lines[-1]

    def test_given_members_join_or_the_item_says_why_not(self):
        cases = [
            # (line id, talkers, listeners, status, (talkers, listeners) listed, or None: no line)
            (1, [TONE], [STREAM], "AUDIO_ACTION_STATUS_SUCCESS",
             ([("ENTITYTYPE_TONE_CHANNEL", 1)], [("ENTITYTYPE_OUTBOUND_CHANNEL", 2)])),
            (2, [], [], "AUDIO_ACTION_STATUS_SUCCESS", ([], [])),
            (3, [TONE, {"entityType": 999, "sessionId": 1}], [], "AUDIO_ACTION_STATUS_INVALID", None),
            # A talker that is not running here: refused as JoinPartyLine refuses it, and nothing is made.
            (4, [NO_TONE], [STREAM], "AUDIO_ACTION_STATUS_FAIL", None),
        ]
        for line_id, talkers, listeners, status, listed in cases:
            with self.subTest(line=line_id):
                answer = self.call("PartyLineService/AddPartyLines", {"partylines": [{
                    "partyLineId": line_id, "partyLineName": "Line %d" % line_id,
                    "talkers": [{"audioChannel": t} for t in talkers],
                    "listeners": [{"audioChannel": l} for l in listeners]}]})
                self.assertEqual(answer["status"], [status])
                if status != "AUDIO_ACTION_STATUS_SUCCESS":
                    self.assertTrue(answer.get("errors", [""])[0], "no reason given: %s" % answer)
                if listed is None:
                    lines = self.call("PartyLineService/GetPartyLines", {}).get("partylines", [])
                    self.assertNotIn(line_id, [line["partyLineId"] for line in lines])
                else:
                    self.assertEqual(self.members(line_id), listed)
    def test_a_join_of_channels_no_line_can_use_is_refused_with_the_reason(self):
        self.call("PartyLineService/AddPartyLines", {"partylines": [{"partyLineId": 55, "partyLineName": "Joins"}]})
        tone = lambda session, index=0: {"entityType": "ENTITYTYPE_TONE_CHANNEL", "sessionId": session,
                                         "channelIndex": index}
        out = lambda session, index=0: {"entityType": "ENTITYTYPE_OUTBOUND_CHANNEL", "sessionId": session,
                                        "channelIndex": index}
        cases = [
            # (talk channel, listen channel, status, the reason logged, or None: joined)
            ({"entityType": "ENTITYTYPE_UNKNOWN", "sessionId": 1}, None, "INVALID", "is not an audio source"),
            ({"entityType": "ENTITYTYPE_PARTYLINE", "sessionId": 55}, None, "INVALID", "is not an audio source"),
            (tone(77), None, "FAIL", "ENTITYTYPE_TONE_CHANNEL 77 channel_index 0 is not running on this core"),
            (tone(1, 5), None, "FAIL", "ENTITYTYPE_TONE_CHANNEL 1 channel_index 5 is not running on this core"),
            (tone(1, -1), None, "INVALID", "names no channel"),
            (None, tone(1), "INVALID", "is not an audio destination"),
            (None, out(99), "FAIL", "ENTITYTYPE_OUTBOUND_CHANNEL 99 channel_index 0 is not running on this core"),
            (None, out(2, 7), "FAIL", "channel_index 7 is past the stream's 1 channels"),
            (None, out(2, -3), "INVALID", "names no channel"),
            # A usable talker with a listener that is not: nothing joins.
            (tone(1), out(99), "FAIL", "the listener ENTITYTYPE_OUTBOUND_CHANNEL 99"),
            (tone(1), out(2), "SUCCESS", None),
        ]
        log = self.engine.log_file()
        api = self.engine.api()
        for talk, listen, status, reason in cases:
            with self.subTest(talk=talk, listen=listen):
                request = {"partyLineId": 55}
                if talk:
                    request["talkChannel"] = talk
                if listen:
                    request["listenChannel"] = listen
                log.skip(api)
                answer = self.call("PartyLineService/JoinPartyLine", request)
                self.assertEqual(answer.get("status"), "AUDIO_ACTION_STATUS_" + status)
                if reason is None:
                    self.assertEqual(self.members(55), ([("ENTITYTYPE_TONE_CHANNEL", 1)],
                                                        [("ENTITYTYPE_OUTBOUND_CHANNEL", 2)]))
                    continue
                self.assertEqual(self.members(55), ([], []))
                refusal = self.refusal(log, "JoinPartyLine: refusing the join to party line 55, ")
                self.assertIn(reason, refusal)

    def test_a_playing_talker_reads_active(self):
        self.call("PartyLineService/AddPartyLines", {"partylines": [{
            "partyLineId": 60, "partyLineName": "Sixty", "talkers": [{"audioChannel": TONE}],
            "listeners": [{"audioChannel": STREAM}]}]})
        deadline = time.monotonic() + 15
        while True:
            line = self.call("PartyLineService/GetPartyLine", {"partyLineId": 60})["partyline"]
            activity = [t["audioChannel"].get("activity") for t in line.get("talkers", [])]
            if activity == ["CHANNEL_ACTIVITY_ACTIVE"] or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(activity, ["CHANNEL_ACTIVITY_ACTIVE"], line)
        # The same channel as the diagnostics list it.
        channels = self.call("DiagnosticService/GetAudioChannels", {}).get("audioChannelParams", [])
        tone = [c["audioChannel"] for c in channels if c["audioChannel"].get("entityType") == "ENTITYTYPE_TONE_CHANNEL"]
        self.assertEqual([c.get("activity") for c in tone], ["CHANNEL_ACTIVITY_ACTIVE"], tone)

    def test_a_new_stream_starts_at_the_clock(self):
        log = self.engine.log_file()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as receiver:
            receiver.bind(("127.0.0.1", 0))
            receiver.settimeout(20)
            self.call("OutboundAudioService/AddOutboundAudioStreams", {"streams": [
                {"sessionId": 70, "streamName": "New", "numberOfChannels": 2, "sampleRate": 48000,
                 "codec": "CODEC_L16", "packetTime": "PACKETTIME_1MS",
                 "destinationAddresses": [{"ipAddress": "127.0.0.1", "port": receiver.getsockname()[1]}]}]})
            # A stream that was behind at its first packet has said so before sending it.
            for _ in range(20):
                receiver.recv(2048)
        # A loaded machine may stall a sender for a moment; a first packet at index 0 is the whole clock behind.
        lines = "\n".join(log.through_marker(self.engine.api()))
        self.assertIn("OutboundStream[70]", lines)
        behind = [int(n) for n in re.findall(r"falling behind, off by: (\d+)", lines)]
        self.assertEqual([n for n in behind if n > 1000], [], "a new stream reported as behind")

    def test_a_panel_without_a_certificate_says_how_to_get_one(self):
        def fetch(scheme):
            done = subprocess.run(["curl", "-sk", "--max-time", "5", "-w", "\n%{http_code}",
                                   "%s://127.0.0.1:%d/" % (scheme, self.engine.panel_port)],
                                  capture_output=True, text=True, timeout=30)
            body, _, code = done.stdout.rpartition("\n")
            return code, body
        code, body = fetch("http")
        self.assertEqual(code, "503", body)
        self.assertIn("No certificate is configured: certificate_file and private_key_file are not set", body)
        # The log says how to give it one, with methods the API has.
        advice = [line for line in self.engine.log_file().wait_for("To serve the panel over HTTPS now: ")
                  if "To serve the panel over HTTPS now: " in line]
        self.assertTrue(advice, self.engine.log_tail(200))
        self.assertIn("a pair written into web_panel.ini by hand is read at the next start", advice[0])
        with open(os.path.join(ROOT, "proto", "system.proto")) as proto:
            methods = set(re.findall(r"rpc (\w+)\(", proto.read()))
        named = set(re.findall(r"\b((?:Set|Get|Generate|Install|Clear)WebPanel\w*)", advice[0]))
        self.assertEqual(named, {"GenerateWebPanelCertificates", "InstallWebPanelCertificates",
                                 "SetWebPanelSettings"})
        self.assertEqual(named - methods, set())
        # The quick start's certificate call serves the panel at once.
        self.call("SystemService/GenerateWebPanelCertificates", {"dnsNames": ["localhost"], "ipAddresses": ["127.0.0.1"]})
        deadline = time.monotonic() + 10
        while fetch("https")[0] != "200" and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(fetch("https")[0], "200")


def fetch(port, scheme):
    """The HTTP status code of the panel's "/" and its body."""
    done = subprocess.run(["curl", "-sk", "--max-time", "5", "-w", "\n%{http_code}",
                           "%s://127.0.0.1:%d/" % (scheme, port)], capture_output=True, text=True, timeout=30)
    body, _, code = done.stdout.rpartition("\n")
    return code, body


class PanelCertificateFiles(unittest.TestCase):
    """web_panel.ini names a pair whose files are not there at the start: the
    panel explains itself over plain HTTP, and once the files are there the
    same pair set through SetWebPanelSettings is served at once."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="orvex-panel-pair-")
        self.certificate = os.path.join(self.folder, "panel.crt")
        self.key = os.path.join(self.folder, "panel.key")
        self.engine = EngineUnderTest(ENGINE, "[certificates]\ncertificate_file = %s\nprivate_key_file = %s\n"
                                      % (self.certificate, self.key))
        self.engine.start()
        self.engine.wait_for_socket()

    def tearDown(self):
        self.engine.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def call(self, method, request):
        done = subprocess.run([ORVEX, method, json.dumps(request)], capture_output=True, text=True,
                              env=self.engine.env, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def test_a_pair_whose_files_come_later_is_served_when_set_again(self):
        deadline = time.monotonic() + 30
        while fetch(self.engine.panel_port, "http")[0] != "503" and time.monotonic() < deadline:
            time.sleep(0.2)
        code, body = fetch(self.engine.panel_port, "http")
        self.assertEqual(code, "503", body)
        self.assertIn("web_panel.ini can't be used: both must be set and readable.", body)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key,
                        "-out", self.certificate, "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, capture_output=True, timeout=60)
        pair = {"certificateFile": self.certificate, "privateKeyFile": self.key}
        answer = self.call("SystemService/SetWebPanelSettings", {"settings": pair})
        self.assertEqual(answer["status"], "SYSTEM_ACTION_STATUS_SUCCESS", answer)
        self.assertEqual(answer["webPanelStatus"]["state"], "WEB_PANEL_STATE_RUNNING", answer)
        self.assertEqual(fetch(self.engine.panel_port, "https")[0], "200")
        # Setting it again changes nothing: the panel is not restarted.
        started = answer["webPanelStatus"]["startedAtUnixMs"]
        again = self.call("SystemService/SetWebPanelSettings", {"settings": pair})
        self.assertEqual(again["webPanelStatus"]["startedAtUnixMs"], started)
        lines = "\n".join(self.engine.log_file().through_marker(self.engine.api()))
        self.assertEqual(lines.count("serving without TLS while its certificate files are readable"), 1)


if __name__ == "__main__":
    ENGINE = sys.argv.pop(1)
    unittest.main()
