"""Bad input over the API of a running engine, as a gRPC client sends it.

Usage: api_input_cases.py CASE SOCKET LOG_FILE DATA_FOLDER PORT [EXTRA]
PORT is a port the suite leased; a case that receives on more ports leases each
of them from the test support's allocator.
Prints what it finds and ends with 0 when every check holds, 1 otherwise.
"""

import json
import math
import os
import re
import socket
import sys
import time
import wave

from google.protobuf.descriptor import FieldDescriptor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from api_client import Api, LogFile  # noqa: E402
from free_ports import free_port  # noqa: E402

OK = "AUDIO_ACTION_STATUS_SUCCESS"
INVALID = "AUDIO_ACTION_STATUS_INVALID"
FAIL = "AUDIO_ACTION_STATUS_FAIL"
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)


def statuses(reply):
    if reply is None:
        return []
    value = reply.get("status", [])
    return value if isinstance(value, list) else [value]


def tone(session, frequency=1000, rate=48000, **more):
    item = {"session_id": session, "stream_name": "tone", "frequency": frequency, "gain": -20,
            "sample_rate": rate, "shape": 1}
    item.update(more)
    return item


def outbound(session, port, **more):
    item = {"session_id": session, "number_of_channels": 2, "sample_rate": 48000, "codec": "CODEC_L24",
            "packet_time": "PACKETTIME_1MS", "stream_name": "out",
            "destination_addresses": [{"ip_address": "127.0.0.1", "port": port}]}
    item.update(more)
    return item


def inbound(session, port, **more):
    item = {"session_id": session, "number_of_channels": 2, "sample_rate": 48000, "codec": "CODEC_L24",
            "packet_time": "PACKETTIME_1MS", "stream_name": "in",
            "remote_address": {"ip_address": "127.0.0.1", "port": port}}
    item.update(more)
    return item


def panel(panel_id):
    side = {"sample_rate": 48000, "channel_count": 1, "codec": "CODEC_L24", "packet_time": "PACKETTIME_1MS"}
    item = {"panel_id": panel_id, "panel_name": "Desk", "talk_port": 6001, "listen_port": 6002}
    for end in ("talk", "listen"):
        item.update({"%s_%s" % (end, key): value for key, value in side.items()})
    return item


def channel(entity, session, index=0):
    return {"entity_type": entity, "session_id": session, "channel_index": index}


def route(session, tone_session, gain, index=0):
    return {"source_channel": channel("ENTITYTYPE_TONE_CHANNEL", tone_session),
            "destination_channel": channel("ENTITYTYPE_OUTBOUND_CHANNEL", session, index), "gain": gain}


def l24_receiver(port):
    """A socket on the loopback port an outbound L24 stream sends to."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    sock.bind(("127.0.0.1", port))
    sock.settimeout(0.5)
    return sock


def l24_frames(packet, channels):
    """The frames of an RTP packet of L24 audio, each a list of its channels' samples (-1..1)."""
    if len(packet) < 12:
        return []
    at = 12 + 4 * (packet[0] & 0x0F)
    if packet[0] & 0x10 and len(packet) >= at + 4:
        at += 4 + 4 * int.from_bytes(packet[at + 2:at + 4], "big")
    end = len(packet) - (packet[-1] if packet[0] & 0x20 else 0)
    samples = [int.from_bytes(packet[i:i + 3], "big", signed=True) / 8388608.0 for i in range(at, end - 2, 3)]
    return [samples[i:i + channels] for i in range(0, len(samples) - channels + 1, channels)]


def heard_ratios(sock, channels, frames=9600, limit=30):
    """The level of each channel against channel 0's (RMS over the same frames), once every channel is heard and
    a few packets more have passed (the mix's gain ramps settled); None when that does not come within limit s."""
    end = time.time() + limit
    sums, counted, settling = [0.0] * channels, 0, None
    while counted < frames and time.time() < end:
        try:
            packet = sock.recv(9000)
        except socket.timeout:
            continue
        heard = l24_frames(packet, channels)
        if settling is None:
            if heard and all(any(f[c] != 0 for f in heard) for c in range(channels)):
                settling = 10
            continue
        if settling > 0:
            settling -= 1
            continue
        for frame in heard:
            for c in range(channels):
                sums[c] += frame[c] * frame[c]
        counted += len(heard)
    if counted < frames or sums[0] == 0:
        return None
    return [math.sqrt(v / sums[0]) for v in sums]


# A route's level keeps its fraction of a dB: a tone into three channels of one stream at 0, -0.5 and +17.9 dB
# (the tone quiet enough that +17.9 dB stays below the mix's soft clip).
FRACTION_ROUTES = [(0, 0.0), (1, -0.5), (2, 17.9)]


def wait_until_stored(data, session, count, limit=20):
    """Waits (bounded) until the stored document holds count routes into outbound stream session."""
    end = time.time() + limit
    while time.time() < end:
        try:
            with open(os.path.join(data, "default.config.json")) as f:
                stored = json.load(f).get("inboundChannelAssociations", [])
        except (OSError, ValueError):
            stored = []
        if sum(1 for a in stored if a.get("destination_channel", {}).get("session_id") == session) >= count:
            return
        time.sleep(0.05)


def check_fraction_routes(api, port, data, when):
    code, reply, _ = api.call_dict("OutboundAudioService", "GetOutboundStreamChannelAssociations", {"session_id": 53})
    listed = [(a.get("destination_channel", {}).get("channel_index", 0), a.get("gain", 0.0))
              for a in (reply or {}).get("outbound_channel_associations", [])]
    check(len(listed) == len(FRACTION_ROUTES) and
          all(i == j and math.isclose(g, h, rel_tol=1e-6, abs_tol=1e-6)
              for (i, g), (j, h) in zip(sorted(listed), FRACTION_ROUTES)),
          "%s the routes are listed at the levels given: %s" % (when, listed))
    with open(os.path.join(data, "default.config.json")) as f:
        stored = json.load(f).get("inboundChannelAssociations", [])
    kept = sorted((a["destination_channel"].get("channel_index", 0), a.get("gain"))
                  for a in stored if a.get("destination_channel", {}).get("session_id") == 53)
    check(len(kept) == len(FRACTION_ROUTES) and
          all(i == j and math.isclose(g, h, rel_tol=1e-6, abs_tol=1e-6)
              for (i, g), (j, h) in zip(kept, FRACTION_ROUTES)),
          "%s the routes are stored at the levels given: %s" % (when, kept))
    sock = l24_receiver(port)
    try:
        ratios = heard_ratios(sock, 3)
    finally:
        sock.close()
    expected = [10 ** (gain / 20) for _, gain in FRACTION_ROUTES]
    check(ratios is not None and all(math.isclose(r, e, rel_tol=0.01) for r, e in zip(ratios, expected)),
          "%s the channels are heard at the levels given (against channel 0): %s, expected %s" % (when, ratios, expected))


def write_wav(path, seconds=0.5):
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(48000)
        out.writeframes(b"\0\0" * int(48000 * seconds))


# Lines the streams' own threads write whatever a call does.
STREAM_THREADS = ("OutboundStream.cpp:", "InboundStream.cpp:", "ToneChannel.cpp:", "SystemHealthMonitor.cpp:")


def refusal_line(lines):
    """A line of severity ERROR or WARNING of the call: the refusal with its reason."""
    return next((line for line in lines
                 if line[:1] in ("E", "W") and not any(t in line[:60] for t in STREAM_THREADS)), None)


# An AVB destination whose VLAN id the 12 bits of the tag do not hold.
AVB_VLAN_PAST_ITS_FIELD = {"media_transport": "MEDIA_TRANSPORT_AVB", "avb_settings": {"stream_id": "5", "vlan_id": 70000}}


