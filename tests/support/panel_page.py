"""A browser panel in headless Chromium (python3-selenium, chromium-driver)
against the running engine: a WAV file as its microphone, the panel
certificate accepted by its SPKI pin. The page signs in, opens "/ws", offers
its microphone, binds with "/connect" and keeps every frame it receives in
window.orvexFrames; what it hears goes to a WebAudio analyser."""

import json
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service

from orvex_grpc import fail

# What the page hears goes to an analyser (window.orvexAnalyser).
LISTEN_SCRIPT = r"""
function orvexListen(event) {
  const stream = event.streams[0] || new MediaStream([event.track]);
  const context = new AudioContext({sampleRate: 48000});
  const analyser = context.createAnalyser();
  analyser.fftSize = 16384;
  analyser.smoothingTimeConstant = 0;
  context.createMediaStreamSource(stream).connect(analyser);
  // Chromium plays a remote WebRTC stream into WebAudio only when an element consumes it.
  const audio = new Audio();
  audio.srcObject = stream;
  audio.volume = 0.01;
  audio.play().catch(() => {});
  window.orvexAnalyser = analyser;
  window.orvexContext = context;
}
"""

CALL_SCRIPT = LISTEN_SCRIPT + r"""
const [user, role, config, hello] = [arguments[0], arguments[1], arguments[2], arguments[3]];
const done = arguments[arguments.length - 1];
(async () => {
  const result = {};
  try {
    const post = (path, body) => fetch(path, {method: 'POST', headers: {'Content-Type': 'application/json'},
                                               body: JSON.stringify(body)});
    result.login = (await post('/login', {userId: user, password: 'panel secret'})).status;
    if (role) result.role = (await post('/select-role', {roleId: role})).status;
    const ws = new WebSocket('wss://' + location.host + '/ws');
    window.orvexSocket = ws;
    window.orvexFrames = [];
    const pc = new RTCPeerConnection(config);
    window.orvexPeer = pc;
    pc.ontrack = orvexListen;
    ws.onmessage = async (event) => {
      const frame = JSON.parse(event.data);
      window.orvexFrames.push(frame);
      if (frame.type === 'connection') result.token = frame.token;
      // A test relay in front of the engine: its port in place of the engine's.
      const moved = window.orvexCandidatePort;
      const place = (text) => moved ? text.split(' ' + moved.from + ' typ ').join(' ' + moved.to + ' typ ') : text;
      if (frame.type === 'answer') await pc.setRemoteDescription({type: 'answer', sdp: place(frame.sdp)});
      if (frame.type === 'candidate') {
        try { await pc.addIceCandidate({candidate: place(frame.candidate), sdpMid: frame.sdpMid}); } catch (e) {}
      }
    };
    ws.onclose = () => { window.orvexClosed = true; };
    await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
    while (!result.token) await new Promise(r => setTimeout(r, 20));
    if (hello) ws.send(JSON.stringify(hello));
    const mic = await navigator.mediaDevices.getUserMedia({audio: {
        echoCancellation: false, noiseSuppression: false, autoGainControl: false}});
    for (const track of mic.getTracks()) pc.addTrack(track, mic);
    pc.onicecandidate = (event) => {
      if (event.candidate) ws.send(JSON.stringify({type: 'candidate', candidate: event.candidate.candidate,
                                                   sdpMid: event.candidate.sdpMid}));
    };
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    ws.send(JSON.stringify({type: 'offer', sdp: offer.sdp}));
    result.connect = (await post('/connect', {connToken: result.token, protocol: 4})).status;
    const deadline = performance.now() + 25000;
    while (performance.now() < deadline &&
           !window.orvexFrames.some(f => f.type === 'orvex.connection_ready' || f.type === 'orvex.connection_rejected'))
      await new Promise(r => setTimeout(r, 100));
    result.connectionState = pc.connectionState;
    result.ready = window.orvexFrames.some(f => f.type === 'orvex.connection_ready');
    result.rejected = window.orvexFrames.some(f => f.type === 'orvex.connection_rejected');
  } catch (e) {
    result.error = String(e);
  }
  done(result);
})();
"""

