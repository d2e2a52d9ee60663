"""Client of BrowserOpusProcessTest: what the two Opus paths of a browser panel
add to a tone, against what libopus alone does to the same tone at the same
bitrate and frame size.

  SOCKET DATA_FOLDER PORT SPKI LABEL

  talk    headless Chromium's fake microphone plays a 1 kHz sine at -12 dBFS
          (a WAV file of whole periods, so that its loop does not break it);
          the browser encodes it with Opus, the engine decodes it, and the
          microphone channel is routed into an outbound L24 stream that a raw
          socket captures
  listen  an engine tone of 1 kHz at -12 dBFS routed into the browser's listen
          stream: the engine encodes it with Opus, Chromium decodes it, and the
          page records what reaches its WebAudio graph (a ScriptProcessor)

Each path's bitrate and frame size are read from the page's WebRTC statistics
(payload bytes and packets a second), and the page keeps a copy of every
encoded frame of both directions while it records (encoded insertable
streams). Beside each path, Debian's libopus (libopus0) alone:
  - decodes the very frames that crossed the path (through ctypes), and
  - codes the same tone at that bitrate and frame size through GStreamer's
    opusenc and opusdec: in Opus voice mode for the browser's encoder (WebRTC's
    for a mono microphone), in restricted low delay for the engine's.
Every output is cut into 0.5 s windows (Blackman-Harris); a window's largest
spurious component is its largest bin more than 50 Hz from the tone, relative
to the tone. Prints per path

  opus LABEL PATH level_dbfs L spurious_db S its_frames_by_libopus_db D
       libopus_db R kbps B frame_ms F worst_window_db W

with the medians over the windows, and exits 1 with a FAILED line when its tone
is off by more than 1 dB or a path is more than 3 dB worse than libopus alone:
the talk path against libopus decoding the browser's own frames (Chromium's
encoder is its own libopus, not Debian's, and not the engine's part), the
listen path against libopus coding the same tone (the engine's encoder).
"""

import base64
import ctypes
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from orvex_grpc import Engine, fail
from browser_audio_client import (STREAM_ID, TONE_ID, call_script, chromium, invoke, listen_stream_of, microphone_of,
                                  route_both_ways, wait_for)
from browser_panel_client import make_account
from transparent_audio_client import Capture

RATE = 48000
TONE_HZ = 1000
TONE_DBFS = -12.0
AMPLITUDE = 10 ** (TONE_DBFS / 20)
WINDOW = RATE // 2
MARGIN_DB = 3.0

# The encoded frames both ways pass through the page, which keeps a copy of
# each while it records; what reaches the page's WebAudio graph is recorded.
CALL_SCRIPT = call_script(r"""
    const pc = new RTCPeerConnection({iceServers: [], encodedInsertableStreams: true});
    window.orvexHeard = [];
    window.orvexEncoded = {sent: [], received: []};
    window.orvexRecording = false;
    const keep = (streams, list) => streams.readable.pipeThrough(new TransformStream({transform(frame, out) {
      if (window.orvexRecording) list.push(btoa(String.fromCharCode.apply(null, new Uint8Array(frame.data))));
      out.enqueue(frame);
    }})).pipeTo(streams.writable);
    pc.ontrack = (event) => {
      keep(event.receiver.createEncodedStreams(), window.orvexEncoded.received);
      const stream = event.streams[0] || new MediaStream([event.track]);
      const context = new AudioContext({sampleRate: 48000});
      const source = context.createMediaStreamSource(stream);
      const recorder = context.createScriptProcessor(4096, 1, 1);
      recorder.onaudioprocess = (e) => {
        if (window.orvexRecording) window.orvexHeard.push(new Float32Array(e.inputBuffer.getChannelData(0)));
      };
      source.connect(recorder);
      recorder.connect(context.destination);
      // Chromium plays a remote WebRTC stream into WebAudio only when an element consumes it.
      const audio = new Audio();
      audio.srcObject = stream;
      audio.volume = 0;
      audio.play().catch(() => {});
      window.orvexContext = context;
    };""", "keep(pc.addTrack(track, stream).createEncodedStreams(), window.orvexEncoded.sent)")

