"""Client of PanelProtocolProcessTest's Chromium intercom: two headless
Chromium panels with WAV tones as microphones against the running engine,
set up over gRPC (lines, roles, users). Panel A (carol, 440 Hz) talks and
listens on line 1, panel B (dave, 300 Hz) listens, a GStreamer AES67 sender
(600 Hz, "Studio feed") talks: B's analyser finds 440 and 600 Hz, A's only
600 Hz; B's member list shows carol talking, online, audio "ok" and the
stream by name; level frames move; a role change without the line makes B
leave it and pushes B's new list.
  SOCKET DATA_FOLDER PORT SPKI WAV_A WAV_B
"""

import json
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service

from panel_protocol_client import call, expect, fail, set_up, start_feed

CALL_SCRIPT = r"""
const [user, role] = [arguments[0], arguments[1]];
const done = arguments[arguments.length - 1];
(async () => {
  const result = {};
  try {
    const post = (path, body) => fetch(path, {method: 'POST', headers: {'Content-Type': 'application/json'},
                                               body: JSON.stringify(body)});
    result.login = (await post('/login', {userId: user, password: 'panel secret'})).status;
    result.role = (await post('/select-role', {roleId: role})).status;
    const ws = new WebSocket('wss://' + location.host + '/ws');
    window.orvexSocket = ws;
    window.orvexFrames = [];
    const pc = new RTCPeerConnection({iceServers: []});
    pc.ontrack = (event) => {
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
    };
    ws.onmessage = async (event) => {
      const frame = JSON.parse(event.data);
      window.orvexFrames.push(frame);
      if (frame.type === 'connection') result.token = frame.token;
      if (frame.type === 'answer') await pc.setRemoteDescription({type: 'answer', sdp: frame.sdp});
      if (frame.type === 'candidate') {
        try { await pc.addIceCandidate({candidate: frame.candidate, sdpMid: frame.sdpMid}); } catch (e) {}
      }
    };
    await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
    while (!result.token) await new Promise(r => setTimeout(r, 20));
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
           !window.orvexFrames.some(f => f.type === 'orvex.connection_ready'))
      await new Promise(r => setTimeout(r, 100));
    result.connectionState = pc.connectionState;
    result.ready = window.orvexFrames.some(f => f.type === 'orvex.connection_ready');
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
  done({440: at(440), 600: at(600), median: sorted[Math.floor(sorted.length / 2)]});
})();
"""


class Page:
    def __init__(self, port, spki, wav, folder):
        options = Options()
        for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--use-fake-ui-for-media-stream",
                     "--use-fake-device-for-media-stream", "--use-file-for-fake-audio-capture=" + wav,
                     "--allow-loopback-in-peer-connection", "--ignore-certificate-errors-spki-list=" + spki,
                     "--autoplay-policy=no-user-gesture-required", "--disable-features=WebRtcHideLocalIpsWithMdns",
                     "--user-data-dir=" + tempfile.mkdtemp(dir=folder)):
            options.add_argument(flag)
        options.binary_location = "/usr/bin/chromium"
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        self.driver.set_script_timeout(60)
        self.driver.get("https://127.0.0.1:%d/" % port)

    def call(self, user, role):
        result = self.driver.execute_async_script(CALL_SCRIPT, user, role)
        print("%s: %s" % (user, json.dumps(result)), flush=True)
        if result.get("error") or not result.get("ready"):
            fail("%s's call: %s" % (user, result))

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


def heard(spectrum, hz):
    """How far above the median bin the analyser finds the tone; silence
    (bins of -Infinity, null in JSON) hears nothing."""
    if not spectrum or spectrum.get(str(hz)) is None or spectrum.get("median") is None:
        return -1000
    return spectrum[str(hz)] - spectrum["median"]


def main():
    socket_path, folder, port, spki, wav_a, wav_b = sys.argv[1:7]
    port = int(port)
    engine = set_up(socket_path, port)
    sender = start_feed(engine)
    a = b = None
    try:
        a = Page(port, spki, wav_a, folder)
        b = Page(port, spki, wav_b, folder)
        a.call("carol", 1)
        b.call("dave", 2)
        for frame, page in (({"type": "orvex.join_party_line_talk", "id": 1}, a),
                            ({"type": "orvex.join_party_line_listen", "id": 1}, a),
                            ({"type": "orvex.join_party_line_listen", "id": 1}, b)):
            expect(frame["type"], page.ask(frame), dict(frame, status="success"))
        call(engine, "PartyLineService", "JoinPartyLine", {"partyLineId": 1, "talkChannel": {
            "entityType": "ENTITYTYPE_INBOUND_CHANNEL", "sessionId": 61, "channelIndex": 0}})
        b.driver.execute_script("window.orvexSocket.send(arguments[0]);", json.dumps({"type": "orvex.party_line_levels"}))
        # Until both panels hear the stream (its receiver settles on the sender's clock first).
        deadline = time.time() + 20
        while time.time() < deadline:
            sa, sb = a.spectrum(), b.spectrum()
            if heard(sa, 600) > 30 and heard(sb, 600) > 30 and heard(sb, 440) > 30:
                break
            time.sleep(0.5)
        time.sleep(1.0)
        sa, sb = a.spectrum(), b.spectrum()
        print("A hears %s, B hears %s" % (sa, sb), flush=True)
        if heard(sb, 440) < 30 or heard(sb, 600) < 30:
            fail("B's analyser does not find both tones: %s" % sb)
        if heard(sa, 600) < 30 or heard(sa, 440) > heard(sa, 600) - 30:
            fail("A's analyser should find the stream's tone only: %s" % sa)

        members = b.ask({"type": "orvex.get_party_line_members", "id": 1})
        print("members: %s" % json.dumps(members), flush=True)
        rows = {row["name"]: row for row in members["members"]}
        carol = rows.get("carol") or fail("carol is not listed")
        expect("carol's row", {k: carol.get(k) for k in ("talking", "online", "audio")},
               {"talking": True, "online": True, "audio": "ok"})
        feed = rows.get("Studio feed") or fail("the stream is not listed by name")
        expect("the stream's row", (feed["kind"], feed["talking"]), ("stream", True))

        level = b.wait("a level above silence", lambda f: f.get("type") == "orvex.party_line_levels" and any(
            r["id"] == 1 and r["db"] > -72 for r in f["levels"]))
        print("levels: %s" % json.dumps(level), flush=True)

        start = b.count()
        call(engine, "WebUserService", "SetRoles", {"roles": [{"roleId": 2, "name": "Guest", "partyLineIds": [2]}]})
        pushed = b.wait("the new list", lambda f: f.get("type") == "orvex.get_party_lines", start)
        expect("dave's new list", [line["id"] for line in pushed["party_lines"]], [2])
        time.sleep(1.0)
        names = {row["name"]: row for row in a.ask({"type": "orvex.get_party_line_members", "id": 1})["members"]}
        if names.get("dave", {}).get("listening"):
            fail("dave still listens on line 1: %s" % names)
        after = b.spectrum()
        print("after the role change B hears %s" % after, flush=True)
        if heard(after, 600) > 20:
            fail("B still hears line 1: %s" % after)
    finally:
        for page in (a, b):
            if page:
                page.quit()
        sender.kill()
        sender.wait()
    print("chromium intercom: ok", flush=True)


if __name__ == "__main__":
    main()
