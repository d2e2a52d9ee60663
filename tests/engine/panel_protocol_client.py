"""Client of PanelProtocolProcessTest: panels of the running engine spoken to
over their websocket (python3-websocket), with python3-aiortc as the
browser's WebRTC peer where audio is needed; an administrator sets up lines,
roles and users over gRPC.
  SOCKET DATA_FOLDER PORT intercom   panel A (carol, a 440 Hz microphone)
        talks and listens on line 1, panel B (dave) listens, a stream
        (a GStreamer AES67 sender of 600 Hz, "Studio feed") talks: B hears both, A only the tone; B's member list; level
        frames move; a role change without the line makes B leave and pushes
        its new list; the panel sessions and counts over gRPC; a talk key
        on line 1 and A's own join hold the line together (either's end
        leaves A talking)
  SOCKET DATA_FOLDER PORT monitor    a monitor token: "orvex.monitor_auth",
        then "orvex.monitor_listen" of a 1000 Hz tone heard by the peer and
        noted as a system event; the spent token is refused and the socket closed
  SOCKET DATA_FOLDER PORT badinput   "{}", "[1]", broken JSON, float ids, huge
        numbers and 10,000 frames from one socket; another panel is served
  SOCKET DATA_FOLDER PORT reach      three panels (carol, dave, erin on roles
        1, 2, 3): a user or role change tells the panels of that user and of
        the users holding that role their new list, the others nothing; a
        role that lets go of its own line tells every panel
  SOCKET DATA_FOLDER PORT remade     carol's panel with audio talks and
        listens on line 2; the line is removed and added again over gRPC:
        the panel is told it left the line, and her next joins put her
        browser on the new line
  SOCKET DATA_FOLDER PORT talkkeys   carol's panel with audio talks and
        listens on lines 1 to 3 on a role without keys; the role is given
        keys (a talk on line 1, a listen to line 2): the browser stops
        talking on lines 2 and 3 and is told so, still listening; her sign-in
        switches to a role whose only key listens to line 3: it stops talking
        on line 1, and a talk join on line 3 is refused
  SOCKET DATA_FOLDER PORT required   four plain panels of dave with audio on a
        role whose panel encryption is optional; the role is made to require
        it: each panel is told "orvex.connection_rejected" (mlkem_required)
        before its socket closes
  SOCKET DATA_FOLDER PORT callflood  carol's panel presses its call key 40,000
        times as fast as it can: dave's listening panel gets at most ten calls
        a second and their ends, stays open, and a call from carol's next
        panel reaches it
  SOCKET DATA_FOLDER PORT sessionend IDLE   carol signed in twice (panels A and
        B on one role, the sessions kept in use by "/me" every 0.25 s) latches
        A's talk key; A's sign-in is then left idle (the engine's idle time
        IDLE s, set short): when it ends A's socket closes, B is told the key
        is latched nowhere, the key states and line 1 hold no talk of carol's
        any more, and her next sign-in's panel is restored without the latch
  SOCKET DATA_FOLDER PORT transcripts  a panel following line 2's
        transcription status sees the error of a missing model, then "off"
        once the line's transcription is switched off; each time its
        party-line list is pushed again with the line's transcription mark
  SOCKET DATA_FOLDER PORT renamed    the administration application's users
        ann and bob (signed in with the password it sent): ann's panel
        turns bob down on her member list; bob is then renamed robert and
        ann's next panel is restored with that volume under robert's name
  SOCKET DATA_FOLDER PORT stalledname READY GO  the panel advertises a
        name; once the test stalled the engine's lookups (GO), carol's panel
        socket is taken and answers
  SOCKET DATA_FOLDER PORT tasklimit READY GO DONE  carol's panel is bound
        (READY) before the test lets the engine start no further thread
        (GO); its offer is then answered and its audio track opens; the
        peer stays until the test has seen the engine through it (DONE)
  SOCKET DATA_FOLDER PORT deleted    ann turns bob down; bob's password
        reset keeps ann's volume for him, but once bob is deleted and made
        again ann's panel is restored without it
  SOCKET DATA_FOLDER PORT usergone   carol's key talks to gus, mesh-wide in
        the users file the engine started with; once gus is deleted her
        panel is sent keys that no longer show him mesh-wide
  SOCKET DATA_FOLDER PORT elsewhere  carol's browser A (a sign-in of its own)
        latches a talk key, holds another and latches a listen key; her
        browser B on the role is told each is latched, talking or listening
        on A (the listen also when her stored keys held it already). A's
        sign-in then switches role, or A is bound for erin: B is told that
        none of the three is taken anywhere any more
  SOCKET DATA_FOLDER PORT levelsrole  carol's panel listens on a key to a
        square wave of one level; once she switches to another role with the
        same key, the panel is sent the key's level again with its new keys
  SOCKET DATA_FOLDER PORT userback   carol latches a key listening to the
        user dave and hears his 880 Hz microphone; dave's browser closes, and
        once he opens a new one carol hears him again on the same key, which
        routes his new browser only once; erin binds that browser: the key
        routes it no more; released, the key routes none
  SOCKET DATA_FOLDER PORT twosections  carol's panel offers two audio
        sections (two tones), both answered; once ready it closes
  SOCKET DATA_FOLDER PORT offerflood PID  a socket nobody signed in for
        sends 10,000 offers of 64 new sections as fast as it can, then 20 one
        at a time: the newest and each of the 20 are answered, and the
        engine (PID) grows by less than 100 MB
  SOCKET DATA_FOLDER PORT rebound    carol's panel (role 1, every line) with
        audio talks and listens on lines 2 and 3; dave (role 2, lines 1 and
        2) signs in and binds the same connection with its token: the
        browser leaves line 3 and stays on line 2
  SOCKET DATA_FOLDER PORT callrebound  carol's panel calls on its key that
        talks to line 1, heard by dave's listening key; erin (carol's role,
        so the same call key) signs in and binds carol's connection with its
        token: dave is told the call ended, the caller is no longer signed in
  SOCKET DATA_FOLDER PORT callrenamed  the administration application's ann
        calls bob's panel on a key talking to line 1; ann is renamed anna: bob
        is told the call is from anna, a binding's review leaves it live, and
        it ends at ann's release without a reason
  SOCKET DATA_FOLDER PORT onecodec SPKI WAV  a headless Chromium page (its
        microphone the WAV) offers its audio as G.722 only beside a video
        section: the answer's audio section is inactive, the page applies the
        answer and its call connects; a second page offers PCMU alone: it is
        answered PCMU, receives the core's PCMU packets and the core places
        its microphone
  SOCKET DATA_FOLDER PORT cameraview  carol shares a camera (aiortc, VP8); erin
        (whose peer never asks for a keyframe) subscribes a window to it
        once the camera's keyframes are past and before her peer applies the
        answer, so before the window's track can open, and decodes its pictures
  SOCKET DATA_FOLDER PORT encryptedcodec  carol's panel on a role whose video
        profile asks for VP9: its media profile frames name VP9 in use, then
        VP8 once the role's panel encryption is optional, then VP9 again once
        it is off, as the panel session listing does
  SOCKET DATA_FOLDER PORT sockets    120 panel websockets opened and closed
        one after another from one address, as fast as the engine lets them,
        and one more a second later; prints how many and in how long, as JSON
"""

import asyncio
import hashlib
import json
import math
import os
import select
import ssl
import subprocess
import sys
import threading
import time

import av
import numpy
import websocket
from aiortc import RTCPeerConnection, RTCSessionDescription, VideoStreamTrack, rtcrtpreceiver

from aiortc_tone import RATE, Tone
from free_ports import free_udp_port

import owned_processes
from google.protobuf import json_format
from orvex_grpc import Engine, message


def fail(text):
    # aiortc's decoder threads would keep the process alive past sys.exit.
    print("FAILED: " + text, flush=True)
    sys.stderr.flush()
    os._exit(1)
from web_panel_client import curl, expect_json

OK = 1
TONE_CHANNEL = 11


def level_at(samples, hz):
    """dB of the spectrum's strongest bin within 10 Hz of hz, beside the median bin."""
    window = numpy.hanning(len(samples))
    spectrum = numpy.abs(numpy.fft.rfft(samples * window))
    freqs = numpy.fft.rfftfreq(len(samples), 1.0 / RATE)
    band = spectrum[(freqs > hz - 10) & (freqs < hz + 10)]
    floor = numpy.median(spectrum) + 1e-9
    return 20 * math.log10((band.max() if len(band) else 0) / floor + 1e-12)


class Panel:
    """One panel websocket; a reader thread keeps every frame."""

    def __init__(self, port, user=None, password="panel secret", role=None, folder="."):
        self.port = port
        self.frames = []
        self.cond = threading.Condition()
        self.closed = False
        self.jar = None
        if user:
            self.jar = os.path.join(folder, "jar-%s-%d.txt" % (user, time.time_ns()))
            expect_json("login " + user, curl(port, "POST", "/login",
                                              json.dumps({"userId": user, "password": password}), self.jar),
                        200, {"status": "success"})
            if role:
                expect_json("select-role " + user, curl(port, "POST", "/select-role",
                                                        json.dumps({"roleId": role}), self.jar), 200, {})
        self.io = threading.Lock()
        self.ws = websocket.create_connection("wss://127.0.0.1:%d/ws" % port,
                                              sslopt={"cert_reqs": ssl.CERT_NONE}, timeout=30)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        self.token = self.wait("connection token", lambda f: f.get("type") == "connection")["token"]

    def _read(self):
        # One TLS connection must not be read and written at once: the reader
        # takes the socket's lock only when a frame is there to read.
        while True:
            try:
                with self.io:
                    ready = self.ws.sock is not None and self.ws.sock.pending() > 0
                if not ready:
                    readable, _, _ = select.select([self.ws.sock], [], [], 0.05)
                    if not readable:
                        continue
                with self.io:
                    text = self.ws.recv()
            except Exception:
                text = None
            with self.cond:
                if not text:
                    self.closed = True
                    self.cond.notify_all()
                    return
                self.frames.append(json.loads(text))
                self.cond.notify_all()

    def connect(self):
        expect_json("connect", curl(self.port, "POST", "/connect",
                                    json.dumps({"connToken": self.token, "protocol": 4}), self.jar), 200,
                    {"status": "success"})

    def send(self, frame):
        with self.io:
            self.ws.send(frame if isinstance(frame, str) else json.dumps(frame))

    def wait(self, what, predicate, timeout=20.0, start=0):
        deadline = time.time() + timeout
        with self.cond:
            while True:
                for frame in self.frames[start:]:
                    if predicate(frame):
                        return frame
                if self.closed or time.time() > deadline:
                    fail("%s: not received (closed=%s); frames: %s" % (what, self.closed, self.frames[-8:]))
                self.cond.wait(0.1)

    def ask(self, frame, reply_type=None, timeout=20.0):
        """Sends a frame and returns the first reply of its type after it."""
        with self.cond:
            start = len(self.frames)
        self.send(frame)
        kind = reply_type or frame["type"]
        return self.wait(kind, lambda f: f.get("type") == kind, timeout, start)

    def count(self):
        with self.cond:
            return len(self.frames)

    def wait_closed(self, timeout=10.0):
        deadline = time.time() + timeout
        with self.cond:
            while not self.closed and time.time() < deadline:
                self.cond.wait(0.1)
            return self.closed


