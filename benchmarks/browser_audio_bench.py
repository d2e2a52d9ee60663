"""The browser side of browser_audio_benchmark: one headless Chromium page
with N panel connections to the running engine, audio both ways on each.

Connection 0 echoes what it hears into its microphone (WebAudio from the
remote track into a MediaStreamDestination whose track replaces the
microphone). A click (10 ms of 1 kHz) sent as an AES67 stream (L24, 1 ms)
into an inbound stream is routed into connection 0's listen stream; its
microphone channel is routed into an outbound AES67 stream back to this
script, which times the click's return. Connections 1..N-1 send the fake
microphone's tone and hear an engine tone.

Measured in the same run: the engine's CPU (utime + stime of its process)
and the click's path through the engine alone (inbound routed straight to
the outbound stream) before the page opens, then with the N connections.
Output: key=value lines.
  SOCKET DATA_FOLDER PORT SPKI WAV CONNECTIONS ENGINE_PID
"""

import os
import socket
import struct
import sys
import threading
import time
import math

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "engine"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))

from orvex_grpc import Engine, fail  # noqa: E402
from free_ports import free_udp_port  # noqa: E402
from browser_panel_client import make_account  # noqa: E402

from panel_page import Page  # noqa: E402

OK = 1
INBOUND_ID, CLICK_OUT_ID, TONE_ID = 61, 62, 63
RATE = 48000
# A click a second: a round trip up to a second is told from the next click's.
CLICK_EVERY_S = 1.0
MEASURE_S = 15.0

CALLS_SCRIPT = r"""
const [count, echoFirst] = [arguments[0], arguments[1]];
const done = arguments[arguments.length - 1];
(async () => {
  const result = {ready: 0};
  try {
    const post = (path, body) => fetch(path, {method: 'POST', headers: {'Content-Type': 'application/json'},
                                               body: JSON.stringify(body)});
    if (!window.orvexCalls) {
      result.login = (await post('/login', {userId: 'carol', password: 'panel secret'})).status;
      window.orvexCalls = [];
      window.orvexMic = await navigator.mediaDevices.getUserMedia({audio: {
          echoCancellation: false, noiseSuppression: false, autoGainControl: false}});
    }
    const call = async (index) => {
      const frames = [];
      let token = null;
      const ws = new WebSocket('wss://' + location.host + '/ws');
      const pc = new RTCPeerConnection({iceServers: []});
      const mic = window.orvexMic.getAudioTracks()[0].clone();
      const sender = pc.addTrack(mic, new MediaStream([mic]));
      pc.ontrack = (event) => {
        const stream = event.streams[0] || new MediaStream([event.track]);
        // Chromium plays a remote WebRTC stream into WebAudio only when an element consumes it.
        const audio = new Audio();
        audio.srcObject = stream;
        audio.volume = 0.01;
        audio.play().catch(() => {});
        if (index === 0 && echoFirst) {
          const context = new AudioContext({sampleRate: 48000, latencyHint: 'interactive'});
          const out = context.createMediaStreamDestination();
          context.createMediaStreamSource(stream).connect(out);
          window.orvexEcho = context;
          sender.replaceTrack(out.stream.getAudioTracks()[0]).then(() => { window.orvexEchoing = true; },
                                                                    (e) => { window.orvexEchoing = String(e); });
        }
      };
      ws.onmessage = async (event) => {
        const frame = JSON.parse(event.data);
        frames.push(frame.type);
        if (frame.type === 'connection') token = frame.token;
        if (frame.type === 'answer') await pc.setRemoteDescription({type: 'answer', sdp: frame.sdp});
        if (frame.type === 'candidate') {
          try { await pc.addIceCandidate({candidate: frame.candidate, sdpMid: frame.sdpMid}); } catch (e) {}
        }
      };
      await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
      while (!token) await new Promise(r => setTimeout(r, 20));
      pc.onicecandidate = (event) => {
        if (event.candidate) ws.send(JSON.stringify({type: 'candidate', candidate: event.candidate.candidate,
                                                     sdpMid: event.candidate.sdpMid}));
      };
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      ws.send(JSON.stringify({type: 'offer', sdp: offer.sdp}));
      await post('/connect', {connToken: token, protocol: 4});
      const deadline = performance.now() + 30000;
      while (performance.now() < deadline && !frames.includes('orvex.connection_ready'))
        await new Promise(r => setTimeout(r, 100));
      window.orvexCalls.push({ws, pc});
      return frames.includes('orvex.connection_ready');
    };
    // Four at a time: the engine turns away more than eight connections from
    // one address that wait for their sign-in.
    for (let first = 0; first < count; first += 4) {
      const base = window.orvexCalls.length;
      const made = await Promise.all(Array.from({length: Math.min(4, count - first)}, (_, i) => call(base + i)));
      result.ready += made.filter(x => x).length;
    }
  } catch (e) {
    result.error = String(e);
  }
  done(result);
})();
"""


