"""Client of BrowserAudioProcessTest: headless Chromium as a panel user whose
fake microphone plays a WAV tone, against the running engine set up over
gRPC. The microphone channel is routed into an outbound L24 stream judged by
GStreamer (the tone's frequency and level, no gap); an engine tone routed
into the browser's listen stream must reach the page (inbound-rtp packets
and audio energy rising, a WebAudio analyser peaking at its frequency).
  SOCKET DATA_FOLDER PORT SPKI WAV MIC_HZ [USER_AUDIO_PROFILE_JSON]
The optional profile is set as the user's own before the call.
"""

import json
import os
import sys
import tempfile
import time

from orvex_grpc import Engine, fail
from browser_panel_client import make_account
from sip_calls_client import Gst, tone_of

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service

OK = 1
TONE_ID = 41
STREAM_ID = 42
ENGINE_TONE_HZ = 1000
WEBRTC_CHANNEL = 14

def call_script(peer, send):
    """The page's call: it signs in, opens the panel socket, makes the peer
    connection with `peer` (script that sets the constant pc and its ontrack),
    sends its microphone with `send` (script of track, stream and pc), offers,
    connects and waits until the connection is up. Every panel frame is kept in
    window.orvexFrames, the answer in the result."""
    return r"""
const done = arguments[arguments.length - 1];
(async () => {
  const result = {};
  try {
    const login = await fetch('/login', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                         body: JSON.stringify({userId: 'carol', password: 'panel secret'})});
    result.login = login.status;
    const ws = new WebSocket('wss://' + location.host + '/ws');
    window.orvexFrames = [];
""" + peer + r"""
    window.orvexPeer = pc;
    ws.onmessage = async (event) => {
      const frame = JSON.parse(event.data);
      window.orvexFrames.push(frame);
      if (frame.type === 'connection') result.token = frame.token;
      if (frame.type === 'answer') {
        result.answer = frame.sdp;
        await pc.setRemoteDescription({type: 'answer', sdp: frame.sdp});
      }
      if (frame.type === 'candidate') {
        try { await pc.addIceCandidate({candidate: frame.candidate, sdpMid: frame.sdpMid}); } catch (e) {}
      }
    };
    await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
    while (!result.token) await new Promise(r => setTimeout(r, 20));
    const stream = await navigator.mediaDevices.getUserMedia({audio: {
        echoCancellation: false, noiseSuppression: false, autoGainControl: false}});
    for (const track of stream.getTracks()) """ + send + r""";
    pc.onicecandidate = (event) => {
      if (event.candidate) ws.send(JSON.stringify({type: 'candidate', candidate: event.candidate.candidate,
                                                   sdpMid: event.candidate.sdpMid}));
    };
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    ws.send(JSON.stringify({type: 'offer', sdp: offer.sdp}));
    const connect = await fetch('/connect', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                             body: JSON.stringify({connToken: result.token, protocol: 4})});
    result.connect = connect.status;
    const deadline = performance.now() + 20000;
    while (performance.now() < deadline && pc.connectionState !== 'connected')
      await new Promise(r => setTimeout(r, 100));
    result.connectionState = pc.connectionState;
  } catch (e) {
    result.error = String(e);
  }
  done(result);
})();
"""


CALL_SCRIPT = call_script(r"""
    const pc = new RTCPeerConnection({iceServers: []});
    pc.ontrack = (event) => {
      const context = new AudioContext({sampleRate: 48000});
      const source = context.createMediaStreamSource(event.streams[0] || new MediaStream([event.track]));
      const analyser = context.createAnalyser();
      analyser.fftSize = 8192;
      source.connect(analyser);
      // Chromium plays a remote WebRTC stream into WebAudio only when an element consumes it.
      const audio = new Audio();
      audio.srcObject = event.streams[0] || new MediaStream([event.track]);
      audio.volume = 0.01;
      audio.play().catch(() => {});
      window.orvexAnalyser = analyser;
      window.orvexContext = context;
    };""", "pc.addTrack(track, stream)")

