"""What the engine's PCM paths do to the samples, judged with numpy on what raw
sockets captured.

  paths SOCKET SECONDS

Sets up, over the engine's local socket, mono 48 kHz 1 ms streams whose
senders follow the engine's media clock (read from the timestamps of the
packets it sends, as AES67 peers share PTP):

  direct    L24 in -> route at 0 dB -> L24 out
  line      L24 in -> the only talker of a party line -> a listener's L24 out
  l16       L16 in -> route at 0 dB -> L24 out
  talkers   two L24 talkers (500 Hz at -20 dBFS, 1250 Hz at -26 dBFS) -> a
            party line -> a listener's L24 out
  wav       a 24-bit 48 kHz WAV file in the audio library -> its player ->
            route at 0 dB -> L24 out
  wav44k1   a 24-bit 44.1 kHz WAV file of a 1 kHz sine at -6 dBFS -> its
            player -> route at 0 dB -> the 48 kHz L24 out (resampled)
  recording the direct path's L24 input -> a 16-bit WAV recording, read back
            from the data folder
  forwarding L24 in -> a packet forwarding stream -> its destination
  routing   L24 in -> an incoming stream of the timestamp-preserving routing
            matrix -> mapped at 0 dB -> an outgoing stream
  wavpack20 WavPack in, blocks the wavpack program coded from 20-bit samples
            -> route at 0 dB -> L24 out
  wavpackfloat WavPack in, blocks the wavpack program coded from 32-bit float
            samples -> route at 0 dB -> L24 out

Each sender sends SECONDS of its sequence (pseudo-random at -20 dBFS peak, or
the sines; the WavPack senders a 1 kHz sine at -20 dBFS, whose 48 samples
are one packet, as the same block in every packet); what each outbound stream sent is put in timestamp order, aligned
with its input by cross-correlation and compared over 2 s in the middle.
Prints one line per path:

  path NAME differing D of N level_db L spurious_db S delay_ms T

and exits 1 with a FAILED line when a path is not what it must be: direct,
line, l16, wav, forwarding, routing and both WavPack paths bit-exact (the 16 bits in the top of the
24 for l16), talkers each at its level within 0.1 dB and the line's output
their exact sum, the recording each 24-bit sample rounded (ties to even) to its
16 bits, and wav44k1 its sine within 0.1 dB with what is left beside the best
fitting 1 kHz sine below -90 dB (the 24-bit words and the resampler leave
about -140 dB; a sample skipped or repeated where the player's blocks meet
leaves about -25 dB). Its line:

  path wav44k1 level_db L residual_db R
"""

import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

from free_ports import free_udp_port
from orvex_grpc import Engine, fail, message

RATE = 48000
FRAMES = 48
WINDOW = 2 * RATE
L24_PEAK = round(0.1 * 2**23)  # -20 dBFS
L16_PEAK = round(0.1 * 2**15)

UDP = 1
L16, L24, WAVPACK = 1, 2, 7
MS1 = 3
COMMON_PTP, INDEPENDENT = 1, 2
OUTBOUND_CHANNEL, INBOUND_CHANNEL, FILE_CHANNEL = 8, 9, 10
RECORDING_WAV = 1
OK = 1


def ticks(t):
    return int(t * RATE) & 0xFFFFFFFF


def signed32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


