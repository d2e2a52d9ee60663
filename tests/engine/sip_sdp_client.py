"""Client of SipCallsProcessTest's SDP-order case: a hand-written SIP caller
whose offers the test chooses, with ffmpeg (libopus) encoding what it says and
decoding what it hears, through one symmetric RTP socket of the caller.

  sdp-order ENGINE_SOCKET
      a peer-to-peer auto-answering account; call 1 offers Opus alone with a
      ptime of 10: the engine sends 10 ms packets, and SendDTMF fails and says
      why; call 2 offers telephone-event (8 kHz) before Opus and no ptime: the
      call runs Opus at 48 kHz both ways in 20 ms packets (nothing of call 1's
      format is left; the engine echoes the caller's 700 Hz tone and ffmpeg
      hears it back), DTMF goes out in the caller's telephone-event number on
      its 8 kHz clock, and Opus from a socket that is not the caller's is
      dropped and counted in the call's statistics.
  fast-answer ENGINE_SOCKET
      the engine calls a callee of the client's that answers the INVITE at
      once with 200 OK: the call is established with the callee's Call-ID, its
      audio reaches the callee, and EndCall sends the BYE.
  ipv6-media ENGINE_SOCKET
      a caller whose offer puts its audio at an IPv6 address, or refuses it
      with port 0, is answered 488 and the next caller is answered, and so is
      one offering Opus only over SRTP or DTLS-SRTP; a callee
      whose answer does, or whose 200 OK holds no answer at all, has its
      call ended at once with a BYE; none is shown in a call.
  unanswered-callee ENGINE_SOCKET
      (the engine runs with ORVEX_SIP_RING_MS=1000) the engine calls callees
      that answer 100 Trying or 180 Ringing and then are never heard from
      again: each is sent a CANCEL at the ring limit, and the account places
      its next call.
  silent-peer ENGINE_SOCKET
      (the engine runs with ORVEX_SIP_MEDIA_SILENCE_MS=1000) a caller holds its
      answered call with RTCP alone for several times that limit: the call
      stays up; then it vanishes without a BYE: the engine ends the call with
      one BYE of its own (answered, so never sent again, and no second one),
      stops showing it, and answers the next INVITE; calls whose caller's
      description holds them (inactive, recvonly, connection 0.0.0.0) stay up
      sending nothing (the engine sends RTP to the recvonly one alone), one
      whose caller says it sends (sendonly) and sends nothing is sent none
      and ends, and one held by a caller that sent RTCP ends once its
      RTCP stops.
  content-length ENGINE_SOCKET
      INVITEs whose Content-Length is more than the datagram's body (by one
      byte, or far more), negative, past 64 bits, not a number or empty are
      answered 400 and never set a call up; the same offer with its own length
      is answered and the call runs until the caller's BYE.
  escaped-user ENGINE_SOCKET
      an account whose username holds what a URI's user part cannot hold as
      it is ("desk@studio#2") registers at the client's registrar with that
      user part escaped in its To, From and Contact, and an INVITE the
      registrar puts through for it, its user part escaped (so far as the
      caller chose: "%64esk%40studio%232" too), reaches the account.
  zero-grant ENGINE_SOCKET
      (the engine runs with ORVEX_SIP_REGISTER_RETRY_MS=1000) a registrar
      that accepts the account's REGISTER but grants its contact 0 s: the
      account shows REGISTRATION_FAILED, sends no storm of refreshes and asks
      again a second later; granted 60 s then, it shows REGISTERED.
  latin1-caller ENGINE_SOCKET
      a caller whose From (display name and URI) holds Latin-1 bytes, which
      are not UTF-8: ListenForIncomingCalls tells of its call with those
      bytes as U+FFFD (so the client can read it), AnswerCall answers it, and
      ListenForSipStatus shows the call (its stream not ended by it) until
      the caller's BYE; a second call whose Call-ID holds such a byte is told
      the same way and answered by the Call-ID told.
  opus-rtpmaps ENGINE_SOCKET
      callers whose offers write Opus with another clock rate or channel
      count than opus/48000/2 (opus/48000, opus/48000/1, OPUS/16000/2), and a
      callee whose answer does: each call's answer keeps the audio (not port
      0) and the peer gets the engine's Opus packets.
  dtmf-flood ENGINE_SOCKET
      a caller offering telephone-event at 48 kHz presses keys as fast as
      datagrams go: ended events, each of its own timestamp, from its RTP
      socket, in bursts the host's socket buffers hold; they reach
      ListenForDtmf (the test bounds the lines the engine logged of them),
      then the caller's BYE ends the call.
"""

import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import owned_processes
from free_ports import free_udp_port
from orvex_grpc import Engine, fail
from sip_calls_client import (Stream, account, call_is_active, engine_sip_address, registration, sip, status_of,
                              tone_of, wav_channel, wait_for)

OK = 1
FAIL = 2
ENGINE_ID = 5
TONE_HZ = 700
OPUS_PT = 111
EVENTS_FIRST = ("m=audio {port} RTP/AVP 101 111\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"
                "a=rtpmap:111 opus/48000/2\r\n")
EVENTS_PT = 101
OPUS_ONLY_10MS = "m=audio {port} RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\na=ptime:10\r\n"
FOREIGN_PACKETS = 40