LISTEN_SCRIPT = r"""
const done = arguments[arguments.length - 1];
(async () => {
  const samples = [];
  for (let i = 0; i < 2; ++i) {
    const stats = await window.orvexPeer.getStats();
    stats.forEach(s => {
      if (s.type === 'inbound-rtp' && s.kind === 'audio')
        samples.push({packets: s.packetsReceived, energy: s.totalAudioEnergy || 0});
    });
    if (i === 0) await new Promise(r => setTimeout(r, 1500));
  }
  let peakHz = 0, peakDb = -1000;
  if (window.orvexAnalyser) {
    if (window.orvexContext.state !== 'running') await window.orvexContext.resume().catch(() => {});
    const bins = new Float32Array(window.orvexAnalyser.frequencyBinCount);
    window.orvexAnalyser.getFloatFrequencyData(bins);
    for (let i = 1; i < bins.length; ++i)
      if (bins[i] > peakDb) { peakDb = bins[i]; peakHz = i * 48000 / window.orvexAnalyser.fftSize; }
  }
  const profiles = window.orvexFrames.filter(f => f.type === 'orvex.media_profile');
  done({samples, peakHz, peakDb, profiles, ready: window.orvexFrames.some(f => f.type === 'orvex.connection_ready')});
})();
"""


def invoke(engine, service, method, fields):
    reply = engine.invoke(service, method, fields)
    if hasattr(reply, "status") and list(reply.status) not in ([OK], []):
        fail("%s.%s: %s" % (service, method, reply))
    return reply