class Peer:
    """aiortc as the panel's WebRTC peer: offers over the panel socket,
    sends a tone (or nothing) and keeps what it hears."""

    def __init__(self, panel, hz=None, amplitude=12000):
        self.panel = panel
        self.hz = hz
        self.amplitude = amplitude
        self.received = []
        self.pc = None

    async def start(self):
        self.pc = RTCPeerConnection()
        if self.hz:
            self.pc.addTrack(Tone(self.hz, self.amplitude))
        else:
            self.pc.addTransceiver("audio", direction="recvonly")

        @self.pc.on("track")
        def on_track(track):
            async def read():
                try:
                    while True:
                        frame = await track.recv()
                        data = frame.to_ndarray().astype(numpy.float32).reshape(-1)
                        if frame.layout.name == "stereo":
                            data = data[0::2]
                        self.received.append(data)
                except Exception:
                    pass
            asyncio.ensure_future(read())

        await self.pc.setLocalDescription(await self.pc.createOffer())
        start = self.panel.count()
        self.panel.send({"type": "offer", "sdp": self.pc.localDescription.sdp})
        loop = asyncio.get_event_loop()
        answer = await loop.run_in_executor(None, lambda: self.panel.wait(
            "answer", lambda f: f.get("type") == "answer", 20, start))
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type="answer"))
        await loop.run_in_executor(None, lambda: self.panel.wait(
            "connection_ready", lambda f: f.get("type") == "orvex.connection_ready", 20))

    def heard(self, seconds):
        """The last seconds of what was heard."""
        samples = numpy.concatenate(self.received) if self.received else numpy.zeros(0)
        return samples[-int(seconds * RATE):]

    async def close(self):
        if self.pc:
            await self.pc.close()


def call(engine, service, method, fields):
    reply = engine.invoke(service, method, fields)
    status = getattr(reply, "status", None)
    if status is not None and not hasattr(status, "__len__") and status != OK:
        fail("%s.%s: %s" % (service, method, reply))
    if status is not None and hasattr(status, "__len__") and any(value != OK for value in status):
        fail("%s.%s: %s" % (service, method, reply))
    return reply


def make_user(engine, port, user, role):
    created = call(engine, "WebUserService", "CreateUser", {"userId": user})
    expect_json("reset " + user, curl(port, "POST", "/reset-password", json.dumps(
        {"userId": user, "currentPassword": created.reset_token, "password": "panel secret"})), 200,
        {"status": "success"})
    call(engine, "WebUserService", "UpdateUser", {"userId": user, "roleIds": [role], "defaultRoleId": role})


def set_up(socket_path, port):
    engine = Engine(socket_path)
    call(engine, "PartyLineService", "AddPartyLines", {"partylines": [
        {"partyLineId": 1, "partyLineName": "Alpha", "page": "Main", "categories": ["crew"]},
        {"partyLineId": 2, "partyLineName": "Bravo"},
        {"partyLineId": 3, "partyLineName": "Charlie"}]})
    call(engine, "WebUserService", "SetRoles", {"roles": [
        {"roleId": 1, "name": "Crew", "allPartyLines": True},
        {"roleId": 2, "name": "Guest", "partyLineIds": [1, 2]},
        # Lines no role names are open to every role: this one claims 1 and 3.
        {"roleId": 3, "name": "Staff", "partyLineIds": [1, 3]}]})
    make_user(engine, port, "carol", 1)
    make_user(engine, port, "dave", 2)
    return engine


def expect(what, got, wanted):
    if got != wanted:
        fail("%s: %r, expected %r" % (what, got, wanted))


