"""Client of SipCallsProcessTest: drives the engine over gRPC and baresip over
ctrl_tcp, both registered at one kamailio, and judges what each side heard.

  calls ENGINE_SOCKET DOMAIN BARESIP_CONTROL_PORT BARESIP_RECORDINGS
      accounts (statuses, registration both ways), an outgoing call (the
      engine's tone in baresip's recording, baresip's tone through the SIP
      receive channel in an AES67 stream judged by GStreamer, DTMF both ways,
      hang-up by baresip), then bad SIP datagrams, then an incoming call
      (answered after ListenForIncomingCalls, the tone routed by an activator,
      hang-up by the engine), then a call dialled and hung up by automation
      rules, with rules on the call's start and end.
  add ENGINE_SOCKET DOMAIN / restored ENGINE_SOCKET DOMAIN
      an account added and registered; after a restart, back and registered
      again from the stored configuration.
  admitted ENGINE_SOCKET DOMAIN BARESIP_CONTROL_PORT
      an auto-answer account with an empty allow list, baresip on a host of
      its own: its direct INVITE to the engine is refused (404, as for an
      unknown user) and never answered; its call through kamailio, the
      account's registrar, is answered by the engine at once.
  port-taken ENGINE_SOCKET TAKEN_PORT
      the engine listens for SIP on another port and says so.
  unconnected ENGINE_SOCKET DOMAIN BARESIP_CONTROL_PORT
      calls that never connect each end once for automation ("call ended",
      never "connected"): one baresip refuses, one the engine hangs up while
      baresip rings, one to a user kamailio does not know, and an incoming
      one the engine hangs up while it rings; then floods of INVITEs for an
      unknown user (each answered 404) and for the account, without a
      Contact (no dialog can be made) and with one (one rings, the rest are
      answered 486).
"""

import glob
import json
import math
import os
import queue
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

import owned_processes
from free_ports import free_udp_port
from orvex_grpc import Engine, fail

OK = 1
FAIL = 2
INVALID = 3
ENGINE_ID = 5
WRONG_ID = 6
TONE_ID = 40
STREAM_ID = 50
ENGINE_TONE_HZ = 1000
ENGINE_TONE_DB = -12.0
BARESIP_TONE_HZ = 700
AUTOMATION_TONE_ID = 4242


def wait_for(what, predicate, timeout=15.0):
    end = time.time() + timeout
    while time.time() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    fail("timed out waiting for " + what)


# --- baresip over ctrl_tcp (netstrings of JSON) -----------------------------

class Baresip:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.events = []
        self.responses = queue.Queue()
        self.lock = threading.Lock()
        self.token = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buffer = b""
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            buffer += data
            while b":" in buffer:
                length_text, rest = buffer.split(b":", 1)
                length = int(length_text)
                if len(rest) < length + 1:
                    break
                message = json.loads(rest[:length].decode())
                buffer = rest[length + 1:]
                if message.get("event"):
                    with self.lock:
                        self.events.append(message)
                else:
                    self.responses.put(message)

    def command(self, name, params=""):
        self.token += 1
        body = json.dumps({"command": name, "params": params, "token": str(self.token)}).encode()
        self.sock.sendall(str(len(body)).encode() + b":" + body + b",")
        return self.responses.get(timeout=10)

    def event(self, kind, since=0):
        with self.lock:
            for e in self.events[since:]:
                if e.get("type") == kind:
                    return e
        return None

    def mark(self):
        with self.lock:
            return len(self.events)

    def dtmf_keys(self, since=0):
        with self.lock:
            return [e.get("param") for e in self.events[since:] if e.get("type") == "CALL_DTMF_START"]


# --- server streams -----------------------------------------------------------

def full_name(type_name):
    return type_name if "." in type_name else "audio_worker." + type_name


class Stream:
    """A server stream (of the SIP service unless told) read on a thread of its own into a list. The SIP
    service's event streams send their headers once the engine has registered them: with opened, the
    constructor returns only then, so nothing sent after it is missed."""

    def __init__(self, engine, method, request_type, reply_type, fields, service="SipUserAgentService",
                 opened=False):
        stub = engine.channel.unary_stream(
            "/audio_worker.%s/%s" % (service, method),
            request_serializer=lambda m: m.SerializeToString(),
            response_deserializer=engine.factory.GetPrototype(
                engine.pool.FindMessageTypeByName(full_name(reply_type))).FromString)
        self.call = stub(engine.message(full_name(request_type), fields))
        self.items = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        if opened:
            self.call.initial_metadata()

    def _read(self):
        try:
            for item in self.call:
                with self.lock:
                    self.items.append(item)
        except Exception:
            pass

    def snapshot(self):
        with self.lock:
            return list(self.items)

    def close(self):
        self.call.cancel()