# The Add, Set, Update and Join methods of the audio services: a valid item
# each (so that the mutations below are the only fault), its request field
# and out-of-range numbers for it.
def method_table(port):
    return {
        ("InboundStreamService", "AddInboundAudioStreams"):
            ("inbound_streams", inbound(501, port), [{"remote_address": {"port": 70000}},
                                                    {"remote_address": {"port": -5}},
                                                    {"sample_rate": 1000},
                                                    {"session_id": 0xF0000000}]),
        ("InboundStreamService", "SetInboundAudioStreamReceiving"):
            (None, {"session_id": 4242, "receiving": False}, [{"session_id": 4243}]),
        ("OutboundAudioService", "AddOutboundAudioStreams"):
            ("streams", outbound(502, port), [{"destination_addresses": [{"ip_address": "127.0.0.1",
                                                                          "port": 70000}]},
                                              # No stream sets SO_BROADCAST: every packet would be refused.
                                              {"destination_addresses": [{"ip_address": "255.255.255.255",
                                                                          "port": port}]},
                                              {"number_of_channels": 999},
                                              {"session_id": 0xFFFFFFFF}]),
        ("OutboundAudioService", "AddSourceChannelsToOutboundAudioStream"):
            ("associations", route(9000, 9001, -6), [{"destination_channel": {"channel_index": 5000}}]),
        ("OutboundAudioService", "AddInboundChannelsToOutboundAudioStream"):
            ("outbound_channel_associations", route(9000, 9001, -6),
             [{"destination_channel": {"channel_index": 5000}}]),
        ("OutboundAudioService", "AddGeneratedToneChannelsToOutboundAudioStream"):
            ("tone_channel_associations",
             {"tone_session_id": 9001, "destination_channel": channel("ENTITYTYPE_OUTBOUND_CHANNEL", 9000),
              "gain": -6}, [{"destination_channel": {"channel_index": 5000}}]),
        ("ToneChannelService", "AddToneChannels"):
            ("channels", tone(503), [{"frequency": 30000}, {"sample_rate": -5}]),
        ("InputDeviceAudioService", "AddInputDeviceAudioStreams"):
            ("input_streams", {"session_id": 504, "device_id": 4000, "number_of_channels": 2, "sample_rate": 48000,
                               "stream_name": "mic"},
             [{"sample_rate": -5}] +
             # A direct out to an AVB destination, on or off: it is sent over IP only.
             [{"session_id": 5060 + enabled,
               "direct_out": {"enabled": enabled, "session_id": 5040, "codec": "CODEC_L24", "packet_time": "PACKETTIME_1MS",
                              "destination_addresses": [{"media_transport": "MEDIA_TRANSPORT_AVB",
                                                         "avb_settings": {"destination_mac": "keDwAAAB",
                                                                          "interface_name": "lo"}}]}}
              for enabled in (True, False)]),
        ("OutputDeviceAudioService", "AddOutputDeviceAudioStreams"):
            ("output_devices", {"device_id": 4001, "out_channels": 2, "sample_rate": 48000, "stream_name": "spk"},
             [{"sample_rate": -5}]),
        ("OutputDeviceAudioService", "AddRemoteChannelsToOutputDeviceAudioStreams"):
            ("channel_associations", {"audio_channel": channel("ENTITYTYPE_TONE_CHANNEL", 9001), "device_id": 4001,
                                      "output_device_channels_index": 0, "gain": -6},
             [{"output_device_channels_index": 5000}]),
        ("ChannelService", "SetChannelLabels"):
            ("channels", {"audio_channel": channel("ENTITYTYPE_TONE_CHANNEL", 9001), "label": "Tone"},
             [{"audio_channel": {"channel_index": 5000}}]),
        ("PartyLineService", "AddPartyLines"):
            ("partylines", {"party_line_id": 505, "party_line_name": "Stage", "page": "A"},
             [{"party_line_id": 9000, "party_line_name": ""}]),
        ("PartyLineService", "UpdatePartyLines"):
            ("partylines", {"party_line_id": 9002, "party_line_name": "Renamed"}, [{"party_line_id": 4242}]),
        ("PartyLineService", "JoinPartyLine"):
            (None, {"party_line_id": 9002, "listen_channel": channel("ENTITYTYPE_OUTBOUND_CHANNEL", 9000)},
             [{"party_line_id": 4242}]),
        ("PanelService", "SetPanelConfiguration"):
            ("panel_configuration", panel(506),
             [{"talk_sample_rate": -5}]),
        ("PanelService", "SetPanelConfigurations"):
            ("panel_configuration", panel(507), [{"talk_sample_rate": -5}]),
        ("AudioFileService", "AddAudioFiles"):
            ("files", {"session_id": 508, "file_location": "missing.wav"}, [{"channel_count": 99}]),
        ("AudioFileService", "SetAudioFileRepeat"):
            ("files", {"session_id": 4242, "repeat": True}, [{"session_id": 4243}]),
        ("AudioRecordingService", "AddAudioRecording"):
            ("recording", {"recording_id": 509, "number_of_channels": 2, "sample_rate": 48000,
                           "format": "AUDIO_RECORDING_FORMAT_WAV", "file_path": "takes"},
             [{"number_of_channels": 999}, {"sample_rate": -5},
              {"split_files": True, "max_file_size_bytes": 191999}]),
        ("AudioRecordingService", "AddInboundChannelsToAudioRecording"):
            ("channel_associations", {"recording_channel_index": 0,
                                      "source_channel": channel("ENTITYTYPE_TONE_CHANNEL", 9001), "gain": -6},
             [{"recording_channel_index": 5000}]),
        ("AudioRecordingService", "StartAudioRecording"):
            ("recording_id", 4242, [4243]),
        ("StreamRoutingService", "AddIncomingStreams"):
            # A custom packet time of 60 ms, the longest a stream takes (once 480 frames): 720 frames of
            # mono L16 at 12 kHz, 1452 bytes a datagram. One frame more, or a second channel (2892
            # bytes, over the 1500 a datagram holds), is refused.
            ("streams", {"stream_id": 510, "number_of_channels": 1, "sample_rate": 12000, "codec": "CODEC_L16",
                         "packet_time": "PACKETTIME_CUSTOM", "packet_time_custom_microseconds": 60000,
                         "stream_name": "in", "source_address": {"ip_address": "127.0.0.1", "port": port}},
             [{"sample_rate": -5}, {"number_of_channels": 256}, {"source_address": {"port": 70000}},
              {"source_address": {"port": 0}}, {"packet_time_custom_microseconds": 60042},
              {"number_of_channels": 2}]),
        ("StreamRoutingService", "ConfigureStreamRouting"):
            ("mappings", {"incoming_stream_id": 510, "incoming_channel_index": 0, "outgoing_stream_id": 511,
                          "outgoing_channel_index": 0, "gain": -6},
             [{"outgoing_channel_index": 5000}, {"incoming_channel_index": -1}]),
        ("StreamRoutingService", "AddOutgoingStreams"):
            ("streams", {"stream_id": 511, "number_of_channels": 2, "sample_rate": 48000, "codec": "CODEC_L24",
                         "packet_time": "PACKETTIME_1MS", "stream_name": "out",
                         "destination_addresses": [{"ip_address": "127.0.0.1", "port": port + 1}]},
             [{"sample_rate": -5}, {"number_of_channels": 24},
              {"destination_addresses": [{"ip_address": "127.0.0.1", "port": 70000}]},
              {"destination_addresses": [AVB_VLAN_PAST_ITS_FIELD]}]),
        ("DuplexStreamService", "AddDuplexStreams"):
            ("streams", {"session_id": 512, "number_of_channels": 2, "stream_name": "desk",
                         "receive": inbound(0, port), "send": outbound(0, port + 1)},
             [{"number_of_channels": 3}, {"session_id": 0xF0000001}]),
        ("PacketForwardingService", "AddPacketForwardingStreams"):
            ("packet_forwarding_streams", {"session_id": 513, "kind": "PACKET_FORWARDING_KIND_AUDIO",
                                           "sample_rate": 48000, "packet_time": "PACKETTIME_1MS",
                                           "stream_name": "relay",
                                           "source_address": {"ip_address": "127.0.0.1", "port": port},
                                           "destination_addresses": [{"ip_address": "127.0.0.1", "port": port + 1}]},
             [{"sample_rate": -5}, {"buffer_milliseconds": 10001}, {"buffer_milliseconds": -1},
              {"jitter_milliseconds": -1},
              {"source_address": {"port": 70000}},
              {"destination_addresses": [{"ip_address": "127.0.0.1", "port": 65536}]},
              {"destination_addresses": [AVB_VLAN_PAST_ITS_FIELD]},
              # SRT settings the library refuses: the leg would never be made.
              {"destination_addresses": [{"ip_address": "127.0.0.1", "port": port + 1,
                                          "transport_protocol": "TRANSPORT_PROTOCOL_SRT",
                                          "srt_settings": {"fec": {"cols": 1}}}]},
              {"source_address": {"transport_protocol": "TRANSPORT_PROTOCOL_SRT",
                                  "srt_settings": {"latency_ms": 65536}}},
              # DTLS inside SRT on a payload too small for its handshake.
              {"source_address": {"transport_protocol": "TRANSPORT_PROTOCOL_SRT",
                                  "srt_settings": {"dtls": True, "payload_size": 300}}},
              {"destination_addresses": [{"ip_address": "127.0.0.1", "port": port + 1,
                                          "security": {"encryption": "STREAM_ENCRYPTION_AES256",
                                                       "passphrase": "9 letters"}}]},
              {"kind": "PACKET_FORWARDING_KIND_VIDEO", "receive_video_codec": "VIDEO_CODEC_VP8",
               "send_video_codec": "VIDEO_CODEC_VP9",
               "destination_addresses": [{"ip_address": "127.0.0.1", "port": 70000}]},
              # Answers relayed to a group would reach its receivers, this
              # core's own among them, and be forwarded again.
              {"relay_destination_responses": True, "source_address": {"ip_address": "239.69.30.1"}},
              # So would answers relayed to this host, at the source's port:
              # the stream's own receiving socket. Named or not.
              {"relay_destination_responses": True, "source_address": {"ip_address": "localhost"}},
              {"relay_destination_responses": True}]),
        # Access control: an empty mode is "off" and an empty partner list
        # clears the partners, so only their faulty forms are refused.
        ("AuthService", "SetAuthMode"):
            (None, {"mode": "GRPC_AUTH_MODE_OFF"}, [], EMPTY_IS_VALID),
        ("AuthService", "SetController"):
            (None, {"controller": {"admin_id": "0" * 32, "admin_name": "Admin"}},
             [{"controller": {"admin_id": "not hex"}}]),
        ("AuthService", "SetStreamPartners"):
            (None, {"certificate_pems": []}, [{"certificate_pems": ["x"] * 65}], EMPTY_IS_VALID),
    }


EMPTY_IS_VALID = "an empty request is a valid one"


def merged(base, change):
    if not isinstance(base, dict) or not isinstance(change, dict):
        return change
    out = dict(base)
    for key, value in change.items():
        out[key] = merged(base.get(key), value) if isinstance(value, dict) else value
    return out


def first_field(api, type_name, item, wanted):
    """The path (list of names) of the first field of a kind in the item's message, and the value to put there."""
    message = api.pool.FindMessageTypeByName(type_name)
    for field in message.fields:
        if field.label == field.LABEL_REPEATED and field.type != field.TYPE_STRING:
            continue
        if wanted == "enum" and field.type == field.TYPE_ENUM:
            return [field.name], 42
        if wanted == "nan" and field.type in (field.TYPE_FLOAT, field.TYPE_DOUBLE):
            return [field.name], "NaN"
        if wanted == "text" and field.type == field.TYPE_STRING:
            value = "x" * 300000
            return [field.name], [value] if field.label == field.LABEL_REPEATED else value
        if field.type == field.TYPE_MESSAGE and field.label != field.LABEL_REPEATED:
            found = first_field(api, field.message_type.full_name, item.get(field.name, {}), wanted)
            if found:
                return [field.name] + found[0], found[1]
    return None


def put(item, path, value):
    """A copy of the item with the value at the path of field names (in a list, its first item's)."""
    out = json.loads(json.dumps(item))
    at = out
    for name in path[:-1]:
        at = at.setdefault(name, {})
        if isinstance(at, list):
            at = at[0]
    at[path[-1]] = value
    return out


def request_of(api, service, method, field, item):
    if field is None:
        return item
    descriptor = api.method(service, method).input_type.fields_by_name[field]
    return {field: [item] if descriptor.label == descriptor.LABEL_REPEATED else item}


ID_FIELDS = ("session_id", "party_line_id", "panel_id", "recording_id", "device_id", "id")


def full_configuration(api):
    """What the running configuration holds, list by list: the items' ids (levels and live fields left out)."""
    code, reply, details = api.call_dict("SystemService", "GetFullConfiguration", {})
    if reply is None:
        return details
    held = {}
    for name, value in reply.items():
        if isinstance(value, list):
            held[name] = sorted(json.dumps([item.get(f) for f in ID_FIELDS if isinstance(item, dict)])
                                for item in value)
    return held


def named_entities(api, port):
    """What the valid items of the method table name: an outbound stream, a tone, a party line."""
    check(statuses(api.call_dict("ToneChannelService", "AddToneChannels", {"channels": [tone(9001)]})[1]) == [OK],
          "the tone the items name is added")
    check(statuses(api.call_dict("OutboundAudioService", "AddOutboundAudioStreams",
                                 {"streams": [outbound(9000, port + 1)]})[1]) == [OK],
          "the outbound stream the items name is added")
    check(statuses(api.call_dict("PartyLineService", "AddPartyLines",
                                 {"partylines": [{"party_line_id": 9002, "party_line_name": "Line"}]})[1]) == [OK],
          "the party line the items name is added")


def case_table(api, log, data, port):
    """Every Add, Set, Update, Join, Start and Configure method of the audio and access-control services against
    faulty items."""
    named_entities(api, port)
    time.sleep(0.3)
    before = full_configuration(api)
    table = method_table(port)
    names = {}
    for service, descriptor in api.services():
        if service in {s for s, _ in table}:
            for method in descriptor.methods:
                if method.name.startswith(("Add", "Set", "Join", "Update", "Start", "Configure")):
                    names[(service, method.name)] = method
    check(set(names) == set(table), "the table holds every Add, Set, Update, Join, Start and Configure method of the "
          "services: "
          "missing %s" % sorted(set(names) - set(table)))
    for (service, method), (field, valid, out_of_range, *flags) in sorted(table.items()):
        item_type = None
        if field is not None and isinstance(valid, dict):
            item_type = api.method(service, method).input_type.fields_by_name[field].message_type.full_name
        elif field is None:
            item_type = api.method(service, method).input_type.full_name
        variants = []
        if EMPTY_IS_VALID not in flags:
            variants.append(("an empty item", request_of(api, service, method, field,
                                                         {} if isinstance(valid, dict) else 0)))
        for change in out_of_range:
            variants.append(("out of range " + json.dumps(change),
                             request_of(api, service, method, field, merged(valid, change))))
        if item_type:
            for kind in ("enum", "nan", "text"):
                found = first_field(api, item_type, valid, kind)
                if found:
                    variants.append(("%s in %s" % (kind, ".".join(found[0])),
                                     request_of(api, service, method, field, put(valid, found[0], found[1]))))
        for what, request in variants:
            log.skip(api)
            code, reply, details = api.call_dict(service, method, request)
            lines = log.through_marker(api)
            refused = code.name != "OK" or not any(s.endswith("_SUCCESS") for s in statuses(reply))
            line = refusal_line(lines)
            label = "%s/%s with %s" % (service, method, what)
            check(refused, label + " is refused (%s %s)" % (code.name, statuses(reply)))
            check(line is not None, label + " logs its reason: %s" % (line[40:200] if line else lines[-3:]))
    # Nothing was stored, and the engine still serves.
    time.sleep(0.5)
    check(full_configuration(api) == before, "the running configuration is what it was before the table")
    code, reply, _ = api.call_dict("ToneChannelService", "GetToneChannels", {})
    check(code.name == "OK", "the engine still serves")


SIGNED = (FieldDescriptor.TYPE_INT32, FieldDescriptor.TYPE_INT64, FieldDescriptor.TYPE_SINT32,
          FieldDescriptor.TYPE_SINT64, FieldDescriptor.TYPE_SFIXED32, FieldDescriptor.TYPE_SFIXED64)


def signed_fields(api, type_name, item, path=()):
    """The paths (lists of field names) of the signed integer fields of the item's message and of the sub-messages
    the item holds (the first of a list)."""
    message = api.pool.FindMessageTypeByName(type_name)
    for field in message.fields:
        if field.type == field.TYPE_MESSAGE:
            held = item.get(field.name) if isinstance(item, dict) else None
            if isinstance(held, list):
                held = held[0] if held else None
            if isinstance(held, dict):
                for found in signed_fields(api, field.message_type.full_name, held, path + (field.name,)):
                    yield found
        elif field.type in SIGNED and field.label != field.LABEL_REPEATED and field.name != "user_data":
            yield path + (field.name,)