def start_feed(engine, wave="sine"):
    """A GStreamer AES67 sender (L24, 1 ms) of a 600 Hz tone into inbound
    stream 61, "Studio feed"; a square wave holds one level, tick after tick."""
    stream_port = free_udp_port()
    call(engine, "InboundStreamService", "AddInboundAudioStreams", {"inboundStreams": [{
        "sessionId": 61, "streamName": "Studio feed", "channelLabels": ["Studio feed"], "numberOfChannels": 1,
        "sampleRate": 48000, "codec": "CODEC_L24", "packetTime": "PACKETTIME_1MS",
        "remoteAddress": {"ipAddress": "127.0.0.1", "port": stream_port, "transportProtocol": "TRANSPORT_PROTOCOL_UDP",
                          "clockReference": "CLOCK_REFERENCE_INDEPENDENT"}}]})
    return owned_processes.popen(["gst-launch-1.0", "-q", "audiotestsrc", "wave=" + wave, "is-live=true",
                                  "samplesperbuffer=48",
                             "freq=600", "volume=0.5", "!", "audio/x-raw,format=S24BE,rate=48000,channels=1",
                             "!", "rtpL24pay", "pt=96", "min-ptime=1000000", "max-ptime=1000000", "!",
                             "udpsink", "host=127.0.0.1", "port=%d" % stream_port, "sync=false", "async=false"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def intercom(socket_path, folder, port):
    engine = set_up(socket_path, port)
    sender = start_feed(engine)
    try:
        intercom_call(engine, folder, port)
    finally:
        sender.kill()
        sender.wait()


def intercom_call(engine, folder, port):
    a = Panel(port, "carol", role=1, folder=folder)
    b = Panel(port, "dave", role=2, folder=folder)
    # Before the audio is up a join has nothing to join with.
    a.connect()
    b.connect()
    expect("join before audio", a.ask({"type": "orvex.join_party_line_talk", "id": 1}),
           {"type": "orvex.join_party_line_talk", "status": "error"})
    lines = a.ask({"type": "orvex.get_party_lines"})
    expect("carol's lines", [line["name"] for line in lines["party_lines"]], ["Alpha", "Bravo", "Charlie"])
    expect("carol's Alpha", lines["party_lines"][0], {"id": 1, "name": "Alpha", "page": "Main", "categories": ["crew"],
                                                      "bridges": [], "transcription": False, "global": False})

    async def run():
        peer_a, peer_b = Peer(a, 440), Peer(b, 300)
        await peer_a.start()
        await peer_b.start()
        for frame, panel in (({"type": "orvex.join_party_line_talk", "id": 1}, a),
                             ({"type": "orvex.join_party_line_listen", "id": 1}, a),
                             ({"type": "orvex.join_party_line_listen", "id": 1}, b)):
            expect(frame["type"], panel.ask(frame), dict(frame, status="success"))
        call(engine, "PartyLineService", "JoinPartyLine", {"partyLineId": 1, "talkChannel": {
            "entityType": "ENTITYTYPE_INBOUND_CHANNEL", "sessionId": 61, "channelIndex": 0}})
        expect("volume", b.ask({"type": "orvex.set_party_line_volume", "id": 1, "volume": 0.75}),
               {"type": "orvex.set_party_line_volume", "status": "success"})
        b.send({"type": "orvex.party_line_levels"})
        # The stream plays once its receiver has settled on the sender's clock.
        deadline = time.time() + 15
        await asyncio.sleep(2.0)
        while time.time() < deadline and level_at(peer_a.heard(1.5), 600) < 20:
            await asyncio.sleep(0.5)
        await asyncio.sleep(1.5)
        heard_a, heard_b = peer_a.heard(1.5), peer_b.heard(1.5)
        levels = {name: (level_at(heard, 440), level_at(heard, 600)) for name, heard in (("A", heard_a), ("B", heard_b))}
        print("heard (440 Hz dB, 600 Hz dB): %s; samples A %d B %d" % (levels, len(heard_a), len(heard_b)), flush=True)
        if len(heard_a) < RATE or len(heard_b) < RATE:
            fail("the listen streams carried too little audio")
        if levels["B"][0] < 20 or levels["B"][1] < 20:
            fail("B does not hear both A's microphone and the tone: %s" % (levels,))
        # Only leakage of the tone is left at 440 Hz in A's ear.
        if levels["A"][1] < 20 or levels["A"][0] > levels["A"][1] - 35:
            fail("A should hear the tone only, never itself: %s" % (levels,))

        members = b.ask({"type": "orvex.get_party_line_members", "id": 1})
        print("members: %s" % json.dumps(members), flush=True)
        rows = {row["name"]: row for row in members["members"]}
        carol = rows.get("carol") or fail("carol is not listed")
        expect("carol's row", {k: carol.get(k) for k in ("talking", "listening", "online", "audio", "kind", "userId")},
               {"talking": True, "listening": True, "online": True, "audio": "ok", "kind": "user", "userId": "carol"})
        expect("the viewer first", members["members"][0]["name"], "dave")
        feed = rows.get("Studio feed")
        if not feed or feed["kind"] != "stream" or not feed["talking"] or not feed["adjustable"]:
            fail("the stream's row: %s" % feed)
        # A named tone on line 2 is listed by its name.
        call(engine, "ToneChannelService", "AddToneChannels", {"channels": [{
            "sessionId": 71, "streamName": "Tone 1k", "frequency": 1000, "gain": -40, "sampleRate": 48000,
            "shape": "TONE_SHAPE_SINE_WAVE"}]})
        call(engine, "PartyLineService", "JoinPartyLine", {"partyLineId": 2, "talkChannel": {
            "entityType": "ENTITYTYPE_TONE_CHANNEL", "sessionId": 71, "channelIndex": 0}})
        tone_rows = [(row["name"], row["kind"]) for row in
                     b.ask({"type": "orvex.get_party_line_members", "id": 2})["members"] if row["kind"] == "tone"]
        expect("the tone's row", tone_rows, [("Tone 1k", "tone")])

        # Level frames move: the stream talks on line 1.
        level = b.wait("a level above silence", lambda f: f.get("type") == "orvex.party_line_levels" and any(
            row["id"] == 1 and row["db"] > -72 for row in f["levels"]), 10)
        print("levels: %s" % json.dumps(level), flush=True)
        row = [r for r in level["levels"] if r["id"] == 1][0]
        expect("line 1 members counted once", (row["talkers"], row["listeners"]), (2, 2))

        # The browser's report and the core's view of the path.
        a.send({"type": "orvex.connection_stats", "relayed": True, "protocol": "udp", "rttMs": 21.5,
                "jitterBufferMs": 40, "lowLatency": True})
        await asyncio.sleep(0.3)
        sessions = {s.web_user_id: s for s in engine.invoke("WebUserService", "GetPanelSessions", {}).sessions}
        print("sessions: %s" % {k: str(v).replace("\n", " ") for k, v in sessions.items()}, flush=True)
        if set(sessions) != {"carol", "dave"}:
            fail("panel sessions: %s" % list(sessions))
        s = sessions["carol"]
        expect("carol relayed", (s.relayed, s.relay_protocol, s.round_trip_ms, s.low_latency, s.role_id),
               (True, "udp", 21.5, True, 1))
        if s.talk_session_id == 0 or s.listen_session_id == 0 or not s.HasField("core_receive_ms"):
            fail("carol's session: %s" % s)
        if sessions["dave"].relayed:
            fail("dave is direct: %s" % sessions["dave"])
        status = engine.invoke("SystemService", "GetWebPanelStatus", {})
        expect("counts", (status.browser_connections, status.authenticated_connections, status.monitor_connections,
                          status.relayed_connections), (2, 2, 0, 1))

        # A role change without line 1: dave leaves it and gets his new list.
        start = b.count()
        call(engine, "WebUserService", "SetRoles", {"roles": [{"roleId": 2, "name": "Guest", "partyLineIds": [2]}]})
        pushed = b.wait("the new list", lambda f: f.get("type") == "orvex.get_party_lines", 10, start)
        expect("dave's new list", [line["id"] for line in pushed["party_lines"]], [2])
        await asyncio.sleep(1.0)
        members = a.ask({"type": "orvex.get_party_line_members", "id": 1})
        names = {row["name"]: row for row in members["members"]}
        if "dave" in names and names["dave"]["listening"]:
            fail("dave still listens: %s" % members)
        heard_b = peer_b.heard(0.5)
        print("after the role change B hears 600 Hz at %.1f dB" % level_at(heard_b, 600), flush=True)
        if level_at(heard_b, 600) > 10:
            fail("B still hears line 1")

        # carol's role gets a talk key on line 1, where her own join talks
        # already: the key and the join hold the line together, and the end
        # of either leaves the other talking.
        call(engine, "WebUserService", "SetRoles", {"roles": [
            {"roleId": 1, "name": "Crew", "allPartyLines": True, "hasKeys": True,
             "keys": [{"keyId": 1, "label": "Alpha", "talkTargets": [{"partyLineId": 1}],
                       "listenTargets": [{"partyLineId": 1}]}]}]})
        a.ask({"type": "orvex.get_keys"}, "orvex.keys")

        def carol_on_line():
            members = engine.invoke("PartyLineService", "GetPartyLineMembers", {"partyLineId": 1})
            return tuple(any(m.entity_type == 14 for m in side) for side in (members.talkers, members.listeners))

        # carol's browser channels on the line carry her name, here and in
        # the member streams.
        members = engine.invoke("PartyLineService", "GetPartyLineMembers", {"partyLineId": 1})
        expect("the labels of carol's channels on line 1",
               sorted({m.label for m in list(members.talkers) + list(members.listeners) if m.entity_type == 14}),
               ["carol"])
        every_line = engine.method("PartyLineService", "StreamAllPartyLineMembers")
        stream = engine.channel.unary_stream(
            "/audio_worker.PartyLineService/StreamAllPartyLineMembers",
            request_serializer=lambda m: m.SerializeToString(),
            response_deserializer=engine.factory.GetPrototype(every_line.output_type).FromString)(
                engine.message(every_line.input_type, {}), timeout=10)
        first = next(stream)
        stream.cancel()
        streamed = [m.label for entry in first.memberships if entry.party_line_id == 1
                    for m in list(entry.talkers) + list(entry.listeners) if m.entity_type == 14]
        expect("the streamed labels of carol's channels on line 1", sorted(set(streamed)), ["carol"])

        def key(side, active, latched=False):
            a.ask({"type": "orvex.key_%s" % side, "keyId": 1, "active": active, "latched": latched}, "orvex.key_state")

        def free(kind, side):
            frame = {"type": "orvex.%s_party_line_%s" % (kind, side), "id": 1}
            expect(frame["type"], a.ask(frame), dict(frame, status="success"))

        # (talks, listens) after each step; A joined both sides before.
        for what, step, on_line in (
                ("joined, talk key held", lambda: key("talk", True), (True, True)),
                ("joined, talk key released", lambda: key("talk", False), (True, True)),
                ("joined, listen key on", lambda: key("listen", True), (True, True)),
                ("joined, listen key off", lambda: key("listen", False), (True, True)),
                ("talk left", lambda: free("leave", "talk"), (False, True)),
                ("listen left", lambda: free("leave", "listen"), (False, False)),
                ("talk key latched", lambda: key("talk", True, True), (True, False)),
                ("talk key latched, joined", lambda: free("join", "talk"), (True, False)),
                ("talk key latched, left", lambda: free("leave", "talk"), (True, False)),
                ("talk key unlatched", lambda: key("talk", False, True), (False, False))):
            step()
            expect("carol on line 1 (talks, listens) (%s)" % what, carol_on_line(), on_line)
        await peer_a.close()
        await peer_b.close()

    asyncio.run(run())
    print("intercom: ok", flush=True)


def reach(socket_path, folder, port):
    """Which panels a change of users or roles tells: carol's (role 1), dave's
    (role 2) and erin's (role 3), each told only by a change of its user or of
    a role its user holds, and every one by a change that moves a line into or
    out of the lines no role claims. A panel is told by its new list when its
    list changed, else (or as well) that its role choices changed; it is
    never sent the same list twice by one change."""
    engine = set_up(socket_path, port)
    make_user(engine, port, "erin", 3)
    panels = {"carol": Panel(port, "carol", role=1, folder=folder), "dave": Panel(port, "dave", role=2, folder=folder),
              "erin": Panel(port, "erin", role=3, folder=folder)}
    for panel in panels.values():
        panel.connect()

    def lists(panel, start):
        with panel.cond:
            return [f for f in panel.frames[start:] if f.get("type") == "orvex.get_party_lines"]

    def told_frames(panel, start):
        with panel.cond:
            return [f for f in panel.frames[start:] if f.get("type") in ("orvex.get_party_lines", "orvex.roles_changed")]

    def settled(panel):
        # A reply on the panel's own socket comes after every frame queued for it before.
        panel.ask({"type": "orvex.get_keys"}, "orvex.keys")
        return panel.count()

    start = {user: settled(panel) for user, panel in panels.items()}
    steps = [
        ("dave given role 3 beside role 2", "UpdateUser", {"userId": "dave", "roleIds": [2, 3], "defaultRoleId": 2},
         ["dave"]),
        ("role 1 renamed", "SetRoles", {"roles": [{"roleId": 1, "name": "Crew on air", "allPartyLines": True}]},
         ["carol"]),
        ("role 3 renamed", "SetRoles", {"roles": [{"roleId": 3, "name": "Stage", "partyLineIds": [1, 3]}]},
         ["dave", "erin"]),
        # Line 3 was role 3's alone: it becomes open to every role. Every
        # panel is re-checked; carol's role has every line already, so her
        # list is as it was and she is told nothing.
        ("role 3 lets line 3 go", "SetRoles", {"roles": [{"roleId": 3, "name": "Stage", "partyLineIds": [1]}]},
         ["dave", "erin"]),
    ]
    for name, method, fields, told in steps:
        call(engine, "WebUserService", method, fields)
        for user in told:
            panels[user].wait("%s: %s told" % (name, user),
                              lambda f: f.get("type") in ("orvex.get_party_lines", "orvex.roles_changed"), 10,
                              start[user])
        ends = {user: settled(panel) for user, panel in panels.items()}
        got = sorted(user for user, panel in panels.items() if told_frames(panel, start[user]))
        if got != sorted(told):
            fail("%s: the panels told were %s, not %s" % (name, got, sorted(told)))
        for user in told:
            if len(lists(panels[user], start[user])) > 1:
                fail("%s: %s was told %d lists" % (name, user, len(lists(panels[user], start[user]))))
        print("%s: told %s" % (name, ", ".join(told)), flush=True)
        start = ends
    dave = panels["dave"].ask({"type": "orvex.get_party_lines"})
    expect("dave's lines with line 3 open", [line["id"] for line in dave["party_lines"]], [1, 2, 3])
    print("reach: ok", flush=True)


def monitor(socket_path, folder, port):
    engine = set_up(socket_path, port)
    call(engine, "ToneChannelService", "AddToneChannels", {"channels": [{
        "sessionId": 41, "frequency": 1000, "gain": -12, "sampleRate": 48000, "shape": "TONE_SHAPE_SINE_WAVE"}]})
    token = engine.invoke("WebUserService", "CreateMonitorToken", {"requestedBy": "Studio A"}).token
    m = Panel(port)
    expect("monitor auth", m.ask({"type": "orvex.monitor_auth", "token": token}),
           {"type": "orvex.monitor_auth", "status": "success"})
    expect("not for monitors", m.ask({"type": "orvex.get_party_lines"}),
           {"type": "orvex.get_party_lines", "status": "error", "error": "Not available on a monitor connection"})

    async def run():
        peer = Peer(m)
        await peer.start()
        reply = m.ask({"type": "orvex.monitor_listen", "entity_type": TONE_CHANNEL, "session_id": 41,
                       "channel_index": 0, "gain": 0})
        expect("monitor listen", reply, {"type": "orvex.monitor_listen", "entity_type": TONE_CHANNEL,
                                         "session_id": 41, "channel_index": 0, "gain": 0, "status": "success"})
        await asyncio.sleep(2.5)
        heard = peer.heard(1.5)
        print("monitor hears 1000 Hz at %.1f dB (%d samples)" % (level_at(heard, 1000), len(heard)), flush=True)
        if len(heard) < RATE or level_at(heard, 1000) < 20:
            fail("the monitor does not hear the tone")
        # A gain past a float's range is a route level like any other: limited to +18 dB, still heard.
        reply = m.ask({"type": "orvex.monitor_listen", "entity_type": TONE_CHANNEL, "session_id": 41,
                       "channel_index": 0, "gain": 1e39})
        expect("monitor listen at 1e39 dB", reply["status"], "success")
        await asyncio.sleep(1.5)
        heard = peer.heard(0.5)
        rms = float(numpy.sqrt(numpy.mean(heard ** 2))) if len(heard) else 0.0
        print("monitor at 1e39 dB hears 1000 Hz at %.1f dB, rms %.0f" % (level_at(heard, 1000), rms), flush=True)
        # The tone at -12 dBFS has an rms near 5,800; silence stays near 0.
        if rms < 1000 or level_at(heard, 1000) < 20:
            fail("the monitor hears nothing at a gain past a float's range")
        expect("monitor stop", m.ask({"type": "orvex.monitor_stop"}), {"type": "orvex.monitor_stop", "status": "success"})
        await peer.close()

    asyncio.run(run())

    events = engine.invoke("SystemEventService", "GetRecentEvents", {}).events
    noted = [e for e in events if e.title == "Admin monitor listening"]
    if not noted or noted[-1].detail != "'Studio A' listens to session 41 channel 0":
        fail("system events: %s" % [(e.title, e.detail) for e in events])
    status = engine.invoke("SystemService", "GetWebPanelStatus", {})
    expect("monitor counted", (status.browser_connections, status.monitor_connections), (1, 1))
    # A socket that has not signed in yet is pending; the monitor is not.
    waiting = Panel(port)
    status = engine.invoke("SystemService", "GetWebPanelStatus", {})
    expect("a waiting socket counted", (status.browser_connections, status.authenticated_connections,
                                        status.monitor_connections, status.pending_connections), (2, 0, 1, 1))
    waiting.ws.close()
    # The spent token: refused and the socket closed.
    again = Panel(port)
    expect("spent token", again.ask({"type": "orvex.monitor_auth", "token": token}),
           {"type": "orvex.monitor_auth", "status": "error", "error": "Invalid or expired monitor token"})
    if not again.wait_closed():
        fail("the refused monitor's socket stays open")
    # A fresh token as the second message of a signed-in panel: refused, spent.
    fresh = engine.invoke("WebUserService", "CreateMonitorToken", {"requestedBy": "Late"}).token
    p = Panel(port, "carol", role=1, folder=folder)
    p.connect()
    expect("second message", p.ask({"type": "orvex.monitor_auth", "token": fresh}),
           {"type": "orvex.monitor_auth", "status": "error", "error": "orvex.monitor_auth must be the first message"})
    if not p.wait_closed():
        fail("the refused panel's socket stays open")
    third = Panel(port)
    expect("spent by the refusal", third.ask({"type": "orvex.monitor_auth", "token": fresh})["error"],
           "Invalid or expired monitor token")
    # A monitor that closes while it listens: its route goes with it.
    closing = Panel(port)
    expect("second monitor", closing.ask({"type": "orvex.monitor_auth", "token": engine.invoke(
        "WebUserService", "CreateMonitorToken", {"requestedBy": "Studio B"}).token}),
        {"type": "orvex.monitor_auth", "status": "success"})

    async def close_while_listening():
        peer = Peer(closing)
        await peer.start()
        expect("second monitor listens", closing.ask({"type": "orvex.monitor_listen", "entity_type": TONE_CHANNEL,
                                                      "session_id": 41, "channel_index": 0, "gain": 0})["status"],
               "success")
        closing.ws.close()
        await peer.close()

    asyncio.run(close_while_listening())
    print("monitor: ok", flush=True)


def badinput(socket_path, folder, port):
    set_up(socket_path, port)
    a = Panel(port, "carol", role=1, folder=folder)
    b = Panel(port, "dave", role=2, folder=folder)
    a.connect()
    b.connect()
    time.sleep(0.5)
    cases = [
        ("{}", None),
        ("[1]", None),
        ("{\"type\":\"orvex.get_party_lines\"", None),
        ("\"orvex.get_party_lines\"", None),
        ("{\"type\":\"orvex.join_party_line_talk\",\"id\":3.0}",
         {"type": "orvex.join_party_line_talk", "status": "error",
          "error": "Web message 'orvex.join_party_line_talk' expected integer field 'id'"}),
        ("{\"type\":\"orvex.get_party_line_members\",\"id\":1e400}", None),
        ("{\"type\":\"orvex.get_party_line_members\",\"id\":99999999999999999999999}",
         {"type": "orvex.get_party_line_members", "status": "error",
          "error": "Web message 'orvex.get_party_line_members' expected integer field 'id'"}),
        ("{\"type\":\"orvex.join_party_line_listen\",\"id\":4294967297}",
         {"type": "orvex.join_party_line_listen", "status": "error",
          "error": "Web message 'orvex.join_party_line_listen' expected integer field 'id'"}),
        ("{\"type\":\"orvex.set_party_line_volume\",\"id\":1,\"volume\":1e308}",
         {"type": "orvex.set_party_line_volume", "status": "error", "error": "Volume must be between 0.0 and 1.0"}),
        ("{\"type\":\"orvex.party_line_levels\",\"enabled\":\"on\"}", None),
        ("{\"type\":\"orvex.nothing\"}", None),
    ]
    for text, wanted in cases:
        start = a.count()
        a.send(text)
        # Each answer (or its absence) is judged against the next frame's answer.
        probe = a.ask({"type": "orvex.get_party_lines"})
        with a.cond:
            between = [f for f in a.frames[start:] if f is not probe]
        expect("reply to %s" % text, between, [wanted] if wanted else [])
    expect("members of a line dave may use", b.ask({"type": "orvex.get_party_line_members", "id": 2})["status"], "success")
    expect("members of a line dave may not use", b.ask({"type": "orvex.get_party_line_members", "id": 3}),
           {"type": "orvex.get_party_line_members", "status": "error", "id": 3,
            "error": "Not permitted to view this party line"})
    started = time.time()
    for i in range(10000):
        a.send("{}" if i % 2 else "{\"type\":\"orvex.join_party_line_talk\",\"id\":1.5}")
    reply = a.ask({"type": "orvex.get_party_lines"}, timeout=60)
    print("10000 frames answered within %.1f s" % (time.time() - started), flush=True)
    expect("still served", len(reply["party_lines"]), 3)
    # The lines left out are counted in the next one written.
    time.sleep(0.3)
    a.send("{}")
    a.ask({"type": "orvex.get_party_lines"})
    expect("the other panel", [line["id"] for line in b.ask({"type": "orvex.get_party_lines"})["party_lines"]], [1, 2])
    print("badinput: ok", flush=True)


def transcripts(socket_path, folder, port):
    """dave's panel follows the transcription status of line 2, which he may
    use: switched on with a model this core lacks, then switched off."""
    engine = set_up(socket_path, port)
    d = Panel(port, "dave", role=2, folder=folder)
    d.connect()
    d.ask({"type": "orvex.get_party_lines"})
    d.send({"type": "orvex.party_line_transcripts"})
    d.ask({"type": "orvex.get_party_lines"})

    def status_of(what, state):
        with d.cond:
            start = len(d.frames)
        return start, lambda: d.wait(what, lambda f: f.get("type") == "orvex.party_line_transcription" and
                                     f.get("id") == 2 and f.get("state") == state, 10, start)

    def transcription(settings):
        call(engine, "PartyLineService", "UpdatePartyLines", {"partylines": [
            {"partyLineId": 2, "partyLineName": "Bravo", "transcription": settings}]})

    def listed(what, transcribed, start):
        # The party-line list the engine pushes (none is asked for here) marks the line.
        return d.wait(what, lambda f: f.get("type") == "orvex.get_party_lines" and any(
            line["id"] == 2 and line["transcription"] == transcribed for line in f["party_lines"]), 10, start)

    start, wait_error = status_of("the error of a missing model", "error")
    transcription({"enabled": True, "modelId": "absent-model"})
    print("on: %s" % wait_error(), flush=True)
    listed("the list marking line 2 transcribed", True, start)
    start, wait_off = status_of("the status once it is off", "off")
    transcription({"enabled": False})
    expect("off", {k: v for k, v in wait_off().items() if k != "talkers"},
           {"type": "orvex.party_line_transcription", "id": 2, "state": "off"})
    listed("the list marking line 2 no longer transcribed", False, start)
    print("transcripts: ok", flush=True)

def shared(socket_path, folder, port):
    """dave's panel shows whether line 2, which he may use, is shared with the
    mesh: each change of its share or its mesh line id alone (its name, page
    and categories as they were) pushes his party-line list again with the
    line's "global" as it now is."""
    engine = set_up(socket_path, port)
    d = Panel(port, "dave", role=2, folder=folder)
    d.connect()
    first = d.ask({"type": "orvex.get_party_lines"})
    expect("line 2 at first", [line["global"] for line in first["party_lines"] if line["id"] == 2], [False])
    steps = [
        ("shared", {"intramesh_global": True}, True),
        ("no longer shared", {"intramesh_global": False}, False),
        ("given a mesh line id", {"mesh_line_uuid": "6f1c2a4e-93d0-4b7e-a5c1-2d8e0f3b9a71"}, True),
        ("without its mesh line id", {"mesh_line_uuid": ""}, False),
    ]
    for what, change, shown in steps:
        with d.cond:
            start = len(d.frames)
        line = {"party_line_id": 2, "party_line_name": "Bravo"}
        line.update(change)
        call(engine, "PartyLineService", "UpdatePartyLines", {"partylines": [line]})
        # Pushed, not asked for.
        d.wait("the list showing line 2 " + what, lambda f: f.get("type") == "orvex.get_party_lines" and any(
            l["id"] == 2 and l["global"] == shown for l in f["party_lines"]), 10, start)
    print("shared: ok", flush=True)


def required(socket_path, folder, port):
    engine = set_up(socket_path, port)
    guest = {"roleId": 2, "name": "Guest", "partyLineIds": [1, 2], "panelEncryption": "PANEL_ENCRYPTION_OPTIONAL"}
    call(engine, "WebUserService", "SetRoles", {"roles": [guest]})
    panels = [Panel(port, "dave", role=2, folder=folder) for _ in range(4)]
    for panel in panels:
        panel.connect()

    async def run():
        peers = [Peer(panel, 300 + 20 * n) for n, panel in enumerate(panels)]
        for peer in peers:
            await peer.start()
        # Past each panel's decision point, the role comes to require protection.
        call(engine, "WebUserService", "SetRoles", {"roles": [dict(guest, panelEncryption="PANEL_ENCRYPTION_REQUIRED")]})
        for n, panel in enumerate(panels):
            if not panel.wait_closed(20):
                fail("panel %d was not closed" % n)
            with panel.cond:
                refused = [f for f in panel.frames if f.get("type") == "orvex.connection_rejected"]
            if len(refused) != 1:
                fail("panel %d closed without being told why, after %s" %
                     (n, [f.get("type") for f in panel.frames[-4:]]))
            expect("panel %d's refusal" % n, (refused[0]["code"], refused[0]["status"], refused[0]["error"] ==
                                               refused[0]["reason"] != ""), ("mlkem_required", "error", True))
        for peer in peers:
            await peer.close()
    asyncio.run(run())
    print("required: ok", flush=True)


def callflood(socket_path, folder, port):
    engine = set_up(socket_path, port)
    call(engine, "WebUserService", "SetRoles", {"roles": [
        {"roleId": 1, "name": "Crew", "allPartyLines": True, "hasKeys": True,
         "keys": [{"keyId": 1, "label": "Call", "allowCallSignal": True, "talkTargets": [{"partyLineId": 1}]}]},
        {"roleId": 2, "name": "Guest", "partyLineIds": [1, 2], "hasKeys": True,
         "keys": [{"keyId": 5, "label": "Alpha", "listenTargets": [{"partyLineId": 1}]}]}]})
    a = Panel(port, "carol", role=1, folder=folder)
    b = Panel(port, "dave", role=2, folder=folder)
    for panel in (a, b):
        panel.connect()
        panel.ask({"type": "orvex.get_keys"}, "orvex.keys")
    presses = 40000
    started = time.monotonic()
    for _ in range(presses):
        a.send({"type": "orvex.call_signal", "keyId": 1, "active": True})
    sent = time.monotonic() - started

    def calls():
        with b.cond:
            return sum(1 for f in b.frames if f.get("type") == "orvex.call_signal")
    # dave's frames come until the presses are handled: wait, bounded, for them to stop.
    deadline = time.monotonic() + 60
    last = -1
    while time.monotonic() < deadline and not b.closed and calls() != last:
        last = calls()
        time.sleep(1.0)
    seconds = time.monotonic() - started
    if b.closed:
        fail("dave's panel was closed by carol's presses after %d call frames" % calls())
    # At most ten calls a second started and each ended again.
    if calls() > 20 * (int(seconds) + 1):
        fail("dave got %d call frames in %.1f s" % (calls(), seconds))
    caller = Panel(port, "carol", role=1, folder=folder)
    caller.connect()
    caller.ask({"type": "orvex.get_keys"}, "orvex.keys")
    start = b.count()
    caller.send({"type": "orvex.call_signal", "keyId": 1, "active": True})
    b.wait("the call after the flood", lambda f: f.get("type") == "orvex.call_signal" and f.get("active"), 10, start)
    print(json.dumps({"presses": presses, "sent in": round(sent, 1), "frames at dave": calls()}), flush=True)


def call_rebound(socket_path, folder, port):
    engine = set_up(socket_path, port)
    call(engine, "WebUserService", "SetRoles", {"roles": [
        {"roleId": 1, "name": "Crew", "allPartyLines": True, "hasKeys": True,
         "keys": [{"keyId": 1, "label": "Call", "allowCallSignal": True, "talkTargets": [{"partyLineId": 1}]}]},
        {"roleId": 2, "name": "Guest", "partyLineIds": [1, 2], "hasKeys": True,
         "keys": [{"keyId": 5, "label": "Alpha", "listenTargets": [{"partyLineId": 1}]}]}]})
    make_user(engine, port, "erin", 1)
    a = Panel(port, "carol", role=1, folder=folder)
    b = Panel(port, "dave", role=2, folder=folder)
    for panel in (a, b):
        panel.connect()
        panel.ask({"type": "orvex.get_keys"}, "orvex.keys")
    start = b.count()
    a.send({"type": "orvex.call_signal", "keyId": 1, "active": True})
    incoming = b.wait("carol's call", lambda f: f.get("type") == "orvex.call_signal", 10, start)
    expect("dave's call", (incoming["active"], incoming["fromUserId"], incoming["keyIds"]), (True, "carol", [5]))
    start = b.count()
    jar = os.path.join(folder, "jar-erin-callrebound.txt")
    expect_json("login erin", curl(port, "POST", "/login",
                                   json.dumps({"userId": "erin", "password": "panel secret"}), jar),
                200, {"status": "success"})
    expect_json("select-role erin", curl(port, "POST", "/select-role", json.dumps({"roleId": 1}), jar), 200, {})
    expect_json("connect as erin", curl(port, "POST", "/connect",
                                        json.dumps({"connToken": a.token, "protocol": 4}), jar),
                200, {"status": "success"})
    ended = b.wait("the call's end", lambda f: f.get("type") == "orvex.call_signal", 10, start)
    expect("the end", (ended["callId"], ended["active"], ended.get("reason")),
           (incoming["callId"], False, "The caller is no longer signed in"))
    print("callrebound: ok", flush=True)


def call_renamed(socket_path, folder, port):
    engine = Engine(socket_path)
    hashed = engine_hash("panel secret")
    third = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a03"

    def managed(users, delta):
        configuration = {
            "manages_panel_users": True,
            "party_lines": [{"party_line_id": 1, "party_line_name": "Alpha"}],
            "panel_roles": [{"role_id": 1, "name": "Crew", "all_party_lines": True, "has_keys": True, "keys": [
                {"key_id": 1, "label": "Call", "allow_call_signal": True, "talk_targets": [{"party_line_id": 1}]},
                {"key_id": 2, "label": "Alpha", "position": 1, "listen_targets": [{"party_line_id": 1}]}]}],
            "panel_users": [{"user_id": name, "user_uuid": uuid, "role_ids": [1], "default_role_id": 1,
                             "password_hash": hashed} for name, uuid in users]}
        request = message("ApplyConfigurationChangesRequest" if delta else "FullConfigurationRequest")
        json_format.ParseDict({"configuration": configuration} if delta else configuration, request)
        answer = engine.call("SystemService", "ApplyConfigurationChanges" if delta else "FullConfiguration", request)
        if answer.status != OK:
            fail("the managed users %s: %s" % (users, answer))

    managed([("ann", ANN_UUID), ("bob", BOB_UUID), ("cy", third)], False)
    a = Panel(port, "ann", role=1, folder=folder)
    b = Panel(port, "bob", role=1, folder=folder)
    for panel in (a, b):
        panel.connect()
        panel.ask({"type": "orvex.get_keys"}, "orvex.keys")
    start = b.count()
    a.send({"type": "orvex.call_signal", "keyId": 1, "active": True})
    incoming = b.wait("ann's call", lambda f: f.get("type") == "orvex.call_signal", 10, start)
    expect("bob's call", (incoming["active"], incoming["fromUserId"], incoming["keyIds"]), (True, "ann", [2]))
    start = b.count()
    managed([("anna", ANN_UUID), ("bob", BOB_UUID), ("cy", third)], True)
    now = b.wait("the caller's new name", lambda f: f.get("type") == "orvex.call_signal", 10, start)
    expect("the call under the new name", (now["callId"], now["active"], now["fromUserId"], now["fromName"]),
           (incoming["callId"], True, "anna", "anna"))
    # cy's binding reviews the calls before "/connect" answers.
    Panel(port, "cy", role=1, folder=folder).connect()
    start = b.count()
    a.send({"type": "orvex.call_signal", "keyId": 1, "active": False})
    ended = b.wait("the call's end", lambda f: f.get("type") == "orvex.call_signal", 10, start)
    expect("the end at the release", (ended["callId"], ended["active"], ended.get("reason")),
           (incoming["callId"], False, None))
    expect("the caller told of no end", [f for f in a.frames if f.get("outgoing")], [])
    print("callrenamed: ok", flush=True)


def sockets(socket_path, folder, port):
    started = time.monotonic()
    # The last one after a pause, when the address's budget has room again.
    for n in range(121):
        if n == 120:
            time.sleep(1.2)
        ws = websocket.create_connection("wss://127.0.0.1:%d/ws" % port, sslopt={"cert_reqs": ssl.CERT_NONE},
                                         timeout=30)
        first = json.loads(ws.recv())
        expect("first frame", first.get("type"), "connection")
        ws.close()
    print(json.dumps({"sockets": 121, "seconds": time.monotonic() - started}), flush=True)


class KeptInUse:
    """Asks "/me" for each cookie jar in jars every 0.25 s, so that those
    sign-ins stay in use while the engine's idle time is short."""

    def __init__(self, port, jars):
        self.port = port
        self.jars = set(jars)
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped.wait(0.25):
            with self.lock:
                jars = list(self.jars)
            for jar in jars:
                curl(self.port, "GET", "/me", jar=jar)

    def keep(self, jar):
        with self.lock:
            self.jars.add(jar)

    def drop(self, jar):
        with self.lock:
            self.jars.discard(jar)

    def stop(self):
        self.stopped.set()
        self.thread.join()


def session_end(socket_path, folder, port, idle):
    engine = Engine(socket_path)
    call(engine, "PartyLineService", "AddPartyLines", {"partylines": [{"partyLineId": 1, "partyLineName": "Alpha"}]})
    call(engine, "WebUserService", "SetRoles", {"roles": [
        {"roleId": 1, "name": "Crew", "allPartyLines": True, "hasKeys": True,
         "keys": [{"keyId": 1, "label": "Alpha", "talkTargets": [{"partyLineId": 1}],
                   "listenTargets": [{"partyLineId": 1}]}]}]})
    make_user(engine, port, "carol", 1)
    a = Panel(port, "carol", role=1, folder=folder)
    b = Panel(port, "carol", role=1, folder=folder)
    in_use = KeptInUse(port, [a.jar, b.jar])
    for panel in (a, b):
        panel.connect()
        panel.ask({"type": "orvex.get_keys"}, "orvex.keys")

    def stored_talk():
        states = engine.invoke("WebUserService", "GetPanelKeyStates", {"webUserId": "carol"})
        return [(view.live, key.key_id) for view in states.panels for key in view.keys if key.talk_latched]

    def talkers():
        members = engine.invoke("PartyLineService", "GetPartyLineMembers", {"partyLineId": 1})
        return len(members.talkers)

    async def run():
        peer_a = Peer(a, 440)
        await peer_a.start()
        start = b.count()
        state = a.ask({"type": "orvex.key_talk", "keyId": 1, "active": True, "latched": True}, "orvex.key_state")
        expect("A's key after the latch", (state["talking"], state["talkLatched"]), (True, True))
        b.wait("B told of A's latch", lambda f: f.get("type") == "orvex.key_sync" and f.get("keyId") == 1 and
               f.get("talkLatchedElsewhere") is True, 10, start)
        expect("the key states with A's latch", sorted(stored_talk()), [(False, 1), (True, 1)])
        expect("line 1's talkers with A's latch", talkers(), 1)
        # A's sign-in is left idle; B's stays in use.
        start = b.count()
        in_use.drop(a.jar)
        left_idle = time.monotonic()
        if not a.wait_closed(idle + 15):
            fail("A's socket is still open %.1f s after its sign-in was left idle" % (time.monotonic() - left_idle))
        print("A's sign-in ended %.1f s after it was left idle" % (time.monotonic() - left_idle), flush=True)
        told = b.wait("B told that the key is latched nowhere", lambda f: f.get("type") == "orvex.key_sync" and
                      f.get("keyId") == 1 and f.get("talkLatchedElsewhere") is False, 10, start)
        expect("B's sync after A's end", (told["talkLatched"], told["talkingOn"]), (False, []))
        if b.closed:
            fail("B's socket closed with A's sign-in")
        expect("the key states after A's end", stored_talk(), [])
        expect("line 1's talkers after A's end", talkers(), 0)
        # Carol's next sign-in is restored without the latch of the one that ended.
        c = Panel(port, "carol", role=1, folder=folder)
        in_use.keep(c.jar)
        c.connect()
        c.ask({"type": "orvex.get_keys"}, "orvex.keys")
        peer_c = Peer(c)
        await peer_c.start()
        loop = asyncio.get_event_loop()
        restore = await loop.run_in_executor(None, lambda: c.wait(
            "C's key restore", lambda f: f.get("type") == "orvex.key_restore", 10))
        expect("C's restored talk latches", [k["keyId"] for k in restore["keys"] if k.get("talkLatched")], [])
        await peer_a.close()
        await peer_c.close()

    try:
        asyncio.run(run())
    finally:
        in_use.stop()
    print("sessionend: ok", flush=True)


def elsewhere(socket_path, folder, port):
    engine = Engine(socket_path)
    call(engine, "PartyLineService", "AddPartyLines", {"partylines": [{"partyLineId": 1, "partyLineName": "Alpha"}]})
    line = [{"partyLineId": 1}]
    call(engine, "WebUserService", "SetRoles", {"roles": [
        {"roleId": 1, "name": "Crew", "allPartyLines": True, "hasKeys": True,
         "keys": [{"keyId": 1, "label": "Latched", "talkTargets": line},
                  {"keyId": 2, "label": "Held", "position": 1, "talkTargets": line},
                  {"keyId": 3, "label": "Listen", "position": 2, "listenTargets": line}]},
        {"roleId": 2, "name": "Other", "allPartyLines": True, "hasKeys": True,
         "keys": [{"keyId": 9, "label": "Other", "talkTargets": line}]}]})
    make_user(engine, port, "carol", 1)
    call(engine, "WebUserService", "UpdateUser", {"userId": "carol", "roleIds": [1, 2], "defaultRoleId": 1})
    make_user(engine, port, "erin", 1)
    erin_jar = os.path.join(folder, "jar-erin-elsewhere.txt")
    expect_json("login erin", curl(port, "POST", "/login", json.dumps({"userId": "erin", "password": "panel secret"}),
                                   erin_jar), 200, {"status": "success"})
    b = Panel(port, "carol", role=1, folder=folder)
    b.connect()
    b.ask({"type": "orvex.get_keys", "device": "B"}, "orvex.keys")

    def switch_role(a):
        expect_json("select-role 2", curl(port, "POST", "/select-role", json.dumps({"roleId": 2}), a.jar), 200, {})

    def bind_for_erin(a):
        expect_json("connect as erin", curl(port, "POST", "/connect", json.dumps({"connToken": a.token, "protocol": 4}),
                                            erin_jar), 200, {"status": "success"})

    def shown(frame):
        return (frame["talkLatchedElsewhere"], frame["listeningElsewhere"], frame["talkingOn"])

    def told(what, key, wanted, start):
        frame = b.wait("B told %s of key %d" % (what, key), lambda f: f.get("type") == "orvex.key_sync" and
                       f.get("keyId") == key and shown(f) == wanted, 10, start)
        return frame

    async def run():
        for name, goes in (("A's sign-in switches role", switch_role), ("A is bound for erin", bind_for_erin)):
            a = Panel(port, "carol", role=1, folder=folder)
            a.connect()
            peer = Peer(a, 440)
            await peer.start()
            a.ask({"type": "orvex.get_keys", "device": "A"}, "orvex.keys")
            start = b.count()
            for key, kind, latched in ((1, "talk", True), (2, "talk", False), (3, "listen", True)):
                a.ask({"type": "orvex.key_" + kind, "keyId": key, "active": True, "latched": latched}, "orvex.key_state")
            told("of A's latch", 1, (True, False, ["A"]), start)
            told("of A's held talk", 2, (False, False, ["A"]), start)
            told("of A's listen", 3, (False, True, []), start)
            start = b.count()
            goes(a)
            for key in (1, 2, 3):
                told("once " + name, key, (False, False, []), start)
            await peer.close()
            a.ws.close()
            a.wait_closed()
            print("elsewhere: %s: B shows keys 1 to 3 taken nowhere" % name, flush=True)

    asyncio.run(run())


ANN_UUID = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a01"
BOB_UUID = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a02"


def levels_role(socket_path, folder, port):
    engine = Engine(socket_path)
    sender = start_feed(engine, "square")
    try:
        feed = {"channel": {"entityType": "ENTITYTYPE_INBOUND_CHANNEL", "sessionId": 61, "channelIndex": 0},
                "label": "Studio feed"}
        keys = [{"keyId": 1, "label": "Feed", "listenTargets": [feed]}]
        call(engine, "WebUserService", "SetRoles", {"roles": [
            {"roleId": 1, "name": "Crew", "allPartyLines": True, "hasKeys": True, "keys": keys},
            {"roleId": 2, "name": "Guest", "allPartyLines": True, "hasKeys": True, "keys": keys}]})
        make_user(engine, port, "carol", 1)
        call(engine, "WebUserService", "UpdateUser", {"userId": "carol", "roleIds": [1, 2], "defaultRoleId": 1})
        panel = Panel(port, "carol", role=1, folder=folder)
        panel.connect()
        panel.ask({"type": "orvex.get_keys"}, "orvex.keys")

        def loud(frame):
            return frame.get("type") == "orvex.key_levels" and [k["keyId"] for k in frame["levels"]] == [1] and \
                frame["levels"][0]["level"] > 0.5
        held = panel.wait("the feed's level on the key", loud, 20)["levels"]
        # The page forgets its keys' states, meters included, with the keys of
        # another role: the level that still holds must come again.
        start = panel.count()
        expect_json("select-role 2", curl(port, "POST", "/select-role", json.dumps({"roleId": 2}), panel.jar), 200, {})
        panel.wait("the keys of role 2", lambda f: f.get("type") == "orvex.keys" and f.get("roleId") == 2, 10, start)
        start = panel.count()
        again = panel.wait("the key levels after the switch", loud, 10, start)["levels"]
        print("levelsrole: %s, then %s with role 2's keys" % (held, again), flush=True)
    finally:
        sender.kill()
        sender.wait()


def feed_levels(engine):
    """The applied dB level of every route from the feed (inbound 61) into a
    browser's listen stream."""
    reply = engine.invoke("OutboundAudioService", "GetOutboundStreamAudioActivators", {})
    return [source.applied_db_level for stream in reply.activators for channel in stream.channel_activators
            for source in channel.remote_sources
            if source.remote_channel.entity_type == 9 and source.remote_channel.session_id == 61]


async def wait_feed_levels(engine, wanted, what, timeout=10.0):
    deadline = time.time() + timeout
    while True:
        got = feed_levels(engine)
        if got == wanted:
            return
        if time.time() > deadline:
            fail("%s: the feed's routes are at %r dB, expected %r" % (what, got, wanted))
        await asyncio.sleep(0.05)


def key_volume(socket_path, folder, port):
    """A listen key turned down to 0 (-72 dB) keeps that volume on a press
    that makes its key anew, before the page sends the volume again: after
    a role edit let the key go, and on a new browser's restore, which presses
    before it sets the volume."""
    engine = Engine(socket_path)
    sender = start_feed(engine)
    call(engine, "PartyLineService", "AddPartyLines", {"partylines": [{"partyLineId": 1, "partyLineName": "Alpha"}]})
    feed = {"channel": {"entityType": "ENTITYTYPE_INBOUND_CHANNEL", "sessionId": 61, "channelIndex": 0},
            "label": "Studio feed"}

    def roles(targets):
        call(engine, "WebUserService", "SetRoles", {"roles": [
            {"roleId": 1, "name": "Crew", "allPartyLines": True, "hasKeys": True,
             "keys": [{"keyId": 1, "label": "Feed", "listenTargets": targets}]}]})

    def listen(panel, what):
        expect(what, panel.ask({"type": "orvex.key_listen", "keyId": 1, "active": True}, "orvex.key_state")["listening"],
               True)

    async def run():
        roles([feed])
        make_user(engine, port, "carol", 1)
        panel = Panel(port, "carol", role=1, folder=folder)
        panel.connect()
        peer = Peer(panel)
        await peer.start()
        panel.ask({"type": "orvex.get_keys"}, "orvex.keys")
        expect("the volume", panel.ask({"type": "orvex.set_key_volume", "keyId": 1, "volume": 0})["status"], "success")
        listen(panel, "the listen")
        await wait_feed_levels(engine, [-72], "listening at volume 0")

        # The role's key gains a party line: the engine lets it go and tells
        # the page its stored state, whose volume the page already applied.
        start = panel.count()
        roles([feed, {"partyLineId": 1}])
        panel.wait("the key let go", lambda f: f.get("type") == "orvex.key_state" and f.get("keyId") == 1 and
                   f.get("listening") is False, 10, start)
        sync = panel.wait("the key's stored state", lambda f: f.get("type") == "orvex.key_sync", 10, start)
        expect("the stored state", (sync["listening"], sync["volume"]), (True, 0))
        await wait_feed_levels(engine, [], "the key let go")
        listen(panel, "the listen again")
        await wait_feed_levels(engine, [-72], "listening again after the role edit")

        # A new browser of the user is offered the key and presses it first.
        await peer.close()
        panel.ws.close()
        panel.wait_closed()
        await wait_feed_levels(engine, [], "the first browser gone")
        again = Panel(port, "carol", role=1, folder=folder)
        again.connect()
        second = Peer(again)
        await second.start()
        start = again.count()
        again.send({"type": "orvex.get_keys"})
        restore = again.wait("the restore", lambda f: f.get("type") == "orvex.key_restore", 10, start)
        expect("the restored key", [(k["keyId"], k["listening"], k.get("volume")) for k in restore["keys"]],
               [(1, True, 0)])
        listen(again, "the restored listen")
        await wait_feed_levels(engine, [-72], "the restored key before its volume")
        await second.close()
        print("keyvolume: the key listened at -72 dB throughout", flush=True)

    try:
        asyncio.run(run())
    finally:
        sender.kill()
        sender.wait()


def engine_hash(password):
    """A password hash in the engine's stored form, as the administration application sends it."""
    salt = os.urandom(16)
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 100000, 32)
    return "pbkdf2_sha256$100000$%s$%s" % (salt.hex(), key.hex())


async def restored(panel):
    """The member volumes of the panel's key restore, once its audio is up."""
    panel.connect()
    panel.ask({"type": "orvex.get_keys"}, "orvex.keys")
    peer = Peer(panel)
    await peer.start()
    loop = asyncio.get_event_loop()
    restore = await loop.run_in_executor(None, lambda: panel.wait(
        "the key restore", lambda f: f.get("type") == "orvex.key_restore", 10))
    await peer.close()
    return restore["memberVolumes"]


def deleted(socket_path, folder, port):
    engine = set_up(socket_path, port)
    make_user(engine, port, "ann", 1)
    make_user(engine, port, "bob", 1)

    async def turn_down(user, member, volume):
        panel = Panel(port, user, role=1, folder=folder)
        expect(user + "'s first restore", await restored(panel), [])
        answer = panel.ask({"type": "orvex.set_member_volume", "memberKey": member, "volume": volume},
                           "orvex.member_volume")
        expect(user + " turns " + member + " down", answer["status"], "success")

    async def run():
        await turn_down("ann", "u:bob", 0.25)
        # (what happens to bob, ann's member volumes after it)
        steps = [
            ("reset", lambda: call(engine, "WebUserService", "ResetUser", {"userId": "bob"}),
             [{"memberKey": "u:bob", "volume": 0.25}]),
            ("deleted and made again", lambda: (call(engine, "WebUserService", "DeleteUser", {"userId": "bob"}),
                                                make_user(engine, port, "bob", 1)), []),
        ]
        for name, step, ann_after in steps:
            step()
            expect("ann's restore after bob was " + name,
                   await restored(Panel(port, "ann", role=1, folder=folder)), ann_after)

    asyncio.run(run())
    print("deleted: ok", flush=True)


def user_gone(socket_path, folder, port):
    """carol's key 1 talks to gus, mesh-wide in the users file the engine
    started with; once gus is deleted over gRPC her panel is sent keys whose
    target is no longer mesh-wide, unasked."""
    engine = Engine(socket_path)
    make_user(engine, port, "carol", 1)
    panel = Panel(port, "carol", role=1, folder=folder)
    panel.connect()

    def gus_global(keys):
        return [target["global"] for key in keys["keys"] for target in key["talk"] if target["id"] == "gus"]

    expect("gus before", gus_global(panel.ask({"type": "orvex.get_keys"}, "orvex.keys")), [True])
    with panel.cond:
        start = len(panel.frames)
    call(engine, "WebUserService", "DeleteUser", {"userId": "gus"})
    pushed = panel.wait("the keys without a mesh-wide gus", lambda f: f.get("type") == "orvex.keys", 20.0, start)
    expect("gus after", gus_global(pushed), [False])
    expect("the key after", [key["global"] for key in pushed["keys"]], [False])
    print("usergone: ok", flush=True)


def stalled_name(socket_path, folder, port, ready, go):
    """Once the test stalled the engine's name lookups (go), a panel's socket
    advertising a name is taken and answers within the engine's lookup bound."""
    engine = set_up(socket_path, port)
    call(engine, "SystemService", "SetWebPanelSettings",
         {"settings": {"webrtcAdvertisedAddresses": "127.0.0.1 stalled.orvex.test"}})
    open(ready, "w").close()
    deadline = time.monotonic() + 60
    while not os.path.exists(go):
        if time.monotonic() > deadline:
            fail("the test never stalled the lookups")
        time.sleep(0.05)
    started = time.monotonic()
    panel = Panel(port, "carol", role=1, folder=folder)
    panel.connect()
    panel.ask({"type": "orvex.get_keys"}, "orvex.keys", timeout=15)
    print("stalledname: the panel answered %.1f s after the lookups stalled" % (time.monotonic() - started),
          flush=True)


async def offered_answer(panel, pc):
    """The engine's answer frame to the peer connection's offer, sent on the panel."""
    await pc.setLocalDescription(await pc.createOffer())
    start = panel.count()
    panel.send({"type": "offer", "sdp": pc.localDescription.sdp})
    loop = asyncio.get_event_loop()
    return await loop.run_in_executor(None, lambda: panel.wait(
        "answer", lambda f: f.get("type") == "answer", 20, start))


def wait_for_file(path, what, seconds=60):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            fail(what)
        time.sleep(0.05)


def task_limit(socket_path, folder, port, ready, go, done):
    set_up(socket_path, port)
    panel = Panel(port, "carol", role=1, folder=folder)
    panel.connect()
    open(ready, "w").close()
    wait_for_file(go, "the test never limited the engine's threads")

    async def run():
        pc = RTCPeerConnection()
        pc.addTrack(Tone(440))
        answer = await offered_answer(panel, pc)
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type="answer"))
        print("tasklimit: answered", flush=True)
        await asyncio.get_event_loop().run_in_executor(None, lambda: wait_for_file(done, "the test never ended the case"))
        await pc.close()

    asyncio.run(run())