# Packets a second that the page's connections send and receive over 2 s
# (the mean over the connections): below 100 a second of 10 ms packets the
# page itself cannot keep up.
RATES_SCRIPT = r"""
const done = arguments[arguments.length - 1];
(async () => {
  const counts = async () => {
    let sent = 0, received = 0;
    for (const call of window.orvexCalls)
      (await call.pc.getStats()).forEach(s => {
        if (s.type === 'outbound-rtp' && s.kind === 'audio') sent += s.packetsSent;
        if (s.type === 'inbound-rtp' && s.kind === 'audio') received += s.packetsReceived;
      });
    return [sent, received, performance.now()];
  };
  const first = await counts();
  await new Promise(r => setTimeout(r, 2000));
  const last = await counts();
  const seconds = (last[2] - first[2]) / 1000 * window.orvexCalls.length;
  done([(last[0] - first[0]) / seconds, (last[1] - first[1]) / seconds]);
})();
"""


# What the echoing connection receives and sends (media-source: the track sent).
ECHO_STATS_SCRIPT = r"""
const done = arguments[arguments.length - 1];
(async () => {
  const out = [];
  (await window.orvexCalls[0].pc.getStats()).forEach(s => {
    if (s.type === 'inbound-rtp') out.push(['in', s.packetsReceived, s.totalAudioEnergy, s.audioLevel]);
    if (s.type === 'outbound-rtp') out.push(['out', s.packetsSent]);
    if (s.type === 'media-source') out.push(['source', s.totalAudioEnergy, s.audioLevel]);
  });
  done(JSON.stringify(out));
})();
"""


def invoke(engine, service, method, fields):
    reply = engine.invoke(service, method, fields)
    if hasattr(reply, "status") and list(reply.status) not in ([OK], []):
        fail("%s.%s: %s" % (service, method, reply))
    return reply


def route(engine, source_type, source, stream):
    invoke(engine, "OutboundAudioService", "AddSourceChannelsToOutboundAudioStream", {"associations": [{
        "sourceChannel": {"entityType": source_type, "sessionId": source, "channelIndex": 0},
        "destinationChannel": {"entityType": "ENTITYTYPE_OUTBOUND_CHANNEL", "sessionId": stream,
                               "channelIndex": 0}, "gain": 0}]})


def unroute(engine, source_type, source, stream):
    invoke(engine, "OutboundAudioService", "RemoveSourceChannelsFromOutboundAudioStream", {"associations": [{
        "sourceChannel": {"entityType": source_type, "sessionId": source, "channelIndex": 0},
        "destinationChannel": {"entityType": "ENTITYTYPE_OUTBOUND_CHANNEL", "sessionId": stream,
                               "channelIndex": 0}}]})


