"""Client of BrowserPanelProcessTest: headless Chromium (python3-selenium,
chromium-driver) as a panel user of the running engine. The account is made
over gRPC; the page signs in, opens "/ws", sends its offer before "/connect"
and must get the answer only after the binding; then the call must reach
DTLS "connected" with a succeeded candidate pair and reports from the engine
(remote-inbound-rtp); closing the page removes the connection.
  SOCKET DATA_FOLDER PORT SPKI WAV [flood]
"""

import json
import os
import random
import socket
import sys
import tempfile
import threading
import time

from orvex_grpc import Engine, fail, message
from google.protobuf import json_format
from web_panel_client import curl, expect_json

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service

SUCCESS = 1

PAGE_SCRIPT = r"""
const done = arguments[arguments.length - 1];
(async () => {
  const log = [];
  const result = {log};
  try {
    const login = await fetch('/login', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                         body: JSON.stringify({userId: 'carol', password: 'panel secret'})});
    result.login = login.status;
    const ws = new WebSocket('wss://' + location.host + '/ws');
    const frames = [];
    let answerAt = 0, connectAt = 0;
    const pc = new RTCPeerConnection({iceServers: []});
    window.orvexPeer = pc;
    ws.onmessage = async (event) => {
      const frame = JSON.parse(event.data);
      frames.push(frame.type);
      if (frame.type === 'connection') result.token = frame.token;
      if (frame.type === 'answer') {
        answerAt = performance.now();
        await pc.setRemoteDescription({type: 'answer', sdp: frame.sdp});
        result.answerSdp = frame.sdp;
      }
      if (frame.type === 'candidate') {
        try { await pc.addIceCandidate({candidate: frame.candidate, sdpMid: frame.sdpMid}); }
        catch (e) { log.push('candidate ' + e); }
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
    // The offer is held: no answer before "/connect".
    await new Promise(r => setTimeout(r, 800));
    result.answerBeforeConnect = answerAt !== 0;
    connectAt = performance.now();
    const connect = await fetch('/connect', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                             body: JSON.stringify({connToken: result.token, protocol: 4})});
    result.connect = connect.status;
    const deadline = performance.now() + 20000;
    while (performance.now() < deadline) {
      const stats = await pc.getStats();
      let dtls = '', pair = false, remoteInbound = false;
      stats.forEach(s => {
        if (s.type === 'transport') dtls = s.dtlsState;
        if (s.type === 'candidate-pair' && s.state === 'succeeded') pair = true;
        if (s.type === 'remote-inbound-rtp') remoteInbound = true;
      });
      result.dtls = dtls; result.pair = pair; result.remoteInbound = remoteInbound;
      result.connectionState = pc.connectionState;
      if (dtls === 'connected' && pair && remoteInbound) break;
      await new Promise(r => setTimeout(r, 200));
    }
    result.answerAfterConnectMs = answerAt ? answerAt - connectAt : -1;
    result.frames = frames;
  } catch (e) {
    result.error = String(e);
  }
  done(result);
})();
"""


def make_account(socket_path, port):
    engine = Engine(socket_path)

    def call(method, type_name, fields):
        request = message(type_name)
        json_format.ParseDict(fields, request)
        return engine.call("WebUserService", method, request)

    created = call("CreateUser", "CreateWebUserRequest", {"user_id": "carol"})
    if created.status != SUCCESS:
        fail("CreateUser: %s" % created)
    expect_json("reset", curl(port, "POST", "/reset-password", json.dumps(
        {"userId": "carol", "currentPassword": created.reset_token, "password": "panel secret"})), 200,
        {"status": "success"})


def flood(port, stop, counter):
    """Random datagrams at the WebRTC port from loopback sockets of their own."""
    rng = random.Random(57)
    senders = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(4)]
    while not stop.is_set():
        data = bytearray(rng.randrange(1, 1400))
        for i in range(len(data)):
            data[i] = rng.randrange(256)
        data[0] = rng.choice([0, 1, 22, 23, 0x80, 0x90, rng.randrange(256)])
        rng.choice(senders).sendto(bytes(data), ("127.0.0.1", port))
        counter[0] += 1
        if counter[0] % 50 == 0:
            time.sleep(0.001)


def main():
    socket_path, folder, port, spki, wav = sys.argv[1:6]
    flooding = len(sys.argv) > 6 and sys.argv[6] == "flood"
    port = int(port)
    make_account(socket_path, port)

    options = Options()
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--use-fake-ui-for-media-stream",
                 "--use-fake-device-for-media-stream", "--use-file-for-fake-audio-capture=" + wav,
                 "--allow-loopback-in-peer-connection", "--ignore-certificate-errors-spki-list=" + spki,
                 "--disable-features=WebRtcHideLocalIpsWithMdns", "--user-data-dir=" + tempfile.mkdtemp(dir=folder)):
        options.add_argument(flag)
    options.binary_location = "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    stop = threading.Event()
    counter = [0]
    flooder = threading.Thread(target=flood, args=(port, stop, counter), daemon=True)
    try:
        driver.set_script_timeout(60)
        driver.get("https://127.0.0.1:%d/" % port)
        if flooding:
            flooder.start()
        result = driver.execute_async_script(PAGE_SCRIPT)
        stop.set()
        print(json.dumps({k: v for k, v in result.items() if k != "answerSdp"}))
        if result.get("error"):
            fail("page: %s" % result["error"])
        if result.get("login") != 200 or result.get("connect") != 200:
            fail("sign-in %s, connect %s" % (result.get("login"), result.get("connect")))
        if result.get("answerBeforeConnect"):
            fail("the answer came before /connect: the offer was not held")
        if result.get("answerAfterConnectMs", -1) < 0:
            fail("no answer after /connect: %s" % result.get("frames"))
        if result.get("dtls") != "connected" or not result.get("pair") or not result.get("remoteInbound"):
            fail("call: dtls %s, succeeded pair %s, remote-inbound-rtp %s, state %s" % (
                result.get("dtls"), result.get("pair"), result.get("remoteInbound"), result.get("connectionState")))
        if flooding:
            print("flood: %d datagrams" % counter[0])
            if counter[0] < 1000:
                fail("the flood sent only %d datagrams" % counter[0])
        # Closing the page ends the websocket; the engine removes the connection.
        driver.get("about:blank")
        print("page closed")
    finally:
        stop.set()
        driver.quit()


if __name__ == "__main__":
    main()