class Capture:
    """A receiver of one outbound stream: every packet's timestamp, arrival
    time and 24-bit samples; and the engine's media clock as its packets
    tell it (the smallest lag of a timestamp behind the steady clock)."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.packets = []
        self.lag = None
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                data = self.sock.recv(2048)
            except socket.timeout:
                continue
            now = time.monotonic()
            if len(data) < 12 + 3:
                continue
            timestamp = struct.unpack_from(">I", data, 4)[0]
            lag = (ticks(now) - timestamp) & 0xFFFFFFFF
            if self.lag is None or signed32(lag - self.lag) < 0:
                self.lag = lag
            self.packets.append((timestamp, now, data[12:]))

    def media_now(self):
        if len(self.packets) < 300:
            return None
        return (ticks(time.monotonic()) - self.lag) & 0xFFFFFFFF

    def stop(self):
        self.running = False
        self.thread.join()
        self.sock.close()

    def samples(self):
        """The samples in timestamp order from the first packet (a gap holds
        NaN), and for each sample its packet's arrival time."""
        packets = sorted(self.packets, key=lambda p: signed32(p[0] - self.packets[0][0]))
        first = packets[0][0]
        last = max(signed32(p[0] - first) + len(p[2]) // 3 for p in packets)
        values = np.full(last, np.nan)
        arrival = np.full(last, np.nan)
        for timestamp, at, payload in packets:
            b = np.frombuffer(payload[: len(payload) // 3 * 3], dtype=np.uint8).reshape(-1, 3).astype(np.int32)
            v = (b[:, 0] << 16) | (b[:, 1] << 8) | b[:, 2]
            v = np.where(v >= 1 << 23, v - (1 << 24), v)
            start = signed32(timestamp - first)
            values[start : start + len(v)] = v
            arrival[start : start + len(v)] = at
        return values, arrival


def payload(samples, width):
    v = samples.astype(np.int64) & ((1 << (8 * width)) - 1)
    columns = [(v >> (8 * (width - 1 - k))) & 0xFF for k in range(width)]
    return np.stack(columns, axis=1).astype(np.uint8).tobytes()


def channel(kind, session, index=0):
    c = message("AudioChannel")
    c.entity_type = kind
    c.session_id = session
    c.channel_index = index
    return c


def check_status(response, what):
    if list(response.status) != [OK] * len(response.status):
        fail(what + ": " + str(response))


def add_inbound(engine, session, port, codec, clock_reference=COMMON_PTP):
    request = message("AddInboundAudioStreamsRequest")
    s = request.inbound_streams.add()
    s.session_id = session
    s.stream_name = "in %d" % session
    s.number_of_channels = 1
    s.sample_rate = RATE
    s.codec = codec
    s.packet_time = MS1
    s.remote_address.ip_address = "127.0.0.1"
    s.remote_address.port = port
    s.remote_address.transport_protocol = UDP
    s.remote_address.clock_reference = clock_reference
    check_status(engine.call("InboundStreamService", "AddInboundAudioStreams", request), "inbound %d" % session)


def add_outbound(engine, session, port):
    request = message("AddOutboundAudioStreamsRequest")
    s = request.streams.add()
    s.session_id = session
    s.stream_name = "out %d" % session
    s.number_of_channels = 1
    s.sample_rate = RATE
    s.codec = L24
    s.packet_time = MS1
    s.session_version = 1
    s.destination_addresses.add(ip_address="127.0.0.1", port=port, transport_protocol=UDP)
    check_status(engine.call("OutboundAudioService", "AddOutboundAudioStreams", request), "outbound %d" % session)


def route(engine, source, sink, kind=INBOUND_CHANNEL):
    request = message("AddSourceChannelsToOutboundAudioStreamRequest")
    a = request.associations.add()
    a.source_channel.CopyFrom(channel(kind, source))
    a.destination_channel.CopyFrom(channel(OUTBOUND_CHANNEL, sink))
    a.gain = 0
    check_status(engine.call("OutboundAudioService", "AddSourceChannelsToOutboundAudioStream", request),
                 "route %d -> %d" % (source, sink))


def add_forwarding(engine, session, port, destination):
    """A packet forwarding AUDIO stream of one L24 channel, sent on at once."""
    request = message("AddPacketForwardingStreamsRequest")
    s = request.packet_forwarding_streams.add()
    s.session_id = session
    s.stream_name = "forward %d" % session
    s.kind = 1  # AUDIO
    s.number_of_channels = 1
    s.sample_rate = RATE
    s.packet_time = MS1
    s.buffer_milliseconds = 0
    s.source_address.ip_address = "127.0.0.1"
    s.source_address.port = port
    s.source_address.transport_protocol = UDP
    s.destination_addresses.add(ip_address="127.0.0.1", port=destination, transport_protocol=UDP)
    check_status(engine.call("PacketForwardingService", "AddPacketForwardingStreams", request), "forwarding")


def add_routing(engine, stream_id, port, destination):
    """An incoming L24 stream of the routing matrix mapped at 0 dB onto an
    outgoing one, which sends it with the timestamps it arrived with."""
    incoming = message("AddIncomingStreamsRequest")
    s = incoming.streams.add()
    s.stream_id, s.number_of_channels, s.sample_rate = stream_id, 1, RATE
    s.codec, s.packet_time, s.stream_name = L24, MS1, "routed in"
    s.source_address.ip_address, s.source_address.port = "127.0.0.1", port
    check_status(engine.call("StreamRoutingService", "AddIncomingStreams", incoming), "incoming")
    outgoing = message("AddOutgoingStreamsRequest")
    o = outgoing.streams.add()
    o.stream_id, o.number_of_channels, o.sample_rate = stream_id, 1, RATE
    o.codec, o.packet_time, o.session_version, o.stream_name = L24, MS1, 1, "routed out"
    o.destination_addresses.add(ip_address="127.0.0.1", port=destination, transport_protocol=UDP)
    check_status(engine.call("StreamRoutingService", "AddOutgoingStreams", outgoing), "outgoing")
    routing = message("ConfigureStreamRoutingRequest")
    m = routing.mappings.add()
    m.incoming_stream_id, m.incoming_channel_index = stream_id, 0
    m.outgoing_stream_id, m.outgoing_channel_index, m.gain = stream_id, 0, 0.0
    check_status(engine.call("StreamRoutingService", "ConfigureStreamRouting", routing), "mapping")


def party_line(engine, line, talkers, listener):
    request = message("AddPartyLinesRequest")
    p = request.partylines.add()
    p.party_line_id = line
    p.party_line_name = "line %d" % line
    check_status(engine.call("PartyLineService", "AddPartyLines", request), "party line %d" % line)
    joins = [(channel(INBOUND_CHANNEL, t), None) for t in talkers] + [(None, channel(OUTBOUND_CHANNEL, listener))]
    for talk, listen in joins:
        request = message("JoinPartyLineRequest")
        request.party_line_id = line
        if talk is not None:
            request.talk_channel.CopyFrom(talk)
        if listen is not None:
            request.listen_channel.CopyFrom(listen)
        request.listen_db_level = 0
        response = engine.call("PartyLineService", "JoinPartyLine", request)
        if response.status != OK:
            fail("join party line %d: %s" % (line, response))


def write_wav(path, samples, rate=RATE):
    """A mono 24-bit PCM WAV file of the samples (48 kHz unless told)."""
    data = payload(samples, 3)
    data = np.frombuffer(data, dtype=np.uint8).reshape(-1, 3)[:, ::-1].tobytes()  # little-endian
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE" + b"fmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, rate, rate * 3, 3, 24) + b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as f:
        f.write(header + data)


def read_wav16(path):
    """The samples of a mono 16-bit PCM WAV file (its data chunk found by walking the chunks)."""
    with open(path, "rb") as f:
        raw = f.read()
    at = 12
    while at + 8 <= len(raw):
        name, size = raw[at : at + 4], struct.unpack_from("<I", raw, at + 4)[0]
        if name == b"data":
            return np.frombuffer(raw[at + 8 : at + 8 + size], dtype="<i2").astype(np.float64)
        at += 8 + size + (size & 1)
    fail("no data chunk in " + path)


def add_player(engine, session, location):
    request = message("AddAudioFilesRequest")
    f = request.files.add()
    f.session_id = session
    f.file_location = location
    f.channel_count = 1
    f.auto_play = True
    check_status(engine.call("AudioFileService", "AddAudioFiles", request), "player %d" % session)


def add_recording(engine, recording, source):
    request = message("AddAudioRecordingRequest")
    r = request.recording.add()
    r.recording_id = recording
    r.recording_name = "transparent"
    r.file_path = "transparent-{RecordingId}"
    r.number_of_channels = 1
    r.sample_rate = RATE
    r.format = RECORDING_WAV
    check_status(engine.call("AudioRecordingService", "AddAudioRecording", request), "recording")
    request = message("AddInboundChannelsToAudioRecordingRequest")
    request.recording_id = recording
    a = request.channel_associations.add()
    a.source_channel.CopyFrom(channel(INBOUND_CHANNEL, source))
    a.recording_channel_index = 0
    a.gain = 0
    check_status(engine.call("AudioRecordingService", "AddInboundChannelsToAudioRecording", request), "recording source")


def recording_call(engine, method, recording):
    request = message(method + "Request")
    request.recording_id.append(recording)
    return engine.call("AudioRecordingService", method, request)


def tone_amplitude(x, frequency):
    """The amplitude of the component at `frequency` in x (a whole number of
    its periods)."""
    n = np.arange(len(x))
    w = 2 * np.pi * frequency / RATE
    return 2 * abs(np.dot(x, np.exp(-1j * w * n))) / len(x)


def largest_spurious_db(residual, reference_amplitude):
    """The largest component of what a path added, relative to the tone."""
    spectrum = np.abs(np.fft.rfft(residual * np.hanning(len(residual)))) * 2 / (len(residual) * 0.5)
    peak = spectrum.max()
    return -np.inf if peak == 0 else 20 * np.log10(peak / reference_amplitude)


def sine_residual_db(x, frequency):
    """What is left of x beside the least-squares fit of a sine of
    `frequency` and an offset, in dB relative to that sine."""
    n = np.arange(len(x))
    w = 2 * np.pi * frequency * n / RATE
    basis = np.stack([np.cos(w), np.sin(w), np.ones(len(x))], axis=1)
    k, *_ = np.linalg.lstsq(basis, x, rcond=None)
    residual = x - basis @ k
    return 10 * np.log10(np.mean(residual**2) / ((k[0] ** 2 + k[1] ** 2) / 2)), np.hypot(k[0], k[1])


def align(received, sent):
    """The index in `received` at which `sent` begins, by cross-correlation."""
    r = np.nan_to_num(received)
    size = 1 << int(np.ceil(np.log2(len(r) + len(sent))))
    correlation = np.fft.irfft(np.fft.rfft(r, size) * np.conj(np.fft.rfft(sent.astype(np.float64), size)), size)
    return int(np.argmax(correlation[: len(r)]))


def wavpack_block(samples, raw_format):
    """One packet's WavPack block, coded by the wavpack program from mono
    48 kHz raw little-endian samples (bytes) of the given wavpack raw format
    ("20s": 24-bit words holding 20 bits, "32f": floats)."""
    with tempfile.TemporaryDirectory() as folder:
        raw, coded = os.path.join(folder, "in.raw"), os.path.join(folder, "out.wv")
        with open(raw, "wb") as f:
            f.write(samples)
        done = subprocess.run(["/usr/bin/wavpack", "-q", "-y", "--raw-pcm=%d,%s,1,le" % (RATE, raw_format), raw,
                               "-o", coded], capture_output=True, text=True)
        if done.returncode != 0:
            fail("wavpack could not code %s samples: %s" % (raw_format, done.stdout + done.stderr))
        with open(coded, "rb") as f:
            block = f.read()
    if block[:4] != b"wvpk" or struct.unpack_from("<I", block, 4)[0] + 8 != len(block):
        fail("wavpack coded one packet's %s samples as other than one block" % raw_format)
    return block


def paths_command(path, seconds):
    engine = Engine(path)
    total = int(seconds * RATE) // FRAMES * FRAMES
    random = np.random.default_rng(116)
    n = np.arange(total)
    inputs = {
        # session: (codec, samples)
        11: (L24, random.integers(-L24_PEAK, L24_PEAK + 1, total)),
        12: (L16, random.integers(-L16_PEAK, L16_PEAK + 1, total)),
        13: (L24, np.round(L24_PEAK * np.sin(2 * np.pi * 500 * n / RATE)).astype(np.int64)),
        14: (L24, np.round(L24_PEAK / 2 * np.sin(2 * np.pi * 1250 * n / RATE)).astype(np.int64)),
        15: (L24, random.integers(-L24_PEAK, L24_PEAK + 1, total)),
        16: (L24, random.integers(-L24_PEAK, L24_PEAK + 1, total)),
    }
    # The direct path's input into a stream that takes its sender for one on a
    # clock of its own: it holds the audio while it calibrates (about 11 s).
    inputs[17] = inputs[11]
    # One period of a 1 kHz sine is one packet: the same block in every packet
    # is the sine. As 20 bits in 24-bit words, and as floats of the same values.
    period = np.round(L24_PEAK * np.sin(2 * np.pi * 1000 * np.arange(FRAMES) / RATE)).astype(np.int64)
    period20 = (period >> 4) << 4
    little24 = np.frombuffer(payload(period20, 3), dtype=np.uint8).reshape(-1, 3)[:, ::-1].tobytes()
    blocks = {18: wavpack_block(little24, "20s"),
              19: wavpack_block((period / 2.0**23).astype("<f4").tobytes(), "32f")}
    inputs[18] = (WAVPACK, np.tile(period20, total // FRAMES))
    inputs[19] = (WAVPACK, np.tile(period, total // FRAMES))
    # name: (outbound session, expected samples before alignment, what each input sample becomes)
    paths = {
        "direct": (21, inputs[11][1]),
        "line": (22, inputs[11][1]),
        "l16": (23, inputs[12][1] * 256),
        "talkers": (24, inputs[13][1] + inputs[14][1]),
        "wav": (25, random.integers(-L24_PEAK, L24_PEAK + 1, total)),
        # Not outbound streams: input 15 forwarded as it came, input 16
        # through the timestamp-preserving routing matrix.
        "forwarding": (None, inputs[15][1]),
        "routing": (None, inputs[16][1]),
        "wavpack20": (27, inputs[18][1]),
        "wavpackfloat": (28, inputs[19][1]),
    }
    data_folder = os.path.dirname(path)
    library = os.path.join(data_folder, "audio-files")
    os.makedirs(library, exist_ok=True)
    write_wav(os.path.join(library, "transparent.wav"), paths["wav"][1])
    # A file at 44.1 kHz, as most music is, played into the 48 kHz streams.
    tone_peak = round(0.5 * 2**23)
    write_wav(os.path.join(library, "tone-44k1.wav"),
              np.round(tone_peak * np.sin(2 * np.pi * 1000 * np.arange(int(seconds * 44100)) / 44100)).astype(np.int64),
              44100)
    captures = {name: Capture() for name in paths}
    captures["wav44k1"] = Capture()
    add_outbound(engine, 26, captures["wav44k1"].port)
    ports = {}
    for session in inputs:
        ports[session] = free_udp_port()
    for name, (session, _) in paths.items():
        if session is not None:
            add_outbound(engine, session, captures[name].port)
    for session, (codec, _) in inputs.items():
        if session not in (15, 16):
            add_inbound(engine, session, ports[session], codec, INDEPENDENT if session == 17 else COMMON_PTP)
    add_forwarding(engine, 61, ports[15], captures["forwarding"].port)
    add_routing(engine, 62, ports[16], captures["routing"].port)
    route(engine, 11, 21)
    route(engine, 12, 23)
    route(engine, 18, 27)
    route(engine, 19, 28)
    party_line(engine, 1, [11], 22)
    party_line(engine, 2, [13, 14], 24)
    add_recording(engine, 7, 11)

    clock = captures["direct"]
    deadline = time.monotonic() + 20
    while clock.media_now() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    if clock.media_now() is None:
        fail("the engine sent no packets to learn its clock from")

    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    packets = []
    for session, (codec, samples) in inputs.items():
        if codec == WAVPACK:
            packets.append((ports[session], blocks[session] * (total // FRAMES), len(blocks[session])))
            continue
        width = 3 if codec == L24 else 2
        data = payload(samples, width)
        packets.append((ports[session], data, FRAMES * width))
    add_player(engine, 31, "transparent.wav")
    route(engine, 31, 25, FILE_CHANNEL)
    add_player(engine, 32, "tone-44k1.wav")
    route(engine, 32, 26, FILE_CHANNEL)
    check_status(recording_call(engine, "StartAudioRecording", 7), "recording start")
    base = clock.media_now()
    start = time.monotonic()
    sent_at = np.zeros(total // FRAMES)
    for k in range(total // FRAMES):
        due = start + k * FRAMES / RATE
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        timestamp = (base + k * FRAMES) & 0xFFFFFFFF
        header = struct.pack(">BBHII", 0x80, 96, k & 0xFFFF, timestamp, 0x11600000)
        sent_at[k] = time.monotonic()
        for port, data, size in packets:
            sender.sendto(header + data[k * size : (k + 1) * size], ("127.0.0.1", port))
    time.sleep(0.3)
    for capture in captures.values():
        capture.stop()
    check_status(recording_call(engine, "StopAudioRecording", 7), "recording stop")
    status = recording_call(engine, "GetAudioRecordingStatus", 7).recording_status
    calibrating = [s.remote_address.live_status for s in engine.call("InboundStreamService", "GetInboundAudioStreams")
                   .inbound_streams if s.session_id == 17]
    engine.close()

    failures = []
    skip = (total - WINDOW) // 2
    for name, (session, expected) in paths.items():
        received, arrival = captures[name].samples()
        at = align(received, expected)
        window = received[at + skip : at + skip + WINDOW]
        want = expected[skip : skip + WINDOW].astype(np.float64)
        if len(window) < WINDOW or np.isnan(window).any():
            failures.append("%s: %d of %d samples were not received" % (
                name, WINDOW - int(np.count_nonzero(~np.isnan(window))), WINDOW))
            continue
        differing = int(np.count_nonzero(window != want))
        level_db = 20 * np.log10(np.sqrt(np.mean(window**2)) / np.sqrt(np.mean(want**2)))
        residual = window - want
        reference = L24_PEAK if name != "l16" else L16_PEAK * 256
        spurious = largest_spurious_db(residual, reference)
        sample_sent = sent_at[(skip + np.arange(WINDOW)) // FRAMES]
        delay_ms = 1000 * float(np.median(arrival[at + skip : at + skip + WINDOW] - sample_sent))
        line = "path %s differing %d of %d level_db %.4f spurious_db %.1f delay_ms %.1f" % (
            name, differing, WINDOW, level_db, spurious, delay_ms)
        if name == "talkers":
            for frequency, amplitude in ((500, L24_PEAK), (1250, L24_PEAK / 2)):
                heard = tone_amplitude(window, frequency)
                error = 20 * np.log10(heard / amplitude)
                line += " tone_%d_db %.4f" % (frequency, error)
                if abs(error) > 0.1:
                    failures.append("talkers: the %d Hz talker is %.3f dB off its level" % (frequency, error))
        print(line, flush=True)
        if differing != 0:
            sample = np.flatnonzero(window != want)[:5]
            failures.append("%s: %d of %d samples differ (first at %s: %s instead of %s)" % (
                name, differing, WINDOW, list(sample), list(window[sample].astype(int)), list(want[sample].astype(int))))
    # The 44.1 kHz file: 2 s from 0.3 s after its first sound.
    received, _ = captures["wav44k1"].samples()
    sound = np.flatnonzero(np.nan_to_num(received) != 0)
    window = received[sound[0] + RATE * 3 // 10 : sound[0] + RATE * 3 // 10 + WINDOW] if len(sound) else []
    if len(window) < WINDOW or np.isnan(window).any():
        failures.append("wav44k1: %d of %d samples were not received" % (
            WINDOW - (int(np.count_nonzero(~np.isnan(window))) if len(window) else 0), WINDOW))
    else:
        residual_db, amplitude = sine_residual_db(window, 1000)
        level_db = 20 * np.log10(amplitude / tone_peak)
        print("path wav44k1 level_db %.4f residual_db %.1f" % (level_db, residual_db), flush=True)
        if abs(level_db) > 0.1 or not residual_db < -90:
            failures.append("wav44k1: the 1 kHz sine is %.3f dB off its level and %.1f dB of other sound is "
                            "beside it" % (level_db, residual_db))
    recorded = read_wav16(status[0].current_file_path) if status and status[0].current_file_path else None
    if recorded is None or len(recorded) < WINDOW:
        failures.append("recording: no file of 2 s (%s)" % status)
    else:
        expected = np.clip(np.round(inputs[11][1] / 256.0), -32768, 32767)
        at = align(recorded, expected)
        window = recorded[at + skip : at + skip + WINDOW]
        want = expected[skip : skip + WINDOW]
        differing = int(np.count_nonzero(window != want)) if len(window) == WINDOW else WINDOW
        print("path recording differing %d of %d" % (differing, WINDOW), flush=True)
        if differing != 0:
            failures.append("recording: %d of %d samples are not the received ones rounded to 16 bits" % (
                differing, WINDOW))
    # Its listing counts the held packets, with no offset yet and none moved.
    held = calibrating[0].held_for_calibration if calibrating else -1
    print("calibrating held_for_calibration %d of %d" % (held, total // FRAMES), flush=True)
    if not calibrating or held < total // FRAMES // 2 or calibrating[0].HasField("media_clock_offset_ticks") or \
            calibrating[0].media_clock_offset_updates != 0:
        failures.append("calibrating stream: %s" % (calibrating[0] if calibrating else "not listed"))
    if failures:
        fail("; ".join(failures))
    print("done", flush=True)


def discontinuities(x, frequency, amplitude):
    """Where a sine of `frequency` breaks: samples that the two before them do
    not predict (x[n] = 2 cos(w) x[n-1] - x[n-2]) to within 1 % of its
    amplitude, or that are missing, merged into events 10 ms apart."""
    w = 2 * np.pi * frequency / RATE
    missing = np.isnan(x)
    y = np.nan_to_num(x)
    error = np.abs(y[2:] - 2 * np.cos(w) * y[1:-1] + y[:-2])
    broken = np.flatnonzero((error > 0.01 * amplitude) | missing[2:] | missing[1:-1] | missing[:-2]) + 2
    events = []
    for n in broken:
        if not events or n - events[-1][1] > RATE // 100:
            events.append([n, n])
        else:
            events[-1][1] = n
    return [(a / RATE, (b - a + 1) / RATE) for a, b in events]


def drift_command(path, seconds, rates):
    """Independent senders off the engine's clock by the given ppm, each a
    997 Hz sine at -20 dBFS into an INDEPENDENT inbound stream routed to an
    outbound stream of its own: the breaks of each received sine (when, how
    long) and the engine's own count of media-clock offset moves."""
    engine = Engine(path)
    senders = []
    for i, ppm in enumerate(rates):
        capture = Capture()
        port = free_udp_port()
        add_outbound(engine, 41 + i, capture.port)
        add_inbound(engine, 51 + i, port, L24, INDEPENDENT)
        route(engine, 51 + i, 41 + i)
        senders.append({"ppm": ppm, "port": port, "capture": capture, "session": 51 + i})
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    packets = int(seconds * RATE) // FRAMES
    amplitude = L24_PEAK
    start = time.monotonic()
    next_k = [0] * len(senders)
    periods = [FRAMES / (RATE * (1 + s["ppm"] * 1e-6)) for s in senders]
    base = [0x10000000 + 0x5F000000 * i for i in range(len(senders))]  # unrelated timestamp bases
    stalls = []  # (seconds since the start, ms) where this sender's packets left late
    while min(next_k) < packets:
        i = min(range(len(senders)), key=lambda j: next_k[j] * periods[j] if next_k[j] < packets else 1e18)
        k = next_k[i]
        due = start + k * periods[i]
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        late = time.monotonic() - due
        if late > 0.005 and (not stalls or due - start - stalls[-1][0] > 0.1):
            stalls.append([due - start, 1000 * late])
        elif late > 0.005:
            stalls[-1][1] = max(stalls[-1][1], 1000 * late)
        n = k * FRAMES + np.arange(FRAMES)
        samples = np.round(amplitude * np.sin(2 * np.pi * 997 * n / RATE)).astype(np.int64)
        timestamp = (base[i] + k * FRAMES) & 0xFFFFFFFF
        header = struct.pack(">BBHII", 0x80, 96, k & 0xFFFF, timestamp, 0x22600000 + i)
        sender.sendto(header + payload(samples, 3), ("127.0.0.1", senders[i]["port"]))
        next_k[i] += 1
    time.sleep(0.3)
    listing = engine.call("InboundStreamService", "GetInboundAudioStreams")
    moves = {}
    for s in listing.inbound_streams:
        moves[s.session_id] = s.remote_address.live_status.media_clock_offset_updates
    engine.close()
    # The sender's stalls: a break where one took longer than the playout
    # delay's headroom is the sender's, not the engine's.
    print("sender stalls over 5 ms (s since the start: longest ms): %s" % (
        ", ".join("%.2f: %.1f" % (t, ms) for t, ms in stalls) or "none"), flush=True)
    for s in senders:
        s["capture"].stop()
        received, arrival = s["capture"].samples()
        sound = np.flatnonzero(np.nan_to_num(np.abs(received)) > 0)
        if len(sound) == 0:
            print("drift %+g ppm heard nothing" % s["ppm"], flush=True)
            continue
        heard = received[sound[0] : sound[-1] + 1]
        heard_at = arrival[sound[0] : sound[-1] + 1] - start
        events = discontinuities(heard, 997, amplitude)
        # Each break: when in the heard sine, when it arrived from the engine
        # (s since the sender's start, as the stalls), how long, and
        # whether samples were missing from what the engine sent.
        described = []
        for t, d in events:
            n = int(t * RATE)
            stretch = heard[max(n - 2, 0) : n + int(d * RATE) + 1]
            times = heard_at[max(n - 2, 0) : n + int(d * RATE) + 1]
            arrived = np.nanmin(times) if not np.isnan(times).all() else np.nan
            described.append("%.2fs (arrived %.2fs, %.1f ms%s)" % (
                t, arrived, 1000 * d, ", not received" if np.isnan(stretch).any() else ""))
        print("drift %+g ppm heard_s %.1f discontinuities %d offset_moves %d at %s" % (
            s["ppm"], len(heard) / RATE, len(events), moves.get(s["session"], -1), ", ".join(described)), flush=True)


def main():
    command, path, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    if command == "paths":
        paths_command(path, seconds)
    elif command == "drift":
        drift_command(path, seconds, [float(r) for r in sys.argv[4].split(",")])
    else:
        fail("unknown command " + command)


if __name__ == "__main__":
    main()