class Caller:
    """One SIP dialog at a time over UDP, straight to the engine."""

    def __init__(self, host, engine_port):
        self.host, self.engine_port = host, engine_port
        self.sip = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sip.bind((host, 0))
        self.sip.settimeout(0.2)
        self.port = self.sip.getsockname()[1]
        self.count = 0
        # Every request of the engine's that reached the caller, answered or not.
        self.requests = []

    def _send(self, text):
        self.sip.sendto(text.encode(), (self.host, self.engine_port))

    def _note(self, message):
        """Keeps a request's first line, Call-ID and CSeq; a response is left alone."""
        if not message.startswith("SIP/2.0 "):
            self.requests.append("%s (Call-ID: %s, CSeq: %s)" % (message.split("\r\n", 1)[0],
                                                                Caller._header(message, "Call-ID"),
                                                                Caller._header(message, "CSeq")))

    def _answers(self, until, timeout=10, method=None):
        """The first answer that until takes; with method, only an answer to
        the caller's request of that method in its current dialog (a 200 OK
        of the INVITE repeated late is not the BYE's)."""
        end = time.time() + timeout
        while time.time() < end:
            try:
                data = self.sip.recv(65536).decode(errors="replace")
            except socket.timeout:
                continue
            self._note(data)
            if method is not None and (Caller._header(data, "Call-ID") != self.call_id or
                                       Caller._header(data, "CSeq").split()[-1:] != [method]):
                continue
            if data.startswith("SIP/2.0 "):
                code = int(data[8:11])
                if until(code):
                    return data
        fail("no final answer from the engine")

    @staticmethod
    def _header(message, name):
        for line in message.split("\r\n"):
            if line.lower().startswith(name.lower() + ":"):
                return line.split(":", 1)[1].strip()
        return ""

    def offer(self, media, content_length=None, connection=None):
        """Sends an INVITE with the media in its offer, its Content-Length the
        body's unless told (a text, or a function of the body's length), its
        connection address the caller's unless told; the engine's final answer."""
        self.count += 1
        me = "%s:%d" % (self.host, self.port)
        self.call_id = "sdp-order-%d@%s" % (self.count, self.host)
        self.from_header = "<sip:caller@%s>;tag=caller%d" % (me, self.count)
        target = "sip:engine@%s:%d" % (self.host, self.engine_port)
        body = ("v=0\r\no=- %d 1 IN IP4 %s\r\ns=-\r\nc=IN IP4 %s\r\nt=0 0\r\n"
                % (self.count, self.host, connection or self.host) + media)
        self._send("INVITE %s SIP/2.0\r\nVia: SIP/2.0/UDP %s;branch=z9hG4bK-inv%d;rport\r\nMax-Forwards: 70\r\n"
                   "From: %s\r\nTo: <%s>\r\nCall-ID: %s\r\nCSeq: 1 INVITE\r\nContact: <sip:caller@%s>\r\n"
                   "Content-Type: application/sdp\r\nContent-Length: %s\r\n\r\n%s"
                   % (target, me, self.count, self.from_header, target, self.call_id, me,
                      len(body) if content_length is None else
                      content_length(len(body)) if callable(content_length) else content_length, body))
        return self._answers(lambda code: code >= 200, method="INVITE")

    def invite(self, media, connection=None):
        answer = self.offer(media, connection=connection)
        if not answer.startswith("SIP/2.0 200"):
            fail("the engine answered " + answer.split("\r\n")[0])
        self.to_header = self._header(answer, "To")
        self.contact = self._header(answer, "Contact").strip("<>").split(">")[0]
        self._in_dialog("ACK", 1)
        sdp = answer.split("\r\n\r\n", 1)[1]
        address = [l for l in sdp.split("\r\n") if l.startswith("c=IN IP4 ")][0][9:].strip()
        port = int([l for l in sdp.split("\r\n") if l.startswith("m=audio ")][0].split()[1])
        return (address, port), sdp

    def _in_dialog(self, method, cseq):
        me = "%s:%d" % (self.host, self.port)
        self._send("%s %s SIP/2.0\r\nVia: SIP/2.0/UDP %s;branch=z9hG4bK-%s%d;rport\r\nMax-Forwards: 70\r\n"
                   "From: %s\r\nTo: %s\r\nCall-ID: %s\r\nCSeq: %d %s\r\nContent-Length: 0\r\n\r\n"
                   % (method, self.contact, me, method.lower(), self.count, self.from_header, self.to_header,
                      self.call_id, cseq, method))

    def queued_requests(self):
        """The first lines of the requests waiting at the caller's socket, each with its Call-ID."""
        lines = []
        while True:
            try:
                data = self.sip.recv(65536).decode(errors="replace")
            except socket.timeout:
                return lines
            self._note(data)
            if not data.startswith("SIP/2.0 "):
                lines.append("%s (Call-ID: %s)" % (data.split("\r\n", 1)[0], Caller._header(data, "Call-ID")))

    def wait_for_request(self, method, timeout=10):
        """Waits for the engine's request and answers it 200 OK."""
        end = time.time() + timeout
        while time.time() < end:
            try:
                data, source = self.sip.recvfrom(65536)
            except socket.timeout:
                continue
            message = data.decode(errors="replace")
            self._note(message)
            if message.startswith(method + " "):
                header = lambda name: Caller._header(message, name)
                self.sip.sendto(("SIP/2.0 200 OK\r\nVia: %s\r\nFrom: %s\r\nTo: %s\r\nCall-ID: %s\r\nCSeq: %s\r\n"
                                 "Content-Length: 0\r\n\r\n" % (header("Via"), header("From"), header("To"),
                                                                  header("Call-ID"), header("CSeq"))).encode(),
                                source)
                return message
        fail("no %s from the engine within %d s" % (method, timeout))

    def bye(self):
        self._in_dialog("BYE", 2)
        self._answers(lambda code: code >= 200, method="BYE")


class Relay:
    """The caller's one RTP socket: what ffmpeg encodes goes from it to the
    engine, and the engine's Opus packets arriving at it go on to ffmpeg's
    decoder (symmetric RTP, as the engine expects of a peer)."""

    def __init__(self, host):
        self.rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rtp.bind((host, 0))
        self.port = self.rtp.getsockname()[1]
        self.feed = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.feed.bind(("127.0.0.1", 0))
        self.feed.settimeout(0.2)
        self.decoder_port = free_udp_port()
        self.rtp.settimeout(0.2)
        self.stop = False
        self.heard = 0
        self.engine = None
        self.decoder = None
        self.lock = threading.Lock()
        self.opus_timestamps = []
        self.events = []  # (marker, timestamp, payload) of the engine's telephone events
        self.threads = []

    def listen(self):
        """Only what the engine sends, for a call that needs no audio of the caller's."""
        self.threads = [threading.Thread(target=self._in, daemon=True)]
        self.threads[0].start()

    def opus_steps(self):
        """How far the timestamps of the engine's successive Opus packets move, the commonest step first."""
        with self.lock:
            stamps = list(self.opus_timestamps)
        steps = [(b - a) & 0xFFFFFFFF for a, b in zip(stamps, stamps[1:])]
        return sorted(set(steps), key=lambda d: -steps.count(d)), len(stamps)

    def event_packets(self):
        with self.lock:
            return list(self.events)

    def start(self, engine_address, seconds, folder):
        self.engine = engine_address
        sdp = os.path.join(folder, "heard.sdp")
        with open(sdp, "w") as f:
            f.write("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                    "m=audio %d RTP/AVP %d\r\na=rtpmap:%d opus/48000/2\r\n" % (self.decoder_port, OPUS_PT, OPUS_PT))
        self.wav = os.path.join(folder, "heard.wav")
        self.decoder = owned_processes.popen(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-protocol_whitelist", "file,udp,rtp",
             "-i", sdp, "-ac", "1", "-ar", "48000", self.wav], stdin=subprocess.DEVNULL)
        # The tone starts once the decoder listens, so that a slow start loses none of it.
        wait_for("ffmpeg's decoder on its port", lambda: self._decoder_listens(), timeout=30)
        self.encoder = owned_processes.popen(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi",
             "-i", "sine=frequency=%d:sample_rate=48000:duration=%d" % (TONE_HZ, seconds), "-ac", "1",
             "-c:a", "libopus", "-b:a", "64000", "-frame_duration", "20", "-payload_type", str(OPUS_PT),
             "-f", "rtp", "rtp://127.0.0.1:%d" % self.feed.getsockname()[1]], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL)
        self.threads = [threading.Thread(target=self._out, daemon=True), threading.Thread(target=self._in, daemon=True)]
        for t in self.threads:
            t.start()

    def _decoder_listens(self):
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.bind(("127.0.0.1", self.decoder_port))
            return False
        except OSError:
            return True
        finally:
            probe.close()

    def _out(self):
        while not self.stop:
            try:
                packet = self.feed.recv(2048)
            except socket.timeout:
                continue
            self.rtp.sendto(packet, self.engine)

    def _in(self):
        while not self.stop:
            try:
                packet, _ = self.rtp.recvfrom(2048)
            except socket.timeout:
                continue
            if len(packet) <= 12:
                continue
            timestamp = struct.unpack("!I", packet[4:8])[0]
            if packet[1] & 0x7F == OPUS_PT:
                self.heard += 1
                with self.lock:
                    self.opus_timestamps.append(timestamp)
                if self.decoder is not None:
                    self.feed.sendto(packet, ("127.0.0.1", self.decoder_port))
            elif packet[1] & 0x7F == EVENTS_PT:
                with self.lock:
                    self.events.append((bool(packet[1] & 0x80), timestamp, packet[12:16]))

    def finish(self):
        self.encoder.wait(30)
        # ffmpeg notices SIGTERM between packets: it is stopped while the
        # engine's packets still reach it, or it would wait out its 10 s read
        # time-out first.
        self.decoder.terminate()
        self.decoder.wait(30)
        self.close()
        return wav_channel(self.wav)

    def close(self):
        self.stop = True
        for t in self.threads:
            t.join()