def renamed(socket_path, folder, port):
    engine = Engine(socket_path)
    hashed = engine_hash("panel secret")

    def managed(users, delta):
        configuration = {
            "manages_panel_users": True,
            "party_lines": [{"party_line_id": 1, "party_line_name": "Alpha"}],
            "panel_roles": [{"role_id": 1, "name": "Crew", "all_party_lines": True, "has_keys": True,
                             "keys": [{"key_id": 1, "label": "Alpha", "listen_targets": [{"party_line_id": 1}]}]}],
            "panel_users": [{"user_id": name, "user_uuid": uuid, "role_ids": [1], "default_role_id": 1,
                             "password_hash": hashed} for name, uuid in users]}
        request = message("ApplyConfigurationChangesRequest" if delta else "FullConfigurationRequest")
        json_format.ParseDict({"configuration": configuration} if delta else configuration, request)
        answer = engine.call("SystemService", "ApplyConfigurationChanges" if delta else "FullConfiguration", request)
        if answer.status != OK:
            fail("the managed users %s: %s" % (users, answer))

    async def run():
        managed([("ann", ANN_UUID), ("bob", BOB_UUID)], False)
        ann = Panel(port, "ann", role=1, folder=folder)
        expect("ann's first restore", await restored(ann), [])
        answer = ann.ask({"type": "orvex.set_member_volume", "memberKey": "u:bob", "volume": 0.25},
                         "orvex.member_volume")
        expect("bob turned down", answer["status"], "success")
        managed([("ann", ANN_UUID), ("robert", BOB_UUID)], True)
        again = Panel(port, "ann", role=1, folder=folder)
        expect("ann's restore after bob became robert", await restored(again),
               [{"memberKey": "u:robert", "volume": 0.25}])

    asyncio.run(run())
    print("renamed: ok", flush=True)