def case_negatives(api, log, data, port):
    """A negative value in a signed field is refused naming the value sent, never the number an unsigned field of
    the engine's records would make of it: every signed field of every Add and Set item of the method table, a
    stream and a panel of a configuration applied whole or as changes, and the engine's settings. Sample rates,
    channel counts and ports are never negative, nor device numbers and panel ids; the fields the engine takes a
    negative value in (a gain, a time, a recording's id) are listed, among them a recording's limits (0 or less is
    no limit: a configuration's recording of maximum duration -7 is taken and kept) and a stream's version (kept
    whole)."""
    sent = -7
    shown = re.compile(r"(?<![\d.])%d(?![\d.])" % sent)
    wrapped = re.compile(r"(?<!\d)(4294967289|18446744073709551609)(?!\d)")
    counts = re.compile(r"(^|_)(sample_rate|channels|channel_count|port|device_id|panel_id)$")
    named_entities(api, port)
    code, held, _ = api.call_dict("SystemService", "GetFullConfiguration", {})
    check(code.name == "OK", "the configuration the items name is read")
    lists = api.pool.FindMessageTypeByName("audio_worker.FullConfigurationRequest").fields_by_name
    baseline = {name: value for name, value in (held or {}).items() if name in lists}

    def taken(service, method, request):
        """True when the call took the item; the configuration is then put back as it was."""
        code, reply, _ = api.call_dict(service, method, request)
        if code.name != "OK" or not all(s.endswith("_SUCCESS") for s in statuses(reply)):
            return False
        code, _, _ = api.call_dict("SystemService", "FullConfiguration", baseline)
        check(code.name == "OK", "the configuration before it is put back (%s)" % code.name)
        return True

    def judged(label, field_name, lines):
        """The refusal's lines (errors and warnings, the streams' own too): no number made of the value sent, and
        for a count, rate or port the value sent itself."""
        lines = [line for line in lines if line[:1] in ("E", "W")]
        bad = [line for line in lines if wrapped.search(line)]
        check(not bad, label + " is refused without a number made of it: %s" % [line[40:240] for line in bad])
        if counts.search(field_name):
            check(any(shown.search(line[40:]) for line in lines),
                  label + " is refused naming the value sent: %s" % [line[40:240] for line in lines])
            named.add(field_name)

    named = set()
    took = set()
    for (service, method), (field, valid, *_) in sorted(method_table(port).items()):
        if field is None or not isinstance(valid, dict):
            continue
        item_type = api.method(service, method).input_type.fields_by_name[field].message_type.full_name
        log.skip(api)
        if not taken(service, method, request_of(api, service, method, field, valid)):
            # An item that names what this engine lacks (a device, a file) is refused whatever it holds.
            print("     %s/%s refuses its valid item: %s" % (service, method,
                                                           (refusal_line(log.through_marker(api)) or "")[40:200]))
            continue
        for path in signed_fields(api, item_type, valid):
            label = "%s/%s with %s %d" % (service, method, ".".join(path), sent)
            log.skip(api)
            if taken(service, method, request_of(api, service, method, field, put(valid, path, sent))):
                print("     %s is taken" % label)
                took.add(path[-1])
                continue
            judged(label, path[-1], log.through_marker(api))
    for must in ("number_of_channels", "out_channels", "sample_rate", "talk_sample_rate", "listen_sample_rate",
                 "port", "talk_port", "device_id", "panel_id"):
        check(must in named, "a negative %s is among the refusals" % must)
    for must in ("split_duration_seconds", "max_duration_seconds", "max_file_size_bytes", "stream_version",
                 "session_version"):
        check(must in took and must not in named, "a negative %s is taken" % must)
    # A configuration brings the same items, judged the same way, whole or as changes.
    brought = (("inbound_streams", "a stream", "sample_rate", inbound(601, port, sample_rate=sent)),
               ("panels", "a panel", "panel_id", panel(sent)))
    for name, what, field_name, item in brought:
        for method, request in (("FullConfiguration", dict(baseline, **{name: [item]})),
                                ("ApplyConfigurationChanges", {"configuration": dict(baseline, **{name: [item]})})):
            label = "SystemService/%s with %s of %s %d" % (method, what, field_name, sent)
            log.skip(api)
            code, reply, _ = api.call_dict("SystemService", method, request)
            check(code.name != "OK" or not all(s.endswith("_SUCCESS") for s in statuses(reply)),
                  "%s is refused (%s %s)" % (label, code.name, statuses(reply)))
            judged(label, field_name, log.through_marker(api))
    # A recording's limit of 0 or less is no limit: a configuration, whole or as changes, takes a maximum duration
    # of -7 as sent, and keeps it (negatives_stored reads it back after a restart, beside panel 604).
    take = dict(method_table(port)[("AudioRecordingService", "AddAudioRecording")][1], recording_id=602,
                max_duration_seconds=sent)
    keeping = dict(baseline, audio_recordings=baseline.get("audio_recordings", []) + [take],
                   panels=baseline.get("panels", []) + [panel(604)])
    for method, request in (("FullConfiguration", keeping), ("ApplyConfigurationChanges", {"configuration": keeping})):
        label = "SystemService/%s with a recording of max_duration_seconds %d" % (method, sent)
        code, reply, _ = api.call_dict("SystemService", method, request)
        check(code.name == "OK" and all(s.endswith("_SUCCESS") for s in statuses(reply)),
              "%s is taken (%s %s)" % (label, code.name, statuses(reply)))
        check(recording_limits(api).get(602) == sent, "%s keeps it: %s" % (label, recording_limits(api)))
    # An automation rule naming a panel key: its panel id is a panel's, as in a panel's configuration.
    rule = {"rule_id": 603, "rule_name": "Key", "enabled": False,
            "condition": [{"type": "CONDITION_TYPE_PANEL_KEY_PRESSED", "panel_key": {"panel_id": 3, "key_position": 1}}]}
    code, reply, _ = api.call_dict("AutomationService", "AddAutomationRules", {"rules": [rule]})
    check(statuses(reply) == ["AUTOMATION_ACTION_STATUS_SUCCESS"], "a rule of panel 3 is added: %s" % reply)
    rule["condition"][0]["panel_key"]["panel_id"] = sent
    for method in ("AddAutomationRules", "UpdateAutomationRules"):
        label = "AutomationService/%s with panel_key.panel_id %d" % (method, sent)
        log.skip(api)
        code, reply, _ = api.call_dict("AutomationService", method, {"rules": [rule]})
        check(statuses(reply) == ["AUTOMATION_ACTION_STATUS_INVALID"], "%s is refused: %s" % (label, reply))
        judged(label, "panel_id", log.through_marker(api))
    code, reply, _ = api.call_dict("AutomationService", "GetAutomationRule", {"rule_id": 603})
    kept = [c.get("panel_key", {}).get("panel_id") for c in (reply or {}).get("rule", {}).get("condition", [])]
    check(kept == [3], "the rule keeps its panel 3: %s" % kept)
    # The settings: a port and a delay.
    for name in ("rpc_port", "playout_delay_ms"):
        code, reply, _ = api.call_dict("SystemService", "SetSystemSettings", {"system_settings": {name: sent}})
        error = (reply or {}).get("error", "")
        check("%s '%d' is outside" % (name, sent) in error, "SetSystemSettings with %s %d is refused naming it: %s"
              % (name, sent, error))


def recording_limits(api):
    """The maximum duration of each recording the engine holds, by its id."""
    code, reply, _ = api.call_dict("AudioRecordingService", "GetActiveAudioRecordings", {})
    return {int(r.get("recording_id")): int(r.get("max_duration_seconds")) for r in (reply or {}).get("recordings", [])}


def case_negatives_stored(api, log, data, port):
    """A stored document holding a panel of id -7 beside panel 604 (written while the engine was stopped) is read
    whole: that panel is left out with the refusal's words and a warning, panel 604 is restored, and so is the
    recording of maximum duration -7 the configuration brought."""
    text = "\n".join(log.wait_for('of "panels": panel_id -7 is below 0'))
    check('of "panels": panel_id -7 is below 0' in text, "the stored panel of id -7 is left out naming the value stored")
    code, reply, _ = api.call_dict("PanelService", "GetPanelConfigurations", {})
    ids = sorted(int(p.get("panel_id")) for p in (reply or {}).get("panel_configuration", []))
    check(ids == [604], "the panel beside it is restored, the other not: %s" % ids)
    check(recording_limits(api).get(602) == -7,
          "the recording of maximum duration -7 is restored as it was taken: %s" % recording_limits(api))
    kept = [n for n in os.listdir(data) if n.startswith("default.config.json.unreadable-entries-")]
    check(len(kept) == 1, "the whole document is kept aside: %s" % kept)


def configurations_refuse(api, log, rule, problem, what):
    """A whole configuration and one applied as changes, holding rule as their only rule, are refused with
    the rule's problem in the log."""
    for method, request in (("FullConfiguration", {"automation_rules": [rule]}),
                            ("ApplyConfigurationChanges", {"configuration": {"automation_rules": [rule]}})):
        log.skip(api)
        code, reply, _ = api.call_dict("SystemService", method, request)
        check(code.name != "OK" or not all(s.endswith("_SUCCESS") for s in statuses(reply)),
              "%s with %s is refused (%s %s)" % (method, what, code.name, statuses(reply)))
        expected = "automation_rules[0]: " + problem
        text = "\n".join(log.wait_for(expected))
        check(expected in text, "the refusal of %s names the rule and %r" % (method, problem))


def case_texts(api, log, data, port):
    for size in (1 << 20, 3 << 20):
        log.skip(api)
        code, reply, _ = api.call_dict("PartyLineService", "AddPartyLines",
                                       {"partylines": [{"party_line_id": 7, "party_line_name": "n" * size}]})
        check(statuses(reply) == [INVALID], "a party-line name of %d bytes is refused INVALID (%s)" % (size, code.name))
        expected = "party_line_name is %d bytes long, over the limit of 256 bytes" % size
        text = "\n".join(log.wait_for(expected))
        check(expected in text,
              "the refusal names the field and the limit")
    # An automation rule's name is a name: taken at 256 bytes, refused past it by the API, by a configuration
    # (whole or as changes, the running rules kept) and by the stored document (StoredConfigurationStartTest).
    rule_ok = "AUTOMATION_ACTION_STATUS_SUCCESS"
    for size, taken in ((256, True), (257, False), (3 << 20, False)):
        rule = {"rule_id": 20 + (size & 7), "rule_name": "r" * size, "enabled": False}
        for method in ("AddAutomationRules", "UpdateAutomationRules"):
            log.skip(api)
            code, reply, _ = api.call_dict("AutomationService", method, {"rules": [rule]})
            wanted = [rule_ok] if taken else ["AUTOMATION_ACTION_STATUS_INVALID"]
            check(statuses(reply) == wanted, "%s of a rule named by %d bytes: %s %s" % (method, size, code.name,
                                                                                     statuses(reply)))
            if not taken:
                expected = "rule_name is %d bytes long, over the limit of 256 bytes" % size
                text = "\n".join(log.wait_for(expected))
                check(expected in text, "the refusal of %s names the rule's name and the limit" % method)
    code, reply, _ = api.call_dict("AutomationService", "GetAutomationRules", {})
    held = [len(r.get("rule_name", "")) for r in (reply or {}).get("rules", [])]
    check(held == [256], "only the rule named by 256 bytes is held: %s" % held)
    configurations_refuse(api, log, {"rule_id": 30, "rule_name": "r" * 257, "enabled": False},
                          "rule_name is 257 bytes long, over the limit of 256 bytes", "a rule named by 257 bytes")
    code, reply, _ = api.call_dict("AutomationService", "GetAutomationRules", {})
    held = [len(r.get("rule_name", "")) for r in (reply or {}).get("rules", [])]
    check(held == [256], "a refused configuration keeps the running rule: %s" % held)
    # The configuration's own name too, by both calls, before anything changes (the stored one:
    # StoredConfigurationStartTest).
    for size, taken in ((256, True), (257, False), (3 << 20, False)):
        for method in ("FullConfiguration", "ApplyConfigurationChanges"):
            configuration = {"configuration_name": "c" * size, "automation_rules": [
                {"rule_id": 20, "rule_name": "r" * 256, "enabled": False}]}
            request = configuration if method == "FullConfiguration" else {"configuration": configuration}
            log.skip(api)
            code, reply, _ = api.call_dict("SystemService", method, request)
            wanted = "SYSTEM_ACTION_STATUS_SUCCESS" if taken else "SYSTEM_ACTION_STATUS_INVALID"
            check((reply or {}).get("status") == wanted,
                  "%s named by %d bytes: %s %s" % (method, size, code.name, (reply or {}).get("status")))
            if not taken:
                expected = "configuration_name is %d bytes long, over the limit of 256 bytes" % size
                text = "\n".join(log.wait_for(expected))
                check(expected in text, "the refusal of %s names the configuration's name and the limit" % method)
            code, reply, _ = api.call_dict("SystemService", "GetFullConfiguration", {})
            check(len((reply or {}).get("configuration_name", "")) == 256,
                  "the configuration keeps the name of 256 bytes after %s of %d" % (method, size))
    # A webcam's name, as every text of a video record, is judged as a stored one is.
    for size in (257, 3 << 20):
        code, reply, _ = api.call_dict("VideoDeviceService", "AddWebcams",
                                       {"webcams": [{"session_id": 40, "name": "w" * size,
                                                     "device_name": "no such camera"}]})
        expected = "name is %d bytes long, over the limit of 256 bytes" % size
        check(statuses(reply) == [INVALID] and (reply or {}).get("errors") == [expected],
              "a webcam named by %d bytes is refused with the limit (%s %s)"
              % (size, statuses(reply), str((reply or {}).get("errors"))[:120]))
    label = "l" * 257
    code, reply, _ = api.call_dict("InboundStreamService", "AddInboundAudioStreams",
                                   {"inbound_streams": [inbound(11, port, channel_labels=["a", label])]})
    check(statuses(reply) == [INVALID], "a channel label over 256 bytes is refused")
    # A default client (4 MB limit) reads the lists and the whole configuration.
    small = Api(api_socket, max_receive=4 * 1024 * 1024)
    code, reply, _ = small.call_dict("PartyLineService", "GetPartyLines", {})
    check(code.name == "OK" and not reply.get("partylines"), "GetPartyLines answers a default client, no line kept")
    code, reply, _ = small.call_dict("SystemService", "GetFullConfiguration", {})
    check(code.name == "OK", "GetFullConfiguration answers a default client")
    # An API key's name is a name, a revoked serial and its note are texts: each kept and listed for good.
    for size, error in ((256, ""), (257, "name is 257 bytes long, over the limit of 256 bytes"),
                        (3 << 20, "name is %d bytes long, over the limit of 256 bytes" % (3 << 20)),
                        (3 << 20, "name is %d bytes long, over the limit of 256 bytes" % (3 << 20))):
        code, reply, _ = api.call_dict("AuthService", "CreateApiKey", {"name": "k" * size, "role": "AUTH_ROLE_VIEWER"})
        check((reply or {}).get("status") == (FAIL if error else OK) and (reply or {}).get("error", "") == error,
              "an API key named by %d bytes: %s %s" % (size, (reply or {}).get("status"),
                                                       str((reply or {}).get("error"))[:100]))
    for serial, note, error in (("0" * 4097, "", "serial is 4097 bytes long, over the limit of 4096 bytes"),
                                ("ab", "n" * (3 << 20), "note is %d bytes long, over the limit of 4096 bytes" % (3 << 20)),
                                ("ab", "n" * 4096, "")):
        code, reply, _ = api.call_dict("AuthService", "RevokeCertificate", {"serial": serial, "note": note})
        check((reply or {}).get("status") == (FAIL if error else OK) and (reply or {}).get("error", "") == error,
              "a revocation of %d bytes with a note of %d: %s %s" % (len(serial), len(note), (reply or {}).get("status"),
                                                                   str((reply or {}).get("error"))[:100]))
    code, reply, _ = small.call_dict("AuthService", "ListApiKeys", {})
    check(code.name == "OK" and [len(k.get("name", "")) for k in reply.get("keys", [])] == [256],
          "ListApiKeys answers a default client with the one key taken (%s)" % code.name)
    code, reply, _ = small.call_dict("AuthService", "ListRevokedCertificates", {})
    check(code.name == "OK" and [c.get("serial") for c in reply.get("certificates", [])] == ["AB"],
          "ListRevokedCertificates answers a default client with the one revocation taken (%s)" % code.name)
    # A NUL and a line break in a name are escaped in the log.
    log.skip(api)
    code, reply, _ = api.call_dict("PartyLineService", "AddPartyLines",
                                   {"partylines": [{"party_line_id": 8, "party_line_name": "a\x00b\nc"}]})
    check(statuses(reply) == [OK], "a name with control characters is taken as it is")
    text = "\n".join(log.wait_for("name='a\\x00b\\nc'"))
    check("name='a\\x00b\\nc'" in text and "\x00" not in text, "the log line shows the NUL and the break escaped")


