"""The administration application's side of the scheduler suite: python3-grpcio
with a clock of its own (5 s ahead of the core's), GStreamer peers at the far
ends of an event's party line. One scenario per run:

  live <socket> <listen_a> <listen_b> <send_a> <send_b> <capture>
  bad <socket> <range base> <events folder>
  conflict <socket> <listen>
  prepare <socket> <listen_a>          prints the event's ids and end as JSON
  restarted <socket> <expected JSON>
  later <socket> <listen_a>            bound channels made while the event is live
  owned <socket> <listen_a>            a client removing the live event's own line
  moved <socket> <listen_a>            a live event moved to open later, and back
"""

import json
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import grpc

import free_ports
import owned_processes
import orvex_grpc
from orvex_grpc import fail, message

ADMIN_AHEAD_MS = 5000
BAND = 0xF0000000
TONE_SESSION = 71
CAPTURE_STREAM = 72
TONE_HZ, TONE_A_HZ, TONE_B_HZ = 1000, 500, 1250
GST = "/usr/bin/gst-launch-1.0"
SUCCESS = 1


def admin_now():
    return int(time.time() * 1000) + ADMIN_AHEAD_MS


def peer(key, listen, send_to):
    p = message("EventPeerLink")
    p.peer_key = key
    p.peer_label = "Site " + key
    p.send_to_ip_address = "127.0.0.1"
    p.send_to_port = send_to
    p.listen_port = listen
    p.transport_protocol = 1
    return p


def binding(key, entity_type, session, inbound, outbound, core=0):
    b = message("EventResourceBinding")
    b.resource_key = key
    b.label = key
    b.channel.core_id = core
    b.channel.entity_type = entity_type
    b.channel.session_id = session
    b.channel.channel_index = 0
    b.inbound = inbound
    b.outbound = outbound
    return b


def event(event_id, peers, duration_s=600, bindings=()):
    r = message("PrepareEventRequest")
    r.user_data = 31
    r.event_id = event_id
    r.event_name = "Show " + event_id
    r.admin_now_utc_ms = admin_now()
    r.start_utc_ms = r.admin_now_utc_ms - 1000
    r.total_duration_seconds = duration_s
    line = r.party_lines.add()
    line.party_line_key = "main"
    line.label = "Main " + event_id
    line.format.number_of_channels = 1
    line.format.sample_rate = 48000
    line.format.codec = 2  # L24
    line.format.packet_time = 3  # 1 ms
    line.peers.extend(peers)
    line.resources.extend(bindings)
    return r


def expect(answer, status, text=None, what=""):
    if answer.status != status:
        fail("%s: status %d (%s), wanted %d" % (what, answer.status, answer.message, status))
    if text is not None and answer.message != text:
        fail("%s: message %r, wanted %r" % (what, answer.message, text))


def listings(engine):
    lines = engine.call("PartyLineService", "GetPartyLines").partylines
    inbound = engine.call("InboundStreamService", "GetInboundAudioStreams").inbound_streams
    outbound = engine.call("OutboundAudioService", "GetOutboundAudioStreams").streams
    return lines, inbound, outbound


def event_entities(engine):
    lines, inbound, outbound = listings(engine)
    return ([l.party_line_id for l in lines if l.party_line_id >= BAND],
            [s.session_id for s in inbound if s.session_id >= BAND],
            [s.session_id for s in outbound if s.session_id >= BAND])


# --- GStreamer peers ---

