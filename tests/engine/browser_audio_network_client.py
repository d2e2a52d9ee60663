"""Client of BrowserAudioProcessTest's network cases: headless Chromium as a
panel user (a WAV tone as its microphone) against the running engine set up
over gRPC, its microphone routed into an outbound L24 stream heard by
GStreamer and an engine tone routed into its listen stream.
  SOCKET DATA_FOLDER PORT SPKI WAV MIC_HZ relay
    The page reaches the engine's WebRTC port only through a UDP relay of this
    script: clean at first, then it drops and delays the page's RTP packets.
    GetPanelSessions must show the receive margin grown, and GStreamer must
    hear the tone with its losses concealed or recovered (no packet holes).
  SOCKET DATA_FOLDER PORT SPKI WAV MIC_HZ profile
    The user's media profile changes while the call runs: exactly one more
    "orvex.media_profile" frame, and the Opus bitrate the page receives follows.
"""

import heapq
import json
import random
import socket
import sys
import threading
import time

from orvex_grpc import Engine, fail, message
from browser_panel_client import make_account
from browser_audio_client import (STREAM_ID, TONE_ID, cleanest_second, invoke, silence_runs, tone_and_receiver,
                                  wait_for)
from panel_page import Page
from sip_calls_client import tone_of

from google.protobuf import json_format

LOSS = 0.08
DELAY_MS = 30

PAYLOAD_RATE_SCRIPT = r"""
const done = arguments[arguments.length - 1];
(async () => {
  const bytes = async () => {
    let total = 0;
    (await window.orvexPeer.getStats()).forEach(s => {
      if (s.type === 'inbound-rtp' && s.kind === 'audio') total = s.bytesReceived;
    });
    return total;
  };
  const first = await bytes();
  const start = performance.now();
  await new Promise(r => setTimeout(r, 2000));
  done((await bytes() - first) * 8 / (performance.now() - start));
})();
"""


class Relay:
    """A UDP relay between the page and the engine's WebRTC port. The engine
    sees the relay's own address (a peer-reflexive candidate, as behind a
    NAT). Once impaired, the page's RTP packets (not STUN, DTLS or RTCP) are
    dropped at LOSS and delayed by 0 to DELAY_MS, which also reorders them."""

    def __init__(self, engine_port):
        self.engine = ("127.0.0.1", engine_port)
        self.outer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.outer.bind(("127.0.0.1", 0))
        self.inner = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.inner.bind(("127.0.0.1", 0))
        self.port = self.outer.getsockname()[1]
        self.page = None
        self.impaired = False
        self.dropped = self.delayed = 0
        # Stalls of this host, each of which can leave a hole the engine is
        # not to blame for: runs of packets the relay sent over 10 ms after
        # they were due, and gaps of over 45 ms between the page's packets.
        self.late_runs = self.page_gaps = 0
        self.was_late = False
        self.last_arrival = None
        self.random = random.Random(58)
        self.queue = []
        self.sequence = 0
        self.ready = threading.Condition()
        self.running = True
        for target in (self.from_page, self.from_engine, self.release):
            threading.Thread(target=target, daemon=True).start()

    @staticmethod
    def is_rtp(data):
        return len(data) >= 12 and 128 <= data[0] < 192 and not 192 <= data[1] <= 223

    def from_page(self):
        while self.running:
            data, self.page = self.outer.recvfrom(65536)
            if not (self.impaired and self.is_rtp(data)):
                self.inner.sendto(data, self.engine)
                continue
            now = time.monotonic()
            if self.last_arrival is not None and now - self.last_arrival > 0.045:
                self.page_gaps += 1
            self.last_arrival = now
            if self.random.random() < LOSS:
                self.dropped += 1
                continue
            due = time.monotonic() + self.random.uniform(0, DELAY_MS) / 1000.0
            with self.ready:
                self.sequence += 1
                heapq.heappush(self.queue, (due, self.sequence, data))
                self.ready.notify()

    def release(self):
        with self.ready:
            while self.running:
                if not self.queue:
                    self.ready.wait(0.5)
                    continue
                due, _, data = self.queue[0]
                wait = due - time.monotonic()
                if wait > 0:
                    self.ready.wait(wait)
                    continue
                heapq.heappop(self.queue)
                self.delayed += 1
                late = -wait > 0.010
                if late and not self.was_late:
                    self.late_runs += 1
                self.was_late = late
                self.inner.sendto(data, self.engine)

    def from_engine(self):
        while self.running:
            data, _ = self.inner.recvfrom(65536)
            if self.page:
                self.outer.sendto(data, self.page)