# Records `seconds` of what the page hears and reads the RTP counters of both
# directions before and after: the payload bitrate and the packet rate.
RECORD_SCRIPT = r"""
const seconds = arguments[0];
const done = arguments[arguments.length - 1];
(async () => {
  const counters = async () => {
    const out = {at: performance.now()};
    (await window.orvexPeer.getStats()).forEach(s => {
      if (s.kind !== 'audio') return;
      if (s.type === 'outbound-rtp') { out.sentBytes = s.bytesSent; out.sentPackets = s.packetsSent; }
      if (s.type === 'inbound-rtp') { out.receivedBytes = s.bytesReceived; out.receivedPackets = s.packetsReceived; }
    });
    return out;
  };
  if (window.orvexContext && window.orvexContext.state !== 'running') await window.orvexContext.resume().catch(() => {});
  const before = await counters();
  window.orvexHeard = [];
  window.orvexEncoded.sent.length = 0;
  window.orvexEncoded.received.length = 0;
  window.orvexRecording = true;
  await new Promise(r => setTimeout(r, seconds * 1000));
  window.orvexRecording = false;
  const after = await counters();
  let length = 0;
  for (const b of window.orvexHeard) length += b.length;
  const all = new Float32Array(length);
  let at = 0;
  for (const b of window.orvexHeard) { all.set(b, at); at += b.length; }
  const bytes = new Uint8Array(all.buffer);
  let text = '';
  for (let i = 0; i < bytes.length; i += 8192) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
  done({before, after, heard: btoa(text), frames: window.orvexEncoded});
})();
"""


def tone(seconds):
    n = np.arange(int(seconds * RATE))
    return AMPLITUDE * np.sin(2 * np.pi * TONE_HZ * n / RATE)


def write_wav16(path, x):
    data = np.round(x * 32767).astype("<i2").tobytes()
    header = (b"RIFF" + (36 + len(data)).to_bytes(4, "little") + b"WAVEfmt " + (16).to_bytes(4, "little") +
              (1).to_bytes(2, "little") + (1).to_bytes(2, "little") + RATE.to_bytes(4, "little") +
              (2 * RATE).to_bytes(4, "little") + (2).to_bytes(2, "little") + (16).to_bytes(2, "little") +
              b"data" + len(data).to_bytes(4, "little"))
    with open(path, "wb") as f:
        f.write(header + data)


def libopus(wav, bitrate, frame_ms, audio_type):
    """The tone through GStreamer's opusenc and opusdec (Debian's libopus)."""
    out = tempfile.NamedTemporaryFile(suffix=".raw", delete=False).name
    frame = min((2.5, 5, 10, 20, 40, 60), key=lambda f: abs(f - frame_ms))
    command = ["gst-launch-1.0", "-q", "filesrc", "location=" + wav, "!", "wavparse", "!", "audioconvert", "!",
               "opusenc", "bitrate=%d" % bitrate, "frame-size=%s" % ("%g" % frame), "audio-type=" + audio_type,
               "bandwidth=auto", "complexity=9", "inband-fec=true", "!", "opusdec", "!", "audioconvert", "!",
               "audio/x-raw,format=F32LE,rate=48000,channels=1", "!", "filesink", "location=" + out]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    if done.returncode != 0:
        fail("libopus through GStreamer: %s" % done.stdout.decode(errors="replace"))
    samples = np.fromfile(out, dtype="<f4").astype(np.float64)
    os.unlink(out)
    return samples


def decoded(frames):
    """The page's copies of one direction's Opus frames decoded by Debian's
    libopus (libopus0), in order, at 48 kHz mono."""
    opus = ctypes.CDLL("libopus.so.0")
    opus.opus_decoder_create.restype = ctypes.c_void_p
    opus.opus_decode_float.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32,
                                       ctypes.POINTER(ctypes.c_float), ctypes.c_int, ctypes.c_int]
    opus.opus_decoder_destroy.argtypes = [ctypes.c_void_p]
    error = ctypes.c_int(0)
    decoder = opus.opus_decoder_create(RATE, 1, ctypes.byref(error))
    if not decoder or error.value != 0:
        fail("opus_decoder_create: %d" % error.value)
    out = (ctypes.c_float * 5760)()
    pieces = []
    for text in frames:
        data = base64.b64decode(text)
        n = opus.opus_decode_float(decoder, data, len(data), out, 5760, 0)
        if n > 0:
            pieces.append(np.frombuffer(out, dtype=np.float32, count=n).astype(np.float64))
    opus.opus_decoder_destroy(decoder)
    return np.concatenate(pieces) if pieces else np.zeros(0)


def blackman_harris(n):
    k = 2 * np.pi * np.arange(n) / (n - 1)
    return 0.35875 - 0.48829 * np.cos(k) + 0.14128 * np.cos(2 * k) - 0.01168 * np.cos(3 * k)