def sender(frequency, port):
    return owned_processes.popen([GST, "-q", "audiotestsrc", "is-live=true", "samplesperbuffer=48", "freq=%d" % frequency,
                             "volume=0.25", "!", "audio/x-raw,format=S24BE,rate=48000,channels=1,layout=interleaved",
                             "!", "rtpL24pay", "pt=96", "min-ptime=1000000", "max-ptime=1000000", "!", "udpsink",
                             "host=127.0.0.1", "port=%d" % port, "sync=false", "async=false"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def receiver(port, path):
    caps = "application/x-rtp,media=audio,clock-rate=48000,encoding-name=L24,channels=1,payload=96"
    # Not shared: a port another program holds stops the receiver instead of
    # splitting the stream between them.
    return owned_processes.popen([GST, "-q", "udpsrc", "port=%d" % port, "reuse=false", "caps=" + caps, "!", "rtpL24depay", "!",
                             "filesink", "location=" + path, "sync=false", "buffer-mode=unbuffered"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def last_samples(path, count):
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            size = f.tell() - f.tell() % 3
            start = max(0, size - count * 3)
            f.seek(start)
            data = f.read(size - start)
    except OSError:
        return []
    out = []
    for i in range(0, len(data) - 2, 3):
        v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2]
        out.append((v - (1 << 24) if v & 0x800000 else v) / float(1 << 23))
    return out


def amplitude(samples, frequency, rate=48000):
    """The tone's amplitude in a Hann-windowed stretch (Goertzel)."""
    n = len(samples)
    w = 2.0 * math.pi * frequency / rate
    coefficient = 2.0 * math.cos(w)
    s1 = s2 = 0.0
    window_sum = 0.0
    for i, x in enumerate(samples):
        h = 0.5 - 0.5 * math.cos(2.0 * math.pi * i / (n - 1))
        window_sum += h
        s0 = x * h + coefficient * s1 - s2
        s2, s1 = s1, s0
    power = s1 * s1 + s2 * s2 - coefficient * s1 * s2
    return 2.0 * math.sqrt(max(power, 0.0)) / window_sum


def hears(path, wanted, limit_s=45):
    """Waits until the capture's last 100 ms hold exactly the wanted tones."""
    present, absent = 0.02, 0.004
    heard = {}
    end = time.time() + limit_s
    while time.time() < end:
        samples = last_samples(path, 4800)
        if len(samples) == 4800:
            heard = {f: amplitude(samples, f) for f in (TONE_HZ, TONE_A_HZ, TONE_B_HZ)}
            if all((heard[f] > present) == (f in wanted) and (f in wanted or heard[f] < absent) for f in heard):
                return heard
        time.sleep(0.2)
    fail("%s heard %s, wanted only %s" % (os.path.basename(path), heard, sorted(wanted)))


# --- Scenarios ---

def live(engine, listen_a, listen_b, send_a, send_b, capture):
    tones = message("AddToneChannelsRequest")
    tone = tones.channels.add()
    tone.session_id = TONE_SESSION
    tone.stream_name = "event tone"
    tone.frequency = TONE_HZ
    tone.gain = -12
    tone.sample_rate = 48000
    tone.shape = 1
    if list(engine.call("ToneChannelService", "AddToneChannels", tones).status) != [SUCCESS]:
        fail("the tone channel was not added")
    streams = message("AddOutboundAudioStreamsRequest")
    s = streams.streams.add()
    s.session_id = CAPTURE_STREAM
    s.number_of_channels = 1
    s.sample_rate = 48000
    s.codec = 2
    s.packet_time = 3
    s.session_version = 1
    d = s.destination_addresses.add()
    d.ip_address = "127.0.0.1"
    d.port = capture
    d.transport_protocol = 1
    if list(engine.call("OutboundAudioService", "AddOutboundAudioStreams", streams).status) != [SUCCESS]:
        fail("the capture stream was not added")

    request = event("live", [peer("a", listen_a, send_a), peer("b", listen_b, send_b)],
                    bindings=[binding("tone", 11, TONE_SESSION, True, False),
                              binding("capture", 8, CAPTURE_STREAM, False, True)])
    answer = engine.call("SchedulerService", "PrepareEvent", request)
    expect(answer, SUCCESS, "", "PrepareEvent")
    if answer.user_data != 31 or answer.state != 2:
        fail("PrepareEvent: user_data %d, state %d" % (answer.user_data, answer.state))
    if abs(answer.clock_offset_ms - ADMIN_AHEAD_MS) > 1000:
        fail("clock offset %d" % answer.clock_offset_ms)
    line = answer.materialized[0]
    ids = [line.party_line_id] + [i for p in line.peers
                                  for i in (p.inbound_stream_session_id, p.outbound_stream_session_id)]
    if sorted(ids) != list(range(BAND, BAND + 5)):
        fail("ids %s" % [hex(i) for i in ids])
    if sorted(r.state for r in answer.resources) != [2, 2]:
        fail("resources %s" % answer.resources)
    lines, inbound, outbound = listings(engine)
    listed = [l for l in lines if l.party_line_id == line.party_line_id]
    if not listed or listed[0].activators[0].event_activator.event_id != "live":
        fail("the party line is not listed with its event: %s" % lines)
    if listed[0].page != "Event: Show live":
        fail("page %r" % listed[0].page)
    # The inbound peer streams are listed with their event; the outbound ones
    # are infrastructure, which the outbound listing leaves out (the peers
    # hearing the line below shows them running).
    peer_streams = {p.inbound_stream_session_id for p in line.peers}
    listed_streams = {s.session_id for s in inbound
                      if s.activators and s.activators[0].event_activator.event_id == "live"}
    if listed_streams != peer_streams:
        fail("inbound streams listed with the event %s, wanted %s" % (listed_streams, peer_streams))

    folder = tempfile.mkdtemp()
    processes = []
    try:
        paths = {name: os.path.join(folder, name + ".raw") for name in ("a", "b", "capture")}
        receivers = {port: receiver(port, paths[name]) for name, port in (("a", send_a), ("b", send_b),
                                                                           ("capture", capture))}
        processes += receivers.values()
        for port, p in receivers.items():
            if not free_ports.wait_udp_bound(port) or p.poll() is not None:
                fail("the receiver on port %d did not hold it (exit %s)" % (port, p.poll()))
        processes += [sender(TONE_A_HZ, listen_a), sender(TONE_B_HZ, listen_b)]
        # The bound listener hears both sites and the tone; each site hears the
        # tone, never the other site (nor itself).
        print("capture heard", hears(paths["capture"], {TONE_HZ, TONE_A_HZ, TONE_B_HZ}), flush=True)
        print("a heard", hears(paths["a"], {TONE_HZ}), flush=True)
        print("b heard", hears(paths["b"], {TONE_HZ}), flush=True)
    finally:
        for p in processes:
            p.terminate()
            p.wait()

    extend = message("ExtendEventRequest")
    extend.user_data = 5
    extend.event_id = "live"
    extend.admin_now_utc_ms = admin_now()
    extend.start_utc_ms = request.start_utc_ms
    extend.total_duration_seconds = 1
    ended = engine.call("SchedulerService", "ExtendEvent", extend)
    expect(ended, SUCCESS, "", "ExtendEvent")
    if ended.state != 3 or ended.user_data != 5:
        fail("ExtendEvent answered state %d" % ended.state)
    if any(event_entities(engine)):
        fail("left behind: %s" % (event_entities(engine),))
    if engine.call("SchedulerService", "QueryEvents").events:
        fail("the shortened event is still listed")
    # The tone and the bound stream are the configuration's and stay.
    lines, inbound, outbound = listings(engine)
    if CAPTURE_STREAM not in [s.session_id for s in outbound]:
        fail("the bound outbound stream went with the event")


def bad(engine, base, events_folder):
    """base: the first port of the engine's scheduler range of 100; events_folder: the engine's."""
    def prepared(change):
        r = event("bad", [peer("p1", base + 50, base + 51)])
        change(r)
        return r

    cases = [
        ("an id with a dot", lambda r: setattr(r, "event_id", "a.b"),
         "event_id must be 1-128 characters of [A-Za-z0-9_-] because it names the event file"),
        ("no duration", lambda r: setattr(r, "total_duration_seconds", 0), "total_duration_seconds must be positive"),
        ("no party lines", lambda r: r.ClearField("party_lines"), "event carries no party lines"),
        ("a port outside the range", lambda r: setattr(r.party_lines[0].peers[0], "listen_port", base - 1),
         "party line 'main': peer 'p1' asks this core to listen on port %d, outside its scheduler port range "
         "%d-%d" % (base - 1, base, base + 99)),
        ("a host name", lambda r: setattr(r.party_lines[0].peers[0], "send_to_ip_address", "peer.example"),
         "party line 'main': peer 'p1' has a malformed send_to_ip_address"),
        ("a binding on an event's entity",
         lambda r: r.party_lines[0].resources.append(binding("own", 9, BAND, True, False)),
         "party line 'main': resource 'own' names an event's own entity"),
        # Not this core's channel of the same number, which it would otherwise join.
        ("a binding on another core's channel",
         lambda r: r.party_lines[0].resources.append(binding("far", 11, 5, True, False, core=7)),
         "party line 'main': resource 'far' names a channel of core 7; an event binds only this core's channels"),
        ("a codec the streams do not carry", lambda r: setattr(r.party_lines[0].format, "codec", 4),  # Codec2
         "party line 'main': format has an unsupported codec"),
        # Judged by the check every Add and Set item passes, never read as the defaults.
        ("a codec out of the enum", lambda r: setattr(r.party_lines[0].format, "codec", 99),
         "party_lines[0].format.codec 99 is not a known Codec value"),
        ("a negative sample rate", lambda r: setattr(r.party_lines[0].format, "sample_rate", -7),
         "party_lines[0].format.sample_rate -7 is below 0"),
        ("a negative channel count", lambda r: setattr(r.party_lines[0].format, "number_of_channels", -2),
         "party_lines[0].format.number_of_channels -2 is below 0"),
        # Refused as the streams would refuse it, not failed when the window opens.
        ("peer packets past a datagram", lambda r: setattr(r.party_lines[0].format, "number_of_channels", 11),
         "party line 'main': peer 'p1' inbound stream: packets of 1596 bytes are over the 1500 byte UDP limit; use "
         "fewer channels or a shorter packet time"),
    ]
    # Windows the core's timers cannot hold: a duration whose end in ms would
    # pass 64 bits with the start added, a start or an admin clock beyond a
    # century; each starts in 60 s so an end wrapped into the past would show.
    longest = 3_155_760_000
    too_long = "total_duration_seconds must be at most %d (100 years), the longest window this core's timers " \
               "hold" % longest

    def later(r):
        r.start_utc_ms = r.admin_now_utc_ms + 60_000
    cases += [
        ("a duration past 64 bits", lambda r: (later(r), setattr(r, "total_duration_seconds",
                                                                 9_223_372_036_854_775)), too_long),
        ("the largest duration", lambda r: (later(r), setattr(r, "total_duration_seconds", 2 ** 63 - 1)), too_long),
        ("a duration of a century and a second", lambda r: (later(r), setattr(r, "total_duration_seconds",
                                                                                longest + 1)), too_long),
        ("a start two centuries away", lambda r: setattr(r, "start_utc_ms",
                                                         r.admin_now_utc_ms + 2 * longest * 1000),
         "start_utc_ms must lie within 100 years of admin_now_utc_ms"),
        ("the earliest admin clock", lambda r: (setattr(r, "admin_now_utc_ms", -2 ** 63),
                                                setattr(r, "start_utc_ms", -2 ** 63)),
         "admin_now_utc_ms must lie within 100 years of this core's clock"),
    ]
    for name, change, text in cases:
        expect(engine.call("SchedulerService", "PrepareEvent", prepared(change)), 3, text, name)
    if engine.call("SchedulerService", "QueryEvents").events or any(event_entities(engine)):
        fail("a refused request left something behind")
    # Lists past their bounds, whose checks and builds would otherwise hold
    # the scheduler for minutes, are refused before anything is made.
    def crowded(change):
        r = event("crowded", [])
        r.start_utc_ms = r.admin_now_utc_ms + 3_600_000
        change(r)
        return r

    def many_lines(r):
        for i in range(1024):
            line = r.party_lines.add()
            line.CopyFrom(r.party_lines[0])
            line.party_line_key = "line%d" % i

    def many_peers(r):
        for i in range(1025):
            p = peer("p%d" % i, base + 60, base + 61)
            p.expect_source_ip_address = "10.0.%d.%d" % (i // 250, i % 250 + 1)
            r.party_lines[0].peers.append(p)

    def many_bindings(line):
        for i in range(1025):
            line.resources.append(binding("r%d" % i, 9, 1 + i, True, False))

    crowding = [
        ("1025 party lines", many_lines, "event carries more than 1024 party lines"),
        ("1025 peers on a line", many_peers, "party line 'main' carries more than 1024 peers"),
        ("1025 bindings on a line", lambda r: many_bindings(r.party_lines[0]),
         "party line 'main': binds more than 1024 resources"),
    ]
    for name, change, text in crowding:
        expect(engine.call("SchedulerService", "PrepareEvent", crowded(change)), 3, text, name)
    if engine.call("SchedulerService", "QueryEvents").events:
        fail("a crowded request left an event behind")
    # A held event: one unknown line in a resource change changes nothing.
    held = event("held", [peer("p1", base + 52, base + 53)], duration_s=600)
    held.start_utc_ms = held.admin_now_utc_ms + 3_600_000
    expect(engine.call("SchedulerService", "PrepareEvent", held), SUCCESS, "", "a later event")
    held_info = [e.SerializeToString() for e in engine.call("SchedulerService", "QueryEvents").events]
    extend = message("ExtendEventRequest")
    extend.event_id = "held"
    extend.admin_now_utc_ms = admin_now()
    extend.start_utc_ms = held.start_utc_ms
    extend.total_duration_seconds = 9_223_372_036_854_775
    expect(engine.call("SchedulerService", "ExtendEvent", extend), 3, too_long, "ExtendEvent past 64 bits")
    if [e.SerializeToString() for e in engine.call("SchedulerService", "QueryEvents").events] != held_info:
        fail("the refused extension changed the event")
    # Its successor can't be written (something that is no file holds the
    # temporary file's name): the held event stays, in memory and on disk.
    blocker = os.path.join(events_folder, "held.json.tmp")
    os.makedirs(os.path.join(blocker, "inside"))
    successor = event("held", [peer("p1", base + 54, base + 55)], duration_s=600)
    successor.start_utc_ms = successor.admin_now_utc_ms + 3_600_000
    expect(engine.call("SchedulerService", "PrepareEvent", successor), 2, "the event could not be written to disk",
           "a successor that can't be written")
    shutil.rmtree(blocker)
    if [e.SerializeToString() for e in engine.call("SchedulerService", "QueryEvents").events] != held_info:
        fail("the successor that could not be written replaced the held event")
    with open(os.path.join(events_folder, "held.json")) as f:
        if json.load(f)["partyLines"][0]["peers"][0]["listenPort"] != base + 52:
            fail("the held event's file no longer holds it")
    change = message("SetEventResourcesRequest")
    change.event_id = "held"
    entry = change.party_lines.add()
    entry.party_line_key = "main"
    entry.resources.append(binding("tone", 11, 5, True, False))
    change.party_lines.add().party_line_key = "elsewhere"
    expect(engine.call("SchedulerService", "SetEventResources", change), 3, "the event has no party line 'elsewhere'",
           "SetEventResources")
    # Two lists for one line: refused, neither taken.
    twice = message("SetEventResourcesRequest")
    twice.event_id = "held"
    twice.party_lines.add(party_line_key="main").resources.append(binding("tone", 11, 5, True, False))
    twice.party_lines.add(party_line_key="main")
    expect(engine.call("SchedulerService", "SetEventResources", twice), 3, "the change names party line 'main' twice",
           "SetEventResources naming a line twice")
    # A binding a Prepare refuses is refused by a resource change too, in the
    # same words, and changes nothing.
    refused = [
        ("a label over its limit", lambda b: setattr(b, "label", "L" * 300)),
        ("too many exclusion keys", lambda b: b.exclusion_keys.extend(["k%d" % i for i in range(100)])),
        ("a key over its limit", lambda b: setattr(b, "resource_key", "K" * 5000)),
        ("an entity type out of the enum", lambda b: setattr(b.channel, "entity_type", 99)),
        ("another core's channel", lambda b: setattr(b.channel, "core_id", 7)),
    ]
    crowd = message("SetEventResourcesRequest")
    crowd.event_id = "held"
    many_bindings(crowd.party_lines.add(party_line_key="main"))
    expect(engine.call("SchedulerService", "SetEventResources", crowd), 3,
           "party line 'main': binds more than 1024 resources", "SetEventResources with 1025 bindings")
    for name, spoil in refused:
        bad_binding = binding("tone", 9, 5, True, False)
        spoil(bad_binding)
        prepared_with = event("spoilt", [peer("p1", base + 56, base + 57)], bindings=[bad_binding])
        prepared_answer = engine.call("SchedulerService", "PrepareEvent", prepared_with)
        expect(prepared_answer, 3, None, "PrepareEvent with " + name)
        change = message("SetEventResourcesRequest")
        change.event_id = "held"
        change.party_lines.add(party_line_key="main").resources.append(bad_binding)
        expect(engine.call("SchedulerService", "SetEventResources", change), 3, prepared_answer.message,
               "SetEventResources with " + name)
    query = message("QueryEventsRequest")
    query.event_ids.append("held")
    info = engine.call("SchedulerService", "QueryEvents", query).events[0]
    if info.resources or info.state != 1:
        fail("the refused change changed the event: %s" % info)
    # Each naming of a held event is answered, but a list naming it over and
    # over is refused by the engine before the answer outgrows what a client
    # receives, not built in full.
    query.event_ids.append("held")
    if len(engine.call("SchedulerService", "QueryEvents", query).events) != 2:
        fail("an event named twice was not answered twice")
    flood = message("QueryEventsRequest")
    flood.event_ids.extend(["held"] * 100000)
    try:
        engine.call("SchedulerService", "QueryEvents", flood)
        fail("a query naming one event 100000 times was answered")
    except grpc.RpcError as error:
        wanted = "the events asked for are more than one answer holds (4194304 bytes): ask for fewer"
        if error.code() != grpc.StatusCode.RESOURCE_EXHAUSTED or error.details() != wanted:
            fail("the flooding query ended with %s: %s" % (error.code(), error.details()))
    # At the edge: events that fill exactly what a client receives, with the
    # answer's other fields beside them, are refused by the engine in its own
    # words, not sent for the client's channel to refuse. An event named 32768
    # times whose entry in the answer takes 128 bytes fills 4194304 of them.
    sized = event("sized", [])
    sized.start_utc_ms = sized.admin_now_utc_ms + 3600 * 1000
    expect(engine.call("SchedulerService", "PrepareEvent", sized), SUCCESS, "", "PrepareEvent sized")
    one = message("QueryEventsRequest")
    one.event_ids.append("sized")
    measured = engine.call("SchedulerService", "QueryEvents", one).events[0].ByteSize()
    sized.event_name += "x" * (126 - measured)
    expect(engine.call("SchedulerService", "PrepareEvent", sized), SUCCESS, "", "PrepareEvent sized again")
    if engine.call("SchedulerService", "QueryEvents", one).events[0].ByteSize() != 126:
        fail("the sized event's entry is not 128 bytes")
    full = message("QueryEventsRequest")
    full.event_ids.extend(["sized"] * 32768)
    try:
        engine.call("SchedulerService", "QueryEvents", full)
        fail("a query whose answer outgrows what a client receives was answered")
    except grpc.RpcError as error:
        if error.code() != grpc.StatusCode.RESOURCE_EXHAUSTED or error.details() != wanted:
            fail("the query at the edge ended with %s: %s" % (error.code(), error.details()))
    if len(engine.call("SchedulerService", "QueryEvents", one).events) != 1:
        fail("the sized event was not answered once asked alone")
    cancel = message("CancelEventRequest")
    cancel.event_id = "sized"
    expect(engine.call("SchedulerService", "CancelEvent", cancel), SUCCESS, "", "CancelEvent sized")
    held_bound(engine, base, events_folder)
    cancel = message("CancelEventRequest")
    cancel.event_id = "nope"
    expect(engine.call("SchedulerService", "CancelEvent", cancel), 5, "this core holds no such event", "CancelEvent")
    cancel.event_id = "held"
    expect(engine.call("SchedulerService", "CancelEvent", cancel), SUCCESS, "", "CancelEvent held")
    engine.call("PartyLineService", "GetPartyLines")  # still serving


def held_bound(engine, base, events_folder):
    """What clients may make the core hold: 32 MiB of event files. An event of
    some 18 MB in its file (from a request of 4 MB) is held, a second is
    refused and leaves no file, one of 12 MB is held beside the first, a
    resource change that would pass the bound changes nothing, and once the
    first is cancelled the second is held."""
    refusal = "this core holds at most 33554432 bytes of scheduled events (each counted as at least 8192)"

    def bulky(event_id, hours, lines):
        r = event(event_id, [])
        r.start_utc_ms = r.admin_now_utc_ms + hours * 3_600_000
        template = message("EventPartyLine")
        template.CopyFrom(r.party_lines[0])
        del r.party_lines[:]
        for i in range(lines):
            line = r.party_lines.add()
            line.CopyFrom(template)
            line.party_line_key = "line%d" % i
            for j in range(1000):
                p = peer("p%d" % j, base + 60 + j % 40, base + 61)
                p.expect_source_ip_address = "10.%d.%d.%d" % (i, j // 250, j % 250 + 1)
                line.peers.append(p)
        return r

    def files():
        return sorted(f for f in os.listdir(events_folder) if f.startswith("big"))

    def refused(answer, what):
        if answer.status != 2 or not answer.message.startswith(refusal):
            fail("%s: status %d (%s), wanted 2 (%s...)" % (what, answer.status, answer.message, refusal))

    def cancelled(event_id):
        cancel = message("CancelEventRequest")
        cancel.event_id = event_id
        expect(engine.call("SchedulerService", "CancelEvent", cancel), SUCCESS, "", "CancelEvent " + event_id)

    first, second, third = bulky("big1", 2, 75), bulky("big2", 3, 75), bulky("big3", 4, 50)
    expect(engine.call("SchedulerService", "PrepareEvent", first), SUCCESS, "", "the first bulky event")
    if os.path.getsize(os.path.join(events_folder, "big1.json")) < 16 * 1024 * 1024:
        fail("the bulky event's file is smaller than the case needs")
    refused(engine.call("SchedulerService", "PrepareEvent", second), "a second bulky event")
    if files() != ["big1.json", "big1.json.sum"]:
        fail("the refused event left files: %s" % files())
    expect(engine.call("SchedulerService", "PrepareEvent", third), SUCCESS, "", "a smaller bulky event beside it")
    grow = message("SetEventResourcesRequest")
    grow.event_id = "big3"
    for i in range(50):
        entry = grow.party_lines.add(party_line_key="line%d" % i)
        for j in range(1024):
            entry.resources.append(binding("r%d" % j, 9, 1 + j, True, False))
    refused(engine.call("SchedulerService", "SetEventResources", grow), "bindings past the bound")
    with open(os.path.join(events_folder, "big3.json")) as f:
        if any(line["resources"] for line in json.load(f)["partyLines"]):
            fail("the refused resource change reached the event's file")
    cancelled("big1")
    expect(engine.call("SchedulerService", "PrepareEvent", second), SUCCESS, "", "the second bulky event, now")
    cancelled("big2")
    cancelled("big3")


def tcp_listener_stream(s, session_id, listen):
    """One channel of L24 at 48 kHz from 127.0.0.1, TCP on the given port."""
    s.session_id = session_id
    s.remote_address.ip_address = "127.0.0.1"
    s.remote_address.port = listen
    s.remote_address.transport_protocol = 1
    s.number_of_channels = 1
    s.sample_rate = 48000
    s.codec = 2
    s.packet_time = 3


def conflict(engine, listen):
    streams = message("AddInboundAudioStreamsRequest")
    tcp_listener_stream(streams.inbound_streams.add(), 81, listen)
    if list(engine.call("InboundStreamService", "AddInboundAudioStreams", streams).status) != [SUCCESS]:
        fail("the configured inbound stream was not added")
    answer = engine.call("SchedulerService", "PrepareEvent", event("clash", [peer("p1", listen, listen + 1)]))
    expect(answer, 2, "could not start the inbound stream from peer 'p1' on party line 'main'", "clash")
    if answer.state != 4:
        fail("clash answered state %d" % answer.state)
    inbound = engine.call("InboundStreamService", "GetInboundAudioStreams").inbound_streams
    if 81 not in [s.session_id for s in inbound]:
        fail("the failed build stopped the configured stream on its port")
    if any(event_entities(engine)):
        fail("the failed build left %s" % (event_entities(engine),))
    rebuilt(engine, listen + 2)


def rebuilt(engine, listen):
    """A configuration replacement that starts a stream of its own on a live
    event's peer port: the event can't be built again after it, and the
    configured stream runs on."""
    answer = engine.call("SchedulerService", "PrepareEvent", event("rebuilt", [peer("p1", listen, listen + 1)]))
    expect(answer, SUCCESS, "", "rebuilt")
    replacement = message("FullConfigurationRequest")
    tcp_listener_stream(replacement.inbound_streams.add(), 83, listen)
    replaced = engine.call("SystemService", "FullConfiguration", replacement)
    if replaced.status != SUCCESS:
        fail("the replacement answered %s" % replaced)
    query = message("QueryEventsRequest")
    query.event_ids.append("rebuilt")
    info = engine.call("SchedulerService", "QueryEvents", query).events[0]
    if info.state != 4 or info.failure_reason != "could not start the inbound stream from peer 'p1' on party line 'main'":
        fail("the event after the replacement: state %d, %r" % (info.state, info.failure_reason))
    inbound = engine.call("InboundStreamService", "GetInboundAudioStreams").inbound_streams
    if 83 not in [s.session_id for s in inbound]:
        fail("the event's failed build after the replacement stopped the configured stream on its port")
    if any(event_entities(engine)):
        fail("the failed build left %s" % (event_entities(engine),))
    cancel = message("CancelEventRequest")
    cancel.event_id = "rebuilt"
    expect(engine.call("SchedulerService", "CancelEvent", cancel), SUCCESS, None, "cancel")


def prepare(engine, listen):
    answer = engine.call("SchedulerService", "PrepareEvent", event("restart", [peer("p1", listen, listen + 1)]))
    expect(answer, SUCCESS, "", "restart")
    line = answer.materialized[0]
    print("IDS " + json.dumps({"line": line.party_line_id, "in": line.peers[0].inbound_stream_session_id,
                               "out": line.peers[0].outbound_stream_session_id,
                               "end": answer.effective_end_unix_ms}), flush=True)


def restarted(engine, expected):
    infos = {e.event_id: e for e in engine.call("SchedulerService", "QueryEvents").events}
    info = infos.get("restart")
    if info is None or info.state != 2 or info.restart_count != 1:
        fail("after the restart: %s" % info)
    line = info.materialized[0]
    got = {"line": line.party_line_id, "in": line.peers[0].inbound_stream_session_id,
           "out": line.peers[0].outbound_stream_session_id, "end": info.effective_end_unix_ms}
    if got != expected:
        fail("after the restart %s, before %s" % (got, expected))
    if info.panel_page != "Event: Show restart":
        fail("panel page %r" % info.panel_page)
    lines, inbound, outbound = listings(engine)
    if expected["in"] not in [s.session_id for s in inbound]:
        fail("the peer's inbound stream is not running again")
    crashy = infos.get("crashy")
    if crashy is None or crashy.state != 4 or not crashy.crashed_during_load or \
            crashy.failure_reason != "the core did not survive loading this event twice":
        fail("the event that crashed twice: %s" % crashy)
    warped = infos.get("warped")
    if warped is None or warped.state != 4 or warped.failure_reason != \
            "the event's window on this core's clock does not follow from start_utc_ms, its clock offset and " \
            "total_duration_seconds":
        fail("the event whose window was edited: %s" % warped)
    if warped.materialized[0].party_line_id in [l.party_line_id for l in lines]:
        fail("the event whose window was edited was built")


def resource_states(engine, event_id):
    for info in engine.call("SchedulerService", "QueryEvents").events:
        if info.event_id == event_id:
            return {r.resource_key: (r.state, r.message) for r in info.resources}
    fail("no event %s" % event_id)


def await_states(engine, event_id, wanted, what, limit_s=20):
    """Waits (bounded) until each named binding shows its wanted state."""
    end = time.monotonic() + limit_s
    while True:
        states = resource_states(engine, event_id)
        if all(states.get(key, (None,))[0] == state for key, state in wanted.items()):
            return
        if time.monotonic() > end:
            fail("%s: bindings %s, wanted states %s" % (what, states, wanted))
        time.sleep(0.05)


def revisions(engine):
    """The configuration's revisions as the engine publishes them: the one in
    force first, then each later one (bounded by the call's deadline)."""
    method = engine.method("SystemService", "GetConfigStream")
    reply = engine.factory.GetPrototype(method.output_type)
    stub = engine.channel.unary_stream("/audio_worker.SystemService/GetConfigStream",
                                       request_serializer=lambda m: m.SerializeToString(),
                                       response_deserializer=reply.FromString)
    return stub(engine.message(method.input_type), timeout=60)


def later(engine, listen):
    """A binding whose channel is made, removed and made again through its own
    service while the event is live follows it: missing, then attached."""
    ATTACHED, MISSING = 2, 3
    published = revisions(engine)
    next(published)
    answer = engine.call("SchedulerService", "PrepareEvent", event(
        "later", [peer("p1", listen, listen + 1)],
        bindings=[binding("tone", 11, TONE_SESSION, True, False), binding("in", 9, 82, True, False)]))
    expect(answer, SUCCESS, "", "later")
    await_states(engine, "later", {"tone": MISSING, "in": MISSING}, "before the channels exist")
    tones = message("AddToneChannelsRequest")
    tone = tones.channels.add()
    tone.session_id = TONE_SESSION
    tone.stream_name = "Later tone"
    tone.frequency = TONE_HZ
    tone.gain = -20
    tone.sample_rate = 48000
    streams = message("AddInboundAudioStreamsRequest")
    s = streams.inbound_streams.add()
    s.session_id = 82
    s.remote_address.ip_address = "127.0.0.1"
    s.remote_address.port = listen + 2
    s.remote_address.transport_protocol = 1
    s.number_of_channels = 1
    s.sample_rate = 48000
    s.codec = 2
    s.packet_time = 3
    if list(engine.call("ToneChannelService", "AddToneChannels", tones).status) != [SUCCESS]:
        fail("the tone was not added")
    if list(engine.call("InboundStreamService", "AddInboundAudioStreams", streams).status) != [SUCCESS]:
        fail("the inbound stream was not added")
    await_states(engine, "later", {"tone": ATTACHED, "in": ATTACHED}, "once the channels exist")
    removal = message("RemoveToneChannelsRequest")
    removal.session_ids.append(TONE_SESSION)
    if list(engine.call("ToneChannelService", "RemoveToneChannels", removal).status) != [SUCCESS]:
        fail("the tone was not removed")
    await_states(engine, "later", {"tone": MISSING, "in": ATTACHED}, "once the tone is gone")
    # Added again once a revision without it is out (within one revision the
    # configuration would not have changed at all).
    while any(t.session_id == TONE_SESSION for t in next(published).configuration.tone_channels):
        pass
    if list(engine.call("ToneChannelService", "AddToneChannels", tones).status) != [SUCCESS]:
        fail("the tone was not added again")
    await_states(engine, "later", {"tone": ATTACHED, "in": ATTACHED}, "once the tone is back")
    cancel = message("CancelEventRequest")
    cancel.event_id = "later"
    expect(engine.call("SchedulerService", "CancelEvent", cancel), SUCCESS, None, "cancel")
    published.cancel()


def owned(engine, listen):
    """A live event's own line and peer streams go with their event only: a
    client's removal of each is refused, and they and the event stay."""
    answer = engine.call("SchedulerService", "PrepareEvent", event("owned", [peer("p1", listen, listen + 1)]))
    expect(answer, SUCCESS, "", "owned")
    built = answer.materialized[0]
    # Its outbound peer stream is the engine's own and not listed.
    built_ids = ([built.party_line_id], [built.peers[0].inbound_stream_session_id], [])
    if event_entities(engine) != built_ids:
        fail("the event's entities %s are not %s" % (event_entities(engine), built_ids))
    lines = message("RemovePartyLinesRequest")
    lines.party_line_id.append(built.party_line_id)
    outbound = message("RemoveOutboundAudioStreamsRequest")
    outbound.session_ids.append(built.peers[0].outbound_stream_session_id)
    inbound = message("RemoveInboundAudioStreamsRequest")
    inbound.remote_addresses.add(ip_address="127.0.0.1", port=listen)
    for service, method, request in [("PartyLineService", "RemovePartyLines", lines),
                                     ("OutboundAudioService", "RemoveOutboundAudioStreams", outbound),
                                     ("InboundStreamService", "RemoveInboundAudioStream", inbound)]:
        if list(engine.call(service, method, request).status) != [3]:
            fail("%s of the event's own entity was not refused INVALID" % method)
    if event_entities(engine) != built_ids:
        fail("the event's entities %s are not %s while it is loaded" % (event_entities(engine), built_ids))
    query = message("QueryEventsRequest")
    query.event_ids.append("owned")
    if engine.call("SchedulerService", "QueryEvents", query).events[0].state != 2:
        fail("the event is no longer loaded")
    cancel = message("CancelEventRequest")
    cancel.event_id = "owned"
    expect(engine.call("SchedulerService", "CancelEvent", cancel), SUCCESS, None, "cancel")
    if any(event_entities(engine)):
        fail("the cancelled event left %s" % (event_entities(engine),))


def moved(engine, listen):
    """A live event moved to open later is down until then (by an extension
    or by a new definition), as it is after a restart; moved back to now it
    is built again."""
    answer = engine.call("SchedulerService", "PrepareEvent", event("moved", [peer("p1", listen, listen + 1)]))
    expect(answer, SUCCESS, "", "moved")
    if answer.state != 2 or not any(event_entities(engine)):
        fail("the event is not live: state %d, entities %s" % (answer.state, event_entities(engine)))
    offset = answer.clock_offset_ms

    def query_state():
        query = message("QueryEventsRequest")
        query.event_ids.append("moved")
        return engine.call("SchedulerService", "QueryEvents", query).events[0].state

    def extend(start_in_ms):
        request = message("ExtendEventRequest")
        request.event_id = "moved"
        request.admin_now_utc_ms = admin_now()
        request.start_utc_ms = request.admin_now_utc_ms + start_in_ms
        request.total_duration_seconds = 600
        return engine.call("SchedulerService", "ExtendEvent", request)

    for step, start_in_ms, state in [("extended an hour on", 3600 * 1000, 1), ("extended back to now", -1000, 2)]:
        answer = extend(start_in_ms)
        expect(answer, SUCCESS, "", step)
        if answer.state != state or query_state() != state or any(event_entities(engine)) != (state == 2):
            fail("%s: state %d (queried %d), entities %s" % (step, answer.state, query_state(), event_entities(engine)))
    # Down to wait for an address this core lacks, then given its own again:
    # the same event goes on, its start not told a second time. Moved to open
    # later while it waits, it is told to end, and to start when it is built.
    def on(address, state):
        waiting = event("moved", [peer("p1", listen, listen + 1)])
        waiting.audio_interface_address = address
        answer = engine.call("SchedulerService", "PrepareEvent", waiting)
        expect(answer, SUCCESS, "", "prepared on %r" % address)
        if answer.state != state:
            fail("prepared on %r: state %d" % (address, answer.state))
        return answer

    on("10.99.0.1", 1)
    on("", 2)
    on("10.99.0.1", 1)
    for step, start_in_ms in [("waiting, extended an hour on", 3600 * 1000), ("waiting, extended back", -1000)]:
        answer = extend(start_in_ms)
        expect(answer, SUCCESS, "", step)
        if answer.state != 1:
            fail("%s: state %d" % (step, answer.state))
    offset = on("", 2).clock_offset_ms
    later_request = event("moved", [peer("p1", listen, listen + 1)])
    later_request.start_utc_ms = later_request.admin_now_utc_ms + 3600 * 1000
    answer = engine.call("SchedulerService", "PrepareEvent", later_request)
    expect(answer, SUCCESS, "", "prepared an hour on")
    if answer.state != 1 or query_state() != 1 or any(event_entities(engine)):
        fail("prepared an hour on: state %d, entities %s" % (answer.state, event_entities(engine)))
    if answer.clock_offset_ms != offset:
        fail("prepared an hour on: clock offset %d, was %d" % (answer.clock_offset_ms, offset))
    if answer.effective_start_unix_ms != later_request.start_utc_ms - offset:
        fail("prepared an hour on: starts at %d on the core's clock" % answer.effective_start_unix_ms)
    cancel = message("CancelEventRequest")
    cancel.event_id = "moved"
    expect(engine.call("SchedulerService", "CancelEvent", cancel), SUCCESS, None, "cancel")


def wide(engine, events_folder):
    """Each binding is reported with its line's key, so 20 lines of 1024
    bindings under keys of 250 bytes report in some 5 MB from a file of under
    3 MB: such an event is refused and held nowhere; one of 5 such lines is
    prepared, answered and listed, and bindings that would widen it past
    what one answer reports are refused and change nothing."""
    refusal = "the event's status would take up to "

    def wide_event(lines):
        r = event("wide", [])
        r.start_utc_ms = r.admin_now_utc_ms + 3600 * 1000
        template = message("EventPartyLine")
        template.CopyFrom(r.party_lines[0])
        del r.party_lines[:]
        for i in range(lines):
            line = r.party_lines.add()
            line.CopyFrom(template)
            line.party_line_key = ("line%02d" % i) + "k" * 244
            for j in range(1024):
                line.resources.append(binding("r%d" % j, 9, 1 + j, True, False))
        return r

    answer = engine.call("SchedulerService", "PrepareEvent", wide_event(20))
    if answer.status != 2 or not answer.message.startswith(refusal) or answer.user_data != 31:
        fail("the widest event: status %d (%s)" % (answer.status, answer.message))
    if engine.call("SchedulerService", "QueryEvents").events or os.path.exists(
            os.path.join(events_folder, "wide.json")):
        fail("the refused wide event is held")
    narrower = wide_event(5)
    answer = engine.call("SchedulerService", "PrepareEvent", narrower)
    expect(answer, SUCCESS, "", "PrepareEvent of 5 wide lines")
    if answer.state != 1 or len(answer.resources) != 5 * 1024:
        fail("the wide event's answer lacks its state or bindings: %d" % answer.state)
    for query in (message("QueryEventsRequest"), message("QueryEventsRequest")):
        listed = engine.call("SchedulerService", "QueryEvents", query)
        if [info.event_id for info in listed.events] != ["wide"] or len(listed.events[0].resources) != 5 * 1024:
            fail("the wide event was not listed: %s" % [info.event_id for info in listed.events])
        query.event_ids.append("wide")
    grow = message("SetEventResourcesRequest")
    grow.event_id = "wide"
    for i in range(5):
        entry = grow.party_lines.add(party_line_key=narrower.party_lines[i].party_line_key)
        for j in range(1024):
            entry.resources.append(binding("r%d" % j + "x" * 240, 9, 1 + j, True, False))
    answer = engine.call("SchedulerService", "SetEventResources", grow)
    if answer.status != 2 or not answer.message.startswith(refusal):
        fail("bindings past what one answer reports: status %d (%s)" % (answer.status, answer.message))
    with open(os.path.join(events_folder, "wide.json")) as f:
        if any(len(b["resourceKey"]) > 8 for line in json.load(f)["partyLines"] for b in line["resources"]):
            fail("the refused resource change reached the event's file")
    cancel = message("CancelEventRequest")
    cancel.event_id = "wide"
    expect(engine.call("SchedulerService", "CancelEvent", cancel), SUCCESS, "", "CancelEvent wide")
    # Three events of 7 such lines report in some 1.9 MB each: a listing of
    # all of them lists as far as one answer holds and counts the rest.
    for name in ("wide1", "wide2", "wide3"):
        r = wide_event(7)
        r.event_id = name
        expect(engine.call("SchedulerService", "PrepareEvent", r), SUCCESS, "", "PrepareEvent " + name)
    listed = engine.call("SchedulerService", "QueryEvents")
    if [info.event_id for info in listed.events] != ["wide1", "wide2"] or listed.events_left_out != 1:
        fail("the listing of the wide events: %s, %d left out" % (
            [info.event_id for info in listed.events], listed.events_left_out))
    for name in ("wide1", "wide2", "wide3"):
        cancel.event_id = name
        expect(engine.call("SchedulerService", "CancelEvent", cancel), SUCCESS, "", "CancelEvent " + name)
    if engine.call("SchedulerService", "QueryEvents").events_left_out != 0:
        fail("a listing of no events left some out")


def main():
    scenario, socket = sys.argv[1], sys.argv[2]
    engine = orvex_grpc.Engine(socket)
    try:
        if scenario == "live":
            live(engine, *(int(port) for port in sys.argv[3:8]))
        elif scenario == "bad":
            bad(engine, int(sys.argv[3]), sys.argv[4])
        elif scenario == "conflict":
            conflict(engine, int(sys.argv[3]))
        elif scenario == "prepare":
            prepare(engine, int(sys.argv[3]))
        elif scenario == "restarted":
            restarted(engine, json.loads(sys.argv[3]))
        elif scenario == "later":
            later(engine, int(sys.argv[3]))
        elif scenario == "owned":
            owned(engine, int(sys.argv[3]))
        elif scenario == "wide":
            wide(engine, sys.argv[3])
        elif scenario == "moved":
            moved(engine, int(sys.argv[3]))
        else:
            fail("unknown scenario " + scenario)
    finally:
        engine.close()
    print("OK", flush=True)


if __name__ == "__main__":
    main()