def session_of(engine):
    sessions = engine.invoke("WebUserService", "GetPanelSessions", {}).sessions
    return sessions[0] if len(sessions) == 1 and sessions[0].talk_session_id and sessions[0].listen_session_id else None


def route_both_ways(engine, session):
    invoke(engine, "OutboundAudioService", "AddSourceChannelsToOutboundAudioStream", {"associations": [{
        "sourceChannel": {"entityType": "ENTITYTYPE_WEBRTC_CHANNEL", "sessionId": session.talk_session_id,
                          "channelIndex": 0},
        "destinationChannel": {"entityType": "ENTITYTYPE_OUTBOUND_CHANNEL", "sessionId": STREAM_ID,
                               "channelIndex": 0}, "gain": 0}]})
    invoke(engine, "OutboundAudioService", "AddSourceChannelsToOutboundAudioStream", {"associations": [{
        "sourceChannel": {"entityType": "ENTITYTYPE_TONE_CHANNEL", "sessionId": TONE_ID, "channelIndex": 0},
        "destinationChannel": {"entityType": "ENTITYTYPE_OUTBOUND_CHANNEL", "sessionId": session.listen_session_id,
                               "channelIndex": 0}, "gain": 0}]})


def holes(samples, rate, shortest_ms=2.0):
    """Runs of silence at least shortest_ms long in a stretch of tone, in ms."""
    return [n * 1000.0 / rate for _, n in silence_runs(samples) if n * 1000.0 / rate >= shortest_ms]


def through_relay(engine, page, relay, gst, mic_hz):
    # Clean first: the margin settles after the call's start has left the
    # five one-second windows of the jitter measure.
    time.sleep(7.0)
    clean = wait_for("a receive margin", lambda: session_of(engine))
    relay.impaired = True
    time.sleep(10.0)
    impaired = session_of(engine)
    page.quit()
    relay.running = False
    print("relay: dropped %d, delayed %d; margin %.1f ms clean, %.1f ms impaired" % (
        relay.dropped, relay.delayed, clean.core_receive_ms, impaired.core_receive_ms), flush=True)
    if relay.dropped < 20 or relay.delayed < 200:
        fail("the relay impaired too little of the page's audio")
    # 30 ms of spread need a margin of 30 + 30 / 4 + 1 ms; the clean margin
    # is only reported, since a loaded machine's own stalls may raise it too.
    if impaired.core_receive_ms < 30.0:
        fail("the receive margin did not follow %d ms of jitter: %.1f ms" % (DELAY_MS, impaired.core_receive_ms))

    samples = gst.samples()
    end = max((i for i in range(len(samples) - 1, -1, -1) if abs(samples[i]) > 0.01), default=0)
    stretch = samples[max(0, end - 6 * 48000 - 24000):max(0, end - 24000)]
    if len(stretch) < 6 * 48000:
        fail("the microphone was heard for less than 6.5 s (%d samples)" % end)
    # Frequency and level from the stretch's cleanest second, so that a stall
    # of the loaded machine does not lower the level.
    frequency, level = tone_of(cleanest_second(stretch, 48000)[0] or stretch, 48000)
    found = holes(stretch, 48000)
    # A lost packet left unfilled is a hole of a packet or a few; a longer
    # one is a stall of the page or of this loaded machine (the engine's
    # own drops are judged from its log by the test).
    packet_holes = [h for h in found if 8.0 <= h <= 120.0]
    stalls = [h for h in found if h > 120.0]
    # The host's own stalls while impaired may each leave one such hole, and
    # as many as it left in as long a stretch before the impairment (from
    # 15.5 to 10.5 s before the end: clean, past the call's start).
    clean = samples[max(0, end - 15 * 48000 - 24000):max(0, end - 10 * 48000 - 24000)]
    clean_holes = len([h for h in holes(clean, 48000) if 8.0 <= h <= 120.0]) if len(clean) == 5 * 48000 else 0
    stalled = relay.late_runs + relay.page_gaps + (clean_holes * 6 + 4) // 5
    print("microphone through the relay: %.1f Hz at %.1f dBFS, holes %s ms, %d of a packet or a few, stalls %s ms; "
          "host stalls while impaired: %d late runs of the relay, %d gaps of the page; %d such holes in 5 s clean" % (
              frequency, level, found, len(packet_holes), stalls, relay.late_runs, relay.page_gaps, clean_holes),
          flush=True)
    if abs(frequency - mic_hz) > mic_hz * 0.02:
        fail("microphone: %.1f Hz, not %d Hz" % (frequency, mic_hz))
    if abs(level - (-6.0)) > 3.0:
        fail("microphone: %.1f dBFS, not about -6 dBFS" % level)
    # Unconcealed, 8 % of 6 s of packets lost would leave about fifty holes
    # of a packet or more; a packet later than the margin leaves one now and then.
    if len(packet_holes) > 10 + stalled:
        fail("microphone: %d holes of a packet or a few, %d host stalls: losses not filled" % (
            len(packet_holes), stalled))
    if sum(stalls) > 3000.0:
        fail("microphone: silent for %.0f ms of the 6 s" % sum(stalls))