def case_values(api, log, data, port):
    log.skip(api)
    code, reply, _ = api.call_dict("InboundStreamService", "AddInboundAudioStreams", {"inbound_streams": [
        inbound(21, port, remote_address={"ip_address": "127.0.0.1", "port": port, "transport_protocol": 42})]})
    check(statuses(reply) == [INVALID], "transport_protocol 42 is refused INVALID")
    unknown = "remote_address.transport_protocol 42 is not a known TransportProtocol value"
    check(unknown in "\n".join(log.wait_for(unknown)), "the refusal says which field holds the unknown value")
    # The system reads an address up to a NUL byte: one going on past it is refused, not served cut.
    log.skip(api)
    code, reply, _ = api.call_dict("InboundStreamService", "AddInboundAudioStreams", {"inbound_streams": [
        inbound(26, port, remote_address={"ip_address": "127.0.0.1\x00x", "port": port})]})
    check(statuses(reply) == [INVALID], "an address going on past a NUL byte is refused INVALID: %s" % statuses(reply))
    nul = "remote_address.ip_address holds a NUL byte (at byte 9)"
    check(nul in "\n".join(log.wait_for(nul)), "the refusal says which field holds the NUL byte")
    # A stream of no channels would drop every packet while shown running and healthy.
    log.skip(api)
    code, reply, _ = api.call_dict("InboundStreamService", "AddInboundAudioStreams", {"inbound_streams": [
        inbound(25, port, number_of_channels=0)]})
    check(statuses(reply) == [INVALID], "an inbound stream of 0 channels is refused INVALID: %s" % statuses(reply))
    empty = "refusing stream 25, an inbound stream needs at least one channel"
    check(empty in "\n".join(log.wait_for(empty)), "the refusal says a stream needs a channel")
    # A definition that fails a check is answered INVALID, as a configuration apply answers it, whichever
    # check refuses it: a port past 65535 and a packet time of no whole sample or too many included.
    custom = {"packet_time": "PACKETTIME_CUSTOM"}
    for what, item in (("an empty stream", {}), ("port 70000", inbound(22, 70000)), ("port -5", inbound(23, -5)),
                       ("codec 99", inbound(24, port, codec=99)),
                       ("a custom packet time of 10 us", inbound(27, port, packet_time_custom_microseconds=10, **custom)),
                       ("a custom packet time of 60011 us",
                        inbound(28, port, packet_time_custom_microseconds=60011, **custom))):
        log.skip(api)
        code, reply, _ = api.call_dict("InboundStreamService", "AddInboundAudioStreams", {"inbound_streams": [item]})
        line = refusal_line(log.through_marker(api))
        check(statuses(reply) == [INVALID] and line is not None and "refusing stream" in line,
              "%s is refused INVALID with a line: %s %s" % (what, statuses(reply), line and line[40:]))
    code, reply, _ = api.call_dict("ToneChannelService", "AddToneChannels",
                                   {"channels": [tone(31, 24001), tone(32, 23999), tone(33, 1000, gain=200),
                                                 tone(36, 24000)]})
    check(statuses(reply) == [INVALID, OK, OK, INVALID],
          "a tone at or above half the sample rate is refused: %s" % statuses(reply))
    code, reply, _ = api.call_dict("AudioRecordingService", "AddAudioRecording", {"recording": [
        {"recording_id": 34, "number_of_channels": 2, "file_path": "takes"}]})
    check(statuses(reply) == [INVALID], "a recording of format UNKNOWN is refused")
    check(statuses(api.call_dict("OutboundAudioService", "AddOutboundAudioStreams",
                                 {"streams": [outbound(35, port + 2)]})[1]) == [OK], "an outbound stream is added")
    # Session ids from 0xF0000000 up are scheduled events' own: a configured stream there would
    # make the event given that id next fail to start. The id just below is anyone's.
    check(statuses(api.call_dict("OutboundAudioService", "AddOutboundAudioStreams",
                                 {"streams": [outbound(0xEFFFFFFF, port + 3)]})[1]) == [OK],
          "an outbound stream of session id 0xEFFFFFFF is added")
    band = "session_id 4026531842 is in the band of scheduled events' own streams (0xf0000000 and up)"
    # An input device's direct out is an outbound stream of its own id, whichever way it comes.
    device = {"session_id": 38, "device_id": 0, "number_of_channels": 2, "sample_rate": 48000,
              "direct_out": {"enabled": True, "session_id": 0xF0000002, "codec": "CODEC_L24",
                             "packet_time": "PACKETTIME_1MS",
                             "destination_addresses": [{"ip_address": "127.0.0.1", "port": port + 4}]}}
    for service, method, request in (
            ("SystemService", "FullConfiguration", {"inbound_streams": [inbound(0xF0000002, port + 4)]}),
            ("SystemService", "ApplyConfigurationChanges",
             {"configuration": {"outbound_streams": [outbound(0xF0000002, port + 4)]}}),
            ("InputDeviceAudioService", "AddInputDeviceAudioStreams", {"input_streams": [device]}),
            ("SystemService", "ApplyConfigurationChanges", {"configuration": {"input_devices": [device]}})):
        held = full_configuration(api)
        log.skip(api)
        code, reply, _ = api.call_dict(service, method, request)
        check(code.name != "OK" or not all(s.endswith("_SUCCESS") for s in statuses(reply)),
              "%s with a stream of the events' band is refused (%s %s)" % (method, code.name, statuses(reply)))
        check(band in "\n".join(log.wait_for(band)), "the refusal of %s names the band" % method)
        # Refused before anything is torn down: the running configuration stays whole.
        check(full_configuration(api) == held, "%s refused changes nothing" % method)
    # A device definition its record refuses is answered INVALID with why, as a configuration applied answers it,
    # not FAIL as if the engine could not do what was asked: channel counts past either end, an LTC channel
    # the device lacks.
    ltc = {"enabled": True, "fade_after_lost_packets": 4, "ltc_enabled": True, "ltc_channel": 256}
    for service, method, field, item, reason in (
            ("InputDeviceAudioService", "AddInputDeviceAudioStreams", "input_streams",
             dict(device, session_id=48, number_of_channels=256, direct_out={}),
             "refusing stream 48, 256 channels is outside 1-255"),
            ("InputDeviceAudioService", "AddInputDeviceAudioStreams", "input_streams",
             dict(device, session_id=48, number_of_channels=0, direct_out={}),
             "refusing stream 48, 0 channels is outside 1-255"),
            ("OutputDeviceAudioService", "AddOutputDeviceAudioStreams", "output_devices",
             {"device_id": 49, "out_channels": 256, "sample_rate": 48000},
             "refusing device stream 49, 256 channels is outside 1-255"),
            ("OutputDeviceAudioService", "AddOutputDeviceAudioStreams", "output_devices",
             {"device_id": 49, "out_channels": 255, "sample_rate": 48000, "packet_loss_concealment": ltc},
             "refusing device stream 49, the LTC channel must be one of the item's channels")):
        log.skip(api)
        code, reply, _ = api.call_dict(service, method, {field: [item]})
        check(code.name == "OK" and len(statuses(reply)) == 1 and statuses(reply)[0].endswith("_INVALID"),
              "%s with %s is refused INVALID: %s %s" % (method, reason, code.name, statuses(reply)))
        check(reason in "\n".join(log.wait_for(reason)), "the refusal of %s says why: %s" % (method, reason))
    # A direct out's session id is an outbound stream's: a configuration giving it to two devices, or naming an
    # outbound stream of its own under it, is refused before anything is torn down, whole or as changes. So is
    # a second inbound stream at the source address and port of another, which the registry of inbound streams
    # holds one stream for, and a route into a channel its stream or device of the configuration lacks.
    def direct_out_device(session, direct_out):
        return dict(device, session_id=session, direct_out=dict(device["direct_out"], session_id=direct_out))
    for what, configuration, reason in (
            ("two devices of one direct out", {"input_devices": [direct_out_device(39, 40), direct_out_device(41, 40)]},
             "input_devices[1]: its direct out session id 40 is the direct out of input device 39 too"),
            ("a direct out under an outbound stream's id",
             {"input_devices": [direct_out_device(39, 42)], "outbound_streams": [outbound(42, port + 4)]},
             "input_devices[0]: its direct out session id 42 is an outbound stream of the configuration"),
            ("two inbound streams of one source", {"inbound_streams": [inbound(43, port + 4), inbound(44, port + 4)]},
             "inbound_streams[1]: its source 127.0.0.1 port %d is that of inbound stream 43 too" % (port + 4)),
            # The engine has 256 audio channels: a device of 255 and a stream of 2 take one more.
            ("sources past the engine's audio channels",
             {"input_devices": [dict(device, session_id=39, number_of_channels=255, direct_out={})],
              "inbound_streams": [inbound(43, port + 4)]},
             "take 257 audio channels, more than the 256 the engine has"),
            # A route into a channel its stream or device lacks, as the stream or device takes it.
            ("a route past its stream's channels",
             {"tone_channels": [tone(46, 1000)], "outbound_streams": [outbound(45, port + 4)],
              "outbound_channel_associations": [
                  {"source_channel": {"entity_type": "ENTITYTYPE_TONE_CHANNEL", "session_id": 46},
                   "destination_channel": {"entity_type": "ENTITYTYPE_OUTBOUND_CHANNEL", "session_id": 45,
                                           "channel_index": 2}}]},
             "outbound_channel_associations[0]: its destination channel_index 2 is not one of the 2 channels of "
             "outbound stream 45 (0 to 1)"),
            ("a route past its device's channels",
             {"tone_channels": [tone(46, 1000)],
              "output_devices": [{"device_id": 47, "out_channels": 2, "sample_rate": 48000}],
              "remote_to_output_channel_associations": [
                  {"audio_channel": {"entity_type": "ENTITYTYPE_TONE_CHANNEL", "session_id": 46}, "device_id": 47,
                   "output_device_channels_index": -1}]},
             "remote_to_output_channel_associations[0]: its output_device_channels_index -1 is not one of the 2 "
             "channels of output device 47 (0 to 1)"),
            # And from a channel its source lacks, tone or inbound stream.
            ("a route from past its tone's channel",
             {"tone_channels": [tone(46, 1000)], "outbound_streams": [outbound(45, port + 4)],
              "outbound_channel_associations": [
                  {"source_channel": {"entity_type": "ENTITYTYPE_TONE_CHANNEL", "session_id": 46, "channel_index": 1},
                   "destination_channel": {"entity_type": "ENTITYTYPE_OUTBOUND_CHANNEL", "session_id": 45}}]},
             "outbound_channel_associations[0]: its source channel_index 1 is not one of the 1 channels of tone 46 "
             "(0 to 0)"),
            ("a route from past its inbound stream's channels",
             {"inbound_streams": [inbound(48, port + 4)],
              "output_devices": [{"device_id": 47, "out_channels": 2, "sample_rate": 48000}],
              "remote_to_output_channel_associations": [
                  {"audio_channel": {"entity_type": "ENTITYTYPE_INBOUND_CHANNEL", "session_id": 48, "channel_index": -1},
                   "device_id": 47}]},
             "remote_to_output_channel_associations[0]: its source channel_index -1 is not one of the 2 channels of "
             "inbound stream 48 (0 to 1)")):
        for method, request in (("FullConfiguration", configuration),
                                ("ApplyConfigurationChanges", {"configuration": configuration})):
            held = full_configuration(api)
            log.skip(api)
            code, reply, _ = api.call_dict("SystemService", method, request)
            check(code.name == "OK" and statuses(reply) == ["SYSTEM_ACTION_STATUS_INVALID"],
                  "%s with %s is refused INVALID (%s %s)" % (method, what, code.name, statuses(reply)))
            check(reason in "\n".join(log.wait_for(reason)), "the refusal of %s names %s" % (method, what))
            check(full_configuration(api) == held, "%s with %s changes nothing" % (method, what))
    # A routing matrix's mapping at NaN, brought whole or as changes, is refused as ConfigureStreamRouting refuses
    # it (it was once taken at 0 dB there): streams that route well, and the mapping's gain the only fault.
    routed = {"stream_routing_incoming_streams": [
                  {"stream_id": 36, "number_of_channels": 1, "sample_rate": 48000, "codec": "CODEC_L24",
                   "packet_time": "PACKETTIME_1MS", "source_address": {"ip_address": "127.0.0.1", "port": free_port()}}],
              "stream_routing_outgoing_streams": [
                  {"stream_id": 37, "number_of_channels": 1, "sample_rate": 48000, "codec": "CODEC_L24",
                   "packet_time": "PACKETTIME_1MS", "destination_addresses": [{"ip_address": "127.0.0.1",
                                                                                "port": port + 2}]}],
              "stream_routing_mappings": [{"incoming_stream_id": 36, "outgoing_stream_id": 37, "gain": "NaN"}]}
    held = full_configuration(api)
    for method, request in (("FullConfiguration", routed), ("ApplyConfigurationChanges", {"configuration": routed})):
        log.skip(api)
        code, reply, _ = api.call_dict("SystemService", method, request)
        check(code.name == "OK" and statuses(reply) == ["SYSTEM_ACTION_STATUS_INVALID"],
              "%s with a routing mapping at NaN is refused INVALID (%s %s)" % (method, code.name, statuses(reply)))
        problem = "stream_routing_mappings[0]: gain is not a number"
        check(problem in "\n".join(log.wait_for(problem)), "the refusal of %s names the mapping's gain" % method)
        check(full_configuration(api) == held, "%s refused changes nothing" % method)
    code, reply, _ = api.call_dict("OutboundAudioService", "AddSourceChannelsToOutboundAudioStream",
                                   {"associations": [route(35, 32, 200), route(35, 33, "NaN")]})
    check(statuses(reply) == [OK, INVALID], "a route at 200 dB is taken, one at NaN refused: %s" % statuses(reply))
    code, reply, _ = api.call_dict("OutboundAudioService", "GetOutboundStreamChannelAssociations", {"session_id": 35})
    gains = [a.get("gain") for a in (reply or {}).get("outbound_channel_associations", [])]
    check(gains == [18.0], "the route reports the +18 dB that applies: %s" % gains)
    check(statuses(api.call_dict("ToneChannelService", "AddToneChannels",
                                 {"channels": [tone(52, 1000, gain=-40)]})[1]) == [OK], "a quiet tone is added")
    check(statuses(api.call_dict("OutboundAudioService", "AddOutboundAudioStreams",
                                 {"streams": [outbound(53, port + 4, number_of_channels=3)]})[1]) == [OK],
          "a stream of three channels is added")
    code, reply, _ = api.call_dict("OutboundAudioService", "AddSourceChannelsToOutboundAudioStream",
                                   {"associations": [route(53, 52, gain, index) for index, gain in FRACTION_ROUTES]})
    check(statuses(reply) == [OK] * len(FRACTION_ROUTES), "routes at fractions of a dB are taken: %s" % statuses(reply))
    wait_until_stored(data, 53, len(FRACTION_ROUTES))
    check_fraction_routes(api, port + 4, data, "as made:")


