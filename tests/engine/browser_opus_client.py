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
to the tone; its noise floor the power of every bin more than 50 Hz from the
tone, relative to the tone.

The delays: on the talk path the engine's part, from each frame leaving the
page's encoder (the page's clock, read against this process's over the
closest of a few round trips) to the engine's L24 packet holding the frame's
middle sample reaching the raw socket; the frames are placed in the capture by
cross-correlating what the coding left of the tone in libopus's decoding of
the page's frames and in the capture (the engine decodes the same frames). On
the listen path the engine's timestamps carry no clock the page can read: what
the engine adds there is how unevenly its frames arrive against the pace of
their RTP timestamps (the 99th percentile above the earliest), which the
browser's jitter buffer must cover, and the page's statistics give that
buffer's own delay (jitterBufferDelay per emitted sample). Prints per path

  opus LABEL PATH level_dbfs L spurious_db S its_frames_by_libopus_db D
       libopus_db R kbps B frame_ms F worst_window_db W noise_floor_db N
       noise_floor_dbfs NF its_frames_noise_floor_db ND libopus_noise_floor_db NR
  talk:   delay_ms T delay_p5_ms T5 delay_p95_ms T95 alignment C
          clock_round_trip_ms RT clock_moved_ms M
  listen: send_spread_ms S jitter_buffer_ms J

with the medians over the windows (and over the frames for the talk delay),
and exits 1 with a FAILED line when its tone is off by more than 1 dB, a path's
largest spurious component or noise floor is more than 3 dB worse than libopus
alone (the talk path against libopus decoding the browser's own frames:
Chromium's encoder is its own libopus, not Debian's, and not the engine's
part; the listen path against libopus coding the same tone: the engine's
encoder), or a delay is beyond its bound.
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
# The engine's part of the talk path, from a frame leaving the page's encoder
# to the L24 packet holding it, in ms: the browser receiver keeps a packet's
# lead over the readers within twice its largest margin (60 ms) and a slot
# (10 ms); the rest is the loopback and the page's clock read to a few ms.
TALK_DELAY_MS = (0.0, 140.0)
# How far the listen stream's frames may reach the page behind the pace of
# their timestamps, beyond the earliest (99th percentile), in ms: the engine
# sends a frame a mixing cycle after its last sample, at a steady pace.
LISTEN_SPREAD_MS = 5.0
# The page's jitter buffer delay for them, in ms: Chromium's buffer grows with
# the jitter it sees, and an even sender on loopback leaves it at 10-30 ms.
JITTER_BUFFER_MS = 60.0

