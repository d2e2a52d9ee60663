"""The administration client of the link-test engine suites: drives
RunLinkTest streams, the report and the stored reports over python3-grpcio.

  link_test_client.py service SOCKET        the stream's rules on one engine
  link_test_client.py disabled SOCKET       a plan on an engine with link tests off
  link_test_client.py pair SOURCE DESTINATION PLAN_JSON
      runs one plan on both engines, releasing each step with Go once both
      are ready, builds the report with save on the source engine and prints
      it as one line "REPORT <json>"; each step result's addresses as a line
      "ADDRESSES <source|destination> <step> local <address> observed <address>"
      it as one line "REPORT <json>"
  link_test_client.py pair SOURCE DESTINATION PLAN_JSON destination-report
      the same with the report built (and saved) on the destination engine
  link_test_client.py pair SOURCE DESTINATION PLAN_JSON live
      the same after adding an outbound stream to the source engine, whose
      load phases must then be skipped
  link_test_client.py pair SOURCE DESTINATION PLAN_JSON panel PANEL_PORT
      the same while a monitor panel of the source engine (its browser page
      at PANEL_PORT on 127.0.0.1, python3-aiortc as its WebRTC peer) holds
      its listen stream open: the source's load phases must still be sent
  link_test_client.py stalled SOCKET SOURCE_PORT PEER_PORT
      a TCP step whose peer (this script, on PEER_PORT) takes the connection
      and never reads: the engine's load fills the connection and its sends
      wait; a cancel then ends the step and the test at once
  link_test_client.py dead SOURCE DESTINATION PLAN_JSON NAMESPACE
      runs the plan's first step on both engines until both send their
      sustained load, then drops everything between them in the network
      namespace NAMESPACE (the destination's): a cancel of both then ends
      the step and the test at once on each

Prints "FAILED: ..." and exits 1 at the first wrong answer."""

import asyncio
import fcntl
import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time

import grpc
from google.protobuf import json_format

from api_client import Api
from orvex_grpc import Engine, fail

END = object()
# What a listing of reports holds, as a client reads an answer by default.
LISTING_BYTES = 4 << 20


class LinkStream:
    """One RunLinkTest call: commands go in through send(), updates come out of next()."""

    def __init__(self, engine):
        self.engine = engine
        method = engine.method("LinkTestService", "RunLinkTest")
        self.command_type = method.input_type
        reply = engine.factory.GetPrototype(method.output_type)
        stub = engine.channel.stream_stream("/audio_worker.LinkTestService/RunLinkTest",
                                            request_serializer=lambda m: m.SerializeToString(),
                                            response_deserializer=reply.FromString)
        self.commands = queue.Queue()
        self.updates = queue.Queue()
        self.code = None
        self.details = ""
        # Called on the reading thread the moment "finished" arrives.
        self.on_finished = None
        self.call = stub(self._requests(), timeout=600)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _requests(self):
        while True:
            item = self.commands.get()
            if item is None:
                return
            yield item

    def _read(self):
        try:
            for update in self.call:
                if self.on_finished is not None and update.WhichOneof("update") == "finished":
                    self.on_finished()
                self.updates.put(update)
            self.code = grpc.StatusCode.OK
        except grpc.RpcError as error:
            self.code = error.code()
            self.details = error.details()
        self.updates.put(END)

    def send(self, fields):
        self.commands.put(self.engine.message(self.command_type, fields))

    def half_close(self):
        self.commands.put(None)

    def next(self, timeout=60):
        try:
            return self.updates.get(timeout=timeout)
        except queue.Empty:
            fail("no update within %s s" % timeout)

    def until(self, kind, timeout=120):
        """The next update of this kind, skipping progress; fails on anything else."""
        deadline = time.monotonic() + timeout
        while True:
            update = self.next(max(deadline - time.monotonic(), 0.1))
            if update is END:
                fail("the stream ended (%s %s) while waiting for %s" % (self.code, self.details, kind))
            which = update.WhichOneof("update")
            if which == kind:
                return getattr(update, kind)
            if which != "progress":
                fail("expected %s, got %s" % (kind, which))

    def end(self, timeout=60):
        """Waits for the status; the updates still queued before it."""
        seen = []
        while True:
            update = self.next(timeout)
            if update is END:
                return self.code, self.details, seen
            seen.append(update.WhichOneof("update"))