def windows_of(x):
    """(level dBFS of the tone, largest spurious component dB relative to it)
    of each 0.5 s window of x, in steps of 0.25 s."""
    w = blackman_harris(WINDOW)
    bins = np.fft.rfftfreq(WINDOW, 1 / RATE)
    near = np.abs(bins - TONE_HZ) <= 50
    out = []
    for start in range(0, len(x) - WINDOW + 1, WINDOW // 2):
        spectrum = np.abs(np.fft.rfft(x[start:start + WINDOW] * w)) * 2 / w.sum()
        peak = spectrum[near].max()
        if peak < AMPLITUDE / 10:
            continue  # not the tone: a start, an end or a hole
        out.append((20 * np.log10(peak), 20 * np.log10(spectrum[~near].max() / peak)))
    return out


def median_spurious(x):
    measured = windows_of(x)
    return float(np.median([m[1] for m in measured])) if measured else 0.0


def judge(label, name, heard, frames, bytes_per_s, packets_per_s, wav, audio_type, bound, failures):
    """bound: "frames" holds the path to libopus decoding the very frames
    that crossed it (the far end's encoder is not the engine's), "file" to
    libopus coding the same file."""
    measured = windows_of(heard)
    if len(measured) < 4:
        failures.append("%s: the tone was heard in %d windows of 0.5 s" % (name, len(measured)))
        return
    kbps = 8 * bytes_per_s / 1000
    frame_ms = 1000 / packets_per_s
    alone = median_spurious(libopus(wav, int(round(kbps)) * 1000, frame_ms, audio_type)[RATE:])
    same_frames = median_spurious(decoded(frames))
    level = float(np.median([m[0] for m in measured]))
    spurious = float(np.median([m[1] for m in measured]))
    print("opus %s %s level_dbfs %.2f spurious_db %.1f its_frames_by_libopus_db %.1f libopus_db %.1f kbps %.1f "
          "frame_ms %.1f worst_window_db %.1f" % (label, name, level, spurious, same_frames, alone, kbps, frame_ms,
                                                  max(m[1] for m in measured)), flush=True)
    if abs(level - TONE_DBFS) > 1.0:
        failures.append("%s: the tone arrived at %.2f dBFS, not %.1f" % (name, level, TONE_DBFS))
    reference = same_frames if bound == "frames" else alone
    if spurious > reference + MARGIN_DB:
        failures.append("%s: the largest spurious component is %.1f dB, libopus alone gives %.1f dB" % (
            name, spurious, reference))


def main():
    socket_path, folder, port, spki, label = sys.argv[1:6]
    port = int(port)
    wav = os.path.join(folder, "tone-1k.wav")
    write_wav16(wav, tone(30))  # 30,000 whole periods: the fake microphone loops it seamlessly
    make_account(socket_path, port)
    engine = Engine(socket_path)
    capture = Capture()
    invoke(engine, "ToneChannelService", "AddToneChannels", {"channels": [{
        "sessionId": TONE_ID, "frequency": TONE_HZ, "gain": TONE_DBFS, "sampleRate": RATE,
        "shape": "TONE_SHAPE_SINE_WAVE"}]})
    invoke(engine, "OutboundAudioService", "AddOutboundAudioStreams", {"streams": [{
        "sessionId": STREAM_ID, "numberOfChannels": 1, "sampleRate": RATE, "codec": "CODEC_L24",
        "packetTime": "PACKETTIME_1MS", "sessionVersion": 1,
        "destinationAddresses": [{"ipAddress": "127.0.0.1", "port": capture.port}]}]})

    driver = chromium(folder, spki, wav)
    try:
        driver.set_script_timeout(60)
        driver.get("https://127.0.0.1:%d/" % port)
        result = driver.execute_async_script(CALL_SCRIPT)
        if result.get("error") or result.get("connectionState") != "connected":
            fail("call: %s" % result)
        fmtp = [line for line in result.get("answer", "").splitlines() if line.startswith("a=fmtp:")]
        print("answer %s" % " | ".join(fmtp), flush=True)
        connection = wait_for("the microphone channel", lambda: microphone_of(engine))
        listen = wait_for("the listen stream", lambda: listen_stream_of(folder, connection))
        route_both_ways(engine, connection, listen)
        time.sleep(2.0)  # both encoders past their start
        captured_from = len(capture.packets)
        record = driver.execute_async_script(RECORD_SCRIPT, 4)
        captured_to = len(capture.packets)
    finally:
        driver.quit()
    capture.stop()
    engine.close()

    before, after = record["before"], record["after"]
    seconds = (after["at"] - before["at"]) / 1000
    failures = []
    # What the engine sent of the microphone while the page recorded: 1 ms
    # packets of 24-bit samples, put in timestamp order.
    capture.packets = capture.packets[captured_from:captured_to]
    if len(capture.packets) < 3000:
        failures.append("talk: %d packets of the microphone captured" % len(capture.packets))
    else:
        talk, _ = capture.samples()
        talk = np.nan_to_num(talk) / 2**23
        judge(label, "talk", talk, record["frames"]["sent"], (after["sentBytes"] - before["sentBytes"]) / seconds,
              (after["sentPackets"] - before["sentPackets"]) / seconds, wav, "voice", "frames", failures)
    heard = np.frombuffer(base64.b64decode(record["heard"]), dtype="<f4").astype(np.float64)
    judge(label, "listen", heard, record["frames"]["received"],
          (after["receivedBytes"] - before["receivedBytes"]) / seconds,
          (after["receivedPackets"] - before["receivedPackets"]) / seconds, wav, "restricted-lowdelay", "file", failures)
    if failures:
        fail("; ".join(failures))
    print("done", flush=True)


if __name__ == "__main__":
    main()