def wait_for(what, predicate, timeout=15.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    fail("timed out waiting for " + what)


def microphone_of(engine):
    reply = engine.invoke("DiagnosticService", "GetAudioChannels", {})
    for p in reply.audio_channel_params:
        if p.is_enabled and p.audio_channel.entity_type == WEBRTC_CHANNEL:
            return p.audio_channel.session_id
    return None


def listen_stream_of(folder, connection):
    """The listen stream is kept out of the stream listings; the test reads
    its id from the engine's log and leaves it in the data folder."""
    try:
        with open(os.path.join(folder, "listen_stream")) as f:
            stream, user = (int(v) for v in f.read().split())
    except (OSError, ValueError):
        return None
    return stream if user == connection else None


def silence_runs(samples):
    """(start, length) of each run of near-silent samples."""
    runs, start = [], None
    for i, s in enumerate(samples):
        if abs(s) < 1e-3:
            if start is None:
                start = i
        elif start is not None:
            runs.append((start, i - start))
            start = None
    if start is not None:
        runs.append((start, len(samples) - start))
    return runs


def cleanest_second(samples, rate):
    """Of the one-second windows (in steps of 100 ms) of the sound heard, a
    quarter of a second in from its start and end, the one whose longest
    silence is shortest: (window, its longest silence in ms), or (None, None)
    when less than 1.5 s was heard. A loaded machine's stalls leave a hole now
    and then; a fault of the path leaves one in every second."""
    loud = [i for i in range(0, len(samples), 48) if abs(samples[i]) > 0.01]
    if not loud or loud[-1] - loud[0] < rate * 3 // 2:
        return None, None
    runs = silence_runs(samples)
    best = None
    for begin in range(loud[0] + rate // 4, loud[-1] - rate - rate // 4 + 1, rate // 10):
        end = begin + rate
        longest = max((min(s + n, end) - max(s, begin) for s, n in runs if s < end and s + n > begin), default=0)
        if best is None or longest < best[1]:
            best = (begin, longest)
    return samples[best[0]:best[0] + rate], best[1] * 1000.0 / rate


def tone_and_receiver(engine):
    """The engine tone for the page and an outbound L24 stream to a GStreamer
    receiver for its microphone; returns the receiver."""
    gst = Gst()
    invoke(engine, "ToneChannelService", "AddToneChannels", {"channels": [{
        "sessionId": TONE_ID, "frequency": ENGINE_TONE_HZ, "gain": -12, "sampleRate": 48000,
        "shape": "TONE_SHAPE_SINE_WAVE"}]})
    invoke(engine, "OutboundAudioService", "AddOutboundAudioStreams", {"streams": [{
        "sessionId": STREAM_ID, "numberOfChannels": 1, "sampleRate": 48000, "codec": "CODEC_L24",
        "packetTime": "PACKETTIME_1MS", "sessionVersion": 1,
        "destinationAddresses": [{"ipAddress": "127.0.0.1", "port": gst.port}]}]})
    return gst


def route_both_ways(engine, connection, listen):
    """The page's microphone into outbound stream STREAM_ID, the engine tone
    TONE_ID into the page's listen stream, both at 0 dB."""
    for kind, source, sink in (("ENTITYTYPE_WEBRTC_CHANNEL", connection, STREAM_ID),
                               ("ENTITYTYPE_TONE_CHANNEL", TONE_ID, listen)):
        invoke(engine, "OutboundAudioService", "AddSourceChannelsToOutboundAudioStream", {"associations": [{
            "sourceChannel": {"entityType": kind, "sessionId": source, "channelIndex": 0},
            "destinationChannel": {"entityType": "ENTITYTYPE_OUTBOUND_CHANNEL", "sessionId": sink,
                                   "channelIndex": 0}, "gain": 0}]})


def chromium(folder, spki, wav):
    """Headless Chromium whose fake microphone plays the WAV file, trusting
    the engine's certificate by its public key."""
    options = Options()
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--use-fake-ui-for-media-stream",
                 "--use-fake-device-for-media-stream", "--use-file-for-fake-audio-capture=" + wav,
                 "--allow-loopback-in-peer-connection", "--ignore-certificate-errors-spki-list=" + spki,
                 "--autoplay-policy=no-user-gesture-required",
                 "--disable-features=WebRtcHideLocalIpsWithMdns", "--user-data-dir=" + tempfile.mkdtemp(dir=folder)):
        options.add_argument(flag)
    options.binary_location = "/usr/bin/chromium"
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def main():
    socket_path, folder, port, spki, wav, mic_hz = sys.argv[1:7]
    port, mic_hz = int(port), int(mic_hz)
    make_account(socket_path, port)
    engine = Engine(socket_path)
    if len(sys.argv) > 7 and sys.argv[7]:
        updated = engine.invoke("WebUserService", "UpdateUser", {"userId": "carol",
                                                                 "audioProfile": json.loads(sys.argv[7])})
        if updated.status != 1:
            fail("UpdateUser: %s" % updated)
    gst = tone_and_receiver(engine)

    driver = chromium(folder, spki, wav)
    try:
        driver.set_script_timeout(60)
        driver.get("https://127.0.0.1:%d/" % port)
        result = driver.execute_async_script(CALL_SCRIPT)
        print(json.dumps(result), flush=True)
        if result.get("error") or result.get("connectionState") != "connected":
            fail("call: %s" % result)
        connection = wait_for("the microphone channel", lambda: microphone_of(engine))
        listen = wait_for("the listen stream", lambda: listen_stream_of(folder, connection))
        print("connection %d, listen stream %d" % (connection, listen), flush=True)
        route_both_ways(engine, connection, listen)
        time.sleep(3.0)
        listened = driver.execute_async_script(LISTEN_SCRIPT)
        print(json.dumps(listened), flush=True)
        for p in engine.invoke("DiagnosticService", "GetAudioChannels", {}).audio_channel_params:
            if p.audio_channel.entity_type == WEBRTC_CHANNEL:
                print("microphone channel: %s" % str(p).replace("\n", " "), flush=True)
    finally:
        driver.quit()

    samples = gst.samples()
    if len(samples) < 96000:
        fail("GStreamer received only %d samples of the microphone" % len(samples))
    # The microphone is heard from its route until the page closes.
    stretch, gap = cleanest_second(samples, 48000)
    if stretch is None:
        fail("the microphone was heard for less than 1.5 s")
    frequency, level = tone_of(stretch, 48000)
    print("microphone: %.1f Hz at %.1f dBFS, longest silence %.1f ms" % (frequency, level, gap), flush=True)
    if abs(frequency - mic_hz) > mic_hz * 0.02:
        fail("microphone: %.1f Hz, not %d Hz" % (frequency, mic_hz))
    if abs(level - (-6.0)) > 3.0:
        fail("microphone: %.1f dBFS, not about -6 dBFS" % level)
    # A packet that comes later than the 60 ms margin allows is dropped
    # behind the readers: at most a few packets, never a longer hole.
    if gap > 30.0:
        fail("microphone: a gap of %.1f ms" % gap)

    s = listened["samples"]
    if len(s) < 2 or s[1]["packets"] <= s[0]["packets"] or s[1]["energy"] <= s[0]["energy"]:
        fail("listen stream: inbound-rtp not rising: %s" % s)
    if abs(listened["peakHz"] - ENGINE_TONE_HZ) > 20:
        fail("listen stream: the analyser peaks at %.1f Hz (%.1f dB)" % (listened["peakHz"], listened["peakDb"]))
    if not listened["ready"]:
        fail("no orvex.connection_ready frame")
    if len(listened["profiles"]) != 1:
        fail("media profile frames: %s" % listened["profiles"])
    print("listen stream: analyser peak %.1f Hz at %.1f dB" % (listened["peakHz"], listened["peakDb"]))


if __name__ == "__main__":
    main()