def case_values_stored(api, log, data, port):
    code, reply, _ = api.call_dict("OutboundAudioService", "GetOutboundStreamChannelAssociations", {"session_id": 35})
    gains = [a.get("gain") for a in (reply or {}).get("outbound_channel_associations", [])]
    check(gains == [18.0], "after the restart the route is at +18 dB: %s" % gains)
    check_fraction_routes(api, port + 4, data, "after the restart:")
    with open(os.path.join(data, "default.config.json")) as f:
        stored = f.read()
    check('"session_id":31' not in stored.replace(" ", "") and "24001" not in stored, "the refused tone is not stored")
    code, reply, _ = api.call_dict("ToneChannelService", "GetToneChannels", {})
    ids = sorted(t.get("session_id") for t in (reply or {}).get("streams", []))
    check(ids == [32, 33, 52], "the tones kept are the three accepted: %s" % ids)


def recording(identifier, template):
    return {"recording_id": identifier, "number_of_channels": 1, "sample_rate": 48000,
            "format": "AUDIO_RECORDING_FORMAT_WAV", "file_path": template, "recording_name": "take",
            "auto_start": True}


def wait_for_file(folder, prefix, limit=10):
    end = time.time() + limit
    while time.time() < end:
        if os.path.isdir(folder):
            found = [n for n in os.listdir(folder) if n.startswith(prefix) and n.endswith(".wav")]
            if found:
                return found
        time.sleep(0.05)
    return []


def case_files(api, log, data, port, allowed):
    recordings = os.path.join(data, "recordings")
    elsewhere = os.path.join(allowed, "..", "elsewhere")
    os.makedirs(elsewhere, exist_ok=True)
    os.makedirs(recordings, exist_ok=True)
    os.symlink(os.path.abspath(elsewhere), os.path.join(recordings, "out"))
    existing = os.path.join(recordings, "keep.wav")
    with open(existing, "wb") as f:
        f.write(b"not a recording")
    check(statuses(api.call_dict("ToneChannelService", "AddToneChannels", {"channels": [tone(40)]})[1]) == [OK],
          "a tone to record is added")
    table = [
        ("absolute", "/nonexistent/dir/", FAIL, "is not inside the recordings folder", None),
        ("relative", "takes", OK, None, os.path.join(recordings, "takes")),
        ("..", "../escape", FAIL, "leads out of its folder", None),
        ("a link out", "out/take", FAIL, "through a link", None),
        ("an allowed folder", os.path.join(allowed, "shows"), OK, None, os.path.join(allowed, "shows")),
        ("an existing file", "keep.wav", OK, None, recordings),
    ]
    for number, (what, template, expected, reason, folder) in enumerate(table, start=41):
        log.skip(api)
        code, reply, _ = api.call_dict("AudioRecordingService", "AddAudioRecording",
                                       {"recording": [recording(number, template)]})
        text = "\n".join(log.through_marker(api))
        check(statuses(reply) == [expected], "%s recording path %r: %s" % (what, template, statuses(reply)))
        if reason:
            check(reason in text, "the refusal says it %s" % reason)
            continue
        api.call_dict("AudioRecordingService", "AddInboundChannelsToAudioRecording", {
            "recording_id": number, "channel_associations": [
                {"recording_channel_index": 0, "source_channel": channel("ENTITYTYPE_TONE_CHANNEL", 40)}]})
        api.call_dict("AudioRecordingService", "StartAudioRecording", {"recording_id": [number]})
        prefix = "keep_" if what == "an existing file" else "take_"
        check(wait_for_file(folder, prefix) != [], "%s: the recording is written in %s" % (what, folder))
        api.call_dict("AudioRecordingService", "StopAudioRecording", {"recording_id": [number]})
    check(not os.path.exists("/nonexistent/dir"), "no folder was made outside")
    check(os.listdir(elsewhere) == [], "nothing was written through the link")
    with open(existing, "rb") as f:
        check(f.read() == b"not a recording", "the existing file is untouched")
    # Players read the library only.
    library = os.path.join(data, "audio-files")
    os.makedirs(library, exist_ok=True)
    write_wav(os.path.join(library, "tone.wav"))
    write_wav(os.path.join(elsewhere, "outside.wav"))
    os.symlink(os.path.join(os.path.abspath(elsewhere), "outside.wav"), os.path.join(library, "link.wav"))
    players = [
        ("a library name", "tone.wav", OK),
        ("the library path", os.path.join(library, "tone.wav"), OK),
        ("an absolute path outside", os.path.join(os.path.abspath(elsewhere), "outside.wav"), INVALID),
        ("..", "../elsewhere/outside.wav", INVALID),
        ("a link out", "link.wav", INVALID),
    ]
    for number, (what, location, expected) in enumerate(players, start=61):
        log.skip(api)
        code, reply, _ = api.call_dict("AudioFileService", "AddAudioFiles",
                                       {"files": [{"session_id": number, "file_location": location}]})
        text = "\n".join(log.through_marker(api))
        check(statuses(reply) == [expected], "player %s %r: %s" % (what, location, statuses(reply)))
        if expected == INVALID:
            check("is not inside the audio library" in text, "the refusal names the library")


def case_files_stored(api, log, data, port, allowed):
    code, reply, _ = api.call_dict("AudioRecordingService", "GetActiveAudioRecordings", {})
    ids = sorted(r.get("recording_id") for r in (reply or {}).get("recordings", []))
    check(ids == ["42", "45", "46"] or ids == [42, 45, 46], "the recordings accepted are restored: %s" % ids)
    code, reply, _ = api.call_dict("AudioFileService", "GetAudioFiles", {})
    ids = sorted(f.get("session_id") for f in (reply or {}).get("files", []))
    check(ids == [61, 62], "the players accepted are restored: %s" % ids)


def case_labels(api, log, data, port):
    log.skip(api)
    api.call_dict("InboundStreamService", "AddInboundAudioStreams", {"inbound_streams": [inbound(51, port)]})
    check("label size mismatch" not in "\n".join(log.through_marker(api)), "a stream without labels logs no mismatch")
    # Labels are taken one per channel or not at all: any other count is refused with why, by every
    # path that makes a stream (before, it was answered made and no channel was labelled).
    for number, labels in ((52, ["only one"]), (53, ["a", "b", "c"])):
        log.skip(api)
        code, reply, _ = api.call_dict("InboundStreamService", "AddInboundAudioStreams",
                                       {"inbound_streams": [inbound(number, free_port(), channel_labels=labels)]})
        text = "\n".join(log.through_marker(api))
        check(statuses(reply) == [INVALID], "%d labels for two channels are refused: %s" % (len(labels), reply))
        check("channel_labels has %d labels for 2 channels" % len(labels) in text, "the refusal says why")
    code, reply, _ = api.call_dict("InboundStreamService", "AddInboundAudioStreams",
                                   {"inbound_streams": [inbound(54, free_port(), channel_labels=["L", "R"])]})
    code, listed, _ = api.call_dict("InboundStreamService", "GetInboundAudioStreams", {})
    shown = {s["session_id"]: s.get("channel_labels") for s in (listed or {}).get("inbound_streams", [])}
    check(statuses(reply) == [OK] and shown.get(54) == ["L", "R"], "one label per channel labels them: %s" % shown)
    check(52 not in shown and 53 not in shown, "no refused stream runs: %s" % sorted(shown))
    full = {"configuration_name": "labels", "inbound_streams": [inbound(55, free_port(), channel_labels=["x"])]}
    code, reply, _ = api.call_dict("SystemService", "ApplyConfigurationChanges", {"configuration": full})
    code, listed, _ = api.call_dict("InboundStreamService", "GetInboundAudioStreams", {})
    ids = sorted(s["session_id"] for s in (listed or {}).get("inbound_streams", []))
    check(reply is not None and reply.get("status") != "SYSTEM_ACTION_STATUS_SUCCESS" and 55 not in ids,
          "a configuration change with one label for two channels is refused: %s %s" % (reply, ids))