# The analyser's level (dB) at each frequency asked, and its median bin.
SPECTRUM_SCRIPT = r"""
const done = arguments[arguments.length - 1];
(async () => {
  if (!window.orvexAnalyser) { done(null); return; }
  if (window.orvexContext.state !== 'running') await window.orvexContext.resume().catch(() => {});
  const analyser = window.orvexAnalyser;
  const bins = new Float32Array(analyser.frequencyBinCount);
  analyser.getFloatFrequencyData(bins);
  const hz = 48000 / analyser.fftSize;
  const at = (f) => { let best = -1000; for (let i = Math.floor((f - 8) / hz); i <= Math.ceil((f + 8) / hz); ++i)
                        best = Math.max(best, bins[i]); return best; };
  const sorted = Array.from(bins).sort((a, b) => a - b);
  done({440: at(440), 570: at(570), 600: at(600), 630: at(630), median: sorted[Math.floor(sorted.length / 2)]});
})();
"""


class Page:
    def __init__(self, port, spki, wav, folder, video=None, loopback_calls=True, host="127.0.0.1"):
        """video: a Y4M clip as the page's camera. loopback_calls False: the
        browser as installed, which makes no call over loopback addresses.
        host: the engine's address as the page is loaded from it."""
        options = Options()
        if video:
            options.add_argument("--use-file-for-fake-video-capture=" + video)
        if loopback_calls:
            options.add_argument("--allow-loopback-in-peer-connection")
        for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--use-fake-ui-for-media-stream",
                     "--use-fake-device-for-media-stream", "--use-file-for-fake-audio-capture=" + wav,
                     "--ignore-certificate-errors-spki-list=" + spki,
                     "--autoplay-policy=no-user-gesture-required", "--disable-features=WebRtcHideLocalIpsWithMdns",
                     "--user-data-dir=" + tempfile.mkdtemp(dir=folder)):
            options.add_argument(flag)
        options.binary_location = "/usr/bin/chromium"
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        self.driver.set_script_timeout(60)
        self.driver.get("https://%s:%d/" % (host, port))

    def call(self, user, role=0, config=None, hello=None, ready=True):
        """Signs in, opens "/ws" (sending hello first when given), makes the call
        and waits for "orvex.connection_ready" (or, ready False, its refusal)."""
        result = self.driver.execute_async_script(CALL_SCRIPT, user, role, config or {"iceServers": []}, hello)
        print("%s: %s" % (user, json.dumps(result)), flush=True)
        if result.get("error") or result.get("ready") != ready:
            fail("%s's call: %s" % (user, result))
        return result

    def frames(self):
        return self.driver.execute_script("return window.orvexFrames;")

    def closed(self, timeout=15.0):
        """Whether the websocket closes within the timeout."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.driver.execute_script("return window.orvexClosed === true;"):
                return True
            time.sleep(0.1)
        return False

    def count(self):
        return self.driver.execute_script("return window.orvexFrames.length;")

    def wait(self, what, predicate, start=0, timeout=15.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for frame in self.driver.execute_script("return window.orvexFrames.slice(arguments[0]);", start):
                if predicate(frame):
                    return frame
            time.sleep(0.1)
        fail("%s: not received" % what)

    def ask(self, frame, reply_type=None):
        start = self.count()
        self.driver.execute_script("window.orvexSocket.send(arguments[0]);", json.dumps(frame))
        kind = reply_type or frame["type"]
        return self.wait(kind, lambda f: f.get("type") == kind, start)

    def spectrum(self):
        return self.driver.execute_async_script(SPECTRUM_SCRIPT)

    def quit(self):
        self.driver.quit()
