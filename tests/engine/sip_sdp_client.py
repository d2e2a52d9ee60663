"""Client of SipCallsProcessTest's SDP-order case: a hand-written SIP caller
whose offers the test chooses, with ffmpeg (libopus) encoding what it says and
decoding what it hears, through one symmetric RTP socket of the caller.

  sdp-order ENGINE_SOCKET
      a peer-to-peer auto-answering account; call 1 offers telephone-event
      before Opus: the call runs Opus at 48 kHz both ways (the engine echoes
      the caller's 700 Hz tone and ffmpeg hears it back) and DTMF goes; call 2
      offers Opus alone: SendDTMF fails and says why.
"""

import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

from orvex_grpc import Engine, fail
from sip_calls_client import (Stream, account, call_is_active, engine_sip_address, sip, status_of, tone_of,
                              wav_channel, wait_for)

OK = 1
FAIL = 2
ENGINE_ID = 5
TONE_HZ = 700
OPUS_PT = 111
EVENTS_FIRST = ("m=audio {port} RTP/AVP 101 111\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"
                "a=rtpmap:111 opus/48000/2\r\n")
OPUS_ONLY = "m=audio {port} RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n"


class Caller:
    """One SIP dialog at a time over UDP, straight to the engine."""

    def __init__(self, host, engine_port):
        self.host, self.engine_port = host, engine_port
        self.sip = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sip.bind((host, 0))
        self.sip.settimeout(0.2)
        self.port = self.sip.getsockname()[1]
        self.count = 0

    def _send(self, text):
        self.sip.sendto(text.encode(), (self.host, self.engine_port))

    def _answers(self, until, timeout=10):
        end = time.time() + timeout
        while time.time() < end:
            try:
                data = self.sip.recv(65536).decode(errors="replace")
            except socket.timeout:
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

    def invite(self, media):
        self.count += 1
        me = "%s:%d" % (self.host, self.port)
        self.call_id = "sdp-order-%d@%s" % (self.count, self.host)
        self.from_header = "<sip:caller@%s>;tag=caller%d" % (me, self.count)
        target = "sip:engine@%s:%d" % (self.host, self.engine_port)
        body = ("v=0\r\no=- %d 1 IN IP4 %s\r\ns=-\r\nc=IN IP4 %s\r\nt=0 0\r\n" % (self.count, self.host, self.host)
                + media)
        self._send("INVITE %s SIP/2.0\r\nVia: SIP/2.0/UDP %s;branch=z9hG4bK-inv%d;rport\r\nMax-Forwards: 70\r\n"
                   "From: %s\r\nTo: <%s>\r\nCall-ID: %s\r\nCSeq: 1 INVITE\r\nContact: <sip:caller@%s>\r\n"
                   "Content-Type: application/sdp\r\nContent-Length: %d\r\n\r\n%s"
                   % (target, me, self.count, self.from_header, target, self.call_id, me, len(body), body))
        answer = self._answers(lambda code: code >= 200)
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

    def bye(self):
        self._in_dialog("BYE", 2)
        self._answers(lambda code: code >= 200)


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
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("127.0.0.1", 0))
        self.decoder_port = probe.getsockname()[1]
        probe.close()
        self.rtp.settimeout(0.2)
        self.stop = False
        self.heard = 0
        self.engine = None

    def start(self, engine_address, seconds, folder):
        self.engine = engine_address
        sdp = os.path.join(folder, "heard.sdp")
        with open(sdp, "w") as f:
            f.write("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                    "m=audio %d RTP/AVP %d\r\na=rtpmap:%d opus/48000/2\r\n" % (self.decoder_port, OPUS_PT, OPUS_PT))
        self.wav = os.path.join(folder, "heard.wav")
        self.decoder = subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-protocol_whitelist", "file,udp,rtp",
             "-i", sdp, "-ac", "1", "-ar", "48000", self.wav], stdin=subprocess.DEVNULL)
        # The tone starts once the decoder listens, so that a slow start loses none of it.
        wait_for("ffmpeg's decoder on its port", lambda: self._decoder_listens(), timeout=30)
        self.encoder = subprocess.Popen(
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
            if len(packet) > 12 and packet[1] & 0x7F == OPUS_PT:
                self.heard += 1
                self.feed.sendto(packet, ("127.0.0.1", self.decoder_port))

    def finish(self):
        self.encoder.wait(30)
        self.stop = True
        for t in self.threads:
            t.join()
        self.decoder.terminate()
        self.decoder.wait(10)
        return wav_channel(self.wav)


def run_sdp_order(socket_path):
    engine = Engine(socket_path)
    host = engine_sip_address()
    port = engine.invoke("SystemService", "GetServerInfo").sip_port
    status = Stream(engine, "ListenForSipStatus", "ListenForSipStatusRequest", "SipStatusUpdate", {})
    reply = sip(engine, "AddSipAccounts", {"accounts": [
        account(ENGINE_ID, "engine", "secret", "example.test", skipRegistration=True, autoAnswer=True)]})
    if list(reply.status) != [OK]:
        fail("AddSipAccounts: " + str(reply))
    caller = Caller(host, port)
    folder = tempfile.mkdtemp()

    # Call 1: telephone-event listed before Opus.
    relay = Relay(host)
    engine_rtp, _ = caller.invite(EVENTS_FIRST.format(port=relay.port))
    wait_for("the established call", lambda: call_is_active(status))
    reply = sip(engine, "AddChannelsToSipCall", {"associations": [{
        "sessionId": ENGINE_ID, "txChannelIndex": 0, "gain": 0,
        "sourceChannel": {"entityType": "ENTITYTYPE_SIP_CHANNEL", "sessionId": ENGINE_ID, "channelIndex": 0}}]})
    if list(reply.status) != [OK]:
        fail("the echo into the call: " + str(reply))
    relay.start(engine_rtp, 5, folder)
    time.sleep(1.0)
    reply = sip(engine, "SendDTMF", {"sessionId": ENGINE_ID, "dtmfKey": "7"})
    if reply.status != OK:
        fail("SendDTMF with telephone-event negotiated: " + str(reply))
    heard, rate = relay.finish()
    call = status_of(status.snapshot()[-1], ENGINE_ID).active_call
    caller.bye()
    print("telephone-event first: the engine received %d packets, dropped %d; the caller heard %d" % (
        call.receive_statistics.packets_received, call.packets_dropped, relay.heard), flush=True)
    if call.receive_statistics.packets_received < 150 or call.packets_dropped != 0:
        fail("the engine did not take the caller's Opus: " + str(call))
    frequency, level = tone_of(heard[len(heard) // 3:2 * len(heard) // 3], rate)
    print("the caller heard its tone back at 48 kHz: %.1f Hz at %.1f dBFS" % (frequency, level), flush=True)
    if abs(frequency - TONE_HZ) > TONE_HZ * 0.02 or level < -40:
        fail("the caller did not hear its tone back: %.1f Hz at %.1f dBFS" % (frequency, level))
    wait_for("the end of call 1", lambda: not call_is_active(status))

    # Call 2: Opus alone; DTMF can't go and the answer says why.
    relay = Relay(host)
    caller.invite(OPUS_ONLY.format(port=relay.port))
    wait_for("the established call 2", lambda: call_is_active(status))
    reply = sip(engine, "SendDTMF", {"sessionId": ENGINE_ID, "dtmfKey": "7"})
    if reply.status != FAIL or "telephone-event" not in reply.message:
        fail("SendDTMF without telephone-event: " + str(reply))
    print("DTMF without telephone-event: %s" % reply.message, flush=True)
    caller.bye()
    wait_for("the end of call 2", lambda: not call_is_active(status))
    status.close()
    engine.close()


if __name__ == "__main__":
    if sys.argv[1] == "sdp-order":
        run_sdp_order(sys.argv[2])
    else:
        fail("unknown mode " + sys.argv[1])