class Clicks:
    """Sends a 1 ms L24 mono stream of silence with a click every
    CLICK_EVERY_S on absolute deadlines, and receives the engine's outbound
    stream, timing each click from the send of its first packet to the
    arrival of the first loud packet after at least 100 ms of quiet."""

    def __init__(self, engine_port):
        self.to = ("127.0.0.1", engine_port)
        self.send = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.receive = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.receive.bind(("127.0.0.1", 0))
        self.receive.settimeout(0.2)
        self.port = self.receive.getsockname()[1]
        self.lock = threading.Lock()
        self.sent = []
        self.arrived = []
        self.loud = 0
        self.running = True
        burst = [0.5 * math.sin(2 * math.pi * 1000 * i / RATE) for i in range(480)]
        self.click = [b"".join(self.sample(v) for v in burst[k * 48:(k + 1) * 48]) for k in range(10)]
        self.quiet = b"\0" * (48 * 3)
        threading.Thread(target=self.sending, daemon=True).start()
        threading.Thread(target=self.receiving, daemon=True).start()

    @staticmethod
    def sample(v):
        n = int(round(v * 8388607)) & 0xFFFFFF
        return bytes(((n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF))

    def sending(self):
        start = time.monotonic()
        n = 0
        every = int(CLICK_EVERY_S * 1000)
        while self.running:
            deadline = start + n / 1000.0
            wait = deadline - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            phase = n % every
            payload = self.click[phase] if phase < 10 else self.quiet
            header = struct.pack("!BBHII", 0x80, 96, n & 0xFFFF, (n * 48) & 0xFFFFFFFF, 0x5EED)
            self.send.sendto(header + payload, self.to)
            if phase == 0:
                with self.lock:
                    self.sent.append(time.monotonic())
            n += 1

    def receiving(self):
        quiet_since = time.monotonic()
        while self.running:
            try:
                data = self.receive.recv(2048)
            except socket.timeout:
                continue
            now = time.monotonic()
            loud = False
            for i in range(12, len(data) - 2, 3):
                v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2]
                if v & 0x800000:
                    v -= 1 << 24
                if abs(v) > 0.05 * 8388608:
                    loud = True
                    break
            if not loud:
                continue
            self.loud += 1
            if now - quiet_since >= 0.1:
                with self.lock:
                    self.arrived.append(now)
            quiet_since = now

    def latencies(self, since, until):
        """Each click sent in [since, until] and the first arrival after it
        within CLICK_EVERY_S (ms)."""
        with self.lock:
            sent, arrived = list(self.sent), list(self.arrived)
        found = []
        for s in sent:
            if not since <= s <= until:
                continue
            later = [a for a in arrived if s < a < s + CLICK_EVERY_S]
            if later:
                found.append((later[0] - s) * 1000.0)
        return found