def profile_change(engine, page):
    def frames():
        return [f for f in page.driver.execute_script("return window.orvexFrames;")
                if f.get("type") == "orvex.media_profile"]

    time.sleep(2.0)
    before = page.driver.execute_async_script(PAYLOAD_RATE_SCRIPT)
    first = frames()
    request = message("UpdateWebUserRequest")
    # The codec and packet time stay as agreed with the page's track; the Opus settings follow.
    json_format.ParseDict({"user_id": "carol", "audio_profile": {"bitrate_kbps": 12, "codec": "PANEL_AUDIO_CODEC_G711U",
                                                                "packet_time_ms": 20}}, request)
    reply = engine.call("WebUserService", "UpdateUser", request)
    if reply.status != 1:
        fail("UpdateUser: %s" % reply)
    wait_for("a second media profile frame", lambda: len(frames()) >= 2)
    time.sleep(1.0)
    after = page.driver.execute_async_script(PAYLOAD_RATE_SCRIPT)
    sent = frames()
    listed = [(s.audio_profile.codec, s.audio_profile.packet_time_ms, s.audio_profile.bitrate_kbps, s.audio_from)
              for s in engine.invoke("WebUserService", "GetPanelSessions", {}).sessions]
    page.quit()
    # The panel sessions say what the connection runs: Opus in 10 ms packets, at the new bitrate.
    if listed != [(0, 10, 12, "user")]:
        fail("the panel session's audio: %s" % listed)
    print("media profiles %s; Opus payload %.1f kbit/s before, %.1f after" % (
        json.dumps(sent), before, after), flush=True)
    if len(first) != 1 or len(sent) != 2:
        fail("media profile frames: %s" % sent)
    if first[0]["audio"]["bitrateKbps"] != 64 or first[0]["audio"]["from"] != "core":
        fail("first media profile: %s" % first[0])
    if sent[1]["audio"]["bitrateKbps"] != 12 or sent[1]["audio"]["from"] != "user":
        fail("changed media profile: %s" % sent[1])
    # A stall of the loaded machine can only lower what arrives in the 2 s.
    if not 3.0 <= after <= 18.0 or after > before * 0.5:
        fail("the Opus bitrate did not follow: %.1f kbit/s before, %.1f after" % (before, after))


def main():
    socket_path, folder, port, spki, wav, mic_hz, mode = sys.argv[1:8]
    port, mic_hz = int(port), int(mic_hz)
    make_account(socket_path, port)
    engine = Engine(socket_path)
    gst = tone_and_receiver(engine)
    relay = Relay(port) if mode == "relay" else None
    page = Page(port, spki, wav, folder)
    try:
        if relay:
            # The page is told the relay's port in place of the engine's.
            page.driver.execute_script("window.orvexCandidatePort = arguments[0];",
                                       {"from": port, "to": relay.port})
        page.call("carol")
        session = wait_for("the panel session's channel and listen stream", lambda: session_of(engine))
        route_both_ways(engine, session)
        if relay:
            through_relay(engine, page, relay, gst, mic_hz)
        else:
            profile_change(engine, page)
    finally:
        try:
            page.quit()
        except Exception:
            pass
        if gst.process.poll() is None:
            gst.process.terminate()


if __name__ == "__main__":
    main()