FENCE_RULE = 999


class AutomationEvents(Stream):
    """The engine's stream of rule runs, returned once it hears them: a rule of its own without conditions
    is run until its run comes through."""

    def __init__(self, engine):
        super().__init__(engine, "StreamAutomationEvents", "google.protobuf.Empty", "StreamAutomationEventsResponse",
                         {}, service="AutomationService")
        if FENCE_RULE not in [r.rule_id for r in engine.invoke("AutomationService", "GetAutomationRules").rules]:
            reply = engine.invoke("AutomationService", "AddAutomationRules", {"rules": [
                {"ruleId": FENCE_RULE, "ruleName": "stream fence", "enabled": True}]})
            if list(reply.status) != [OK]:
                fail("the stream's fence rule: " + str(reply))

        def heard():
            engine.invoke("AutomationService", "TriggerAutomationRule", {"ruleId": FENCE_RULE})
            return self.count(FENCE_RULE) > 0

        wait_for("the automation event stream", heard)

    def count(self, rule_id):
        return [item.event.rule_id for item in self.snapshot()].count(rule_id)


# --- audio judging ------------------------------------------------------------

def tone_of(samples, rate):
    """(frequency, peak level in dBFS of a sine) of a stretch. The frequency is
    taken from the spacings of the rising zero crossings, leaving out those more
    than 10 % off their median: a packet a receiver's jitter buffer dropped or
    repeated makes one odd spacing, not a wrong tone."""
    crossings = [i for i in range(1, len(samples)) if samples[i - 1] < 0 <= samples[i]]
    if len(crossings) < 3:
        return 0.0, -200.0
    spacings = [b - a for a, b in zip(crossings, crossings[1:])]
    median = sorted(spacings)[len(spacings) // 2]
    kept = [d for d in spacings if 0.9 * median <= d <= 1.1 * median]
    frequency = rate * len(kept) / sum(kept)
    rms = math.sqrt(sum(s * s for s in samples) / len(samples))
    return frequency, 20 * math.log10(max(rms * math.sqrt(2), 1e-10))


def wav_channel(path):
    with wave.open(path, "rb") as f:
        rate, channels, width, frames = f.getframerate(), f.getnchannels(), f.getsampwidth(), f.getnframes()
        data = f.readframes(frames)
    if width != 2:
        fail("unexpected sample width %d in %s" % (width, path))
    values = struct.unpack("<%dh" % (len(data) // 2), data)
    return [v / 32768.0 for v in values[::channels]], rate


def judge(what, samples, rate, hz, level_db=None, tolerance_db=2.0):
    # The middle second: both ends may hold ringing, silence or a ramp.
    middle = len(samples) // 2
    stretch = samples[max(0, middle - rate // 2):middle + rate // 2]
    frequency, level = tone_of(stretch, rate)
    print("%s: %.1f Hz at %.1f dBFS" % (what, frequency, level), flush=True)
    if abs(frequency - hz) > hz * 0.02:
        fail("%s: %.1f Hz, not %d Hz" % (what, frequency, hz))
    if level_db is not None and abs(level - level_db) > tolerance_db:
        fail("%s: %.1f dBFS, not %.1f dBFS" % (what, level, level_db))
    return level


def newest_recording(folder, suffix, after):
    files = [f for f in glob.glob(os.path.join(folder, "*" + suffix)) if os.path.getmtime(f) >= after]
    if not files:
        fail("baresip recorded no *%s in %s: %s" % (suffix, folder, os.listdir(folder)))
    return max(files, key=os.path.getmtime)


class Gst:
    """GStreamer's receiver of the engine's mono L24 stream into a raw file."""

    def __init__(self):
        self.port = free_udp_port()
        self.file = tempfile.NamedTemporaryFile(suffix=".raw", delete=False).name
        self.process = owned_processes.popen(
            ["gst-launch-1.0", "-e", "udpsrc", "port=%d" % self.port, "address=127.0.0.1",
             "caps=application/x-rtp,media=(string)audio,clock-rate=(int)48000,encoding-name=(string)L24,"
             "channels=(int)1,payload=(int)96", "!", "rtpjitterbuffer", "latency=50", "!", "rtpL24depay", "!",
             "filesink", "location=" + self.file], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def samples(self):
        self.process.terminate()
        self.process.wait(10)
        with open(self.file, "rb") as f:
            data = f.read()
        os.unlink(self.file)
        out = []
        for i in range(0, len(data) - 2, 3):
            v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2]
            if v & 0x800000:
                v -= 1 << 24
            out.append(v / 8388608.0)
        return out


# --- the engine ---------------------------------------------------------------

def sip(engine, method, fields=None):
    return engine.invoke("SipUserAgentService", method, fields or {})


def account(session_id, user, password, domain, **extra):
    fields = {"sessionId": session_id, "username": user, "password": password, "domain": domain}
    fields.update(extra)
    return fields


def status_of(update, session_id):
    for s in update.account_statuses:
        if s.session_id == session_id:
            return s
    return None


def registration(stream, session_id):
    items = stream.snapshot()
    if not items:
        return None
    s = status_of(items[-1], session_id)
    return None if s is None else s.registration_status


def engine_sip_address():
    """The host's default source address, on which the engine's SIP transports listen."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.connect(("192.0.2.1", 9))
    address = probe.getsockname()[0]
    probe.close()
    return address


def start_tone_and_stream(engine, gst_port):
    reply = engine.invoke("ToneChannelService", "AddToneChannels", {"channels": [{
        "sessionId": TONE_ID, "frequency": ENGINE_TONE_HZ, "gain": ENGINE_TONE_DB, "sampleRate": 48000,
        "shape": "TONE_SHAPE_SINE_WAVE"}]})
    if list(reply.status) != [OK]:
        fail("tone channel: " + str(reply))
    reply = engine.invoke("OutboundAudioService", "AddOutboundAudioStreams", {"streams": [{
        "sessionId": STREAM_ID, "numberOfChannels": 1, "sampleRate": 48000, "codec": "CODEC_L24",
        "packetTime": "PACKETTIME_1MS", "sessionVersion": 1,
        "destinationAddresses": [{"ipAddress": "127.0.0.1", "port": gst_port}]}]})
    if list(reply.status) != [OK]:
        fail("outbound stream: " + str(reply))


def route_receive_channel(engine, method):
    reply = engine.invoke("OutboundAudioService", method, {"associations": [{
        "sourceChannel": {"entityType": "ENTITYTYPE_SIP_CHANNEL", "sessionId": ENGINE_ID, "channelIndex": 0},
        "destinationChannel": {"entityType": "ENTITYTYPE_OUTBOUND_CHANNEL", "sessionId": STREAM_ID,
                               "channelIndex": 0},
        "gain": 0}]})
    if list(reply.status) != [OK]:
        fail(method + " of the SIP receive channel: " + str(reply))


def tone_association():
    return {"sessionId": ENGINE_ID, "txChannelIndex": 0, "gain": 0,
            "sourceChannel": {"entityType": "ENTITYTYPE_TONE_CHANNEL", "sessionId": TONE_ID, "channelIndex": 0}}


def call_is_active(status_stream):
    items = status_stream.snapshot()
    s = status_of(items[-1], ENGINE_ID) if items else None
    return s is not None and s.call_active


def hear_call(what, gst):
    """Three seconds of the SIP receive channel as GStreamer got it from the engine's AES67 stream."""
    time.sleep(3.0)
    samples = gst.samples()
    if len(samples) < 96000:
        fail(what + ": GStreamer received only %d samples of the SIP receive channel" % len(samples))
    return samples


def judge_call(what, received, recordings, started):
    """Both directions of an ended call: baresip's files are complete once the call is closed."""
    sent, rate = wav_channel(newest_recording(recordings, "enc.wav", started))
    sent_level = judge(what + ", baresip's own tone", sent, rate, BARESIP_TONE_HZ)
    judge(what + ", baresip's tone from the engine's AES67 stream", received, 48000, BARESIP_TONE_HZ, sent_level)
    heard, rate = wav_channel(newest_recording(recordings, "dec.wav", started))
    judge(what + ", the engine's tone in baresip's recording", heard, rate, ENGINE_TONE_HZ, ENGINE_TONE_DB)


def baresip_log(recordings):
    return os.path.join(os.path.dirname(recordings), "baresip.log")


def baresip_log_size(recordings):
    """How far baresip's log goes now: a call after this logs past it."""
    try:
        return os.path.getsize(baresip_log(recordings))
    except OSError:
        return 0


def baresip_rtp_target(recordings, since):
    """The engine's RTP address of a call baresip started after its log reached since, as baresip
    logged it; waited for, as baresip writes the line in its own time."""
    marker = "receiving from "

    def logged():
        with open(baresip_log(recordings), "rb") as f:
            f.seek(since)
            text = f.read().decode("utf-8", "replace")
        at = text.rfind(marker)
        line = text[at + len(marker):] if at >= 0 else ""
        return line if "\n" in line else None

    line = wait_for("baresip's line naming the call's RTP source", logged)
    host, port = line.split()[0].rsplit(":", 1)
    return host, int(port)


def spray_rtp(target):
    """Opus-numbered garbage, telephone events and an oversized datagram from a socket baresip does not own."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for sequence in range(50):
        header = struct.pack("!BBHII", 0x80, 96, sequence, 1000 + sequence * 960, 0x1234)
        probe.sendto(header + os.urandom(60), target)
        event = struct.pack("!BBHII", 0x80, 101, 5000 + sequence, 777, 0x1234) + bytes([1, 0x8A, 0x03, 0x20])
        probe.sendto(event, target)
    probe.sendto(b"\x80" * 60000, target)
    probe.close()


def automation_calls(engine, bs, status, far_uri):
    """A rule dials and one hangs up; rules on the call's start and end start and stop a tone."""
    def rule(rule_id, action, condition=None):
        body = {"ruleId": rule_id, "ruleName": "sip %d" % rule_id, "enabled": True, "actions": [action]}
        if condition:
            body["condition"] = [{"type": condition, "sipCall": {"sessionId": ENGINE_ID}}]
        return body

    def tone(action_type):
        return {"type": action_type, "tone": {"sessionId": AUTOMATION_TONE_ID, "gain": -20}}

    def tones():
        return [t.session_id for t in engine.invoke("ToneChannelService", "GetToneChannels").streams]

    def trigger(rule_id):
        if engine.invoke("AutomationService", "TriggerAutomationRule", {"ruleId": rule_id}).status != OK:
            fail("rule %d was not run" % rule_id)

    reply = engine.invoke("AutomationService", "AddAutomationRules", {"rules": [
        rule(61, {"type": "ACTION_TYPE_SIP_DIAL", "sipDial": {"sessionId": ENGINE_ID, "destinationUri": far_uri}}),
        rule(62, {"type": "ACTION_TYPE_SIP_HANGUP", "sipHangup": {"sessionId": ENGINE_ID}}),
        rule(63, tone("ACTION_TYPE_TONE_START"), "CONDITION_TYPE_SIP_CALL_CONNECTED"),
        rule(64, tone("ACTION_TYPE_TONE_STOP"), "CONDITION_TYPE_SIP_CALL_DISCONNECTED")]})
    if list(reply.status) != [OK] * 4:
        fail("AddAutomationRules: " + str(reply))
    mark = bs.mark()
    trigger(61)
    wait_for("baresip's call from the dialling rule", lambda: bs.event("CALL_INCOMING", mark))
    if AUTOMATION_TONE_ID in tones():
        fail("the connected-call rule ran before the call was answered")
    bs.command("accept")
    wait_for("the established call of the rule", lambda: call_is_active(status))
    wait_for("the connected-call rule's tone", lambda: AUTOMATION_TONE_ID in tones())
    trigger(62)
    wait_for("baresip's end of the rule's call", lambda: bs.event("CALL_CLOSED", mark))
    wait_for("the disconnected-call rule's tone stop", lambda: AUTOMATION_TONE_ID not in tones())
    engine.invoke("AutomationService", "RemoveAutomationRules", {"ruleIds": [61, 62, 63, 64]})
    print("automation: a rule dialled and hung up; the call's start and end ran their rules", flush=True)


def run_calls(socket_path, domain, control_port, recordings):
    engine = Engine(socket_path)
    bs = Baresip(control_port)
    far_uri = "sip:far@" + domain

    # Accounts: one registers, one has the wrong password, one lacks its
    # password, one repeats a username, one repeats a session id.
    status = Stream(engine, "ListenForSipStatus", "ListenForSipStatusRequest", "SipStatusUpdate", {"userData": 77})
    reply = sip(engine, "AddSipAccounts", {"userData": 9, "accounts": [
        account(ENGINE_ID, "engine", "engine-secret", domain, displayName="Orvex"),
        account(WRONG_ID, "wrong", "not-the-password", domain),
        account(7, "nopassword", "", domain),
        account(8, "engine", "engine-secret", domain),
        account(ENGINE_ID, "other", "secret", domain)]})
    if reply.user_data != 9 or list(reply.status) != [OK, OK, INVALID, INVALID, FAIL]:
        fail("AddSipAccounts statuses: " + str(list(reply.status)))
    wait_for("REGISTERED", lambda: registration(status, ENGINE_ID) == 3)
    wait_for("REGISTRATION_FAILED", lambda: registration(status, WRONG_ID) == 4)
    if any(u.user_data != 77 for u in status.snapshot()):
        fail("a status update without the request's user_data")
    print("registration: REGISTERED with the right password, REGISTRATION_FAILED with a wrong one", flush=True)

    accounts = sip(engine, "GetSipAccounts").accounts
    if sorted((a.session_id, a.username) for a in accounts) != [(ENGINE_ID, "engine"), (WRONG_ID, "wrong")]:
        fail("GetSipAccounts: " + str(accounts))

    # --- outgoing call, hung up by baresip ---
    gst = Gst()
    start_tone_and_stream(engine, gst.port)
    route_receive_channel(engine, "AddSourceChannelsToOutboundAudioStream")
    mark = bs.mark()
    started = time.time()
    reply = sip(engine, "MakeCall", {"userData": 3, "sessionId": ENGINE_ID, "destinationUri": far_uri})
    if reply.status != OK or reply.user_data != 3:
        fail("MakeCall: " + str(reply))
    wait_for("baresip's incoming call", lambda: bs.event("CALL_INCOMING", mark))
    bs.command("accept")
    wait_for("the established outgoing call", lambda: call_is_active(status))
    reply = sip(engine, "AddChannelsToSipCall", {"associations": [tone_association()]})
    if list(reply.status) != [OK]:
        fail("AddChannelsToSipCall: " + str(reply))
    # A level that is no number is taken as 0 dB, as on every route: the call
    # goes on carrying the tone at its level (judged below), not NaN.
    reply = sip(engine, "AdjustLevelOfChannelsToSipCall", {"associations": [dict(tone_association(), gain="NaN")]})
    if list(reply.status) != [OK]:
        fail("AdjustLevelOfChannelsToSipCall NaN: " + str(reply))
    received = hear_call("outgoing call", gst)

    # DTMF both ways.
    for key, expect in (("5", OK), ("b", OK), ("e", INVALID), ("10", INVALID), ("", INVALID)):
        reply = sip(engine, "SendDTMF", {"sessionId": ENGINE_ID, "dtmfKey": key})
        if reply.status != expect:
            fail("SendDTMF %r: %s" % (key, reply))
    keys = wait_for("baresip's DTMF keys " + str(bs.events), lambda: bs.dtmf_keys(mark) if len(bs.dtmf_keys(mark)) >= 2 else None)
    if keys[:2] != ["5", "B"]:
        fail("baresip heard the keys " + str(keys))
    dtmf = Stream(engine, "ListenForDtmf", "ListenForDtmfRequest", "DtmfEvent", {"userData": 12}, opened=True)
    bs.command("sndcode", "7")
    time.sleep(0.3)
    bs.command("sndcode", "#")
    events = wait_for("the engine's DTMF events", lambda: dtmf.snapshot() if len(dtmf.snapshot()) >= 2 else None)
    if [e.key for e in events[:2]] != ["7", "#"] or any(e.user_data != 12 or e.session_id != ENGINE_ID
                                                        or e.duration_ms == 0 or e.received_unix_ms == 0
                                                        for e in events):
        fail("ListenForDtmf: " + str(events))
    print("DTMF: baresip heard %s; the engine heard %s" % (
        keys[:2], [(e.key, e.duration_ms) for e in events[:2]]), flush=True)
    dtmf.close()

    # Baresip's recording of the engine's tone.
    mark = bs.mark()
    bs.command("hangup")
    wait_for("the end of the call at the engine", lambda: not call_is_active(status))
    time.sleep(0.5)
    judge_call("outgoing call", received, recordings, started)
    reply = sip(engine, "EndCall", {"sessionId": ENGINE_ID})
    if reply.status != INVALID:
        fail("EndCall without a call: " + str(reply))

    # --- bad datagrams at the SIP port: garbage, an oversized one, a broken INVITE ---
    target = (engine_sip_address(), engine.invoke("SystemService", "GetServerInfo").sip_port)
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for datagram in (b"\x00\xff garbage \r\n\r\n", b"INVITE sip:engine@x SIP/2.0\r\n" + b"X" * 60000,
                     b"INVITE sip:engine@x SIP/2.0\r\nVia: nonsense\r\nContent-Length: 99999\r\n\r\nv=0"):
        probe.sendto(datagram, target)
    probe.close()
    time.sleep(0.5)
    if len(sip(engine, "GetSipAccounts").accounts) != 2:
        fail("the engine lost its accounts after bad datagrams")

    # --- incoming call, answered after ListenForIncomingCalls, hung up by the engine ---
    route_receive_channel(engine, "RemoveSourceChannelsFromOutboundAudioStream")
    gst = Gst()
    engine.invoke("OutboundAudioService", "RemoveOutboundAudioStreams", {"sessionIds": [STREAM_ID]})
    reply = engine.invoke("OutboundAudioService", "AddOutboundAudioStreams", {"streams": [{
        "sessionId": STREAM_ID, "numberOfChannels": 1, "sampleRate": 48000, "codec": "CODEC_L24",
        "packetTime": "PACKETTIME_1MS", "sessionVersion": 2,
        "destinationAddresses": [{"ipAddress": "127.0.0.1", "port": gst.port}]}]})
    if list(reply.status) != [OK]:
        fail("second outbound stream: " + str(reply))
    route_receive_channel(engine, "AddSourceChannelsToOutboundAudioStream")
    incoming = Stream(engine, "ListenForIncomingCalls", "ListenForIncomingCallsRequest", "IncomingCallNotification",
                      {"userData": 21}, opened=True)
    mark = bs.mark()
    logged = baresip_log_size(recordings)
    started = time.time()
    bs.command("dial", "sip:engine@" + domain)
    notes = wait_for("the incoming-call notification", lambda: incoming.snapshot())
    note = notes[0]
    if note.user_data != 21 or note.session_id != ENGINE_ID or "far" not in note.from_uri or not note.call_id:
        fail("IncomingCallNotification: " + str(note))
    if sip(engine, "AnswerCall", {"sessionId": ENGINE_ID, "callId": "not-" + note.call_id}).status != FAIL:
        fail("AnswerCall with a wrong Call-ID did not fail")
    reply = sip(engine, "AnswerCall", {"sessionId": ENGINE_ID, "callId": note.call_id})
    if reply.status != OK:
        fail("AnswerCall: " + str(reply))
    wait_for("baresip's established call", lambda: bs.event("CALL_ESTABLISHED", mark))
    wait_for("the established incoming call", lambda: call_is_active(status))
    active = status_of(status.snapshot()[-1], ENGINE_ID).active_call
    if not active.is_incoming or active.call_id != note.call_id:
        fail("the incoming call's status: " + str(active))
    # RTP from elsewhere at the call's port: audio and an event that must not count.
    intruder_dtmf = Stream(engine, "ListenForDtmf", "ListenForDtmfRequest", "DtmfEvent", {}, opened=True)
    spray_rtp(baresip_rtp_target(recordings, logged))
    time.sleep(0.5)
    if intruder_dtmf.snapshot():
        fail("RTP from another address was taken: " + str(intruder_dtmf.snapshot()))
    intruder_dtmf.close()
    # The tone joins through the activator route of the outbound stream service.
    reply = engine.invoke("OutboundAudioService", "AddSourceChannelsToOutboundAudioStream", {"associations": [{
        "sourceChannel": {"entityType": "ENTITYTYPE_TONE_CHANNEL", "sessionId": TONE_ID, "channelIndex": 0},
        "destinationChannel": {"entityType": "ENTITYTYPE_SIP_CHANNEL", "sessionId": ENGINE_ID, "channelIndex": 0},
        "gain": 0}]})
    if list(reply.status) != [OK]:
        fail("the activator route into the call: " + str(reply))
    received = hear_call("incoming call", gst)
    statistics = status_of(status.snapshot()[-1], ENGINE_ID).active_call.receive_statistics
    if statistics.packets_received < 100:
        fail("receive statistics: " + str(statistics))
    reply = sip(engine, "EndCall", {"userData": 4, "sessionId": ENGINE_ID})
    if reply.status != OK or reply.user_data != 4:
        fail("EndCall: " + str(reply))
    wait_for("baresip's end of the call", lambda: bs.event("CALL_CLOSED", mark))
    time.sleep(0.5)
    judge_call("incoming call", received, recordings, started)
    incoming.close()
    automation_calls(engine, bs, status, far_uri)
    status.close()

    reply = sip(engine, "RemoveSipAccount", {"sessionIds": [WRONG_ID, 99]})
    if list(reply.status) != [OK, FAIL]:
        fail("RemoveSipAccount: " + str(reply))
    print("calls: both ways heard, DTMF both ways, hang-up from each side", flush=True)
    engine.close()


FLOOD_INVITES = 300


def flood(engine, user, contact):
    """INVITEs for the user, with bytes above 0x7F from the peer, as fast as one socket sends them (without
    a Contact, which a dialog needs, unless told); the final answers (and 180s) by status code."""
    target = (engine_sip_address(), engine.invoke("SystemService", "GetServerInfo").sip_port)
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind((engine_sip_address(), 0))
    # The answers end when none has come for a while, generous for a loaded host.
    probe.settimeout(2.0)
    me = "%s:%d" % probe.getsockname()
    for n in range(FLOOD_INVITES):
        probe.sendto(("INVITE sip:%s@%s:%d SIP/2.0\r\nVia: SIP/2.0/UDP %s;branch=z9hG4bK-flood-%s-%d;rport\r\n"
                      "Max-Forwards: 70\r\nFrom: <sip:fl\u00f6\u00f6d@%s>;tag=f%d\r\nTo: <sip:%s@%s>\r\n"
                      "Call-ID: flood-%s-%d\u00e9@%s\r\nCSeq: 1 INVITE\r\n%sContent-Length: 0\r\n\r\n"
                      % (user, target[0], target[1], me, user, n, me, n, user, target[0], user, n, me,
                         "Contact: <sip:fl\u00f6\u00f6d@%s>\r\n" % me if contact else "")).encode(), target)
    answers = {}
    try:
        while sum(answers.values()) < FLOOD_INVITES:
            code = int(probe.recv(65536)[8:11])
            if code >= 180:
                answers[code] = answers.get(code, 0) + 1
    except (socket.timeout, ValueError):
        pass
    probe.close()
    print("flood of INVITEs for %r: answers %s" % (user, answers), flush=True)
    return answers


def floods(engine):
    """From a host that is not the account's registrar and that its allow list does not name, INVITEs get
    the same answer whether the user exists or not: 404, so the answers name no account."""
    for user in ("nob\u00f6dy", "engine"):
        for contact in (False, True):
            answers = flood(engine, user, contact)
            if answers.get(404, 0) < FLOOD_INVITES * 9 // 10 or set(answers) - {404}:
                fail("the engine answered %s to %d INVITEs for %r from a host it does not admit"
                     % (answers, FLOOD_INVITES, user))


def run_unconnected(socket_path, domain, control_port):
    engine = Engine(socket_path)
    bs = Baresip(control_port)
    status = Stream(engine, "ListenForSipStatus", "ListenForSipStatusRequest", "SipStatusUpdate", {})
    reply = sip(engine, "AddSipAccounts", {"accounts": [account(ENGINE_ID, "engine", "engine-secret", domain)]})
    if list(reply.status) != [OK]:
        fail("AddSipAccounts: " + str(reply))
    wait_for("REGISTERED", lambda: registration(status, ENGINE_ID) == 3)
    connected, ended = 71, 72
    reply = engine.invoke("AutomationService", "AddAutomationRules", {"rules": [
        {"ruleId": rule_id, "ruleName": "unconnected %d" % rule_id, "enabled": True,
         "condition": [{"type": condition, "sipCall": {"sessionId": ENGINE_ID}}]}
        for rule_id, condition in ((connected, "CONDITION_TYPE_SIP_CALL_CONNECTED"),
                                   (ended, "CONDITION_TYPE_SIP_CALL_DISCONNECTED"))]})
    if list(reply.status) != [OK, OK]:
        fail("AddAutomationRules: " + str(reply))
    events = AutomationEvents(engine)
    incoming = Stream(engine, "ListenForIncomingCalls", "ListenForIncomingCallsRequest", "IncomingCallNotification",
                      {}, opened=True)

    def dial(uri):
        reply = sip(engine, "MakeCall", {"sessionId": ENGINE_ID, "destinationUri": uri})
        if reply.status != OK:
            fail("MakeCall %s: %s" % (uri, reply))

    def end_call():
        reply = sip(engine, "EndCall", {"sessionId": ENGINE_ID})
        if reply.status != OK:
            fail("EndCall while ringing: " + str(reply))

    def refused(mark):
        dial("sip:far@" + domain)
        wait_for("baresip's ringing call", lambda: bs.event("CALL_INCOMING", mark))
        bs.command("hangup")

    def hung_up_while_ringing(mark):
        dial("sip:far@" + domain)
        wait_for("baresip's ringing call", lambda: bs.event("CALL_INCOMING", mark))
        end_call()

    def to_nobody(mark):
        dial("sip:nobody@" + domain)

    def incoming_hung_up_while_ringing(mark):
        seen = len(incoming.snapshot())
        bs.command("dial", "sip:engine@" + domain)
        wait_for("the ringing call at the engine", lambda: len(incoming.snapshot()) > seen)
        end_call()

    cases = (("refused by the far end", refused, True),
             ("hung up by the engine while the far end rings", hung_up_while_ringing, True),
             ("to a user the registrar does not know", to_nobody, False),
             ("an incoming call hung up by the engine while it rings", incoming_hung_up_while_ringing, True))
    for number, (what, place, baresip_closes) in enumerate(cases, 1):
        mark = bs.mark()
        place(mark)
        wait_for(what + ": \"call ended\"", lambda: events.count(ended) >= number)
        if baresip_closes:
            wait_for(what + ": baresip's end of the call", lambda: bs.event("CALL_CLOSED", mark))
        # No second "call ended" and no "connected" come late.
        time.sleep(0.5)
        if events.count(ended) != number or events.count(connected) != 0:
            fail("%s: automation ran \"call ended\" %d times and \"connected\" %d times after %d calls"
                 % (what, events.count(ended), events.count(connected), number))
        print("%s: one \"call ended\", no \"connected\"" % what, flush=True)
    incoming.close()
    events.close()
    floods(engine)
    if [s.session_id for s in sip(engine, "GetSipAccounts").accounts] != [ENGINE_ID]:
        fail("the engine lost its account in the flood")
    status.close()
    engine.close()


def run_admitted(socket_path, domain, control_port):
    engine = Engine(socket_path)
    bs = Baresip(control_port)
    status = Stream(engine, "ListenForSipStatus", "ListenForSipStatusRequest", "SipStatusUpdate", {})
    reply = sip(engine, "AddSipAccounts", {"accounts": [
        account(ENGINE_ID, "engine", "engine-secret", domain, autoAnswer=True, allowList=[])]})
    if list(reply.status) != [OK]:
        fail("AddSipAccounts: " + str(reply))
    wait_for("REGISTERED", lambda: registration(status, ENGINE_ID) == 3)
    port = engine.invoke("SystemService", "GetServerInfo").sip_port

    # Straight to the engine, past the registrar.
    mark = bs.mark()
    started = time.monotonic()
    bs.command("dial", "sip:engine@%s:%d" % (engine_sip_address(), port))
    closed = wait_for("the end of the direct call", lambda: bs.event("CALL_CLOSED", mark))
    took = time.monotonic() - started
    if bs.event("CALL_ESTABLISHED", mark) or call_is_active(status):
        fail("the engine answered a direct INVITE from a host its allow list does not name")
    if "404" not in closed.get("param", ""):
        fail("the direct INVITE ended with %r, not the unknown user's 404" % closed.get("param"))
    print("direct INVITE from baresip's own host: %s after %.0f ms" % (closed.get("param"), took * 1000), flush=True)

    # Through kamailio: answered without anyone on the engine's side.
    mark = bs.mark()
    started = time.monotonic()
    bs.command("dial", "sip:engine@" + domain)
    wait_for("baresip's established call", lambda: bs.event("CALL_ESTABLISHED", mark))
    took = time.monotonic() - started
    wait_for("the engine's active call", lambda: call_is_active(status))
    print("call through the registrar answered after %.0f ms" % (took * 1000), flush=True)
    bs.command("hangup")
    wait_for("baresip's end of the call", lambda: bs.event("CALL_CLOSED", mark))
    wait_for("the engine's end of the call", lambda: not call_is_active(status))
    status.close()
    engine.close()


def run_port_taken(socket_path, taken_port):
    engine = Engine(socket_path)
    port = engine.invoke("SystemService", "GetServerInfo").sip_port
    if port in (0, taken_port):
        fail("sip_port is %d with %d taken" % (port, taken_port))
    conditions = engine.invoke("SystemEventService", "GetActiveConditions").conditions
    found = [c for c in conditions if c.condition_id == "sip/port"]
    if not found or str(taken_port) not in found[0].title:
        fail("no sip/port condition among " + str(conditions))
    print("SIP listens on %d; %s" % (port, found[0].title), flush=True)
    engine.close()


def run_registered(socket_path, domain, add):
    engine = Engine(socket_path)
    status = Stream(engine, "ListenForSipStatus", "ListenForSipStatusRequest", "SipStatusUpdate", {})
    if add:
        reply = sip(engine, "AddSipAccounts", {"accounts": [
            account(ENGINE_ID, "engine", "engine-secret", domain, displayName="Orvex", autoAnswer=True,
                    allowList=["sip:far@" + domain])]})
        if list(reply.status) != [OK]:
            fail("AddSipAccounts: " + str(reply))
    wait_for("REGISTERED", lambda: registration(status, ENGINE_ID) == 3, timeout=30)
    if add:
        # A key for an account without a call, or for no account, is refused with its reason.
        for session_id, reason in ((ENGINE_ID, "The SIP account of session id %d has no call." % ENGINE_ID),
                                   (ENGINE_ID + 1000, "No SIP account has the session id %d." % (ENGINE_ID + 1000))):
            reply = sip(engine, "SendDTMF", {"sessionId": session_id, "dtmfKey": "5"})
            if reply.status != INVALID or reply.message != reason:
                fail("SendDTMF without a call: " + str(reply))
    accounts = sip(engine, "GetSipAccounts").accounts
    if len(accounts) != 1 or accounts[0].username != "engine" or not accounts[0].auto_answer or \
            list(accounts[0].allow_list) != ["sip:far@" + domain] or accounts[0].display_name != "Orvex":
        fail("GetSipAccounts: " + str(accounts))
    status.close()
    print("registered: " + str(accounts[0]).replace("\n", " "), flush=True)
    engine.close()


if __name__ == "__main__":
    if sys.argv[1] == "calls":
        run_calls(*sys.argv[2:6])
    elif sys.argv[1] in ("add", "restored"):
        run_registered(sys.argv[2], sys.argv[3], sys.argv[1] == "add")
    elif sys.argv[1] == "unconnected":
        run_unconnected(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif sys.argv[1] == "admitted":
        run_admitted(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif sys.argv[1] == "port-taken":
        run_port_taken(sys.argv[2], int(sys.argv[3]))
    else:
        fail("unknown mode " + sys.argv[1])