def case_reasons(api, log, data, port):
    """A refused party line or tone is answered with why, one error text per item (empty when made), and a line
    refused for a member is not made at all."""
    def line(number, **more):
        item = {"party_line_id": number, "party_line_name": "Line %d" % number}
        item.update(more)
        return item

    code, reply, _ = api.call_dict("ToneChannelService", "AddToneChannels", {"channels": [tone(71)]})
    check(statuses(reply) == [OK] and reply.get("errors") == [""], "a tone is made, its error text empty: %s" % reply)
    # A client's streams may take ids of the mesh's bands; a line would take their channels for another
    # core's members (never listed, never stored), so a line refuses them as members.
    in_receive_band, in_send_band, out_send_band = 0x71000005, 0x70000005, 0x70000006
    code, reply, _ = api.call_dict("InboundStreamService", "AddInboundAudioStreams", {"inbound_streams": [
        inbound(session, free_port(), number_of_channels=1) for session in (in_receive_band, in_send_band)]})
    check(statuses(reply) == [OK, OK], "a client's inbound streams in the mesh's bands are made: %s" % reply)
    code, reply, _ = api.call_dict("OutboundAudioService", "AddOutboundAudioStreams",
                                   {"streams": [outbound(out_send_band, free_port())]})
    check(statuses(reply) == [OK], "a client's outbound stream in the mesh's send band is made: %s" % reply)
    cases = [
        ("a talker of the mesh's receive band", line(36, talkers=[{"audio_channel": channel(
            "ENTITYTYPE_INBOUND_CHANNEL", in_receive_band)}]), INVALID,
         "ENTITYTYPE_INBOUND_CHANNEL 1895825413 channel_index 0 has a session id in the band of the mesh's receives"),
        ("a listener of the mesh's send band", line(37, listeners=[{"audio_channel": channel(
            "ENTITYTYPE_OUTBOUND_CHANNEL", out_send_band)}]), INVALID, "in the band of the mesh's sends"),
        # (what, the line, status, a text its error holds)
        ("a talker that does not exist", line(31, talkers=[{"audio_channel": channel("ENTITYTYPE_TONE_CHANNEL", 977)}]),
         FAIL, "ENTITYTYPE_TONE_CHANNEL 977 channel_index 0 is not running on this core"),
        ("a listener that cannot listen", line(32, listeners=[{"audio_channel": channel("ENTITYTYPE_TONE_CHANNEL", 71)}]),
         INVALID, "listener"),
        ("a good talker after a missing listener",
         line(33, talkers=[{"audio_channel": channel("ENTITYTYPE_TONE_CHANNEL", 71)}],
              listeners=[{"audio_channel": channel("ENTITYTYPE_OUTBOUND_CHANNEL", 978)}]),
         FAIL, "ENTITYTYPE_OUTBOUND_CHANNEL 978"),
        ("no name", line(34, party_line_name=""), INVALID, "a party line needs a party_line_name"),
        # Scheduled events' own lines have ids from 0xF0000000 up; such a line is never stored.
        ("an id of the events' band", line(0xF0000000), INVALID, "band of scheduled events' own lines"),
        ("the largest id", line(0xFFFFFFFF), INVALID, "band of scheduled events' own lines"),
        # 0 stands for every line to the members' subscribers.
        ("id 0", line(0), INVALID, "party_line_id 0 is no line's (it stands for every line); a party line takes an id "
         "from 1"),
    ]
    for what, item, status, text in cases:
        code, reply, _ = api.call_dict("PartyLineService", "AddPartyLines", {"partylines": [item]})
        errors = (reply or {}).get("errors", [])
        check(statuses(reply) == [status] and len(errors) == 1 and text in errors[0],
              "%s: %s with its reason: %s" % (what, status, reply))
        code, _, _ = api.call_dict("PartyLineService", "GetPartyLine", {"party_line_id": item["party_line_id"]})
        check(code.name == "NOT_FOUND", "%s: no line is made (%s)" % (what, code.name))
    made = line(35, talkers=[{"audio_channel": channel("ENTITYTYPE_TONE_CHANNEL", 71)}])
    code, reply, _ = api.call_dict("PartyLineService", "AddPartyLines", {"partylines": [made, line(35)]})
    errors = (reply or {}).get("errors", [])
    check(statuses(reply) == [OK, FAIL] and len(errors) == 2 and errors[0] == "" and "exists already" in errors[1],
          "one line made, its id again refused: %s" % reply)
    code, reply, _ = api.call_dict("PartyLineService", "GetPartyLine", {"party_line_id": 35})
    talkers = [t["audio_channel"]["session_id"] for t in (reply or {}).get("partyline", {}).get("talkers", [])]
    check(talkers == [71], "the line made has its talker: %s" % talkers)
    code, reply, _ = api.call_dict("PartyLineService", "AddPartyLines", {"partylines": [line(0xEFFFFFFF)]})
    check(statuses(reply) == [OK], "the id below the events' band makes a line: %s" % reply)
    # Joined to a line that exists, the same channels are refused with why; an inbound stream in the send
    # band is this core's own and joins.
    for what, join, status in (
            ("a talker of the mesh's receive band",
             {"talk_channel": channel("ENTITYTYPE_INBOUND_CHANNEL", in_receive_band)}, INVALID),
            ("a listener of the mesh's send band",
             {"listen_channel": channel("ENTITYTYPE_OUTBOUND_CHANNEL", out_send_band)}, INVALID),
            ("an inbound talker of the send band", {"talk_channel": channel("ENTITYTYPE_INBOUND_CHANNEL",
                                                                             in_send_band)}, OK)):
        join["party_line_id"] = 35
        code, reply, _ = api.call_dict("PartyLineService", "JoinPartyLine", join)
        check(statuses(reply) == [status], "%s joins as %s: %s" % (what, status, reply))
    code, reply, _ = api.call_dict("PartyLineService", "GetPartyLine", {"party_line_id": 35})
    talkers = [t["audio_channel"]["session_id"] for t in (reply or {}).get("partyline", {}).get("talkers", [])]
    check(talkers == [71, in_send_band] and not reply["partyline"].get("listeners"),
          "the line lists every member it took: %s" % talkers)

    # All of the core's channels taken (inbound streams of 128, then fewer), a tone is refused with why.
    taken, session, size = 3, 80, 128  # the tone and the two one-channel inbound streams
    while size >= 1:
        code, reply, _ = api.call_dict("InboundStreamService", "AddInboundAudioStreams", {"inbound_streams": [
            inbound(session, free_port(), number_of_channels=size)]})
        if statuses(reply) == [OK]:
            taken += size
        else:
            size //= 2
        session += 1
    check(taken == 256, "the streams and the tone hold all 256 channels (%d)" % taken)
    code, reply, _ = api.call_dict("ToneChannelService", "AddToneChannels", {"channels": [tone(72), tone(71)]})
    errors = (reply or {}).get("errors") or ["", ""]
    check(statuses(reply) == [FAIL, FAIL] and "all 256 audio channels of this core are in use" in errors[0],
          "a tone over the 256 channels is refused with why: %s" % reply)
    check("a tone with session id 71 exists already" in errors[1], "a tone's id again is refused with why: %s" % reply)
    text = "\n".join(log.wait_for("AddToneChannels: refusing tone 72, all 256 audio channels"))
    check("AddToneChannels: refusing tone 72, all 256 audio channels" in text, "the log says it too")
    # A removal refused from a recording names the call it came by.
    log.skip(api)
    code, reply, _ = api.call_dict("AudioRecordingService", "RemoveInboundChannelsFromAudioRecording", {
        "recording_id": 73, "channel_associations": [
            {"recording_channel_index": 0, "source_channel": channel("ENTITYTYPE_TONE_CHANNEL", 71),
             "gain": "NaN"}]})
    text = "\n".join(log.through_marker(api))
    check(statuses(reply) == [INVALID], "a removal with a gain that is no number is refused: %s" % reply)
    check("RemoveInboundChannelsFromAudioRecording: refusing the channel 0 of recording 73" in text,
          "the refusal names the removal: %s" % [l for l in text.splitlines() if "refusing" in l][-1:])


def case_named(api, log, data, port):
    """A refusal names what the caller sent: a negative channel index as that index (not the channel number
    index + 1 makes of it), an index past the stream's channels as its channel number, a core_id naming no channel
    of this core as that core_id, in the log and (for the core_id) in the answer."""
    named_entities(api, port)
    remote = ("this request names another core's channel (AudioChannel.core_id), which this RPC doesn't route; "
              "outbound stream source channels, panel keys and party line joins (JoinPartyLineRequest.core_id) do")

    # Routes from a source the engine runs, judged against its channels as a configuration's routes are: an
    # inbound stream of two channels and an output device to route into.
    check(statuses(api.call_dict("InboundStreamService", "AddInboundAudioStreams",
                                 {"inbound_streams": [inbound(9003, port + 2)]})[1]) == [OK],
          "the inbound stream the routes name is added")
    check(statuses(api.call_dict("OutputDeviceAudioService", "AddOutputDeviceAudioStreams", {"output_devices": [
              {"device_id": 4001, "out_channels": 2, "sample_rate": 48000, "stream_name": "spk"}]})[1]) ==
          ["OUTPUT_DEVICE_ACTION_STATUS_SUCCESS"], "the output device the routes name is added")

    def routed(destination_index=0, source_index=0, source=("ENTITYTYPE_TONE_CHANNEL", 9001),
               method="AddInboundChannelsToOutboundAudioStream", field="outbound_channel_associations",
               destination_core=0):
        item = route(9000, 9001, -6)
        item["destination_channel"]["channel_index"] = destination_index
        if destination_core:
            item["destination_channel"]["core_id"] = destination_core
        item["source_channel"] = channel(source[0], source[1], source_index)
        return ("OutboundAudioService", method, {field: [item]})

    def to_device(source, source_index):
        return ("OutputDeviceAudioService", "AddRemoteChannelsToOutputDeviceAudioStreams", {"channel_associations": [
            {"audio_channel": channel(source[0], source[1], source_index), "device_id": 4001,
             "output_device_channels_index": 0}]})

    tone_source, inbound_source, idle_source = (("ENTITYTYPE_TONE_CHANNEL", 9001),
                                                ("ENTITYTYPE_INBOUND_CHANNEL", 9003),
                                                ("ENTITYTYPE_INBOUND_CHANNEL", 9004))

    labelled = ("ChannelService", "SetChannelLabels", {"channels": [
        {"audio_channel": dict(channel("ENTITYTYPE_TONE_CHANNEL", 9001), core_id=-7), "label": "Tone"}]})
    cases = [
        # (what, the call, the code and the answer's details (None: OK with a FAIL; a text: OK with that status),
        #  the line, texts it must not hold)
        ("destination index -7", routed(destination_index=-7), None,
         "Can't route into channel index -7 of outbound stream 9000: the stream has only 2 channels",
         ["channel -6 ", "channel 0 "]),
        ("destination index -1", routed(destination_index=-1), None,
         "Can't route into channel index -1 of outbound stream 9000: the stream has only 2 channels",
         ["channel 0 "]),
        ("destination index 2 of 2 channels", routed(destination_index=2), None,
         "Can't route into channel 3 of outbound stream 9000: the stream has only 2 channels", []),
        ("source index -7 of a source not running", routed(source_index=-7, source=idle_source), None,
         "Can't route channel index -7 of source 9004 into outbound stream 9000: the source isn't running",
         ["channel -6 "]),
        # A channel its running tone or inbound stream lacks is refused with why, as a configuration refuses it
        # (the table of configuration refusals in case_values), not failed at the route's making.
        ("source index -7 of a tone", routed(source_index=-7), "INVALID",
         "AddSourceChannel: refusing the route to OUT:9000/0, its source channel_index -7 is not one of the 1 "
         "channels of tone 9001 (0 to 0)", ["channel -6 "]),
        ("source index 1 of a tone", routed(source_index=1, method="AddSourceChannelsToOutboundAudioStream",
                                            field="associations"), "INVALID",
         "AddSourceChannel: refusing the route to OUT:9000/0, its source channel_index 1 is not one of the 1 "
         "channels of tone 9001 (0 to 0)", []),
        ("source index 2 of an inbound stream's 2", routed(source_index=2, source=inbound_source), "INVALID",
         "AddSourceChannel: refusing the route to OUT:9000/0, its source channel_index 2 is not one of the 2 "
         "channels of inbound stream 9003 (0 to 1)", []),
        ("a device's source index 1 of a tone", to_device(tone_source, 1), "INVALID",
         "AddRemoteChannelsToOutputDeviceAudioStreams: refusing the route to device 4001 channel 0, its source "
         "channel_index 1 is not one of the 1 channels of tone 9001 (0 to 0)", []),
        ("a device's source index -1 of an inbound stream", to_device(inbound_source, -1), "INVALID",
         "AddRemoteChannelsToOutputDeviceAudioStreams: refusing the route to device 4001 channel 0, its source "
         "channel_index -1 is not one of the 2 channels of inbound stream 9003 (0 to 1)", []),
        # Another core's stream of the same number as one of this core's: the route is neither made into nor
        # taken off this core's stream.
        ("a destination of core 7", routed(destination_core=7, method="AddSourceChannelsToOutboundAudioStream",
                                           field="associations"), "INVALID",
         "AddSourceChannel: refusing the route into OUT:9000/0 of core 7, another core's stream", []),
        ("a level into core 7", routed(destination_core=7, method="AdjustLevelOfSourceChannelsToOutboundAudioStream",
                                       field="associations"), "INVALID",
         "AdjustSourceChannelLevel: refusing the route into OUT:9000/0 of core 7, another core's stream", []),
        ("a removal from core 7", routed(destination_core=7, method="RemoveSourceChannelsFromOutboundAudioStream",
                                         field="associations"), "INVALID",
         "RemoveSourceChannel: refusing the route into OUT:9000/0 of core 7, another core's stream", []),
        ("a label with core_id -7", labelled, ("INVALID_ARGUMENT", remote),
         "SetChannelLabels: refusing the request, its AudioChannel.core_id -7 is neither 0 nor this core's id (",
         []),
    ]
    for what, (service, method, request), answer, text, never in cases:
        log.skip(api)
        code, reply, details = api.call_dict(service, method, request)
        if answer is None:
            check(code.name == "OK" and statuses(reply) == [FAIL], "%s: FAIL (%s %s)" % (what, code.name, reply))
        elif isinstance(answer, str):
            check(code.name == "OK" and [s.rsplit("_", 1)[-1] for s in statuses(reply)] == [answer],
                  "%s: %s (%s %s)" % (what, answer, code.name, reply))
        else:
            check((code.name, details) == answer, "%s: %s (%s %r)" % (what, answer[0], code.name, details))
        lines = [line for line in log.through_marker(api) if line[:1] == "E"]
        check(any(text in line for line in lines), "%s: the log says %r: %s" % (what, text, lines))
        shown = [line for line in lines if any(t in line for t in never)]
        check(not shown, "%s: no other number is shown for it: %s" % (what, shown))


