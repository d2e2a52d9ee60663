"""Client of PanelProtocolProcessTest's relay case: headless Chromium as a
panel user forced through Debian's coturn on loopback (iceTransportPolicy
"relay"). GetPanelSessions must report the connection relayed first from the
core's own view (no report from the page yet), then relayed over "udp" from
the page's "orvex.connection_stats" report built from its getStats.
  SOCKET DATA_FOLDER PORT SPKI WAV TURN_PORT TURN_USER TURN_PASSWORD
"""

import json
import sys
import tempfile
import time

from orvex_grpc import Engine, fail
from browser_panel_client import make_account

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service

CALL_SCRIPT = r"""
const [turn, user, password] = [arguments[0], arguments[1], arguments[2]];
const done = arguments[arguments.length - 1];
(async () => {
  const result = {};
  try {
    const login = await fetch('/login', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                         body: JSON.stringify({userId: 'carol', password: 'panel secret'})});
    result.login = login.status;
    const ws = new WebSocket('wss://' + location.host + '/ws');
    window.orvexSocket = ws;
    const pc = new RTCPeerConnection({iceServers: [{urls: 'turn:' + turn + '?transport=udp', username: user,
                                                    credential: password}], iceTransportPolicy: 'relay'});
    window.orvexPeer = pc;
    ws.onmessage = async (event) => {
      const frame = JSON.parse(event.data);
      if (frame.type === 'connection') result.token = frame.token;
      if (frame.type === 'answer') await pc.setRemoteDescription({type: 'answer', sdp: frame.sdp});
      if (frame.type === 'candidate') {
        try { await pc.addIceCandidate({candidate: frame.candidate, sdpMid: frame.sdpMid}); } catch (e) {}
      }
    };
    await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
    while (!result.token) await new Promise(r => setTimeout(r, 20));
    const stream = await navigator.mediaDevices.getUserMedia({audio: true});
    for (const track of stream.getTracks()) pc.addTrack(track, stream);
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
    const deadline = performance.now() + 25000;
    while (performance.now() < deadline && pc.connectionState !== 'connected')
      await new Promise(r => setTimeout(r, 100));
    result.connectionState = pc.connectionState;
  } catch (e) {
    result.error = String(e);
  }
  done(result);
})();
"""

REPORT_SCRIPT = r"""
const done = arguments[arguments.length - 1];
(async () => {
  const stats = await window.orvexPeer.getStats();
  let pair = null;
  stats.forEach(s => { if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId); });
  const local = pair ? stats.get(pair.localCandidateId) : null;
  const report = {type: 'orvex.connection_stats', relayed: !!local && local.candidateType === 'relay',
                  protocol: local ? (local.relayProtocol || '') : '',
                  rttMs: pair && pair.currentRoundTripTime !== undefined ? pair.currentRoundTripTime * 1000 : undefined};
  window.orvexSocket.send(JSON.stringify(report));
  done({report, localType: local ? local.candidateType : null});
})();
"""


def session_of(engine):
    sessions = list(engine.invoke("WebUserService", "GetPanelSessions", {}).sessions)
    return sessions[0] if len(sessions) == 1 else None


def main():
    socket_path, folder, port, spki, wav, turn_port, turn_user, turn_password = sys.argv[1:9]
    port = int(port)
    make_account(socket_path, port)
    engine = Engine(socket_path)
    options = Options()
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--use-fake-ui-for-media-stream",
                 "--use-fake-device-for-media-stream", "--use-file-for-fake-audio-capture=" + wav,
                 "--allow-loopback-in-peer-connection", "--ignore-certificate-errors-spki-list=" + spki,
                 "--disable-features=WebRtcHideLocalIpsWithMdns", "--user-data-dir=" + tempfile.mkdtemp(dir=folder)):
        options.add_argument(flag)
    options.binary_location = "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.set_script_timeout(60)
        driver.get("https://127.0.0.1:%d/" % port)
        result = driver.execute_async_script(CALL_SCRIPT, "127.0.0.1:" + turn_port, turn_user, turn_password)
        print(json.dumps(result), flush=True)
        if result.get("error") or result.get("connectionState") != "connected":
            fail("call through the relay: %s" % result)
        # The core's own view: the browser's checks come from its relayed candidate.
        deadline = time.time() + 15
        seen = session_of(engine)
        while time.time() < deadline and (seen is None or not seen.relayed):
            time.sleep(0.1)
            seen = session_of(engine)
        print("before the report: %s" % str(seen).replace("\n", " "), flush=True)
        if seen is None or not seen.relayed or seen.relay_protocol != "":
            fail("the core does not see the relay: %s" % seen)
        status = engine.invoke("SystemService", "GetWebPanelStatus", {})
        if status.relayed_connections != 1:
            fail("relayed connections: %d" % status.relayed_connections)
        reported = driver.execute_async_script(REPORT_SCRIPT)
        print("report: %s" % json.dumps(reported), flush=True)
        deadline = time.time() + 5
        while time.time() < deadline:
            seen = session_of(engine)
            if seen is not None and seen.relay_protocol == "udp":
                break
            time.sleep(0.1)
        print("after the report: %s" % str(seen).replace("\n", " "), flush=True)
        if seen is None or not seen.relayed or seen.relay_protocol != "udp":
            fail("the browser's report is not shown: %s" % seen)
    finally:
        driver.quit()
    print("relay: ok", flush=True)


if __name__ == "__main__":
    main()