class HeldDataProxy:
    """A local socket in front of the engine's that can hold back the engine's
    stream frames (data, headers, resets) while letting settings, pings and
    window updates through: to the engine it is a client that has stopped
    reading its updates, its own sending still flowing."""

    HEADER = 9
    HELD_TYPES = (0, 1, 3, 9)

    def __init__(self, target):
        self.folder = tempfile.mkdtemp(prefix="held-")
        self.path = os.path.join(self.folder, "grpc.sock")
        self.target = target
        self.holding = False
        self.held = []
        self.lock = threading.Lock()
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(4)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            engine = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            engine.connect(self.target)
            self.client = client
            threading.Thread(target=self._pipe, args=(client, engine), daemon=True).start()
            threading.Thread(target=self._frames, args=(engine, client), daemon=True).start()

    @staticmethod
    def _pipe(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass

    @staticmethod
    def _exactly(source, count):
        data = b""
        while len(data) < count:
            more = source.recv(count - len(data))
            if not more:
                raise OSError("closed")
            data += more
        return data

    def _frames(self, engine, client):
        try:
            while True:
                header = self._exactly(engine, self.HEADER)
                frame = header + self._exactly(engine, int.from_bytes(header[:3], "big"))
                with self.lock:
                    if self.holding and frame[3] in self.HELD_TYPES:
                        self.held.append(frame)
                        continue
                client.sendall(frame)
        except OSError:
            pass

    def hold(self):
        with self.lock:
            self.holding = True

    def release(self):
        with self.lock:
            self.holding = False
            for frame in self.held:
                self.client.sendall(frame)
            self.held = []

    def close(self):
        self.listener.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def unreachable_plan(test_id, protocols=("LINK_TEST_PROTOCOL_UDP",), go_timeout_s=0):
    plan = {"test_id": test_id, "role": "LINK_TEST_ROLE_SOURCE",
            "source": {"address": "127.0.0.1", "port": 47011},
            "destination": {"address": "127.0.0.1", "port": 47012},
            "protocols": list(protocols), "connect_timeout_s": 1}
    if go_timeout_s:
        plan["go_timeout_s"] = go_timeout_s
    return plan


def conditions(engine):
    reply = engine.invoke("SystemEventService", "GetActiveConditions", {})
    return [c.condition_id for c in reply.conditions]


def recent_titles(engine):
    reply = engine.invoke("SystemEventService", "GetRecentEvents", {})
    return [(e.title, e.detail, e.severity) for e in reply.events]


def expect(condition, text):
    if not condition:
        fail(text)


def service(socket_path):
    engine = Engine(socket_path)
    # Go and Cancel before any plan are ignored; then a test that waits for Go.
    first = LinkStream(engine)
    first.send({"go": {"step": 3}})
    first.send({"cancel": {"reason": "too early"}})
    first.send({"plan": unreachable_plan("svc-1")})
    accepted = first.until("accepted")
    expect(accepted.test_id == "svc-1" and len(accepted.steps) == 1, "accepted: %s" % accepted)
    expect(first.until("ready").step == 0, "ready for step 0")
    expect("link_test/running" in conditions(engine), "link_test/running is raised")

    first.send({"plan": unreachable_plan("svc-2")})
    error = first.until("error")
    expect(error.message == "a plan was already sent on this stream", "second plan: %s" % error.message)

    second = LinkStream(engine)
    second.send({"plan": unreachable_plan("svc-3")})
    code, details, seen = second.end()
    expect(code == grpc.StatusCode.RESOURCE_EXHAUSTED and details == "a link test is already running on this core"
           and not seen, "second stream: %s %s %s" % (code, details, seen))

    # Half-closing mid-test cancels it; the rest is still written.
    first.half_close()
    result = first.until("result")
    expect(result.outcome == engine.pool.FindEnumTypeByName("audio_worker.LinkTestOutcome")
           .values_by_name["LINK_TEST_OUTCOME_CANCELLED"].number, "step cancelled: %s" % result)
    finished = first.until("finished")
    expect(finished.cancelled and finished.test_id == "svc-1", "finished: %s" % finished)
    code, details, seen = first.end()
    expect(code == grpc.StatusCode.OK and not seen, "first stream ends OK: %s %s %s" % (code, details, seen))
    expect("link_test/running" not in conditions(engine), "link_test/running is cleared")
    expect(("Link test cancelled", "Test svc-1", 2) in recent_titles(engine), "the WARNING event is noted")

    # A test that told its end has let go of the core: the next one, sent the
    # moment "finished" arrives and before the old stream's status, is taken.
    streams = [LinkStream(engine) for _ in range(6)]
    streams[0].send({"plan": unreachable_plan("svc-next-0")})
    for n, stream in enumerate(streams):
        if n + 1 < len(streams):
            following = streams[n + 1]
            plan = unreachable_plan("svc-next-%d" % (n + 1))
            stream.on_finished = lambda following=following, plan=plan: following.send({"plan": plan})
        accepted = stream.until("accepted")
        expect(accepted.test_id == "svc-next-%d" % n, "svc-next-%d is taken right after the one before told its end" % n)
        stream.until("ready")
        stream.send({"cancel": {"reason": "next"}})
        stream.until("result")
        stream.until("finished")
        code, details, seen = stream.end()
        expect(code == grpc.StatusCode.OK, "svc-next-%d ends OK: %s %s" % (n, code, details))

    # A missing Go cancels the step and every later one.
    quiet = LinkStream(engine)
    quiet.send({"plan": unreachable_plan("svc-4", ("LINK_TEST_PROTOCOL_UDP", "LINK_TEST_PROTOCOL_TCP"), 1)})
    quiet.until("accepted")
    quiet.until("ready")
    result = quiet.until("result", timeout=10)
    expect(result.detail == "no Go for this step within 1 s", "missing Go: %s" % result.detail)
    finished = quiet.until("finished")
    expect(finished.cancelled, "finished cancelled after a missing Go")
    code, _, seen = quiet.end()
    expect(code == grpc.StatusCode.OK and not seen, "no later step: %s" % seen)
    expect(("Link test cancelled", "Test svc-4", 2) in recent_titles(engine), "event of the missing Go")

    # A client that goes on sending plans while it has stopped reading: one
    # refusal waits for all of them, the engine's queue does not grow by one
    # per plan.
    proxy = HeldDataProxy(socket_path)
    deaf_engine = Engine(proxy.path)
    # Its windows stay small, as a slow client's do.
    deaf_engine.channel = grpc.insecure_channel("unix:" + proxy.path, options=[
        ("grpc.http2.bdp_probe", 0), ("grpc.http2.lookahead_bytes", 16384)])
    deaf = LinkStream(deaf_engine)
    deaf.send({"plan": unreachable_plan("svc-deaf")})
    deaf.until("accepted")
    deaf.until("ready")
    proxy.hold()
    plans = 10000
    for _ in range(plans):
        deaf.send({"plan": {}})
    deaf.half_close()
    # The test runs until the engine has read every plan and the close.
    deadline = time.monotonic() + 60
    while deaf.commands.qsize() > 0 or "link_test/running" in conditions(engine):
        expect(time.monotonic() < deadline, "the engine read the plans and the close")
        time.sleep(0.05)
    proxy.release()
    code, details, seen = deaf.end()
    proxy.close()
    refusals = seen.count("error")
    expect(code == grpc.StatusCode.OK and seen[-1:] == ["finished"] and 1 <= refusals < plans // 2,
           "a deaf client's %d plans: %s %s, %d refusals, %d updates" % (plans, code, details, refusals, len(seen)))

    # Half-closing before a plan ends the call with no update.
    empty = LinkStream(engine)
    empty.half_close()
    code, _, seen = empty.end()
    expect(code == grpc.StatusCode.OK and not seen, "half-close before a plan: %s %s" % (code, seen))

    bad = LinkStream(engine)
    bad.send({"plan": {"test_id": "x", "role": "LINK_TEST_ROLE_SOURCE"}})
    code, details, _ = bad.end()
    expect(code == grpc.StatusCode.INVALID_ARGUMENT and details == "source.address is required",
           "invalid plan: %s %s" % (code, details))

    # The report of a test neither core reported, as DESTINATION: accepted, built, stored.
    plan = unreachable_plan("svc-report")
    plan["role"] = "LINK_TEST_ROLE_DESTINATION"
    reply = engine.invoke("LinkTestService", "BuildLinkTestReport", {"plan": plan, "save": True})
    expect(reply.error == "", "report error: %s" % reply.error)
    expect(reply.report.test_id == "svc-report" and not reply.report.recommendation.usable, "report: %s" % reply)
    try:
        engine.invoke("LinkTestService", "BuildLinkTestReport", {"plan": {"test_id": "y"}})
        fail("the report of an invalid plan was built")
    except grpc.RpcError as error:
        expect(error.code() == grpc.StatusCode.INVALID_ARGUMENT and error.details() == "source.address is required",
               "report of an invalid plan: %s" % error.code())
    # A plan of millions of protocols is refused, not built into a report of gigabytes.
    huge = engine.message("audio_worker.BuildLinkTestReportRequest")
    json_format.ParseDict({"plan": unreachable_plan("svc-huge")}, huge)
    huge.plan.protocols.extend([huge.plan.protocols[0]] * 4000000)
    try:
        engine.invoke("LinkTestService", "BuildLinkTestReport", huge)
        fail("the report of 4000000 protocols was built")
    except grpc.RpcError as error:
        expect(error.code() == grpc.StatusCode.INVALID_ARGUMENT and
               error.details() == "at most 32 protocols are allowed",
               "report of 4000000 protocols: %s %s" % (error.code(), error.details()))
    # A day of sustained load at a sample a second (both cores' samples of
    # each step) would be more than the request that builds the report may
    # hold: refused before it runs. At two seconds a sample it is taken.
    for protocols, interval, refusal in [
            (("LINK_TEST_PROTOCOL_UDP",), 1, "the sustained phases would keep 86401 samples"),
            (("LINK_TEST_PROTOCOL_UDP",), 2, None),
            (("LINK_TEST_PROTOCOL_UDP", "LINK_TEST_PROTOCOL_TCP"), 2, "the sustained phases would keep 129603 samples"),
            (("LINK_TEST_PROTOCOL_UDP", "LINK_TEST_PROTOCOL_TCP", "LINK_TEST_PROTOCOL_SRT"), 10, None)]:
        plan = unreachable_plan("svc-day", protocols)
        plan["sustained"] = {"duration_s": 86400, "report_interval_s": interval}
        what = "a day at %d s a sample over %s" % (interval, protocols)
        try:
            engine.invoke("LinkTestService", "BuildLinkTestReport", {"plan": plan})
            expect(refusal is None, "%s was built" % what)
        except grpc.RpcError as error:
            expect(refusal is not None and error.code() == grpc.StatusCode.INVALID_ARGUMENT and
                   error.details() == refusal + " (sustained.duration_s / sustained.report_interval_s + 1 for each "
                   "of the plan's steps), over the 45000 a report holds; use a longer sustained.report_interval_s",
                   "%s: %s %s" % (what, error.code(), error.details()))
    stored = engine.invoke("LinkTestService", "GetLinkTestReports", {})
    expect([r.test_id for r in stored.reports] == ["svc-report"], "stored: %s" % stored)
    none = engine.invoke("LinkTestService", "GetLinkTestReports", {"test_id": "nobody"})
    expect(len(none.reports) == 0, "no report of another test")
    # Reports of long sustained tests (a sample every interval, from both
    # cores) of some 1.7 MB each: the listing holds the newest that fit in what
    # a client reads (4 MiB), leaves the one past it out, and still lists the
    # older small one; the one left out comes by its test id. The listing was
    # once one answer of them all, which no client could read.
    for test_id in ("svc-long-1", "svc-long-2", "svc-long-3"):
        reply = engine.invoke("LinkTestService", "BuildLinkTestReport", long_report_request(engine, test_id, 20000))
        expect(reply.error == "", "long report %s: %s" % (test_id, reply.error))
    listed = engine.invoke("LinkTestService", "GetLinkTestReports", {})
    expect([r.test_id for r in listed.reports] == ["svc-long-3", "svc-long-2", "svc-report"],
           "listed: %s" % [r.test_id for r in listed.reports])
    # A limit counts the reports answered: one left out for its size leaves
    # room for an older one that fits.
    limited = engine.invoke("LinkTestService", "GetLinkTestReports", {"limit": 3})
    expect([r.test_id for r in limited.reports] == ["svc-long-3", "svc-long-2", "svc-report"],
           "listed with limit 3: %s" % [r.test_id for r in limited.reports])
    alone = engine.invoke("LinkTestService", "GetLinkTestReports", {"test_id": "svc-long-1"})
    expect([r.test_id for r in alone.reports] == ["svc-long-1"], "the report left out, by its test id")
    # A report that no answer holds (its request just fits what the core
    # reads, and the report repeats its samples with more around them) is
    # refused by name, not saved: it was answered past what a client reads,
    # which the client refused as too large, reason and all, and kept where no
    # client could ever list it. A client that takes larger answers gets the
    # same refusal. (Past 40000 samples each sample takes as many bytes as the
    # next.)
    small, larger = (long_report_request(engine, "svc-too-long", n).ByteSize() for n in (40000, 41000))
    samples = 40000 + (LISTING_BYTES - 256 - small) * 1000 // (larger - small)
    too_long = long_report_request(engine, "svc-too-long", samples)
    expect(LISTING_BYTES - 512 < too_long.ByteSize() <= LISTING_BYTES - 128, "request of %d bytes" % too_long.ByteSize())
    for client in (engine, Api(socket_path, max_receive=2 * LISTING_BYTES)):
        try:
            client.invoke("LinkTestService", "BuildLinkTestReport", too_long)
            fail("the report too long for an answer was answered")
        except grpc.RpcError as error:
            expect(error.code() == grpc.StatusCode.INVALID_ARGUMENT and
                   error.details().startswith("the report would take ") and
                   error.details().endswith(" bytes, more than the %d a client reads in one answer: use a longer "
                                            "sustained.report_interval_s, or shorter details" % LISTING_BYTES),
                   "the report too long for an answer: %s %s" % (error.code(), error.details()))
    kept = engine.invoke("LinkTestService", "GetLinkTestReports", {"test_id": "svc-too-long"})
    expect(len(kept.reports) == 0, "the report too long for an answer was kept")
    print("OK")


def long_report_request(engine, test_id, samples):
    """A saved report's request whose sustained phase holds that many samples from each core."""
    phase = {"kind": "LINK_TEST_PHASE_SUSTAINED", "sending": True, "receiving": True,
             "samples": [{"offset_s": 10 * i, "received_mbps": 1.25, "loss": 0.001, "jitter_p99_ms": 0.5,
                          "rtt_avg_ms": 1.5} for i in range(samples)]}
    plan = unreachable_plan(test_id)
    results = {role: {"test_id": test_id, "role": role, "step": {"index": 0, "protocol": "LINK_TEST_PROTOCOL_UDP"},
                      "outcome": "LINK_TEST_OUTCOME_CONNECTED", "phases": [phase]}
               for role in ("LINK_TEST_ROLE_SOURCE", "LINK_TEST_ROLE_DESTINATION")}
    request = engine.message("audio_worker.BuildLinkTestReportRequest")
    json_format.ParseDict({"plan": plan, "save": True, "source_results": [results["LINK_TEST_ROLE_SOURCE"]],
                           "destination_results": [results["LINK_TEST_ROLE_DESTINATION"]]}, request)
    return request


def disabled(socket):
    engine = Engine(socket)
    stream = LinkStream(engine)
    stream.send({"plan": unreachable_plan("off")})
    code, details, seen = stream.end()
    expect(code == grpc.StatusCode.FAILED_PRECONDITION and
           details == "link tests are turned off ([link_test] enabled = false)" and not seen,
           "disabled: %s %s %s" % (code, details, seen))
    print("OK")


LIVE_REASON = "this core carries live remote streams; set allow_with_live_streams to load the link anyway"


def add_live_stream(engine):
    """An outbound stream, so that the engine carries a live remote stream."""
    stream = {"session_id": 7300, "number_of_channels": 2, "sample_rate": 48000, "codec": "CODEC_L24",
              "packet_time": "PACKETTIME_1MS", "stream_name": "live",
              "destination_addresses": [{"ip_address": "127.0.0.1", "port": 47300}]}
    reply = engine.invoke("OutboundAudioService", "AddOutboundAudioStreams", {"streams": [stream]})
    expect(list(reply.status) == [1], "outbound stream added: %s" % reply)


def check_live(results):
    """The source's load phases are skipped with the reason, its audio-rate load is not."""
    for phase in results["source"][0].phases:
        kind = phase.kind
        if kind == 2:  # capacity towards the destination: the source would load the link
            expect(phase.skipped and not phase.sending and phase.skipped_reason == LIVE_REASON,
                   "capacity phase skipped: %s" % phase)
            expect(len(phase.sent.capacity_steps) == 0, "no capacity load sent")
        if kind == 5:
            expect(not phase.skipped and phase.sending, "audio-rate load is sent: %s" % phase)
    print("LIVE OK", flush=True)


def check_not_live(results):
    """The source's capacity load is sent: a panel's listen stream is no live stream."""
    phases = [phase for phase in results["source"][0].phases if phase.kind == 2]
    expect(phases, "a capacity phase towards the destination")
    for phase in phases:
        expect(not phase.skipped and phase.sending, "capacity phase sent: %s" % phase)
    print("NOT LIVE OK", flush=True)


def open_panel_listen(engine, port):
    """A monitor panel of the engine at that port, with aiortc as its browser:
    the engine makes the panel's listen stream once its track opens. Returns
    what closes it again."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine"))
    import panel_protocol_client as panels
    token = engine.invoke("WebUserService", "CreateMonitorToken", {"requestedBy": "Link test"}).token
    monitor = panels.Panel(port)
    expect(monitor.ask({"type": "orvex.monitor_auth", "token": token}).get("status") == "success", "monitor signed in")
    loop = asyncio.new_event_loop()
    threading.Thread(target=loop.run_forever, daemon=True).start()
    peer = panels.Peer(monitor)
    asyncio.run_coroutine_threadsafe(peer.start(), loop).result(timeout=60)

    def close():
        asyncio.run_coroutine_threadsafe(peer.close(), loop).result(timeout=30)
        monitor.ws.close()
    return close


def pair(source_socket, destination_socket, plan_json, live=False, panel_port=None, report_on="source"):
    source = Engine(source_socket)
    destination = Engine(destination_socket)
    plan = json.loads(plan_json)
    if live:
        add_live_stream(source)
    close_panel = open_panel_listen(source, panel_port) if panel_port else None
    streams = {}
    for name, engine, role in (("source", source, "LINK_TEST_ROLE_SOURCE"),
                               ("destination", destination, "LINK_TEST_ROLE_DESTINATION")):
        mine = dict(plan)
        mine["role"] = role
        streams[name] = LinkStream(engine)
        streams[name].send({"plan": mine})
    steps = [streams[name].until("accepted").steps for name in streams][0]
    results = {"source": [], "destination": []}
    for step in steps:
        for name in streams:
            ready = streams[name].until("ready", timeout=120)
            expect(ready.step == step.index, "%s ready for %s" % (name, ready.step))
        for name in streams:
            streams[name].send({"go": {"step": step.index}})
        for name in streams:
            results[name].append(streams[name].until("result", timeout=300))
            print("%s step %d: outcome %d %s" % (name, step.index, results[name][-1].outcome,
                                                 results[name][-1].detail), flush=True)
            print("ADDRESSES %s %d local %s observed %s" % (name, step.index, results[name][-1].local_address,
                                                            results[name][-1].observed_peer_address), flush=True)
    for name in streams:
        expect(not streams[name].until("finished").cancelled, "%s finished" % name)
        streams[name].half_close()
        code, details, _ = streams[name].end()
        expect(code == grpc.StatusCode.OK, "%s ends: %s %s" % (name, code, details))
    if live:
        check_live(results)
    if close_panel:
        check_not_live(results)
        close_panel()
    reporter = source if report_on == "source" else destination
    request = reporter.message("audio_worker.BuildLinkTestReportRequest")
    json_format.ParseDict({"plan": plan, "save": True}, request)
    request.source_results.extend(results["source"])
    request.destination_results.extend(results["destination"])
    reply = reporter.invoke("LinkTestService", "BuildLinkTestReport", request)
    expect(reply.error == "", "report: %s" % reply.error)
    stored = reporter.invoke("LinkTestService", "GetLinkTestReports", {"test_id": plan["test_id"]})
    expect(len(stored.reports) == 1, "the report is stored")
    print("REPORT " + json.dumps(json_format.MessageToDict(reply.report, preserving_proto_field_name=True)),
          flush=True)


def stalled(socket_path, source_port, peer_port):
    engine = Engine(socket_path)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # A window the idle phase's probes leave open and the load shuts at once.
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    listener.bind(("127.0.0.1", peer_port))
    listener.listen(1)
    plan = {"test_id": "stalled", "role": "LINK_TEST_ROLE_SOURCE",
            "source": {"address": "127.0.0.1", "port": source_port},
            "destination": {"address": "127.0.0.1", "port": peer_port},
            "protocols": ["LINK_TEST_PROTOCOL_TCP"], "connect_timeout_s": 2, "idle_s": 1,
            "sustained": {"duration_s": 60, "directions": "LINK_TEST_DIRECTIONS_TO_DESTINATION",
                          "rate_mode": "LINK_TEST_RATE_MODE_MBPS", "mbps": 1000}}
    stream = LinkStream(engine)
    stream.send({"plan": plan})
    stream.until("accepted")
    expect(stream.until("ready").step == 0, "ready for step 0")
    stream.send({"go": {"step": 0}})
    listener.settimeout(10)
    peer, _ = listener.accept()
    # The sustained load has shut the window once what waits unread stops
    # growing; the engine's send buffer, at 1000 Mbit/s, is full a few
    # hundredths of a second later, and its sends wait for a window that
    # never opens.
    deadline = time.monotonic() + 30
    unread, steady_since = 0, time.monotonic()
    while True:
        expect(time.monotonic() < deadline, "the load filled the connection (%d bytes unread)" % unread)
        now_unread = int.from_bytes(fcntl.ioctl(peer.fileno(), termios.FIONREAD, b"\0\0\0\0"), "little")
        if now_unread != unread:
            unread, steady_since = now_unread, time.monotonic()
        elif unread > 32768 and time.monotonic() - steady_since > 0.5:
            break
        time.sleep(0.02)
    started = time.monotonic()
    stream.send({"cancel": {"reason": "stalled peer"}})
    result = stream.until("result", timeout=10)
    cancelled = engine.pool.FindEnumTypeByName("audio_worker.LinkTestOutcome").values_by_name[
        "LINK_TEST_OUTCOME_CANCELLED"].number
    expect(result.outcome == cancelled, "step cancelled: %s %s" % (result.outcome, result.detail))
    finished = stream.until("finished", timeout=10)
    took = time.monotonic() - started
    expect(finished.cancelled, "finished cancelled")
    expect(took < 3, "the cancel took %.1f s" % took)
    stream.half_close()
    code, details, _ = stream.end()
    expect(code == grpc.StatusCode.OK, "stream ends: %s %s" % (code, details))
    peer.close()
    listener.close()
    print("STALLED OK %.2f s" % took, flush=True)


def dead(source_socket, destination_socket, plan_json, namespace):
    plan = json.loads(plan_json)
    source = plan["source"]["address"]
    streams = {}
    for name, socket_path, role in (("source", source_socket, "LINK_TEST_ROLE_SOURCE"),
                                    ("destination", destination_socket, "LINK_TEST_ROLE_DESTINATION")):
        mine = dict(plan)
        mine["role"] = role
        streams[name] = LinkStream(Engine(socket_path))
        streams[name].send({"plan": mine})
    for stream in streams.values():
        stream.until("accepted")
    for stream in streams.values():
        stream.until("ready")
    for stream in streams.values():
        stream.send({"go": {"step": 0}})
    sustained = 5
    for name, stream in streams.items():
        deadline = time.monotonic() + 60
        while True:
            update = stream.next(max(deadline - time.monotonic(), 0.1))
            expect(update is not END and update.WhichOneof("update") == "progress",
                   "%s: progress until the sustained load, got %s" % (name, update))
            if update.progress.phase == sustained:
                break
    rules = ("add table inet dead; add chain inet dead input { type filter hook input priority 0; }; "
             "add rule inet dead input ip saddr %s drop; "
             "add chain inet dead output { type filter hook output priority 0; }; "
             "add rule inet dead output ip daddr %s drop" % (source, source))
    expect(subprocess.run(["ip", "netns", "exec", namespace, "nft", rules]).returncode == 0, "the path is cut")
    # Nothing tells from outside when the load has filled what the path no
    # longer takes (SRT's buffer takes about half a second at this rate):
    # a second, well past it.
    time.sleep(1)
    started = time.monotonic()
    for stream in streams.values():
        stream.send({"cancel": {"reason": "the path went dead"}})
    cancelled = Engine(source_socket).pool.FindEnumTypeByName("audio_worker.LinkTestOutcome").values_by_name[
        "LINK_TEST_OUTCOME_CANCELLED"].number
    for name, stream in streams.items():
        result = stream.until("result", timeout=10)
        expect(result.outcome == cancelled, "%s: step cancelled: %s %s" % (name, result.outcome, result.detail))
        expect(stream.until("finished", timeout=10).cancelled, "%s: finished cancelled" % name)
        took = time.monotonic() - started
        expect(took < 1.5, "%s: the cancel took %.1f s" % (name, took))
    for stream in streams.values():
        stream.half_close()
        code, details, _ = stream.end()
        expect(code == grpc.StatusCode.OK, "stream ends: %s %s" % (code, details))
    subprocess.run(["ip", "netns", "exec", namespace, "nft", "delete table inet dead"])
    print("DEAD OK %.2f s" % (time.monotonic() - started), flush=True)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "service":
        service(sys.argv[2])
    elif mode == "disabled":
        disabled(sys.argv[2])
    elif mode == "pair" and len(sys.argv) > 6 and sys.argv[5] == "panel":
        pair(sys.argv[2], sys.argv[3], sys.argv[4], panel_port=int(sys.argv[6]))
        # aiortc's threads would keep the process alive past its end.
        sys.stdout.flush()
        os._exit(0)
    elif mode == "pair" and len(sys.argv) > 5 and sys.argv[5] == "destination-report":
        pair(sys.argv[2], sys.argv[3], sys.argv[4], report_on="destination")
    elif mode == "dead":
        dead(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
    elif mode == "stalled":
        stalled(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif mode == "pair":
        pair(sys.argv[2], sys.argv[3], sys.argv[4], len(sys.argv) > 5 and sys.argv[5] == "live")
    else:
        fail("unknown mode " + mode)