def browser_on(engine, line, wanted):
    """Whether a browser talks and listens on the line, waited for (10 s at most) until it is as wanted."""
    deadline = time.time() + 10
    while True:
        members = engine.invoke("PartyLineService", "GetPartyLineMembers", {"partyLineId": line})
        got = tuple(any(m.entity_type == 14 for m in side) for side in (members.talkers, members.listeners))
        if got == wanted or time.time() > deadline:
            return got
        time.sleep(0.05)


def rebound(socket_path, folder, port):
    engine = set_up(socket_path, port)
    a = Panel(port, "carol", role=1, folder=folder)
    a.connect()

    async def run():
        peer = Peer(a, 440)
        await peer.start()
        for line in (2, 3):
            for kind in ("talk", "listen"):
                frame = {"type": "orvex.join_party_line_" + kind, "id": line}
                expect(frame["type"], a.ask(frame), dict(frame, status="success"))
        expect("carol's browser on line 3", browser_on(engine, 3, (True, True)), (True, True))
        jar = os.path.join(folder, "jar-dave-rebound.txt")
        expect_json("login dave", curl(port, "POST", "/login",
                                       json.dumps({"userId": "dave", "password": "panel secret"}), jar),
                    200, {"status": "success"})
        expect_json("select-role dave", curl(port, "POST", "/select-role", json.dumps({"roleId": 2}), jar), 200, {})
        expect_json("connect as dave", curl(port, "POST", "/connect",
                                            json.dumps({"connToken": a.token, "protocol": 4}), jar),
                    200, {"status": "success"})
        # dave's role has lines 1 and 2: the browser leaves line 3 at the binding.
        expect("the browser on line 3 once bound to dave", browser_on(engine, 3, (False, False)), (False, False))
        expect("the browser on line 2 once bound to dave", browser_on(engine, 2, (True, True)), (True, True))
        await peer.close()

    asyncio.run(run())
    print("rebound: ok", flush=True)