def case_automation(api, log, data, port):
    """A remote-mic-kill action needs a scope it can kill, wherever its rule comes from (the stored document
    in StoredConfigurationStartTest); a run by hand answers how its actions went."""
    ok, invalid, fail = ("AUTOMATION_ACTION_STATUS_" + s for s in ("SUCCESS", "INVALID", "FAIL"))

    def kill_rule(rule_id, scope, **more):
        body = dict(more, scope=scope)
        return {"rule_id": rule_id, "rule_name": "kill %d" % rule_id, "enabled": True,
                "actions": [{"type": "ACTION_TYPE_REMOTE_MIC_KILL", "remote_mic_kill": body}]}

    for rule_id, scope, taken in ((40, 0, False), (41, 99, False), (42, 1, True),
                                  (43, 4, True), (44, "RMK_SCOPE_KIND_UNKNOWN", False)):
        for method in ("AddAutomationRules", "UpdateAutomationRules"):
            log.skip(api)
            rule = kill_rule(rule_id, scope, party_line_id=5, web_user_id="u")
            code, reply, _ = api.call_dict("AutomationService", method, {"rules": [rule]})
            check(statuses(reply) == [ok if taken else invalid],
                  "%s of a remote mic kill of scope %s: %s %s" % (method, scope, code.name, statuses(reply)))
            if not taken:
                number = 0 if scope == "RMK_SCOPE_KIND_UNKNOWN" else scope
                expected = "refusing rule %d, actions[0].remote_mic_kill.scope is %d, which names no scope" % (
                    rule_id, number)
                text = "\n".join(log.wait_for(expected))
                check(expected in text, "the refusal of %s names the action and its scope" % method)
    code, reply, _ = api.call_dict("SystemService", "GetFullConfiguration", {})
    held = sorted(r.get("rule_id") for r in (reply or {}).get("automation_rules", []))
    check(held == [42, 43], "only the kills with a scope are held: %s" % held)
    configurations_refuse(api, log, kill_rule(45, 0), "actions[0].remote_mic_kill.scope is 0, which names no scope",
                          "a remote mic kill of scope 0")
    code, reply, _ = api.call_dict("AutomationService", "GetAutomationRules", {})
    held = sorted(r.get("rule_id") for r in (reply or {}).get("rules", []))
    check(held == [42, 43], "a refused configuration keeps the running rules: %s" % held)

    # A keyword's score is a number the stored document can hold: one that is not finite would be stored as null,
    # and the rule gone after a restart.
    def keyword_rule(rule_id, score):
        return {"rule_id": rule_id, "rule_name": "keyword %d" % rule_id, "enabled": False,
                "condition": [{"type": "CONDITION_TYPE_KEYWORD_DETECTED",
                               "keyword": {"transcriber_session_id": 4, "keyword": "fire", "min_score": score}}]}

    # A stream's port is 16 bits: a stream-activity condition on a port past them would never hold.
    def activity_rule(rule_id, port):
        return {"rule_id": rule_id, "rule_name": "activity %d" % rule_id, "enabled": False,
                "condition": [{"type": "CONDITION_TYPE_STREAM_ALIVE",
                               "stream_activity": {"remote_address": {"ip_address": "127.0.0.1", "port": port}}}]}

    refused = [("a keyword score of " + score, keyword_rule(46, score), "condition[0].keyword.min_score " + problem)
               for score, problem in (("NaN", "is not a number"), ("Infinity", "is infinite"),
                                      ("-Infinity", "is infinite"))]
    refused.append(("a stream activity on port 65536", activity_rule(47, 65536),
                    "condition[0].stream_activity.remote_address.port 65536 is outside 0-65535"))

    # A rule holds at most 64 conditions and 64 actions (a rule of 64 of each is taken below): each is kept whole
    # and walked by every event, and 600,000 conditions in three requests held 1.1 GB.
    def listed_rule(rule_id, conditions, actions):
        return {"rule_id": rule_id, "rule_name": "lists %d" % rule_id, "enabled": False,
                "condition": [{"type": "CONDITION_TYPE_PANEL_KEY_PRESSED",
                               "panel_key": {"panel_id": 1, "key_position": k}} for k in range(conditions)],
                "actions": [{"type": "ACTION_TYPE_TONE_STOP", "tone": {"session_id": 1}}] * actions}

    refused.append(("65 conditions", listed_rule(48, 65, 0), "condition has 65 entries, over the limit of 64 a rule holds"))
    refused.append(("65 actions", listed_rule(49, 0, 65), "actions has 65 entries, over the limit of 64 a rule holds"))
    for what, rule, problem in refused:
        for method in ("AddAutomationRules", "UpdateAutomationRules"):
            log.skip(api)
            code, reply, _ = api.call_dict("AutomationService", method, {"rules": [rule]})
            check(statuses(reply) == [invalid], "%s of %s: %s %s" % (method, what, code.name, statuses(reply)))
            expected = "refusing rule %d, %s" % (rule["rule_id"], problem)
            text = "\n".join(log.wait_for(expected))
            check(expected in text, "the refusal of %s names %s" % (method, what))
        configurations_refuse(api, log, rule, problem, what)
    code, reply, _ = api.call_dict("AutomationService", "GetAutomationRules", {})
    held = sorted(r.get("rule_id") for r in (reply or {}).get("rules", []))
    check(held == [42, 43], "no rule of a score that is not finite or a port past 65535 is held: %s" % held)

    # A run by hand answers with the outcome of its actions, the reason of a failure in message.
    plain = {"rule_id": 51, "rule_name": "plain", "enabled": True}
    cooling = {"rule_id": 54, "rule_name": "cooling", "enabled": True, "cooldown_ms": 600000}
    resting = {"rule_id": 55, "rule_name": "resting", "enabled": False}
    # The engine's own actions on a target this core lacks fail the run with a sentence naming it: each was
    # answered SUCCESS, with only a WARNING line in the log.
    def engine_rule(rule_id, action_type, body, fields):
        return {"rule_id": rule_id, "rule_name": "engine %d" % rule_id, "enabled": True,
                "actions": [{"type": action_type, body: fields}]}

    lacking = [
        ("a SIP dial from an account this core lacks", engine_rule(
            80, "ACTION_TYPE_SIP_DIAL", "sip_dial", {"session_id": 5, "destination_uri": "sip:door@127.0.0.1"}),
         "SIP account 5 does not exist on this core"),
        ("a SIP hang-up of an account this core lacks", engine_rule(
            81, "ACTION_TYPE_SIP_HANGUP", "sip_hangup", {"session_id": 5}), "SIP account 5 does not exist on this core"),
        ("a file player this core lacks played", engine_rule(
            82, "ACTION_TYPE_AUDIO_FILE_PLAY", "audio_file_play", {"session_id": 55}),
         "Audio file player 55 does not exist on this core"),
        ("a file player this core lacks stopped", engine_rule(
            83, "ACTION_TYPE_AUDIO_FILE_STOP", "audio_file_stop", {"session_id": 55}),
         "Audio file player 55 does not exist on this core"),
        ("a recording this core lacks started", engine_rule(
            84, "ACTION_TYPE_RECORDING_START", "recording_start", {"recording_id": 777}),
         "Recording 777 does not exist on this core"),
        ("a recording this core lacks stopped", engine_rule(
            85, "ACTION_TYPE_RECORDING_STOP", "recording_stop", {"recording_id": 777}),
         "Recording 777 does not exist on this core"),
        ("a key of a panel this core lacks", engine_rule(
            86, "ACTION_TYPE_PANEL_KEY_ACTIVATE", "panel_key",
            {"panel_id": 12, "key_position": 1, "activation": "ACTIVATION_ACTION_START_TALK"}),
         "Panel 12 does not exist on this core"),
        ("a join of a party line this core lacks", engine_rule(
            87, "ACTION_TYPE_PARTYLINE_JOIN", "party_line",
            {"party_line_id": 999, "talk_channel": {"entity_type": "ENTITYTYPE_TONE_CHANNEL", "session_id": 3}}),
         "Party line 999 does not exist on this core"),
        ("a leave of a party line this core lacks", engine_rule(
            88, "ACTION_TYPE_PARTYLINE_LEAVE", "party_line", {"party_line_id": 999}),
         "Party line 999 does not exist on this core"),
        ("a tone channel this core lacks stopped", engine_rule(
            89, "ACTION_TYPE_TONE_STOP", "tone", {"session_id": 999}), "Tone channel 999 does not exist on this core"),
        ("a transcriber this core lacks started", engine_rule(
            90, "ACTION_TYPE_TRANSCRIBER_START", "transcriber", {"session_id": 9}),
         "Transcriber 9 could not be started"),
    ]
    rules = [kill_rule(50, "RMK_SCOPE_KIND_PARTY_LINE", party_line_id=999), plain,
             kill_rule(52, "RMK_SCOPE_KIND_ALL"), kill_rule(53, "RMK_SCOPE_KIND_USER", web_user_id="nobody"),
             cooling, resting] + [rule for _, rule, _ in lacking]
    code, reply, _ = api.call_dict("AutomationService", "AddAutomationRules", {"rules": rules})
    check(statuses(reply) == [ok] * len(rules), "the rules run by hand are taken: %s" % statuses(reply))
    kill_none = "turned off 0 talk key(s) of 0 user(s)"
    cases = [
        # (what, rule id, status, what the message holds; empty: nothing)
        ("a kill of a party line this core lacks", 50, fail,
         "Remote mic kill: Party line 999 does not exist on this core"),
        ("a rule without actions", 51, ok, ""),
        ("a kill of all panels", 52, ok, kill_none),
        # A user-scoped kill judges no user: one not signed in has no talk to lose.
        ("a kill of a user no panel has", 53, ok, kill_none),
        ("a first run", 54, ok, ""),
        ("a run in the cooldown", 54, fail, "Automation: rule 54 is cooling down, not run"),
        ("a disabled rule", 55, fail, "no enabled rule has id 55"),
        ("an unknown rule", 77, fail, "no enabled rule has id 77"),
    ] + [(what, rule["rule_id"], fail, text) for what, rule, text in lacking]
    for number, (what, rule_id, status, text) in enumerate(cases):
        code, reply, _ = api.call_dict("AutomationService", "TriggerAutomationRule",
                                       {"user_data": 300 + number, "rule_id": rule_id})
        reply = reply or {}
        said = reply.get("message", "")
        check(code.name == "OK" and reply.get("status") == status and reply.get("user_data") == 300 + number,
              "%s answers %s (%s %s)" % (what, status, code.name, reply))
        check(text in said if text else said == "",
              "%s: its message says %r (%r)" % (what, text, said))

    # The rules of a core come to at most 4 MiB less 64 KiB as messages, whichever call brings them, so that
    # GetAutomationRules answers them in one message a client reads (4 MiB): each request may bring nearly 4 MB,
    # and 1024 such rules held gigabytes and could not be listed. A rule of 3.9 MB is taken, a second is not, an
    # update that grows a small rule past the budget fails and keeps the rule as it was, the full table is listed
    # whole, and a configuration whose rules come to more is refused before the running rules go.
    def heavy_rule(rule_id, size):
        return {"rule_id": rule_id, "rule_name": "heavy %d" % rule_id, "enabled": False,
                "actions": [{"type": "ACTION_TYPE_HTTP_REQUEST",
                             "http_request": {"url": "http://127.0.0.1:9/x", "body": "x" * size}}]}

    heavy = 3900 * 1000
    for number, (what, method, rule, status) in enumerate((
            ("the first heavy rule", "AddAutomationRules", heavy_rule(60, heavy), ok),
            ("a heavy rule replacing one of its id", "AddAutomationRules", heavy_rule(60, heavy), ok),
            ("a second heavy rule", "AddAutomationRules", heavy_rule(61, heavy), invalid),
            ("a small rule", "AddAutomationRules", heavy_rule(65, 10), ok),
            ("an update growing the small rule past the rules' bytes", "UpdateAutomationRules",
             heavy_rule(65, heavy), fail))):
        log.skip(api)
        code, reply, _ = api.call_dict("AutomationService", method, {"rules": [rule]})
        check(code.name == "OK" and statuses(reply) == [status],
              "%s is answered %s (%s %s)" % (what, status, code.name, statuses(reply)))
        if method == "AddAutomationRules" and status == invalid:
            check((reply or {}).get("assigned_rule_ids", [None])[-1] == 0, "%s is given no id" % what)
            expected = "refusing rule 61, this core holds as many automation rules as it may"
            check(expected in "\n".join(log.wait_for(expected)), "the refusal of %s says why" % what)
    code, reply, _ = api.call_dict("AutomationService", "GetAutomationRule", {"rule_id": 65})
    body = (((reply or {}).get("rule") or {}).get("actions") or [{}])[0].get("http_request", {}).get("body", "")
    check(body == "x" * 10, "the refused update keeps the rule as it was (%d bytes)" % len(body))
    code, reply, details = api.call_dict("AutomationService", "GetAutomationRules", {})
    check(code.name == "OK" and len((reply or {}).get("rules", [])) >= 2,
          "the rules the core holds are listed in one answer a client reads (%s %s)" % (code.name, details))
    for method, request in (
            ("FullConfiguration", {"automation_rules": [heavy_rule(70, 2070 * 1000), heavy_rule(71, 2070 * 1000)]}),
            ("ApplyConfigurationChanges",
             {"configuration": {"automation_rules": [heavy_rule(70, 2070 * 1000), heavy_rule(71, 2070 * 1000)]}})):
        log.skip(api)
        code, reply, _ = api.call_dict("SystemService", method, request)
        check(code.name != "OK" or not all(s.endswith("_SUCCESS") for s in statuses(reply)),
              "%s of rules past the rules' bytes is refused (%s %s)" % (method, code.name, statuses(reply)))
        expected = "automation_rules: automation rules of "
        check(expected in "\n".join(log.wait_for(expected)), "the refusal of %s names the bytes" % method)
    code, reply, _ = api.call_dict("AutomationService", "GetAutomationRule", {"rule_id": 60})
    check(code.name == "OK", "a configuration refused for its rules' bytes keeps the running rules (%s)" % code.name)
    code, reply, _ = api.call_dict("AutomationService", "RemoveAutomationRules", {"rule_ids": [60, 65]})
    check(code.name == "OK", "the heavy rules are removed: %s" % code.name)

    # A core holds at most 1024 rules, whichever way they come: the API adds up to them and refuses the next, a
    # configuration of more is refused whole and the running rules stay.
    code, reply, _ = api.call_dict("AutomationService", "GetAutomationRules", {})
    running = len((reply or {}).get("rules", []))
    filling = [listed_rule(0, 64, 64)] + [listed_rule(0, 0, 0) for _ in range(1024 - running)]
    log.skip(api)
    code, reply, _ = api.call_dict("AutomationService", "AddAutomationRules", {"rules": filling})
    check(statuses(reply) == [ok] * (len(filling) - 1) + [invalid],
          "rules are added up to 1024 and the next refused: %s" % statuses(reply)[-3:])
    check((reply or {}).get("assigned_rule_ids", [None])[-1] == 0, "the refused rule is given no id")
    expected = "refusing rule 0, this core holds as many automation rules as it may (1024 rules,"
    check(expected in "\n".join(log.wait_for(expected)), "the refusal says the core holds the most rules")
    code, reply, _ = api.call_dict("AutomationService", "AddAutomationRules", {"rules": [listed_rule(42, 1, 1)]})
    check(statuses(reply) == [ok], "a full core still replaces a rule of its own id: %s" % statuses(reply))
    code, reply, _ = api.call_dict("AutomationService", "GetAutomationRules", {})
    check(len((reply or {}).get("rules", [])) == 1024, "the core holds 1024 rules")
    for method, request in (
            ("FullConfiguration", {"automation_rules": [listed_rule(i + 1, 0, 0) for i in range(1025)]}),
            ("ApplyConfigurationChanges",
             {"configuration": {"automation_rules": [listed_rule(i + 1, 0, 0) for i in range(1025)]}})):
        log.skip(api)
        code, reply, _ = api.call_dict("SystemService", method, request)
        check(code.name != "OK" or not all(s.endswith("_SUCCESS") for s in statuses(reply)),
              "%s of 1025 rules is refused (%s %s)" % (method, code.name, statuses(reply)))
        expected = "automation_rules: 1025 automation rules are more than the 1024 a core holds"
        check(expected in "\n".join(log.wait_for(expected)), "the refusal of %s names the count" % method)
    code, reply, _ = api.call_dict("AutomationService", "GetAutomationRule", {"rule_id": 42})
    check(len(((reply or {}).get("rule") or {}).get("condition", [])) == 1, "a refused configuration keeps the rules")


