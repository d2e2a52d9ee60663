#!/usr/bin/python3
"""The Python clients' reader of the engine's log file (api_client.LogFile)
against a writer that is behind, as the engine's log writer thread can be: a
line written just before a wait is found by it, and a line judged absent is
judged only once the marker after it has arrived."""

import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from api_client import LogFile  # noqa: E402


class LateWriter:
    """Stands in for the engine: what it is asked to log comes a moment later, from a
    thread of its own; a GetPartyLine (the marker) after the lines logged before it."""

    def __init__(self, path, before_marker=()):
        self.path = path
        self.before_marker = list(before_marker)
        self.threads = []

    def write(self, text, delay):
        def late():
            time.sleep(delay)
            with open(self.path, "a") as f:
                f.write(text)
        thread = threading.Thread(target=late)
        thread.start()
        self.threads.append(thread)

    def call(self, service, method, request):
        lines = "".join(line + "\n" for line in self.before_marker)
        self.before_marker = []
        self.write(lines + "I1228 0 PartyLine.cpp:1] PartyLineService::GetPartyLine %d\nI a later line\n"
                   % request["party_line_id"], 0.2)
        return None, None, ""

    def join(self):
        for thread in self.threads:
            thread.join()


class LogFileTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="orvex-log-file-")
        self.path = os.path.join(self.folder, "engine.log")
        open(self.path, "w").close()

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_a_line_written_just_before_the_read_is_found(self):
        log = LogFile(self.path, limit=10)
        writer = LateWriter(self.path)
        writer.write("I a first line\nW the line\n", 0.05)
        with open(self.path) as f:
            self.assertNotIn("W the line", f.read(), "the writer has not reached it yet")
        lines = log.wait_for("the line")
        writer.join()
        self.assertEqual(lines, ["I a first line", "W the line"])
        self.assertEqual(log.wait_for("never written", limit=0.05), [])

    def test_an_absence_is_judged_only_once_its_marker_arrived(self):
        log = LogFile(self.path, limit=10)
        writer = LateWriter(self.path, before_marker=["W refusing the stream"])
        started = time.monotonic()
        lines = log.through_marker(writer)
        writer.join()
        self.assertGreaterEqual(time.monotonic() - started, 0.2, "judged before the marker came")
        self.assertEqual(lines, ["W refusing the stream"], "the late line is seen, the marker left out")
        self.assertEqual(log.wait_for("a later line", limit=1), ["I a later line"], "what follows is read next")

    def test_no_marker_no_judgment(self):
        log = LogFile(self.path, limit=0.1)

        class Silent:
            def call(self, *args):
                return None, None, ""
        with self.assertRaises(AssertionError):
            log.through_marker(Silent())


if __name__ == "__main__":
    unittest.main()