def remade(socket_path, folder, port):
    engine = set_up(socket_path, port)
    a = Panel(port, "carol", role=1, folder=folder)
    a.connect()

    def join_both():
        for kind in ("talk", "listen"):
            frame = {"type": "orvex.join_party_line_" + kind, "id": 2}
            expect(frame["type"], a.ask(frame), dict(frame, status="success"))

    async def run():
        peer = Peer(a, 440)
        await peer.start()
        join_both()
        expect("carol's browser on line 2", browser_on(engine, 2, (True, True)), (True, True))
        start = a.count()
        call(engine, "PartyLineService", "RemovePartyLines", {"partyLineId": [2]})
        call(engine, "PartyLineService", "AddPartyLines", {"partylines": [{"partyLineId": 2, "partyLineName": "Bravo"}]})
        # The panel, whose list still has line 2, is told it is off the line.
        for kind in ("talk", "listen"):
            a.wait("left line 2 (" + kind + ")", lambda f, kind=kind: f.get("type") == "orvex.leave_party_line_" + kind
                   and f.get("status") == "success" and f.get("id") == 2, 10, start)
        expect("the new line 2 before carol joins it", browser_on(engine, 2, (False, False)), (False, False))
        # Joined again, the panel is on the new line, not answered as if it held the old one.
        join_both()
        expect("carol's browser on the new line 2", browser_on(engine, 2, (True, True)), (True, True))
        await peer.close()

    asyncio.run(run())
    print("remade: ok", flush=True)


