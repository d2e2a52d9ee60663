"""Encrypted panel audio in headless Chromium: the page sends its ML-KEM
hello (media true), the test decapsulates the engine's ciphertext with
@noble/post-quantum, and the page derives the connection's media key by
HKDF and its frame key by PBKDF2 with Web Crypto. An encoded transform
(RTCRtpScriptTransform in a worker) encrypts each Opus frame it sends in the
panel frame format (first byte clear, AES-128-GCM, tag, IV, 0x0C 0x00) and
decrypts each frame it receives, dropping what does not decrypt; with plain
set it sends its frames unencrypted."""

import json

from orvex_grpc import fail
from panel_page import LISTEN_SCRIPT

WORKER = r"""
const counts = {sent: 0, opened: 0, failed: 0, plain: 0};
setInterval(() => postMessage(counts), 200);
const join = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
};
onrtctransform = (event) => {
  const t = event.transformer;
  const {side, key: rawKey, plain} = t.options;
  const key = crypto.subtle.importKey('raw', new Uint8Array(rawKey), 'AES-GCM', false, ['encrypt', 'decrypt']);
  t.readable.pipeThrough(new TransformStream({async transform(frame, controller) {
    const data = new Uint8Array(frame.data);
    const k = await key;
    if (side === 'send') {
      if (!plain && data.length > 0) {
        const iv = crypto.getRandomValues(new Uint8Array(12));
        const sealed = new Uint8Array(await crypto.subtle.encrypt(
            {name: 'AES-GCM', iv, additionalData: data.subarray(0, 1)}, k, data.subarray(1)));
        frame.data = join(data.subarray(0, 1), sealed, iv, Uint8Array.from([12, 0])).buffer;
      }
      counts.sent++;
      controller.enqueue(frame);
      return;
    }
    const n = data.length;
    if (n < 31 || data[n - 2] !== 12 || data[n - 1] !== 0) { counts.plain++; return; }
    try {
      const opened = new Uint8Array(await crypto.subtle.decrypt(
          {name: 'AES-GCM', iv: data.subarray(n - 14, n - 2), additionalData: data.subarray(0, 1)}, k,
          join(data.subarray(1, n - 30), data.subarray(n - 30, n - 14))));
      frame.data = join(data.subarray(0, 1), opened).buffer;
      counts.opened++;
      controller.enqueue(frame);
    } catch (e) { counts.failed++; }
  }})).pipeTo(t.writable);
};
"""

HELLO_SCRIPT = r"""
const [user, role, publicKey] = [arguments[0], arguments[1], arguments[2]];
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
    window.orvexPost = post;
    ws.onmessage = async (event) => {
      const frame = JSON.parse(event.data);
      window.orvexFrames.push(frame);
      if (frame.type === 'connection') window.orvexToken = frame.token;
      const pc = window.orvexPeer;
      if (frame.type === 'answer' && pc) await pc.setRemoteDescription({type: 'answer', sdp: frame.sdp});
      if (frame.type === 'candidate' && pc) {
        try { await pc.addIceCandidate({candidate: frame.candidate, sdpMid: frame.sdpMid}); } catch (e) {}
      }
    };
    await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
    while (!window.orvexToken) await new Promise(r => setTimeout(r, 20));
    ws.send(JSON.stringify({type: 'orvex.mlkem_hello', publicKey, media: true}));
    const deadline = performance.now() + 20000;
    let key;
    while (!(key = window.orvexFrames.find(f => f.type === 'orvex.mlkem_key')) && performance.now() < deadline)
      await new Promise(r => setTimeout(r, 20));
    result.key = key;
  } catch (e) {
    result.error = String(e);
  }
  done(result);
})();
"""

CALL_SCRIPT = LISTEN_SCRIPT + r"""
const [secretHex, plain, salt, workerSource] = [arguments[0], arguments[1], arguments[2], arguments[3]];
const done = arguments[arguments.length - 1];
(async () => {
  const result = {};
  try {
    const secret = Uint8Array.from(secretHex.match(/../g).map(h => parseInt(h, 16)));
    const hkdf = await crypto.subtle.importKey('raw', secret, 'HKDF', false, ['deriveBits']);
    const mediaKey = await crypto.subtle.deriveBits({name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0),
        info: new TextEncoder().encode('orvex-panel media v1')}, hkdf, 256);
    const pbkdf2 = await crypto.subtle.importKey('raw', mediaKey, 'PBKDF2', false, ['deriveBits']);
    const frameKey = Array.from(new Uint8Array(await crypto.subtle.deriveBits({name: 'PBKDF2', hash: 'SHA-256',
        salt: new TextEncoder().encode(salt), iterations: 100000}, pbkdf2, 128)));
    const worker = new Worker(URL.createObjectURL(new Blob([workerSource], {type: 'text/javascript'})));
    window.orvexCounts = {};
    worker.onmessage = (event) => { window.orvexCounts = event.data; };
    const pc = new RTCPeerConnection({iceServers: []});
    window.orvexPeer = pc;
    pc.ontrack = orvexListen;
    const mic = await navigator.mediaDevices.getUserMedia({audio: {
        echoCancellation: false, noiseSuppression: false, autoGainControl: false}});
    for (const track of mic.getTracks()) {
      const sender = pc.addTrack(track, mic);
      sender.transform = new RTCRtpScriptTransform(worker, {side: 'send', key: frameKey, plain});
    }
    // The receiving transform is set before the answer, so that no frame passes it.
    for (const transceiver of pc.getTransceivers())
      transceiver.receiver.transform = new RTCRtpScriptTransform(worker, {side: 'receive', key: frameKey, plain});
    pc.onicecandidate = (event) => {
      if (event.candidate) window.orvexSocket.send(JSON.stringify({type: 'candidate',
          candidate: event.candidate.candidate, sdpMid: event.candidate.sdpMid}));
    };
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    window.orvexSocket.send(JSON.stringify({type: 'offer', sdp: offer.sdp}));
    result.connect = (await window.orvexPost('/connect', {connToken: window.orvexToken, protocol: 4})).status;
    const deadline = performance.now() + 25000;
    while (performance.now() < deadline && !window.orvexFrames.some(f => f.type === 'orvex.connection_ready'))
      await new Promise(r => setTimeout(r, 100));
    result.ready = window.orvexFrames.some(f => f.type === 'orvex.connection_ready');
  } catch (e) {
    result.error = String(e);
  }
  done(result);
})();
"""


def encrypted_call(page, noble, user, role, salt, plain=False):
    """Signs in, makes the exchange and the call with encrypted (or, plain
    set, unencrypted) frames; returns the frames the page received."""
    keys = noble.keygen()
    hello = page.driver.execute_async_script(HELLO_SCRIPT, user, role, keys["publicKey"])
    if hello.get("error") or not hello.get("key"):
        fail("%s's hello: %s" % (user, hello))
    secret = noble.decapsulate(hello["key"]["ciphertext"], keys["secretKey"])
    result = page.driver.execute_async_script(CALL_SCRIPT, secret, plain, salt, WORKER)
    print("%s: %s" % (user, json.dumps(result)), flush=True)
    if result.get("error") or not result.get("ready"):
        fail("%s's encrypted call: %s" % (user, result))
    return page.frames()


def counts(page):
    return page.driver.execute_script("return window.orvexCounts;")