def case_items(api, log, data, port):
    """A call that answers each item it names with a record or a text of its own takes at most 4096 items: one
    more is refused whole, before anything changes."""
    bound = 4096
    # (service, method, the request's list, an item, the answer's list)
    table = [
        ("AudioRecordingService", "GetAudioRecordingStatus", "recording_id", 77, "recording_status"),
        ("AudioFileService", "GetAudioFilePosition", "session_ids", 77, "positions"),
        ("VideoStreamService", "AddVideoInboundStreams", "streams", {}, "status"),
        ("VideoStreamService", "AddVideoOutboundStreams", "streams", {}, "status"),
        ("VideoStreamService", "RemoveVideoInboundStreams", "session_ids", 77, "status"),
        ("VideoStreamService", "RemoveVideoOutboundStreams", "session_ids", 77, "status"),
        ("VideoFileService", "RemoveVideoFiles", "session_ids", 77, "status"),
        ("VideoFileService", "PlayVideoFiles", "session_ids", 77, "status"),
        ("VideoFileService", "PauseVideoFiles", "session_ids", 77, "status"),
        ("VideoFileService", "StopVideoFiles", "session_ids", 77, "status"),
        ("VideoRecordingService", "AddVideoRecordings", "recordings", {}, "status"),
        ("VideoRecordingService", "RemoveVideoRecordings", "session_ids", 77, "status"),
        ("VideoRecordingService", "StartVideoRecordings", "session_ids", 77, "status"),
        ("VideoRecordingService", "StopVideoRecordings", "session_ids", 77, "status"),
        ("VideoDeviceService", "AddWebcams", "webcams", {}, "status"),
        ("VideoDeviceService", "RemoveWebcams", "session_ids", 77, "status"),
        ("PartyLineService", "AddPartyLines", "partylines", {}, "status"),
        ("ToneChannelService", "AddToneChannels", "channels", {}, "status"),
    ]
    what = {"AudioRecordingService": "recordings", "AudioFileService": "audio files", "PartyLineService": "party lines",
            "VideoStreamService": "video streams", "VideoFileService": "video files",
            "VideoRecordingService": "video recordings", "VideoDeviceService": "webcams",
            "ToneChannelService": "tone channels"}
    for service, method, field, item, answer in table:
        for count in (bound, bound + 1):
            code, reply, details = api.call_dict(service, method, {field: [item] * count})
            label = "%s/%s of %d items" % (service, method, count)
            if count <= bound:
                check(code.name == "OK" and len(reply.get(answer, [])) == count,
                      label + " is answered item by item (%s %s)" % (code.name, details))
            else:
                text = "%s names at most %d %s a request, not %d" % (method, bound, what[service], count)
                check(code.name == "RESOURCE_EXHAUSTED" and details == text,
                      label + " is refused whole: %r (%s %r)" % (text, code.name, details))
    code, reply, _ = api.call_dict("VideoStreamService", "GetVideoStreams", {})
    check(code.name == "OK" and not reply.get("inbound_streams") and not reply.get("outbound_streams"),
          "no video stream was made (%s)" % reply)
    code, reply, _ = api.call_dict("VideoRecordingService", "GetVideoRecordings", {})
    check(code.name == "OK" and not reply.get("recordings"), "no video recording was made (%s)" % reply)
    code, reply, _ = api.call_dict("VideoDeviceService", "GetWebcams", {})
    check(code.name == "OK" and not reply.get("webcams"), "no webcam was made (%s)" % reply)


def case_party_line_room(api, log, data, port):
    """Party lines whose name, page and categories use every limit are taken while their listing stays within
    what a client reads: the next is refused with the reason, an update that would grow a line past the room
    answers FAIL and changes nothing, and GetPartyLines and GetFullConfiguration still answer."""
    categories = ["c%03d" % k + "x" * 252 for k in range(64)]

    def line(line_id, **more):
        return dict({"party_line_id": line_id, "party_line_name": "n" * 256, "page": "p" * 256,
                     "categories": categories}, **more)

    room = ("this core holds as many party lines as it may (their names, pages, categories and transcription "
            "settings take at most 3145728 bytes together)")
    made, errors = 0, []
    while not errors and made < 400:
        code, reply, details = api.call_dict("PartyLineService", "AddPartyLines",
                                             {"partylines": [line(made + k + 1) for k in range(50)]})
        if code.name != "OK":
            check(False, "AddPartyLines answers (%s %s)" % (code.name, details))
            return
        for status, error in zip(reply["status"], reply["errors"]):
            if status == "AUDIO_ACTION_STATUS_SUCCESS" and not errors:
                made += 1
            else:
                errors.append((status, error))
    check(150 <= made <= 190, "%d lines of 17 kB each are made" % made)
    check(errors and all(e == ("AUDIO_ACTION_STATUS_FAIL", room) for e in errors),
          "the lines past them are refused FAIL, %r (%s)" % (room, errors[:1]))
    for service, method in (("PartyLineService", "GetPartyLines"), ("SystemService", "GetFullConfiguration")):
        code, reply, details = api.call_dict(service, method, {})
        listed = len(reply.get("partylines", reply.get("party_lines", []))) if reply else 0
        check(code.name == "OK" and listed == made, "%s lists the %d lines (%s %s, %d)" % (method, made, code.name,
                                                                                            details[:80], listed))
    # Settings naming a model of 4000 bytes and 64 hotwords of 256 would take the first line past the room.
    grown = line(1, transcription={"model_id": "m" * 4000, "hotwords": ["h" * 256] * 64})
    code, reply, _ = api.call_dict("PartyLineService", "UpdatePartyLines", {"partylines": [grown]})
    check(code.name == "OK" and reply["status"] == ["AUDIO_ACTION_STATUS_FAIL"],
          "an update growing a line past the room answers FAIL (%s)" % (reply and reply["status"]))
    code, reply, _ = api.call_dict("PartyLineService", "GetPartyLine", {"party_line_id": 1})
    check(code.name == "OK" and "transcription" not in reply["partyline"], "and leaves the line as it was")
    code, reply, _ = api.call_dict("PartyLineService", "UpdatePartyLines",
                                   {"partylines": [{"party_line_id": 1, "party_line_name": "small"}]})
    check(reply["status"] == ["AUDIO_ACTION_STATUS_SUCCESS"], "a line made smaller is taken (%s)" % reply["status"])
    code, reply, _ = api.call_dict("PartyLineService", "AddPartyLines", {"partylines": [line(made + 1)]})
    check(reply["status"] == ["AUDIO_ACTION_STATUS_SUCCESS"], "and leaves room for one more (%s)" % reply["errors"])


if __name__ == "__main__":
    case, api_socket, log_path, data_folder, port_text = sys.argv[1:6]
    extra = sys.argv[6:]
    client = Api(api_socket)
    handler = globals()["case_" + case]
    handler(client, LogFile(log_path), data_folder, int(port_text), *extra)
    print("%d failures" % len(failures))
    sys.exit(1 if failures else 0)