def talk_keys(socket_path, folder, port):
    engine = set_up(socket_path, port)
    keyed = {"roleId": 4, "name": "Keyed", "allPartyLines": True, "hasKeys": True,
             "keys": [{"keyId": 1, "label": "Charlie", "listenTargets": [{"partyLineId": 3}]}]}
    call(engine, "WebUserService", "SetRoles", {"roles": [
        {"roleId": 1, "name": "Crew", "allPartyLines": True}, keyed]})
    call(engine, "WebUserService", "UpdateUser", {"userId": "carol", "roleIds": [1, 4], "defaultRoleId": 1})
    a = Panel(port, "carol", role=1, folder=folder)
    a.connect()

    def join(kind, line):
        frame = {"type": "orvex.join_party_line_" + kind, "id": line}
        expect(frame["type"] + " %d" % line, a.ask(frame), dict(frame, status="success"))

    def told_off(line, start):
        a.wait("told it no longer talks on line %d" % line, lambda f: f.get("type") == "orvex.leave_party_line_talk"
               and f.get("status") == "success" and f.get("id") == line, 10, start)

    async def run():
        peer = Peer(a, 440)
        await peer.start()
        for line in (1, 2, 3):
            join("talk", line)
            join("listen", line)
        # Role 1 is given keys: one talks on line 1, one listens to line 2;
        # none talks on lines 2 and 3.
        start = a.count()
        call(engine, "WebUserService", "SetRoles", {"roles": [
            {"roleId": 1, "name": "Crew", "allPartyLines": True, "hasKeys": True,
             "keys": [{"keyId": 1, "label": "Alpha", "talkTargets": [{"partyLineId": 1}]},
                      {"keyId": 2, "label": "Bravo", "listenTargets": [{"partyLineId": 2}]}]}, keyed]})
        for line in (2, 3):
            told_off(line, start)
            expect("carol's browser on line %d once no key talks there" % line, browser_on(engine, line, (False, True)),
                   (False, True))
        expect("carol's browser on line 1, where a key talks", browser_on(engine, 1, (True, True)), (True, True))
        # The sign-in switches to role 4, whose only key listens to line 3.
        start = a.count()
        expect_json("select-role 4", curl(port, "POST", "/select-role", json.dumps({"roleId": 4}), a.jar), 200, {})
        told_off(1, start)
        expect("carol's browser on line 1 on role 4", browser_on(engine, 1, (False, True)), (False, True))
        # A talk join the role's keys do not give is still refused.
        frame = {"type": "orvex.join_party_line_talk", "id": 3}
        expect("a talk join on line 3", a.ask(frame).get("error"), "Not permitted to join this party line")
        await peer.close()

    asyncio.run(run())
    print("talkkeys: ok", flush=True)


def user_back(socket_path, folder, port):
    engine = set_up(socket_path, port)
    call(engine, "WebUserService", "SetRoles", {"roles": [{"roleId": 1, "name": "Crew", "allPartyLines": True,
                                                           "hasKeys": True, "keys": [
        {"keyId": 3, "label": "Dave", "listenTargets": [{"webUserId": "dave"}]}]}]})
    make_user(engine, port, "erin", 2)
    carol = Panel(port, "carol", role=1, folder=folder)
    carol.connect()

    def key_routes():
        """The crosspoints panel keys hold, over every stream the routes view lists."""
        view = engine.invoke("OutboundAudioService", "GetOutboundStreamAudioActivators", {})
        return sum(1 for stream in view.activators for channel in stream.channel_activators
                   for source in channel.remote_sources for tag in source.activators if tag.type == 3)

    async def hears_dave(peer, what):
        deadline = time.time() + 15
        while time.time() < deadline and level_at(peer.heard(1.0), 880) < 20:
            await asyncio.sleep(0.25)
        level = level_at(peer.heard(1.0), 880)
        print("%s: carol hears 880 Hz at %.1f dB" % (what, level), flush=True)
        if level < 20:
            fail("%s: carol does not hear dave" % what)

    async def run():
        ear = Peer(carol)
        await ear.start()
        dave = Panel(port, "dave", role=2, folder=folder)
        dave.connect()
        mouth = Peer(dave, 880)
        await mouth.start()
        state = carol.ask({"type": "orvex.key_listen", "keyId": 3, "active": True, "latched": True},
                          "orvex.key_state")
        expect("carol's key listening", (state.get("listening"), state.get("listenLatched")), (True, True))
        await hears_dave(ear, "dave's first browser")
        await mouth.close()
        dave.ws.close()
        expect("dave's first browser closed", dave.wait_closed(), True)
        deadline = time.time() + 10
        while key_routes() != 0 and time.time() < deadline:
            await asyncio.sleep(0.1)
        expect("key routes once dave's browser closed", key_routes(), 0)
        # Judged on what comes after: an idle listen stream sends nothing.
        ear.received.clear()
        again = Panel(port, "dave", role=2, folder=folder)
        again.connect()
        mouth = Peer(again, 880)
        await mouth.start()
        await hears_dave(ear, "dave's next browser")
        expect("key routes to dave's next browser", key_routes(), 1)
        # erin signs in and binds dave's browser: the key names dave, not that browser.
        jar = os.path.join(folder, "jar-erin-userback.txt")
        expect_json("login erin", curl(port, "POST", "/login",
                                       json.dumps({"userId": "erin", "password": "panel secret"}), jar),
                    200, {"status": "success"})
        expect_json("connect as erin", curl(port, "POST", "/connect",
                                            json.dumps({"connToken": again.token, "protocol": 4}), jar),
                    200, {"status": "success"})
        expect("key routes once dave's browser is erin's", key_routes(), 0)
        state = carol.ask({"type": "orvex.key_listen", "keyId": 3, "active": False, "latched": True},
                          "orvex.key_state")
        expect("carol's key released", state.get("listening"), False)
        expect("key routes once released", key_routes(), 0)
        await mouth.close()
        await ear.close()

    asyncio.run(run())
    print("userback: ok", flush=True)


class Camera(VideoStreamTrack):
    """A camera of plain pictures whose shade moves, at aiortc's 30 frames a second."""

    async def recv(self):
        pts, time_base = await self.next_timestamp()
        picture = numpy.zeros((240, 320, 3), numpy.uint8)
        picture[:, :, 1] = (pts // 3000) % 256
        frame = av.VideoFrame.from_ndarray(picture, format="rgb24")
        frame.pts = pts
        frame.time_base = time_base
        return frame


def camera_view(socket_path, folder, port):
    engine = set_up(socket_path, port)
    call(engine, "WebUserService", "SetRoles", {"roles": [
        {"roleId": 1, "name": "Crew", "allPartyLines": True, "video": {"allowCameraShare": True}}]})
    make_user(engine, port, "erin", 1)
    sharer = Panel(port, "carol", role=1, folder=folder)
    sharer.connect()
    viewer = Panel(port, "erin", role=1, folder=folder)
    viewer.connect()

    async def run():
        camera = RTCPeerConnection()
        camera.addTransceiver(Camera(), direction="sendonly")
        answer = await offered_answer(sharer, camera)
        await camera.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type="answer"))
        # The camera's first keyframe, and the one the engine asks for when
        # its track opens, are long gone before the window opens.
        deadline = time.time() + 20
        while time.time() < deadline:
            sent = [s.packetsSent for s in (await camera.getStats()).values() if s.type == "outbound-rtp"]
            if sent and sent[0] >= 30:
                break
            await asyncio.sleep(0.05)
        else:
            fail("carol's camera sent no pictures")
        # The list is pushed again as it changes once the panel asked for it.
        viewer.send({"type": "orvex.get_video_sources"})
        sources = viewer.wait("carol's camera listed", lambda f: f.get("type") == "orvex.video_sources" and any(
            s.get("userId") == "carol" for s in f.get("sources", [])), 20)
        source = [s["sourceId"] for s in sources["sources"] if s.get("userId") == "carol"][0]
        # A viewer that never asks for a keyframe of its own.
        async def no_picture_loss(receiver, media_ssrc):
            pass
        rtcrtpreceiver.RTCRtpReceiver._send_rtcp_pli = no_picture_loss
        window = RTCPeerConnection()
        window.addTransceiver("video", direction="recvonly")
        pictures = []

        @window.on("track")
        def on_track(track):
            async def read():
                try:
                    while True:
                        pictures.append(await track.recv())
                except Exception:
                    pass
            asyncio.ensure_future(read())

        answer = await offered_answer(viewer, window)
        # Subscribed before the window's track can open: the keyframe asked
        # for now cannot reach the viewer, which asks for none of its own.
        mid = [t.mid for t in window.getTransceivers() if t.kind == "video"][0]
        frame = {"type": "orvex.video_subscribe", "mid": mid, "sourceId": source}
        expect("subscribe", viewer.ask(frame).get("status"), "success")
        await window.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type="answer"))
        deadline = time.time() + 15
        while not pictures and time.time() < deadline:
            await asyncio.sleep(0.05)
        if not pictures:
            fail("the viewer decoded no picture of carol's camera")
        await window.close()
        await camera.close()

    asyncio.run(run())
    print("cameraview: ok", flush=True)


