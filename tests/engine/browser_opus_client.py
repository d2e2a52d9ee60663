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
The microphone's tone turns its sign once a second (a mark); the tone of
libopus alone and the engine's have no marks. Every output is cut into 0.5 s
windows (Blackman-Harris) in steps of 50 ms, leaving out those that hold a
mark, a hole or the 100 ms after a mark; a window's largest spurious
component is its largest bin more than 50 Hz from the tone, relative to the
tone; its noise floor the power of every bin more than 50 Hz from the tone,
relative to the tone.

The delays: on the talk path the engine's part, from each frame leaving the
page's encoder (the page's clock, read against this process's over the
closest of a few round trips) to the engine's L24 packet holding the frame's
middle sample reaching the raw socket. The frames are placed in the capture
by the marks: each turn of the tone found in libopus's decoding of the
page's frames and in the capture, paired by time (less than half a second
apart) and kept when the frame after it is the same samples in both (the
engine decodes the very frames libopus decoded); each frame is placed by the
mark nearest to it, so a dropout, a concealed packet or a re-anchored
placement spoils or moves only what it touches. The bound is the engine's
own: twice the largest receive margin the engine reports for the page's
microphone (its panel session's core_receive_ms), a slot and half a frame,
whatever the jitter that set that margin. On the listen path the engine's
timestamps carry no clock the page can read: what the engine adds there is
how unevenly its frames arrive against the pace of their RTP timestamps
(above the earliest), which the browser's jitter buffer must cover; the
page's statistics give that buffer's own delay (jitterBufferDelay per
emitted sample), printed only: it is Chromium's choice. Prints per path

  opus LABEL PATH level_dbfs L spurious_db S its_frames_by_libopus_db D
       libopus_db R kbps B frame_ms F worst_window_db W noise_floor_db N
       noise_floor_dbfs NF its_frames_noise_floor_db ND libopus_noise_floor_db NR
  talk:   delay_ms T delay_p5_ms T5 delay_p95_ms T95 marks K lags G,...
          margin_ms M0-M1 clock_round_trip_ms RT clock_moved_ms CM
  listen: send_spread_ms S send_spread_p90_ms S90 send_spread_p99_ms S99
          jitter_buffer_ms J

with the medians over the windows (and over the frames for the talk delay),
and exits 1 with a FAILED line when its tone is off by more than 1 dB, a path's
largest spurious component or noise floor is more than 3 dB worse than libopus
alone (the talk path against libopus decoding the browser's own frames:
Chromium's encoder is its own libopus, not Debian's, and not the engine's
part; the listen path against libopus coding the same tone: the engine's
encoder), fewer than two marks place the talk path's frames, or a delay is
beyond its bound.
"""

import base64
import ctypes
import os
import subprocess
import sys
import tempfile
import threading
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
STEP = RATE // 20
# The microphone's marks: the tone turns its sign every second. A mark is a
# turn after MARK_QUIET of steady tone (the turn detector below QUIET of the
# tone's rms); the spectra leave out SETTLE after a mark (the encoder's
# return to the steady tone).
MARK_PERIOD_S = 1.0
MARK_QUIET = RATE * 30 // 1000
QUIET = 0.2
SETTLE = RATE // 10
FRAME = RATE // 100
# The engine's L24 samples against libopus decoding the same frames in
# floating point: the 24-bit step, with room for the decoders' own rounding.
MATCH = 1e-5
# The engine's part of the talk path, from a frame leaving the page's encoder
# to the L24 packet holding its middle sample, in ms, is bound by the
# engine's own margin M (the panel session's receive margin, whatever the
# jitter that set it): the browser receiver re-anchors once a second when
# the earliest packets' lead exceeds 2 M and a slot (10 ms), and the middle
# sample is half a frame (5 ms) into its frame; TALK_SLACK_MS holds the
# loopback and the 1 ms L24 packet, and the page's clock is read to half the
# closest round trip on top. No frame leaves the engine before it left the
# page: the earliest delays (5th percentile) are above minus that half.
TALK_SLOT_MS = 10.0
TALK_SLACK_MS = 2.0
# How far the listen stream's frames reach the page behind the pace of their
# timestamps, beyond the earliest, in ms, for half the frames: less than half
# a frame (an engine sending two frames at once every other cycle would give
# half a frame). The engine sends a frame a mixing cycle after its last
# sample, at a steady pace: a median of 0.2-0.7 ms beside a loaded run, up to
# 2.8 ms beside a build as well. The slower frames (90th and 99th
# percentiles, up to 9 and 28 ms there) are printed but not judged: the page
# reads the arrival in its transform, after Chromium's network thread, so on
# a loaded machine they show the host's scheduling, not the engine.
LISTEN_SPREAD_MS = 5.0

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


def marked_tone(seconds):
    """The tone with its sign turned every mark period: whole periods of the
    tone each second, so that the file loops on a turn of its own."""
    x = tone(seconds)
    period = int(MARK_PERIOD_S * RATE)
    for start in range(period, len(x), 2 * period):
        x[start:start + period] *= -1
    return x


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


def envelope(x):
    """The rms of x over each period of the tone ending at each sample."""
    squares = np.concatenate([[0.0], np.cumsum(np.nan_to_num(x) ** 2)])
    period = RATE // TONE_HZ
    out = np.zeros(len(x))
    out[period - 1:] = np.sqrt(np.maximum(squares[period:] - squares[:-period], 0) / period)
    return out


def turns(x):
    """The envelope of x plus x half a period of the tone before: nothing of
    a steady tone, twice the tone for half a period where its sign turns."""
    half = RATE // TONE_HZ // 2
    y = np.nan_to_num(x).copy()
    y[half:] += y[:-half]
    y[:half] = 0
    return envelope(y)


def disturbed(x):
    """Where x does not hold the steady tone: a hole or a quiet stretch (its
    envelope short of half the tone's rms), or a mark's turn."""
    rms = AMPLITUDE / np.sqrt(2)
    return (envelope(x) < rms / 2) | (turns(x) > QUIET * rms)


def windows_of(x):
    """(level dBFS of the tone, largest spurious component dB relative to it,
    noise floor dB relative to it) of each 0.5 s window of x, in steps of
    STEP, that holds the steady tone throughout and follows at least SETTLE
    of it: the marks, a capture's holes and the encoder's settling after a
    mark are left out. The noise floor is the power of every bin more than 50 Hz
    from the tone (the windowed spectrum's power scaled to the signal's by
    the window's own power), the spurious components included."""
    w = blackman_harris(WINDOW)
    bins = np.fft.rfftfreq(WINDOW, 1 / RATE)
    near = np.abs(bins - TONE_HZ) <= 50
    # The disturbed samples, counted up to each sample.
    short = np.concatenate([[0], np.cumsum(disturbed(x))])
    out = []
    for start in range(SETTLE, len(x) - WINDOW + 1, STEP):
        if short[start + WINDOW] - short[start - SETTLE] > 0:
            continue
        transform = np.abs(np.fft.rfft(x[start:start + WINDOW] * w))
        spectrum = transform * 2 / w.sum()
        peak = spectrum[near].max()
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


def onsets(x):
    """Where x turns the tone's sign at a mark: the first sample at which its
    turns reach half the tone's rms after at least MARK_QUIET below QUIET of
    it, with no hole (NaN) from there to a frame after."""
    env = turns(x)
    rms = AMPLITUDE / np.sqrt(2)
    quiet = np.concatenate([[0], np.cumsum(env < QUIET * rms)])
    holes = np.concatenate([[0], np.cumsum(np.isnan(x))])
    high = env >= rms / 2
    out = []
    for n in np.flatnonzero(high[1:] & ~high[:-1]) + 1:
        lo, hi = n - RATE // TONE_HZ - MARK_QUIET, n - RATE // TONE_HZ
        if lo < 0 or n + FRAME >= len(x):
            continue
        if quiet[hi] - quiet[lo] == MARK_QUIET and holes[n + FRAME] - holes[lo] == 0:
            out.append(int(n))
    return out


def marks(reference, starts, frames, signal, arrival, page_to_monotonic):
    """The marks found in both the reference (libopus decoding the page's
    frames) and the signal (the capture): for each, (where it starts in the
    reference, the lag signal[j] = reference[j - lag]). A capture's mark is
    paired with the reference's whose frame left the page's encoder less
    than half a mark period before the capture received it, and kept when
    the frame that follows the turn matches there sample for sample (the
    engine decodes the very frames libopus decoded)."""
    sent = [(s, f) for f, s in zip(frames, starts) if s >= 0]
    placed = onsets(reference)
    # Each reference mark with the time its frame left the page's encoder.
    holding = np.searchsorted(np.array([s for s, _ in sent]), placed, "right") - 1
    left = [sent[k][1]["at"] / 1000 - page_to_monotonic for k in holding]
    out = []
    for j in onsets(signal):
        for i, at in zip(placed, left):
            if 0 <= arrival[j] - at < MARK_PERIOD_S / 2:
                x, y = reference[i:i + FRAME], signal[j:j + FRAME]
                if np.max(np.abs(x - y)) <= MATCH:
                    out.append((i, j - i))
    return out


def talk_delays(frames, frames_decoded, starts, talk, arrival, page_to_monotonic):
    """For each frame the page sent: the time from its leaving the page's
    encoder to the engine's L24 packet holding its middle sample reaching the
    capture, in ms, placed by the mark nearest to it; and the marks."""
    found = marks(frames_decoded, starts, frames, talk, arrival, page_to_monotonic)
    delays = []
    if not found:
        return delays, found
    at_marks = np.array([i for i, _ in found])
    for k, frame in enumerate(frames):
        if starts[k] < 0:
            continue
        end = starts[k + 1] if k + 1 < len(starts) and starts[k + 1] >= 0 else len(frames_decoded)
        middle = (starts[k] + end) // 2
        j = middle + found[int(np.argmin(np.abs(at_marks - middle)))][1]
        if 0 <= j < len(arrival) and not np.isnan(arrival[j]):
            delays.append(1000 * (arrival[j] - (frame["at"] / 1000 - page_to_monotonic)))
    return delays, found


def send_spread_ms(frames):
    """How unevenly the engine's frames reach the page: each frame's arrival
    less its RTP timestamp's time, the median, 90th and 99th percentiles
    above the earliest."""
    if len(frames) < 100:
        return None
    first = frames[0]["timestamp"]
    offsets = [f["at"] - 1000 * (((f["timestamp"] - first + (1 << 31)) & 0xFFFFFFFF) - (1 << 31)) / RATE
               for f in frames]
    return tuple(float(np.percentile(offsets, q) - np.min(offsets)) for q in (50, 90, 99))


class Margins:
    """The engine's receive margin for the page's microphone (the panel
    session's core_receive_ms), read every 50 ms until stopped."""

    def __init__(self, engine):
        self.values = []
        self.stopped = threading.Event()
        self.reader = threading.Thread(target=self.read, args=(engine,), daemon=True)
        self.reader.start()

    def read(self, engine):
        while not self.stopped.wait(0.05):
            try:
                sessions = engine.invoke("WebUserService", "GetPanelSessions", {}).sessions
            except Exception:  # the engine is going away: the margins so far stand
                return
            self.values += [s.core_receive_ms for s in sessions if s.HasField("core_receive_ms")]

    def stop(self):
        self.stopped.set()
        self.reader.join()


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
    # 30 s of whole periods: the fake microphone loops the marked tone
    # seamlessly; libopus alone codes the tone without its marks.
    wav, plain = os.path.join(folder, "tone-1k-marked.wav"), os.path.join(folder, "tone-1k.wav")
    write_wav16(wav, marked_tone(30))
    write_wav16(plain, tone(30))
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
        margins = Margins(engine)  # from before the receiver's placement settles
        time.sleep(2.0)  # both encoders past their start
        page_to_monotonic, round_trip = page_clock(driver)
        captured_from = len(capture.packets)
        record = driver.execute_async_script(RECORD_SCRIPT, 4)
        margins.stop()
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
        talk = talk / 2**23
        sent = record["frames"]["sent"]
        frames_decoded, starts = decoded(sent)
        delays, found = talk_delays(sent, frames_decoded, starts, talk, arrival, page_to_monotonic)
        if len(found) < 2 or len(delays) < 100:
            failures.append("talk: %d marks of the page's frames found in the capture, %d frames placed" % (
                len(found), len(delays)))
            delays = [float("nan")]
        delay = np.percentile(delays, [5, 50, 95])
        judge(label, "talk", np.nan_to_num(talk), sent, (after["sentBytes"] - before["sentBytes"]) / seconds,
              (after["sentPackets"] - before["sentPackets"]) / seconds, plain, "voice", "frames", failures,
              "delay_ms %.1f delay_p5_ms %.1f delay_p95_ms %.1f marks %d lags %s margin_ms %.1f-%.1f "
              "clock_round_trip_ms %.2f clock_moved_ms %.2f" % (
                  delay[1], delay[0], delay[2], len(found), ",".join(str(lag) for _, lag in found),
                  min(margins.values or [float("nan")]), max(margins.values or [float("nan")]), 1000 * round_trip,
                  1000 * (page_after - page_to_monotonic)))
        clock = 1000 * round_trip / 2
        most = 2 * max(margins.values or [0.0]) + TALK_SLOT_MS + 1000 * FRAME / RATE / 2 + TALK_SLACK_MS + clock
        if not delay[1] <= most:
            failures.append("talk: the engine's part of the delay is %.1f ms, more than %.1f ms (its margin "
                            "reached %.1f ms)" % (delay[1], most, max(margins.values or [0.0])))
        if not delay[0] >= -clock:
            failures.append("talk: frames left the engine %.1f ms before they left the page (its clock read "
                            "to %.1f ms)" % (-delay[0], clock))
    heard = np.frombuffer(base64.b64decode(record["heard"]), dtype="<f4").astype(np.float64)
    received = record["frames"]["received"]
    spread = send_spread_ms(received)
    emitted = after.get("jitterBufferEmitted", 0) - before.get("jitterBufferEmitted", 0)
    jitter_buffer = 1000 * (after.get("jitterBufferDelay", 0) - before.get("jitterBufferDelay", 0)) / max(emitted, 1)
    judge(label, "listen", heard, received,
          (after["receivedBytes"] - before["receivedBytes"]) / seconds,
          (after["receivedPackets"] - before["receivedPackets"]) / seconds, plain, "restricted-lowdelay", "file", failures,
          "send_spread_ms %.1f send_spread_p90_ms %.1f send_spread_p99_ms %.1f jitter_buffer_ms %.1f" % (
              *(spread or (float("nan"),) * 3), jitter_buffer))
    if spread is None or spread[0] >= LISTEN_SPREAD_MS:
        failures.append("listen: half the engine's frames reach the page %s ms or more behind their timestamps' "
                        "pace, not less than %g ms" % (spread and "%.1f" % spread[0], LISTEN_SPREAD_MS))
    if failures:
        fail("; ".join(failures))
    print("done", flush=True)


if __name__ == "__main__":
    main()