# The encoded frames both ways pass through the page, which keeps a copy of
# each while it records; what reaches the page's WebAudio graph is recorded.
CALL_SCRIPT = call_script(r"""
    const pc = new RTCPeerConnection({iceServers: [], encodedInsertableStreams: true});
    window.orvexHeard = [];
    window.orvexEncoded = {sent: [], received: []};
    window.orvexRecording = false;
    const keep = (streams, list) => streams.readable.pipeThrough(new TransformStream({transform(frame, out) {
      if (window.orvexRecording) list.push({at: performance.timeOrigin + performance.now(), timestamp: frame.timestamp,
                                            data: btoa(String.fromCharCode.apply(null, new Uint8Array(frame.data)))});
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
      if (s.type === 'inbound-rtp') {
        out.receivedBytes = s.bytesReceived; out.receivedPackets = s.packetsReceived;
        out.jitterBufferDelay = s.jitterBufferDelay; out.jitterBufferEmitted = s.jitterBufferEmittedCount;
      }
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
    libopus (libopus0), in order, at 48 kHz mono; and where each frame's
    samples start in them."""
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
    pieces, starts, at = [], [], 0
    for frame in frames:
        data = base64.b64decode(frame["data"])
        n = opus.opus_decode_float(decoder, data, len(data), out, 5760, 0)
        starts.append(at if n > 0 else -1)
        if n > 0:
            pieces.append(np.frombuffer(out, dtype=np.float32, count=n).astype(np.float64))
            at += n
    opus.opus_decoder_destroy(decoder)
    return (np.concatenate(pieces) if pieces else np.zeros(0)), starts


def blackman_harris(n):
    k = 2 * np.pi * np.arange(n) / (n - 1)
    return 0.35875 - 0.48829 * np.cos(k) + 0.14128 * np.cos(2 * k) - 0.01168 * np.cos(3 * k)


def windows_of(x):
    """(level dBFS of the tone, largest spurious component dB relative to it,
    noise floor dB relative to it) of each 0.5 s window of x, in steps of
    0.25 s. The noise floor is the power of every bin more than 50 Hz from
    the tone (the windowed spectrum's power scaled to the signal's by the
    window's own power), the spurious components included."""
    w = blackman_harris(WINDOW)
    bins = np.fft.rfftfreq(WINDOW, 1 / RATE)
    near = np.abs(bins - TONE_HZ) <= 50
    out = []
    for start in range(0, len(x) - WINDOW + 1, WINDOW // 2):
        transform = np.abs(np.fft.rfft(x[start:start + WINDOW] * w))
        spectrum = transform * 2 / w.sum()
        peak = spectrum[near].max()
        if peak < AMPLITUDE / 10:
            continue  # not the tone: a start, an end or a hole
        residual = 2 * np.sum(transform[~near] ** 2) / (WINDOW * np.sum(w ** 2))
        out.append((20 * np.log10(peak), 20 * np.log10(spectrum[~near].max() / peak),
                    10 * np.log10(max(residual, 1e-30) / (peak ** 2 / 2))))
    return out


def medians(x):
    """The medians over the windows of x: (level, spurious, noise floor)."""
    measured = windows_of(x)
    if not measured:
        return (0.0, 0.0, 0.0)
    return tuple(float(np.median([m[k] for m in measured])) for k in range(3))


def without_tone(x):
    """What the coding left of the tone in x: each 0.1 s of x less its own
    least-squares fit of the tone (a glitch spoils only its own block), the
    first and last block left out (a decoder's start, a capture's last
    packet). It is not periodic, so it aligns two copies of one path."""
    block = RATE // 10
    phase = 2 * np.pi * TONE_HZ * np.arange(block) / RATE
    basis = np.stack([np.sin(phase), np.cos(phase), np.ones(block)], axis=1)
    out = np.zeros(len(x))
    for start in range(block, len(x) - 2 * block + 1, block):
        piece = x[start:start + block]
        fit, *_ = np.linalg.lstsq(basis, piece, rcond=None)
        out[start:start + block] = piece - basis @ fit
    return out


def alignment(reference, signal):
    """The lag (signal[j] is reference[j - lag]) and the correlation of the
    two residuals there, where both hold one."""
    a, b = without_tone(reference), without_tone(signal)
    n = 1 << int(np.ceil(np.log2(len(a) + len(b))))
    c = np.fft.irfft(np.fft.rfft(b, n) * np.conj(np.fft.rfft(a, n)), n)
    k = int(np.argmax(c))
    lag = k if k < n // 2 else k - n
    lo, hi = max(0, lag), min(len(b), len(a) + lag)
    if hi - lo < RATE:
        return lag, 0.0
    x, y = a[lo - lag:hi - lag], b[lo:hi]
    both = (x != 0) & (y != 0)  # the blocks each residual holds
    x, y = x[both], y[both]
    return lag, float(np.dot(x, y) / np.sqrt(np.dot(x, x) * np.dot(y, y)))


def talk_delays(frames, frames_decoded, starts, talk, arrival, page_to_monotonic):
    """For each frame the page sent: the time from its leaving the page's
    encoder to the engine's L24 packet holding its middle sample reaching the
    capture, in ms; and the correlation that placed the frames in the capture."""
    lag, correlation = alignment(frames_decoded, talk)
    delays = []
    for k, frame in enumerate(frames):
        if starts[k] < 0:
            continue
        end = starts[k + 1] if k + 1 < len(starts) and starts[k + 1] >= 0 else len(frames_decoded)
        j = (starts[k] + end) // 2 + lag
        if 0 <= j < len(arrival) and not np.isnan(arrival[j]):
            delays.append(1000 * (arrival[j] - (frame["at"] / 1000 - page_to_monotonic)))
    return delays, correlation


def send_spread_ms(frames):
    """How unevenly the engine's frames reach the page: each frame's arrival
    less its RTP timestamp's time, the 99th percentile above the earliest."""
    if len(frames) < 100:
        return None
    first = frames[0]["timestamp"]
    offsets = [f["at"] - 1000 * (((f["timestamp"] - first + (1 << 31)) & 0xFFFFFFFF) - (1 << 31)) / RATE
               for f in frames]
    return float(np.percentile(offsets, 99) - np.min(offsets))


def page_clock(driver):
    """The page's clock (performance.timeOrigin + now, in s) less this
    process's monotonic clock, from the closest of a few round trips."""
    best = None
    for _ in range(7):
        before = time.monotonic()
        page = driver.execute_script("return performance.timeOrigin + performance.now();") / 1000
        after = time.monotonic()
        if best is None or after - before < best[0]:
            best = (after - before, page - (before + after) / 2)
    return best[1], best[0]


def judge(label, name, heard, frames, bytes_per_s, packets_per_s, wav, audio_type, bound, failures, delay):
    """bound: "frames" holds the path to libopus decoding the very frames
    that crossed it (the far end's encoder is not the engine's), "file" to
    libopus coding the same file. delay: the path's delay figures, printed."""
    measured = windows_of(heard)
    if len(measured) < 4:
        failures.append("%s: the tone was heard in %d windows of 0.5 s" % (name, len(measured)))
        return
    kbps = 8 * bytes_per_s / 1000
    frame_ms = 1000 / packets_per_s
    _, alone, alone_floor = medians(libopus(wav, int(round(kbps)) * 1000, frame_ms, audio_type)[RATE:])
    _, same_frames, same_frames_floor = medians(decoded(frames)[0])
    level, spurious, floor = medians(heard)
    print("opus %s %s level_dbfs %.2f spurious_db %.1f its_frames_by_libopus_db %.1f libopus_db %.1f kbps %.1f "
          "frame_ms %.1f worst_window_db %.1f noise_floor_db %.1f noise_floor_dbfs %.1f "
          "its_frames_noise_floor_db %.1f libopus_noise_floor_db %.1f %s" % (
              label, name, level, spurious, same_frames, alone, kbps, frame_ms, max(m[1] for m in measured), floor,
              level + floor, same_frames_floor, alone_floor, delay), flush=True)
    if abs(level - TONE_DBFS) > 1.0:
        failures.append("%s: the tone arrived at %.2f dBFS, not %.1f" % (name, level, TONE_DBFS))
    reference, reference_floor = (same_frames, same_frames_floor) if bound == "frames" else (alone, alone_floor)
    if spurious > reference + MARGIN_DB:
        failures.append("%s: the largest spurious component is %.1f dB, libopus alone gives %.1f dB" % (
            name, spurious, reference))
    if floor > reference_floor + MARGIN_DB:
        failures.append("%s: the noise floor is %.1f dB, libopus alone gives %.1f dB" % (name, floor, reference_floor))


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
        page_to_monotonic, round_trip = page_clock(driver)
        captured_from = len(capture.packets)
        record = driver.execute_async_script(RECORD_SCRIPT, 4)
        captured_to = len(capture.packets)
        page_after, _ = page_clock(driver)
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
        talk, arrival = capture.samples()
        talk = np.nan_to_num(talk) / 2**23
        sent = record["frames"]["sent"]
        frames_decoded, starts = decoded(sent)
        delays, correlation = talk_delays(sent, frames_decoded, starts, talk, arrival, page_to_monotonic)
        if correlation < 0.8 or len(delays) < 100:
            failures.append("talk: the page's frames placed in the capture at a correlation of %.3f, %d frames" % (
                correlation, len(delays)))
            delays = [float("nan")]
        delay = np.percentile(delays, [5, 50, 95])
        judge(label, "talk", talk, sent, (after["sentBytes"] - before["sentBytes"]) / seconds,
              (after["sentPackets"] - before["sentPackets"]) / seconds, wav, "voice", "frames", failures,
              "delay_ms %.1f delay_p5_ms %.1f delay_p95_ms %.1f alignment %.3f clock_round_trip_ms %.2f "
              "clock_moved_ms %.2f" % (delay[1], delay[0], delay[2], correlation, 1000 * round_trip,
                                        1000 * (page_after - page_to_monotonic)))
        if not TALK_DELAY_MS[0] <= delay[1] <= TALK_DELAY_MS[1]:
            failures.append("talk: the engine's part of the delay is %.1f ms, not %g-%g ms" % (
                delay[1], *TALK_DELAY_MS))
    heard = np.frombuffer(base64.b64decode(record["heard"]), dtype="<f4").astype(np.float64)
    received = record["frames"]["received"]
    spread = send_spread_ms(received)
    emitted = after.get("jitterBufferEmitted", 0) - before.get("jitterBufferEmitted", 0)
    jitter_buffer = 1000 * (after.get("jitterBufferDelay", 0) - before.get("jitterBufferDelay", 0)) / max(emitted, 1)
    judge(label, "listen", heard, received,
          (after["receivedBytes"] - before["receivedBytes"]) / seconds,
          (after["receivedPackets"] - before["receivedPackets"]) / seconds, wav, "restricted-lowdelay", "file", failures,
          "send_spread_ms %.1f jitter_buffer_ms %.1f" % (spread if spread is not None else float("nan"), jitter_buffer))
    if spread is None or spread > LISTEN_SPREAD_MS:
        failures.append("listen: the engine's frames reach the page %s ms apart from their timestamps' pace, "
                        "more than %g ms" % (spread, LISTEN_SPREAD_MS))
    if jitter_buffer > JITTER_BUFFER_MS:
        failures.append("listen: the page's jitter buffer holds the engine's frames %.1f ms, more than %g ms" % (
            jitter_buffer, JITTER_BUFFER_MS))
    if failures:
        fail("; ".join(failures))
    print("done", flush=True)


if __name__ == "__main__":
    main()