# A page whose microphone is offered as G.722 only, beside a camera section:
# the answer must be one the browser applies, and its call be made.
ONE_CODEC_SCRIPT = r"""
const done = arguments[arguments.length - 1];
(async () => {
  const result = {};
  try {
    await fetch('/login', {method: 'POST', headers: {'Content-Type': 'application/json'},
                           body: JSON.stringify({userId: 'carol', password: 'panel secret'})});
    const ws = new WebSocket('wss://' + location.host + '/ws');
    const frames = [];
    ws.onmessage = (event) => frames.push(JSON.parse(event.data));
    const next = (wanted) => new Promise((resolve, reject) => {
      const deadline = Date.now() + 20000;
      const look = () => {
        const found = frames.find(wanted);
        if (found) resolve(found);
        else if (Date.now() > deadline) reject(new Error('not received: ' + JSON.stringify(frames.slice(-4))));
        else setTimeout(look, 20);
      };
      look();
    });
    const token = (await next((f) => f.type === 'connection')).token;
    await fetch('/connect', {method: 'POST', headers: {'Content-Type': 'application/json'},
                             body: JSON.stringify({connToken: token, protocol: 4})});
    const pc = new RTCPeerConnection({iceServers: []});
    const microphone = await navigator.mediaDevices.getUserMedia({audio: true});
    pc.addTrack(microphone.getAudioTracks()[0], microphone);
    pc.getTransceivers()[0].setCodecPreferences(
        RTCRtpReceiver.getCapabilities('audio').codecs.filter((c) => c.mimeType.toLowerCase() === arguments[0]));
    pc.addTransceiver('video', {direction: 'recvonly'});
    await pc.setLocalDescription(await pc.createOffer());
    ws.send(JSON.stringify({type: 'offer', sdp: pc.localDescription.sdp}));
    const answer = await next((f) => f.type === 'answer');
    result.media = answer.sdp.split('\r\n').filter((l) => l.startsWith('m=') || l === 'a=inactive');
    await pc.setRemoteDescription({type: 'answer', sdp: answer.sdp});
    const deadline = Date.now() + 20000;
    while (pc.connectionState !== 'connected' && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    result.state = pc.connectionState;
    // What the page received of the core's audio: packets and payload bytes.
    const until = Date.now() + 10000;
    while (Date.now() < until) {
      await new Promise((r) => setTimeout(r, 200));
      const stats = await pc.getStats();
      stats.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'audio') result.received = [s.packetsReceived, s.bytesReceived]; });
      if (result.received && result.received[0] >= 100) break;
    }
  } catch (error) {
    result.error = String(error);
  }
  done(result);
})();
"""


def one_codec(socket_path, folder, port, spki, wav):
    """Chromium offering one audio codec: G.722 (which the core lacks) is
    answered inactive and the call still connects; PCMU alone (no Opus) is
    answered and run in PCMU both ways: the page receives the core's PCMU
    packets (160 bytes of 20 ms, not Opus's 3-byte silence) and the core
    places the page's microphone."""
    from panel_page import Page
    engine = set_up(socket_path, port)
    for mime in ("audio/g722", "audio/pcmu"):
        page = Page(port, spki, wav, folder)
        try:
            result = page.driver.execute_async_script(ONE_CODEC_SCRIPT, mime)
            print("onecodec %s: %s" % (mime, json.dumps(result)), flush=True)
            expect("the page's call", (result.get("error"), result.get("state")), (None, "connected"))
            if mime == "audio/g722":
                expect("the G.722 section answered inactive", result["media"][:2],
                       ["m=audio 9 UDP/TLS/RTP/SAVPF 9", "a=inactive"])
                continue
            expect("the PCMU section answered", result["media"][0], "m=audio 9 UDP/TLS/RTP/SAVPF 0")
            packets, octets = result.get("received") or (0, 0)
            if packets < 100 or octets < 80 * packets:
                fail("the page received %d packets of %d bytes in all from the core" % (packets, octets))
            deadline = time.time() + 10
            while True:
                sessions = [s for s in engine.invoke("WebUserService", "GetPanelSessions", {}).sessions
                            if s.web_user_id == "carol"]
                placed = [s for s in sessions if s.HasField("core_receive_ms")]
                if placed or time.time() > deadline:
                    break
                time.sleep(0.2)
            expect("the codec of the connection whose microphone the core places",
                   [s.audio_profile.codec for s in placed], [1])
        finally:
            page.quit()
    print("onecodec: ok", flush=True)


def encrypted_codec(socket_path, folder, port):
    engine = set_up(socket_path, port)
    panel = Panel(port, "carol", role=1, folder=folder)

    def role(encryption):
        call(engine, "WebUserService", "SetRoles", {"roles": [
            {"roleId": 1, "name": "Crew", "allPartyLines": True, "panelEncryption": encryption,
             "videoProfile": {"codec": "PANEL_VIDEO_CODEC_VP9"}}]})

    def next_video(what, after):
        return panel.wait(what, lambda f: f.get("type") == "orvex.media_profile", 10, after)["video"]

    def listed_codec():
        sessions = engine.invoke("WebUserService", "GetPanelSessions", {}).sessions
        return [s.video_profile.codec for s in sessions if s.connection_id and s.web_user_id == "carol"]

    role("PANEL_ENCRYPTION_OFF")
    start = panel.count()
    panel.connect()
    video = next_video("the profile at the binding", start)
    expect("the codec asked for and the codec in use", (video["requestedCodec"], video["codec"]), ("vp9", "vp9"))
    # Encrypted frames are VP8 only: the role's encryption alone changes the
    # codec in use, and the panel is told so, as the session listing says.
    for encryption, codec in (("PANEL_ENCRYPTION_OPTIONAL", "vp8"), ("PANEL_ENCRYPTION_OFF", "vp9")):
        start = panel.count()
        role(encryption)
        video = next_video("the profile once the role's encryption is " + encryption, start)
        expect("the codec in use under " + encryption, (video["requestedCodec"], video["codec"]), ("vp9", codec))
        expect("the listed codec under " + encryption, listed_codec(), [{"vp8": 0, "vp9": 2}[codec]])
    print("encryptedcodec: ok", flush=True)


def two_sections(socket_path, folder, port):
    set_up(socket_path, port)

    async def run():
        panel = Panel(port, "carol", role=1, folder=folder)
        panel.connect()
        pc = RTCPeerConnection()
        pc.addTrack(Tone(440, 12000))
        pc.addTrack(Tone(600, 12000))
        answer = await offered_answer(panel, pc)
        expect("audio sections answered", answer["sdp"].count("m=audio"), 2)
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type="answer"))
        await asyncio.get_event_loop().run_in_executor(None, lambda: panel.wait(
            "connection_ready", lambda f: f.get("type") == "orvex.connection_ready", 20))
        await pc.close()
        panel.ws.close()

    asyncio.run(run())
    print("twosections: ok", flush=True)


def resident_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def offer_flood(port, pid):
    """A socket nobody signed in for has its first offer answered, then sends
    offers of 64 audio sections under media ids no offer had before: 10,000
    as fast as it can, then 20 one at a time, each once the one before was
    answered (as a page that opens and closes windows renegotiates). The
    engine answers the newest of the flood (the ones it had not reached give
    way to it) and each of the 20, and holds only the sections of the offer it
    answered last: its memory grows by less than 100 MB (each section kept
    held about 300 kB, each offer waiting its parsed text)."""
    fingerprint = "a=fingerprint:sha-256 " + ":".join(["AB"] * 32)

    def offer(number):
        lines = ["v=0", "o=- 1 %d IN IP4 127.0.0.1" % number, "s=-", "t=0 0", "a=ice-ufrag:abcd",
                 "a=ice-pwd:abcdefghijklmnopqrstuvwx", fingerprint, "a=setup:actpass"]
        for section in range(64):
            lines += ["m=audio 9 UDP/TLS/RTP/SAVPF 111", "c=IN IP4 0.0.0.0", "a=mid:f%d-%d" % (number, section),
                      "a=sendrecv", "a=rtcp-mux", "a=rtpmap:111 opus/48000/2"]
        return {"type": "offer", "sdp": "\r\n".join(lines) + "\r\n"}

    panel = Panel(port)
    limit_kb = 100 * 1024

    def answered(number, what, before_kb):
        # Waited for while the engine's memory is watched, so that a growth
        # past the limit ends the case at once.
        deadline = time.time() + 60
        mid = "a=mid:f%d-63" % number
        while time.time() < deadline:
            grown = resident_kb(pid) - before_kb
            if grown > limit_kb:
                fail("%s: the engine grew by %d MB" % (what, grown // 1024))
            with panel.cond:
                if any(f.get("type") == "answer" and mid in f.get("sdp", "") for f in panel.frames):
                    return grown
                if panel.closed:
                    fail("%s: the socket closed" % what)
                panel.cond.wait(0.05)
        fail("%s: no answer" % what)

    panel.send(offer(0))
    answered(0, "the first offer", 0)
    before = resident_kb(pid)
    flood = [offer(number) for number in range(1, 10001)]
    for number, frame in enumerate(flood, 1):
        panel.send(frame)
        if number % 100 == 0 and resident_kb(pid) - before > limit_kb:
            fail("offer %d of 10,000: the engine grew by %d MB" % (number, (resident_kb(pid) - before) // 1024))
    grown = answered(10000, "the newest of 10,000 offers", before)
    with panel.cond:
        answers = sum(1 for f in panel.frames if f.get("type") == "answer")
    print("10,000 offers: %d answered, the engine grew by %d kB" % (answers - 1, grown), flush=True)
    for number in range(10001, 10021):
        panel.send(offer(number))
        grown = answered(number, "offer %d of 20 one at a time" % (number - 10000), before)
    print("20 more one at a time: the engine grew by %d kB" % grown, flush=True)
    print("offerflood: ok", flush=True)


def main():
    socket_path, folder, port, mode = sys.argv[1:5]
    if mode == "offerflood":
        offer_flood(int(port), int(sys.argv[5]))
        sys.stdout.flush()
        os._exit(0)
    if mode == "sessionend":
        session_end(socket_path, folder, int(port), int(sys.argv[5]))
        sys.stdout.flush()
        os._exit(0)
    if mode == "onecodec":
        one_codec(socket_path, folder, int(port), sys.argv[5], sys.argv[6])
        sys.stdout.flush()
        os._exit(0)
    if mode == "tasklimit":
        task_limit(socket_path, folder, int(port), sys.argv[5], sys.argv[6], sys.argv[7])
        sys.stdout.flush()
        os._exit(0)
    if mode == "stalledname":
        stalled_name(socket_path, folder, int(port), sys.argv[5], sys.argv[6])
        sys.stdout.flush()
        os._exit(0)
    {"intercom": intercom, "monitor": monitor, "badinput": badinput, "sockets": sockets,
     "reach": reach, "required": required,
     "callflood": callflood, "callrebound": call_rebound, "callrenamed": call_renamed, "transcripts": transcripts, "shared": shared, "renamed": renamed,
     "deleted": deleted, "usergone": user_gone, "levelsrole": levels_role, "keyvolume": key_volume, "elsewhere": elsewhere,
     "twosections": two_sections, "rebound": rebound, "remade": remade, "talkkeys": talk_keys, "userback": user_back, "encryptedcodec": encrypted_codec,
     "cameraview": camera_view}[mode](socket_path, folder, int(port))
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