def spray_opus(target, count):
    """Opus-numbered packets at the call's port from a socket that is not the caller's."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for sequence in range(count):
        probe.sendto(struct.pack("!BBHII", 0x80, OPUS_PT, sequence, 1000 + sequence * 960, 0x4321) + os.urandom(60),
                     target)
    probe.close()


def dropped(status):
    items = status.snapshot()
    s = status_of(items[-1], ENGINE_ID) if items else None
    return s.active_call.packets_dropped if s is not None and s.call_active else None


def auto_answering_engine(socket_path):
    """The engine with a peer-to-peer account that answers the caller at once,
    its status stream and a caller of it."""
    engine = Engine(socket_path)
    host = engine_sip_address()
    port = engine.invoke("SystemService", "GetServerInfo").sip_port
    status = Stream(engine, "ListenForSipStatus", "ListenForSipStatusRequest", "SipStatusUpdate", {})
    reply = sip(engine, "AddSipAccounts", {"accounts": [
        # Auto-answer opens the account to the callers its allow list names only.
        account(ENGINE_ID, "engine", "secret", "example.test", skipRegistration=True, autoAnswer=True,
                allowList=["caller"])]})
    if list(reply.status) != [OK]:
        fail("AddSipAccounts: " + str(reply))
    return engine, host, status, Caller(host, port)


def run_sdp_order(socket_path):
    engine, host, status, caller = auto_answering_engine(socket_path)
    folder = tempfile.mkdtemp()

    # Call 1: Opus alone in 10 ms packets; DTMF can't go and the answer says why.
    relay = Relay(host)
    engine_rtp, _ = caller.invite(OPUS_ONLY_10MS.format(port=relay.port))
    wait_for("the established call 1", lambda: call_is_active(status))
    relay.listen()
    reply = sip(engine, "SendDTMF", {"sessionId": ENGINE_ID, "dtmfKey": "7"})
    if reply.status != FAIL or "telephone-event" not in reply.message:
        fail("SendDTMF without telephone-event: " + str(reply))
    print("DTMF without telephone-event: %s" % reply.message, flush=True)
    wait_for("the engine's packets of call 1", lambda: relay.opus_steps()[1] >= 30)
    steps, _ = relay.opus_steps()
    if steps[0] != 480:
        fail("a ptime of 10: the engine's packets step by %s, not 480" % steps)
    relay.close()
    caller.bye()
    wait_for("the end of call 1", lambda: not call_is_active(status))

    # Call 2: telephone-event listed before Opus, no ptime.
    relay = Relay(host)
    engine_rtp, _ = caller.invite(EVENTS_FIRST.format(port=relay.port))
    wait_for("the established call 2", lambda: call_is_active(status))
    reply = sip(engine, "AddChannelsToSipCall", {"associations": [{
        "sessionId": ENGINE_ID, "txChannelIndex": 0, "gain": 0,
        "sourceChannel": {"entityType": "ENTITYTYPE_SIP_CHANNEL", "sessionId": ENGINE_ID, "channelIndex": 0}}]})
    if list(reply.status) != [OK]:
        fail("the echo into the call: " + str(reply))
    relay.start(engine_rtp, 5, folder)
    # Once the caller's own socket has been heard, another sender is not the caller.
    wait_for("the caller's first packets at the engine", lambda: (status_of(status.snapshot()[-1], ENGINE_ID)
                                                                 .active_call.receive_statistics.packets_received
                                                                 > 10))
    spray_opus(engine_rtp, FOREIGN_PACKETS)
    reply = sip(engine, "SendDTMF", {"sessionId": ENGINE_ID, "dtmfKey": "7"})
    if reply.status != OK:
        fail("SendDTMF with telephone-event negotiated: " + str(reply))
    wait_for("the foreign packets in the call's statistics", lambda: dropped(status) == FOREIGN_PACKETS)
    heard, rate = relay.finish()
    call = status_of(status.snapshot()[-1], ENGINE_ID).active_call
    caller.bye()
    print("telephone-event first: the engine received %d packets, dropped %d; the caller heard %d" % (
        call.receive_statistics.packets_received, call.packets_dropped, relay.heard), flush=True)
    if call.receive_statistics.packets_received < 150 or call.packets_dropped != FOREIGN_PACKETS:
        fail("the engine did not take the caller's Opus alone: " + str(call))
    steps, _ = relay.opus_steps()
    if steps[0] != 960:
        fail("no ptime after a call of 10 ms packets: the engine's packets step by %s, not 960" % steps)
    events = relay.event_packets()
    durations = [(p[2] << 8) | p[3] for _, _, p in events]
    print("the caller's telephone events: codes %s, durations %s" % (sorted({p[0] for _, _, p in events}),
                                                                    durations), flush=True)
    if durations != [160, 320, 480, 480, 480, 480] or any(p[0] != 7 for _, _, p in events) or \
            [m for m, _, _ in events] != [True] + [False] * 5 or len({t for _, t, _ in events}) != 1:
        fail("the key 7 in the caller's telephone-event number on its 8 kHz clock: " + str(events))
    frequency, level = tone_of(heard[len(heard) // 3:2 * len(heard) // 3], rate)
    print("the caller heard its tone back at 48 kHz: %.1f Hz at %.1f dBFS" % (frequency, level), flush=True)
    if abs(frequency - TONE_HZ) > TONE_HZ * 0.02 or level < -40:
        fail("the caller did not hear its tone back: %.1f Hz at %.1f dBFS" % (frequency, level))
    wait_for("the end of call 2", lambda: not call_is_active(status))
    status.close()
    engine.close()


class Callee:
    """Answers each INVITE at once with 200 OK and an Opus answer (no 100, no
    180), and each BYE with 200 OK; counts the engine's Opus packets. With a
    provisional code (100, 180) it answers each INVITE with that alone and
    then says nothing more, as a callee gone after it answered."""

    def __init__(self, host, provisional=None, connection=None, opus="opus/48000/2", audio_port=None, answers=True):
        self.host = host
        self.provisional = provisional
        # The answer's connection line and audio port: its own unless told.
        self.connection = connection or "IN IP4 " + host
        self.audio_port = audio_port
        # The answer's Opus format as the callee writes it; without answers
        # its 200 OK carries no SDP at all.
        self.opus = opus
        self.answers = answers
        self.sip = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sip.bind((host, 0))
        self.sip.settimeout(0.2)
        self.port = self.sip.getsockname()[1]
        self.rtp = Relay(host)
        self.call_ids = []
        self.methods = []
        self.stop = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        self.rtp.listen()

    def uri(self):
        return "sip:far@%s:%d" % (self.host, self.port)

    def _serve(self):
        while not self.stop:
            try:
                data, source = self.sip.recvfrom(65536)
            except socket.timeout:
                continue
            message = data.decode(errors="replace")
            method = message.split(" ", 1)[0]
            self.methods.append(method)
            if method not in ("INVITE", "BYE"):
                continue
            header = lambda name: Caller._header(message, name)
            to = header("To")
            body = ""
            if method == "INVITE" and self.provisional is not None:
                if self.provisional != 100:
                    to += ";tag=callee"
                self.call_ids.append(header("Call-ID"))
                self.sip.sendto(("SIP/2.0 %d %s\r\nVia: %s\r\nFrom: %s\r\nTo: %s\r\nCall-ID: %s\r\nCSeq: %s\r\n"
                                 "Contact: <%s>\r\nContent-Length: 0\r\n\r\n"
                                 % (self.provisional, "Trying" if self.provisional == 100 else "Ringing",
                                    header("Via"), header("From"), to, header("Call-ID"), header("CSeq"),
                                    self.uri())).encode(), source)
                continue
            if method == "INVITE":
                if ";tag=" not in to:
                    to += ";tag=callee"
                self.call_ids.append(header("Call-ID"))
            if method == "INVITE" and self.answers:
                body = ("v=0\r\no=- 9 9 IN IP4 %s\r\ns=-\r\nc=%s\r\nt=0 0\r\n"
                        "m=audio %d RTP/AVP %d %d\r\na=rtpmap:%d %s\r\na=rtpmap:%d telephone-event/48000\r\n"
                        % (self.host, self.connection, self.rtp.port if self.audio_port is None else self.audio_port,
                           OPUS_PT, EVENTS_PT, OPUS_PT, self.opus,
                           EVENTS_PT))
            answer = ("SIP/2.0 200 OK\r\nVia: %s\r\nFrom: %s\r\nTo: %s\r\nCall-ID: %s\r\nCSeq: %s\r\n"
                      "Contact: <%s>\r\n" % (header("Via"), header("From"), to, header("Call-ID"), header("CSeq"),
                                              self.uri()))
            if body:
                answer += "Content-Type: application/sdp\r\n"
            answer += "Content-Length: %d\r\n\r\n%s" % (len(body), body)
            self.sip.sendto(answer.encode(), source)

    def close(self):
        self.stop = True
        self.thread.join()
        self.rtp.close()


def run_fast_answer(socket_path):
    engine = Engine(socket_path)
    status = Stream(engine, "ListenForSipStatus", "ListenForSipStatusRequest", "SipStatusUpdate", {})
    reply = sip(engine, "AddSipAccounts", {"accounts": [
        account(ENGINE_ID, "engine", "secret", "example.test", skipRegistration=True)]})
    if list(reply.status) != [OK]:
        fail("AddSipAccounts: " + str(reply))
    callee = Callee(engine_sip_address())
    for attempt in range(3):
        reply = sip(engine, "MakeCall", {"sessionId": ENGINE_ID, "destinationUri": callee.uri()})
        if reply.status != OK:
            fail("MakeCall: " + str(reply))
        wait_for("the established call %d" % attempt, lambda: call_is_active(status))
        call = status_of(status.snapshot()[-1], ENGINE_ID).active_call
        if call.is_incoming or call.call_id != callee.call_ids[-1] or not call.to_uri.startswith(callee.uri()):
            fail("the answered call's status: %s (the callee saw %s)" % (call, callee.call_ids))
        heard = callee.rtp.heard
        wait_for("the engine's audio at the callee", lambda: callee.rtp.heard >= heard + 25)
        reply = sip(engine, "EndCall", {"sessionId": ENGINE_ID})
        if reply.status != OK:
            fail("EndCall: " + str(reply))
        wait_for("the BYE at the callee", lambda: callee.methods.count("BYE") == attempt + 1)
        wait_for("the end of call %d" % attempt, lambda: not call_is_active(status))
    print("fast answer: three calls answered at once, each established with the callee's Call-ID and heard",
          flush=True)
    callee.close()
    status.close()
    engine.close()


IPV6_MEDIA = "IN IP6 2001:db8::5"


# Audio a call cannot carry: (what, the offer's connection line, its port;
# the answer's connection, its port), None where the peer's own.
UNUSABLE_MEDIA = (("audio at an IPv6 address", "c=%s\r\n" % IPV6_MEDIA, 40000, IPV6_MEDIA, None),
                  ("audio refused with port 0", "", 0, None, 0))
# Opus offered only over a profile calls don't carry: SRTP with keys in the
# SDP (a phone set to require SRTP), and a browser's DTLS-SRTP.
UNCARRIED_PROFILES = (("RTP/SAVP", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 "
                                   "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n"),
                      ("UDP/TLS/RTP/SAVPF", "a=setup:actpass\r\na=fingerprint:sha-256 " + ":".join(["AB"] * 32) + "\r\n"))


def run_ipv6_media(socket_path):
    """for each kind of audio a call cannot carry (at an IPv6 address, the
    call's audio running over IPv4 only; refused with port 0): a caller whose
    offer has it is refused 488 (the account answers the next caller), and a
    callee whose answer has it has its call ended at once with a BYE; neither
    call is shown."""
    engine, host, status, caller = auto_answering_engine(socket_path)
    for what, offered_connection, offered_port, answered_connection, answered_port in UNUSABLE_MEDIA:
        media = "m=audio {port} RTP/AVP 111\r\n%sa=rtpmap:111 opus/48000/2\r\n" % offered_connection
        answer = caller.offer(media.format(port=offered_port))
        if not answer.startswith("SIP/2.0 488"):
            fail("an offer of %s was answered %s" % (what, answer.split("\r\n")[0]))
        if call_is_active(status):
            fail("the refused caller offering %s is shown in a call" % what)
        relay = Relay(host)
        caller.invite("m=audio {port} RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n".format(port=relay.port))
        wait_for("the next caller's call", lambda: call_is_active(status))
        caller.bye()
        wait_for("the end of the next caller's call", lambda: not call_is_active(status))
        relay.close()
        print("a caller offering %s was refused 488 and the next caller answered" % what, flush=True)

        callee = Callee(host, connection=answered_connection, audio_port=answered_port)
        reply = sip(engine, "MakeCall", {"sessionId": ENGINE_ID, "destinationUri": callee.uri()})
        if reply.status != OK:
            fail("MakeCall: " + str(reply))
        wait_for("the BYE at the callee answering with %s" % what, lambda: "BYE" in callee.methods)
        if call_is_active(status):
            fail("the call to a callee answering with %s is shown" % what)
        callee.close()
        print("a callee answering with %s had its call ended at once" % what, flush=True)
    for profile, attributes in UNCARRIED_PROFILES:
        answer = caller.offer("m=audio 40000 %s 111\r\na=rtpmap:111 opus/48000/2\r\n%s" % (profile, attributes))
        if not answer.startswith("SIP/2.0 488"):
            fail("an offer of Opus over %s was answered %s" % (profile, answer.split("\r\n")[0]))
        if call_is_active(status):
            fail("the refused caller offering Opus over %s is shown in a call" % profile)
        print("a caller offering Opus over %s was refused 488" % profile, flush=True)
    # A callee whose 200 OK holds no answer to the INVITE's offer at all.
    callee = Callee(host, answers=False)
    reply = sip(engine, "MakeCall", {"sessionId": ENGINE_ID, "destinationUri": callee.uri()})
    if reply.status != OK:
        fail("MakeCall: " + str(reply))
    wait_for("the BYE at the callee answering without SDP", lambda: "BYE" in callee.methods)
    if call_is_active(status):
        fail("the call to a callee answering without SDP is shown")
    if callee.rtp.heard:
        fail("the engine sent audio to a callee that answered without SDP")
    callee.close()
    print("a callee answering without SDP had its call ended at once", flush=True)
    status.close()
    engine.close()


def run_unanswered_callee(socket_path):
    """(the engine runs with ORVEX_SIP_RING_MS=1000) a call whose callee gives
    a provisional answer and is then never heard from again ends at the ring
    limit: the callee is sent a CANCEL, and the account places its next call
    (each MakeCall would be refused while the one before held the account)."""
    engine = Engine(socket_path)
    reply = sip(engine, "AddSipAccounts", {"accounts": [
        account(ENGINE_ID, "engine", "secret", "example.test", skipRegistration=True)]})
    if list(reply.status) != [OK]:
        fail("AddSipAccounts: " + str(reply))
    for provisional in (100, 180):
        callee = Callee(engine_sip_address(), provisional)
        reply = sip(engine, "MakeCall", {"sessionId": ENGINE_ID, "destinationUri": callee.uri()})
        if reply.status != OK:
            fail("MakeCall to a callee answering %d: %s" % (provisional, reply))
        wait_for("the INVITE at the callee answering %d" % provisional, lambda: "INVITE" in callee.methods)
        wait_for("the CANCEL at the callee answering %d" % provisional, lambda: "CANCEL" in callee.methods)
        callee.close()
        print("a callee gone after its %d was sent a CANCEL at the ring limit" % provisional, flush=True)
    # The account is free: its next call is placed (and hung up).
    callee = Callee(engine_sip_address(), 180)
    reply = sip(engine, "MakeCall", {"sessionId": ENGINE_ID, "destinationUri": callee.uri()})
    if reply.status != OK:
        fail("MakeCall after the unanswered calls: " + str(reply))
    wait_for("the INVITE after the unanswered calls", lambda: "INVITE" in callee.methods)
    if sip(engine, "EndCall", {"sessionId": ENGINE_ID}).status != OK:
        fail("EndCall of the call after the unanswered ones")
    print("the account placed its next call", flush=True)
    callee.close()
    engine.close()


SILENCE_LIMIT_S = 1.0


def received(sock):
    """The datagrams waiting at sock, read and counted."""
    count = 0
    sock.setblocking(False)
    try:
        while True:
            sock.recv(65536)
            count += 1
    except BlockingIOError:
        return count
    finally:
        sock.setblocking(True)


def run_silent_peer(socket_path):
    engine, host, status, caller = auto_answering_engine(socket_path)
    media = "m=audio {port} RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n"
    rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtp.bind((host, 0))
    rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtcp.bind((host, 0))
    engine_rtp, _ = caller.invite(media.format(port=rtp.getsockname()[1]))
    wait_for("the established call", lambda: call_is_active(status))

    # Held: no RTP, but an RTCP receiver report every 200 ms, for three limits.
    report = struct.pack("!BBHI", 0x80, 201, 1, 0x5151)
    end = time.time() + 3 * SILENCE_LIMIT_S
    while time.time() < end:
        rtcp.sendto(report, (engine_rtp[0], engine_rtp[1] + 1))
        time.sleep(0.2)
    if not call_is_active(status) or caller.queued_requests():
        fail("a call held with RTCP was ended by the engine")
    print("a call held with RTCP alone stayed up for %.1f s" % (3 * SILENCE_LIMIT_S), flush=True)

    # Gone without a BYE: the engine ends the call and says so.
    silent_call = caller.call_id
    caller.wait_for_request("BYE", timeout=10)
    wait_for("the end of the silent call", lambda: not call_is_active(status))
    print("the engine sent a BYE to the silent peer and the call ended", flush=True)
    # The account is free again: the next INVITE is answered (not 486), and
    # that call ends with the caller's BYE.
    caller.invite(media.format(port=rtp.getsockname()[1]))
    caller.bye()
    wait_for("the end of the next call", lambda: not call_is_active(status))
    # A call its caller's description holds owes no RTP: sending nothing at
    # all, not even RTCP, for three limits, it stays up.
    # The engine sends to it only what its direction leaves: to a caller that
    # only receives (recvonly), and nothing to one that takes nothing.
    for held, extra, connection, sent_to in (("inactive", "a=inactive\r\n", None, False),
                                             ("recvonly", "a=recvonly\r\n", None, True),
                                             ("connection 0.0.0.0", "", "0.0.0.0", False)):
        received(rtp)
        caller.invite(media.format(port=rtp.getsockname()[1]) + extra, connection)
        wait_for("the call held " + held, lambda: call_is_active(status))
        time.sleep(3 * SILENCE_LIMIT_S)
        if (received(rtp) > 0) != sent_to:
            fail("the engine %s RTP to a caller whose description is %s" % ("sent no" if sent_to else "sent", held))
        active = call_is_active(status)
        requests = [r for r in caller.queued_requests() if r.endswith("(Call-ID: %s)" % caller.call_id)]
        if not active or requests:
            fail("a call its caller holds (%s) was ended for its silence (in a call: %s, requests: %s)"
                 % (held, active, requests))
        print("a call held by its description (%s) stayed up for %.1f s without a packet"
              % (held, 3 * SILENCE_LIMIT_S), flush=True)
        caller.bye()
        wait_for("the end of the call held " + held, lambda: not call_is_active(status))
    # One whose description says it sends (sendonly: it holds the call) owes
    # RTP and is sent none: silent, it goes.
    received(rtp)
    caller.invite(media.format(port=rtp.getsockname()[1]) + "a=sendonly\r\n")
    wait_for("the call of a caller that says it sends", lambda: call_is_active(status))
    caller.wait_for_request("BYE", timeout=10)
    wait_for("the end of the silent sendonly call", lambda: not call_is_active(status))
    if received(rtp) > 0:
        fail("the engine sent RTP to a caller whose description is sendonly")
    print("a silent caller whose description says it sends had its call ended", flush=True)
    # A caller that sent RTCP in its call goes on sending it while it holds
    # the call: held, and then gone without a BYE, its call is ended too.
    engine_rtp, _ = caller.invite(media.format(port=rtp.getsockname()[1]) + "a=inactive\r\n")
    wait_for("the held call of a caller that sends RTCP", lambda: call_is_active(status))
    end = time.time() + 2 * SILENCE_LIMIT_S
    while time.time() < end:
        rtcp.sendto(report, (engine_rtp[0], engine_rtp[1] + 1))
        time.sleep(0.2)
    if not call_is_active(status):
        fail("a held call whose caller sends RTCP was ended")
    caller.wait_for_request("BYE", timeout=10)
    wait_for("the end of the held call whose caller went", lambda: not call_is_active(status))
    print("a held call whose caller stopped its RTCP was ended", flush=True)
    # The silent call ended with the one BYE the caller answered: nothing of
    # it came after, in the 6 s since (past a BYE's first retransmissions).
    caller.queued_requests()
    silent = [r for r in caller.requests if "(Call-ID: %s," % silent_call in r]
    if len(silent) != 1:
        fail("the silent call's requests after its answered BYE: %s" % silent)
    rtp.close()
    rtcp.close()
    status.close()
    engine.close()


def run_content_length(socket_path):
    engine, host, status, caller = auto_answering_engine(socket_path)
    media = "m=audio %d RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n" % free_udp_port()
    # A datagram's Content-Length that is more than the body that came, or no
    # count of bytes at all: 400, and the auto-answering account never rings.
    for what, content_length in (("one byte past the body", lambda n: n + 1), ("99999", "99999"),
                                 ("-5", "-5"), ("2^64 + 1", "18446744073709551617"), ("12abc", "12abc"),
                                 ("empty", "")):
        answer = caller.offer(media, content_length)
        if not answer.startswith("SIP/2.0 400"):
            fail("an INVITE with Content-Length %s was answered %s" % (what, answer.split("\r\n")[0]))
        if call_is_active(status):
            fail("an INVITE with Content-Length %s set up a call" % what)
    print("Content-Length past the body, negative, huge, not a number or empty: 400 each", flush=True)
    # The same offer with its own length is answered.
    caller.invite(media)
    wait_for("the call of the INVITE whose length holds", lambda: call_is_active(status))
    caller.bye()
    wait_for("the end of that call", lambda: not call_is_active(status))
    status.close()
    engine.close()


ESCAPED_ID = 6


def run_escaped_user(socket_path):
    engine = Engine(socket_path)
    host = engine_sip_address()
    port = engine.invoke("SystemService", "GetServerInfo").sip_port
    registrar = Caller(host, port)
    status = Stream(engine, "ListenForSipStatus", "ListenForSipStatusRequest", "SipStatusUpdate", {})
    reply = sip(engine, "AddSipAccounts", {"accounts": [
        account(ESCAPED_ID, "desk@studio#2", "secret", "%s:%d" % (host, registrar.port))]})
    if list(reply.status) != [OK]:
        fail("AddSipAccounts: " + str(reply))
    register = registrar.wait_for_request("REGISTER")
    escaped = "sip:desk%40studio%232@"
    for name in ("To", "From", "Contact"):
        value = Caller._header(register, name)
        if not value.startswith("<" + escaped):
            fail("the REGISTER's %s is %r, not the URI %s..." % (name, value, escaped))
    print("REGISTER To, From and Contact carry " + escaped, flush=True)
    wait_for("REGISTERED", lambda: registration(status, ESCAPED_ID) == 3)
    # The registrar puts calls through: the account admits INVITEs from it.
    me = "%s:%d" % (host, registrar.port)
    offer = ("v=0\r\no=- 1 1 IN IP4 %s\r\ns=-\r\nc=IN IP4 %s\r\nt=0 0\r\nm=audio %d RTP/AVP 111\r\n"
             "a=rtpmap:111 opus/48000/2\r\n" % (host, host, free_udp_port()))
    for n, (user, wanted) in enumerate((("desk%40studio%232", 180), ("%64esk%40studio%232", 486))):
        target = "sip:%s@%s:%d" % (user, host, port)
        registrar._send("INVITE %s SIP/2.0\r\nVia: SIP/2.0/UDP %s;branch=z9hG4bK-esc%d;rport\r\nMax-Forwards: 70\r\n"
                        "From: <sip:caller@%s>;tag=esc%d\r\nTo: <%s>\r\nCall-ID: escaped-%d@%s\r\n"
                        "CSeq: 1 INVITE\r\nContact: <sip:caller@%s>\r\nContent-Type: application/sdp\r\n"
                        "Content-Length: %d\r\n\r\n%s"
                        % (target, me, n, me, n, target, n, host, me, len(offer), offer))
        answer = registrar._answers(lambda code: code >= 180)
        if int(answer[8:11]) != wanted:
            fail("an INVITE for %s was answered %s, not %d" % (user, answer.split("\r\n")[0], wanted))
        print("INVITE for %s: %d" % (user, wanted), flush=True)
    status.close()
    engine.close()


ZERO_GRANT_ID = 12


def run_zero_grant(socket_path):
    """(the engine runs with ORVEX_SIP_REGISTER_RETRY_MS=1000) the client's
    registrar accepts the account's REGISTERs but grants its contact 0 s
    (so keeps no binding): the account shows REGISTRATION_FAILED and sends
    the registrar no more than a few requests until it asks again about a
    second later; granted 60 s then, it shows REGISTERED."""
    engine = Engine(socket_path)
    host = engine_sip_address()
    registrar = Caller(host, 0)
    status = Stream(engine, "ListenForSipStatus", "ListenForSipStatusRequest", "SipStatusUpdate", {})
    reply = sip(engine, "AddSipAccounts", {"accounts": [
        account(ZERO_GRANT_ID, "desk", "secret", "%s:%d" % (host, registrar.port))]})
    if list(reply.status) != [OK]:
        fail("AddSipAccounts: " + str(reply))
    registers = []  # (time, Call-ID) of every REGISTER, each answered at once
    stop = []

    def answer():
        """The registrar: 200 OK to every REGISTER, the first registration's
        (its Call-ID) granted 0 s, the one the account makes when it asks
        again 60 s."""
        while not stop:
            try:
                data, source = registrar.sip.recvfrom(65536)
            except socket.timeout:
                continue
            message = data.decode(errors="replace")
            if not message.startswith("REGISTER "):
                continue
            header = lambda name: Caller._header(message, name)
            registers.append((time.time(), header("Call-ID")))
            grant = 0 if header("Call-ID") == registers[0][1] else 60
            contact = header("Contact").split(";expires")[0]
            registrar.sip.sendto(("SIP/2.0 200 OK\r\nVia: %s\r\nFrom: %s\r\nTo: %s;tag=reg\r\nCall-ID: %s\r\n"
                                  "CSeq: %s\r\nContact: %s;expires=%d\r\nContent-Length: 0\r\n\r\n"
                                  % (header("Via"), header("From"), header("To"), header("Call-ID"),
                                     header("CSeq"), contact, grant)).encode(), source)

    thread = threading.Thread(target=answer, daemon=True)
    thread.start()
    wait_for("REGISTRATION_FAILED after a grant of 0 s", lambda: registration(status, ZERO_GRANT_ID) == 4)
    wait_for("REGISTERED once asked again and granted 60 s", lambda: registration(status, ZERO_GRANT_ID) == 3)
    stop.append(True)
    thread.join()
    first = [at for at, call_id in registers if call_id == registers[0][1]]
    again = [at for at, call_id in registers if call_id != registers[0][1]]
    # The first registration: its REGISTER, at most the SIP stack's refresh
    # already due and the release of the binding.
    if len(first) > 3:
        fail("%d REGISTERs of a registration granted 0 s, within %.3f s" % (len(first), first[-1] - first[0]))
    if again[0] - first[0] < 0.5:
        fail("asked again %.3f s after a grant of 0 s" % (again[0] - first[0]))
    print("a grant of 0 s showed REGISTRATION_FAILED after %d REGISTERs; asked again %.1f s later, REGISTERED"
          % (len(first), again[0] - first[0]), flush=True)
    status.close()
    engine.close()


def run_latin1_caller(socket_path):
    engine = Engine(socket_path)
    host = engine_sip_address()
    port = engine.invoke("SystemService", "GetServerInfo").sip_port
    reply = sip(engine, "AddSipAccounts", {"accounts": [
        account(ENGINE_ID, "engine", "secret", "example.test", skipRegistration=True)]})
    if list(reply.status) != [OK]:
        fail("AddSipAccounts: " + str(reply))
    calls = Stream(engine, "ListenForIncomingCalls", "ListenForIncomingCallsRequest", "IncomingCallNotification", {},
                   opened=True)
    status = Stream(engine, "ListenForSipStatus", "ListenForSipStatusRequest", "SipStatusUpdate", {})
    caller = Caller(host, port)
    me = "%s:%d" % (host, caller.port)
    target = "sip:engine@%s:%d" % (host, port)
    body = ("v=0\r\no=- 1 1 IN IP4 %s\r\ns=-\r\nc=IN IP4 %s\r\nt=0 0\r\nm=audio %d RTP/AVP 111\r\n"
            "a=rtpmap:111 opus/48000/2\r\n" % (host, host, free_udp_port()))
    # Latin-1 as a phone of that code page writes it: the bytes FC and E9.
    from_header = "\"M\xfcller\" <sip:m\xfcller@%s>;tag=latin1" % me
    call_id = "latin1-1@%s" % host
    invite = ("INVITE %s SIP/2.0\r\nVia: SIP/2.0/UDP %s;branch=z9hG4bK-latin1;rport\r\nMax-Forwards: 70\r\n"
              "From: %s\r\nTo: <%s>\r\nCall-ID: %s\r\nCSeq: 1 INVITE\r\nContact: <sip:m@%s>\r\n"
              "Content-Type: application/sdp\r\nContent-Length: %d\r\n\r\n%s"
              % (target, me, from_header, target, call_id, me, len(body), body))
    caller.sip.sendto(invite.encode("latin-1"), (host, port))
    wait_for("the incoming call told", lambda: calls.snapshot())
    note = calls.snapshot()[0]
    told = (note.from_display_name, note.from_uri, note.call_id)
    wanted = ("M\ufffdller", "sip:m\ufffdller@" + me, "latin1-1@" + host)
    if told != wanted:
        fail("the incoming call was told as %r, not %r" % (told, wanted))
    print("the call was told with U+FFFD for the bytes that are not UTF-8", flush=True)
    reply = sip(engine, "AnswerCall", {"sessionId": ENGINE_ID, "callId": note.call_id})
    if reply.status != OK:
        fail("AnswerCall with the Call-ID told: " + str(reply))
    answer = caller._answers(lambda code: code >= 200)
    if not answer.startswith("SIP/2.0 200"):
        fail("the answered call was answered " + answer.split("\r\n")[0])
    to_header = Caller._header(answer, "To")
    contact = Caller._header(answer, "Contact").strip("<>").split(">")[0]
    for method, cseq in (("ACK", 1),):
        caller.sip.sendto(("%s %s SIP/2.0\r\nVia: SIP/2.0/UDP %s;branch=z9hG4bK-latin1-ack;rport\r\n"
                           "Max-Forwards: 70\r\nFrom: %s\r\nTo: %s\r\nCall-ID: %s\r\nCSeq: %d %s\r\n"
                           "Content-Length: 0\r\n\r\n" % (method, contact, me, from_header, to_header, call_id,
                                                              cseq, method)).encode("latin-1"), (host, port))

    def shown():
        items = status.snapshot()
        s = status_of(items[-1], ENGINE_ID) if items else None
        return s is not None and s.call_active and s.active_call.from_display_name == "M\ufffdller"
    wait_for("the established call in ListenForSipStatus", shown)
    before = len(status.snapshot())
    wait_for("ListenForSipStatus going on during the call", lambda: len(status.snapshot()) > before + 1)
    print("ListenForSipStatus shows the call and goes on", flush=True)
    caller.sip.sendto(("BYE %s SIP/2.0\r\nVia: SIP/2.0/UDP %s;branch=z9hG4bK-latin1-bye;rport\r\n"
                       "Max-Forwards: 70\r\nFrom: %s\r\nTo: %s\r\nCall-ID: %s\r\nCSeq: 2 BYE\r\n"
                       "Content-Length: 0\r\n\r\n" % (contact, me, from_header, to_header, call_id)).encode("latin-1"),
                      (host, port))
    wait_for("the end of the call", lambda: status.snapshot() and not status_of(status.snapshot()[-1],
                                                                                 ENGINE_ID).call_active)
    # A Call-ID is ASCII (RFC 3261), yet a client answers even one that is not by the Call-ID it was told.
    call_id = "caf\xe9-2@%s" % host
    caller.sip.sendto(invite.replace("latin1-1@", "caf\xe9-2@").replace("branch=z9hG4bK-latin1;",
                                                                      "branch=z9hG4bK-latin1-2;").encode("latin-1"),
                      (host, port))
    wait_for("the second incoming call told", lambda: len(calls.snapshot()) > 1)
    note = calls.snapshot()[1]
    if note.call_id != "caf\ufffd-2@" + host:
        fail("the second call's Call-ID was told as %r" % note.call_id)
    reply = sip(engine, "AnswerCall", {"sessionId": ENGINE_ID, "callId": note.call_id})
    if reply.status != OK:
        fail("AnswerCall with the Call-ID told: " + str(reply))
    answer = caller._answers(lambda code: code >= 200)
    if not answer.startswith("SIP/2.0 200"):
        fail("the second call was answered " + answer.split("\r\n")[0])
    print("a call whose Call-ID is not UTF-8 is answered by the Call-ID told", flush=True)
    calls.close()
    status.close()
    engine.close()


DTMF_FLOOD = 400


# Opus as peers write it besides RFC 7587's opus/48000/2.
OPUS_AS_WRITTEN = ("opus/48000", "opus/48000/1", "OPUS/16000/2")


def run_opus_rtpmaps(socket_path):
    engine, host, status, caller = auto_answering_engine(socket_path)
    for written in OPUS_AS_WRITTEN:
        relay = Relay(host)
        engine_rtp, sdp = caller.invite("m=audio %d RTP/AVP %d\r\na=rtpmap:%d %s\r\n"
                                        % (relay.port, OPUS_PT, OPUS_PT, written))
        if engine_rtp[1] == 0:
            fail("a caller writing %s: the engine's answer refused the audio:\n%s" % (written, sdp))
        relay.listen()
        wait_for("the engine's Opus at a caller writing " + written, lambda: relay.heard >= 10)
        relay.close()
        caller.bye()
        wait_for("the end of the call of a caller writing " + written, lambda: not call_is_active(status))
        print("a caller writing %s hears the engine" % written, flush=True)
    for written in OPUS_AS_WRITTEN:
        callee = Callee(host, opus=written)
        reply = sip(engine, "MakeCall", {"sessionId": ENGINE_ID, "destinationUri": callee.uri()})
        if reply.status != OK:
            fail("MakeCall to a callee writing %s: %s" % (written, reply))
        wait_for("the engine's Opus at a callee writing " + written, lambda: callee.rtp.heard >= 10)
        reply = sip(engine, "EndCall", {"sessionId": ENGINE_ID})
        if reply.status != OK:
            fail("EndCall: " + str(reply))
        wait_for("the end of the call to a callee writing " + written, lambda: not call_is_active(status))
        callee.close()
        print("a callee writing %s hears the engine" % written, flush=True)
    status.close()
    engine.close()


def run_dtmf_flood(socket_path):
    engine, host, status, caller = auto_answering_engine(socket_path)
    keys = Stream(engine, "ListenForDtmf", "ListenForDtmfRequest", "DtmfEvent", {}, opened=True)
    rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtp.bind((host, 0))
    media = ("m=audio {port} RTP/AVP 111 101\r\na=rtpmap:111 opus/48000/2\r\n"
             "a=rtpmap:101 telephone-event/48000\r\na=fmtp:101 0-15\r\n")
    engine_rtp, _ = caller.invite(media.format(port=rtp.getsockname()[1]))
    wait_for("the established call", lambda: call_is_active(status))
    # Ended events of key 5, 40 ms long, each a new event (its own timestamp).
    for n in range(DTMF_FLOOD):
        rtp.sendto(struct.pack("!BBHIIBBH", 0x80, EVENTS_PT, n, 1000 + n * 1920, 0x5151, 5, 0x8A, 1920), engine_rtp)
        if n % 50 == 49:
            time.sleep(0.005)
    wait_for("the keys at ListenForDtmf", lambda: len(keys.snapshot()) >= DTMF_FLOOD // 4, timeout=30)
    print("%d keys reached ListenForDtmf" % len(keys.snapshot()), flush=True)
    caller.bye()
    wait_for("the end of the call", lambda: not call_is_active(status))
    rtp.close()
    keys.close()
    status.close()
    engine.close()


if __name__ == "__main__":
    if sys.argv[1] == "sdp-order":
        run_sdp_order(sys.argv[2])
    elif sys.argv[1] == "fast-answer":
        run_fast_answer(sys.argv[2])
    elif sys.argv[1] == "ipv6-media":
        run_ipv6_media(sys.argv[2])
    elif sys.argv[1] == "unanswered-callee":
        run_unanswered_callee(sys.argv[2])
    elif sys.argv[1] == "silent-peer":
        run_silent_peer(sys.argv[2])
    elif sys.argv[1] == "content-length":
        run_content_length(sys.argv[2])
    elif sys.argv[1] == "escaped-user":
        run_escaped_user(sys.argv[2])
    elif sys.argv[1] == "zero-grant":
        run_zero_grant(sys.argv[2])
    elif sys.argv[1] == "latin1-caller":
        run_latin1_caller(sys.argv[2])
    elif sys.argv[1] == "opus-rtpmaps":
        run_opus_rtpmaps(sys.argv[2])
    elif sys.argv[1] == "dtmf-flood":
        run_dtmf_flood(sys.argv[2])
    else:
        fail("unknown mode " + sys.argv[1])