def cpu_seconds(stat_path):
    with open(stat_path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_cpu_seconds(pid):
    """CPU seconds of each of the process's threads by "name tid"."""
    found = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            found["%s %s" % (name, tid)] = cpu_seconds("/proc/%d/task/%s/stat" % (pid, tid))
        except OSError:
            pass
    return found


def measure(clicks, pid, seconds):
    """The process's CPU percent, its busiest thread (name, percent) and the
    click latencies over `seconds`."""
    start, cpu, threads = time.monotonic(), cpu_seconds("/proc/%d/stat" % pid), thread_cpu_seconds(pid)
    time.sleep(seconds)
    end = time.monotonic()
    used = cpu_seconds("/proc/%d/stat" % pid) - cpu
    busiest = max(((used_by - threads.get(name, 0.0), name) for name, used_by in thread_cpu_seconds(pid).items()),
                  default=(0.0, "none"))
    return (100.0 * used / (end - start), (busiest[1], 100.0 * busiest[0] / (end - start)),
            sorted(clicks.latencies(start, end - CLICK_EVERY_S)))


def report(prefix, cpu, busiest, latencies):
    print("%s_cpu_percent=%.2f" % (prefix, cpu))
    print("%s_busiest_thread_cpu_percent=%.2f" % (prefix, busiest[1]))
    print("%s busiest thread: %s" % (prefix, busiest[0]))
    print("%s_clicks=%d" % (prefix, len(latencies)))
    if latencies:
        print("%s_median_ms=%.2f" % (prefix, latencies[len(latencies) // 2]))
        print("%s_max_ms=%.2f" % (prefix, latencies[-1]))
    sys.stdout.flush()


def main():
    socket_path, folder, port, spki, wav, connections, pid = sys.argv[1:8]
    port, connections, pid = int(port), int(connections), int(pid)
    make_account(socket_path, port)
    engine = Engine(socket_path)
    inbound_port = free_udp_port()
    clicks = Clicks(inbound_port)
    invoke(engine, "InboundStreamService", "AddInboundAudioStreams", {"inboundStreams": [{
        "sessionId": INBOUND_ID, "numberOfChannels": 1, "sampleRate": RATE, "codec": "CODEC_L24",
        "packetTime": "PACKETTIME_1MS",
        "remoteAddress": {"ipAddress": "127.0.0.1", "port": inbound_port, "transportProtocol": "TRANSPORT_PROTOCOL_UDP",
                          "clockReference": "CLOCK_REFERENCE_INDEPENDENT"}}]})
    invoke(engine, "OutboundAudioService", "AddOutboundAudioStreams", {"streams": [{
        "sessionId": CLICK_OUT_ID, "numberOfChannels": 1, "sampleRate": RATE, "codec": "CODEC_L24",
        "packetTime": "PACKETTIME_1MS", "sessionVersion": 1,
        "destinationAddresses": [{"ipAddress": "127.0.0.1", "port": clicks.port}]}]})
    invoke(engine, "ToneChannelService", "AddToneChannels", {"channels": [{
        "sessionId": TONE_ID, "frequency": 1000, "gain": -12, "sampleRate": RATE, "shape": "TONE_SHAPE_SINE_WAVE"}]})

    # The engine alone: the click from the inbound stream straight out again.
    route(engine, "ENTITYTYPE_INBOUND_CHANNEL", INBOUND_ID, CLICK_OUT_ID)
    # The inbound stream runs on the sender's own clock: its calibration
    # comes first, then the clicks come back.
    deadline = time.monotonic() + 60.0
    while time.monotonic() < deadline and len(clicks.latencies(0, time.monotonic())) < 2:
        time.sleep(0.5)
    cpu, busiest, latencies = measure(clicks, pid, 6.0)
    report("engine_only", cpu, busiest, latencies)
    unroute(engine, "ENTITYTYPE_INBOUND_CHANNEL", INBOUND_ID, CLICK_OUT_ID)

    page = Page(port, spki, wav, folder)
    driver = page.driver
    try:
        driver.set_script_timeout(280)
        # The echoing connection first, so that it is the only session then.
        first = driver.execute_async_script(CALLS_SCRIPT, 1, True)
        if first.get("error") or first.get("ready") != 1:
            fail("the echoing call: %s" % first)
        sessions = engine.invoke("WebUserService", "GetPanelSessions", {}).sessions
        if len(sessions) != 1:
            fail("panel sessions: %s" % sessions)
        echo = sessions[0]
        print("echoing connection: %d" % echo.connection_id)
        route(engine, "ENTITYTYPE_INBOUND_CHANNEL", INBOUND_ID, echo.listen_session_id)
        route(engine, "ENTITYTYPE_WEBRTC_CHANNEL", echo.talk_session_id, CLICK_OUT_ID)
        if connections > 1:
            rest = driver.execute_async_script(CALLS_SCRIPT, connections - 1, False)
            if rest.get("error") or rest.get("ready") != connections - 1:
                fail("the other calls: %s" % rest)
            for s in engine.invoke("WebUserService", "GetPanelSessions", {}).sessions:
                if s.connection_id != echo.connection_id:
                    route(engine, "ENTITYTYPE_TONE_CHANNEL", TONE_ID, s.listen_session_id)
        sessions = engine.invoke("WebUserService", "GetPanelSessions", {}).sessions
        print("connections=%d" % len(sessions))
        time.sleep(5.0)
        loud = clicks.loud
        cpu, busiest, latencies = measure(clicks, pid, MEASURE_S)
        report("browser", cpu, busiest, latencies)
        print("echo stats: %s" % driver.execute_async_script(ECHO_STATS_SCRIPT))
        sent, received = driver.execute_async_script(RATES_SCRIPT)
        print("page_sent_packets_per_second=%.1f" % sent)
        print("page_received_packets_per_second=%.1f" % received)
        print("echo: %s, context %s, %d loud packets back in %.0f s" % (
            driver.execute_script("return window.orvexEchoing;"),
            driver.execute_script("return window.orvexEcho ? window.orvexEcho.state : null;"),
            clicks.loud - loud, MEASURE_S))
        margins = [s.core_receive_ms for s in engine.invoke("WebUserService", "GetPanelSessions", {}).sessions]
        print("receive_margin_ms_max=%.1f" % max(margins, default=0.0))
    finally:
        clicks.running = False
        page.quit()


if __name__ == "__main__":
    main()
