"""Client of ConfigurationApplyTableTest, over the engine's local socket:
  SOCKET WAV TAKES CLIP
               the whole-configuration round trip and the table of delta
               kinds (keep, change, add, remove) per section; prints one line
               per case and ends with 1 at the first case that fails.
"""

import os
import socket
import sys

from free_ports import free_udp_port
from orvex_grpc import Engine, copy_by_name, fail, message

INBOUND, OUTBOUND, TONE, FILE, INPUT, PARTY_LINE, OUTPUT_DEVICE = 9, 8, 11, 10, 6, 4, 7
SUCCESS, FAIL, INVALID, PORT_IN_USE = 1, 2, 3, 5

# The diffable sections and the key of their items.
SECTIONS = [("inbound_streams", "session_id"), ("outbound_streams", "session_id"), ("tone_channels", "session_id"),
            ("input_devices", "session_id"), ("output_devices", "device_id"), ("panels", "panel_id"),
            ("party_lines", "party_line_id"), ("audio_files", "session_id"), ("audio_recordings", "recording_id"),
            ("automation_rules", "rule_id"), ("http_auth_profiles", "profile_id"), ("duplex_streams", "session_id"),
            ("video_inbound_streams", "session_id"), ("video_outbound_streams", "session_id"),
            ("video_recordings", "session_id"), ("video_files", "session_id"), ("webcams", "session_id")]
# The sections whose items a core may share with its mesh.
SHARED = ["inbound_streams", "tone_channels", "input_devices", "audio_files", "party_lines"]
VC2, FROM_INBOUND = 1, 1
# What only a running engine fills in; left out when configurations are compared.
LIVE = {"live_status", "current_volume", "activity", "is_dead", "buffer_overflows", "concealment_status",
        "device_status", "resolved_device_name", "resolved_device_uid", "status_detail", "activation_state",
        "talkers", "listeners", "activators", "duration", "created_timestamp", "trigger_count",
        "last_triggered_timestamp"}


def steady(msg):
    for field, value in list(msg.ListFields()):
        if field.name in LIVE:
            msg.ClearField(field.name)
        elif field.type == field.TYPE_MESSAGE:
            for item in (value if field.label == field.LABEL_REPEATED else [value]):
                steady(item)
    return msg


def channel(target, entity_type, session, index):
    target.entity_type = entity_type
    target.session_id = session
    target.channel_index = index


def inbound(config, session, port, name="from the desk"):
    s = config.inbound_streams.add(session_id=session, stream_name=name, number_of_channels=2, sample_rate=48000,
                                   codec=2, packet_time=3)
    s.remote_address.ip_address = "127.0.0.1"
    s.remote_address.port = port
    s.remote_address.clock_reference = 1
    return s


def outbound(config, session, port, name="to the truck"):
    s = config.outbound_streams.add(session_id=session, stream_name=name, number_of_channels=8, sample_rate=48000,
                                    codec=2, packet_time=3, session_version=1)
    s.destination_addresses.add(ip_address="127.0.0.1", port=port)
    return s


def duplex(config, session, name="with the remote"):
    d = config.duplex_streams.add(session_id=session, stream_name=name, number_of_channels=1)
    d.receive.remote_address.ip_address = "127.0.0.1"
    d.receive.remote_address.port = free_udp_port()
    for half in (d.receive, d.send):
        half.sample_rate, half.codec, half.packet_time = 48000, 2, 3
    d.send.destination_addresses.add(ip_address="127.0.0.1", port=free_udp_port())
    return d


def video_format(item):
    item.format.width, item.format.height, item.format.fps_num, item.format.fps_den = 320, 180, 25, 1
    item.format.sampling, item.format.bit_depth = 1, 8


def video(config, session, clip, name="camera"):
    # A received picture stream, sent on and recorded, a player of the clip and a webcam no machine has.
    s = config.video_inbound_streams.add(session_id=session, stream_name=name, codec=VC2)
    s.source_address.ip_address, s.source_address.port = "127.0.0.1", free_udp_port()
    video_format(s)
    o = config.video_outbound_streams.add(session_id=session + 1, stream_name=name + " out", codec=VC2)
    o.destination_addresses.add(ip_address="127.0.0.1", port=free_udp_port())
    o.source.kind, o.source.session_id = FROM_INBOUND, session
    video_format(o)
    r = config.video_recordings.add(session_id=session + 2, recording_name=name + " take", container=1)
    r.source.kind, r.source.session_id = FROM_INBOUND, session
    config.video_files.add(session_id=session + 3, stream_name=name + " clip", file_name=clip)
    config.webcams.add(session_id=session + 4, name=name + " webcam", device_id="no such camera")


def spare_video(config, section, session):
    # One more item of the section, made as video() makes its items of session 71, under a new id.
    made = message("FullConfigurationRequest")
    video(made, 71, config.video_files[0].file_name, "spare")
    item = getattr(config, section).add()
    item.CopyFrom(next(i for i in getattr(made, section)))
    item.session_id = session
    if section.startswith("video_inbound"):
        item.source_address.port = free_udp_port()
    return item


def srt_pair(config):
    # Two streams listening for SRT on one port, the second with a pass phrase
    # the port's one receiver would not decrypt with.
    port = free_udp_port()
    for session, peer, phrase in ((51, "127.0.0.2", ""), (52, "127.0.0.3", "a pass phrase of its own")):
        s = inbound(config, session, port)
        s.remote_address.ip_address = peer
        s.remote_address.transport_protocol = 6  # SRT
        s.remote_address.tcp_role = 2  # listen
        s.remote_address.srt_settings.passphrase = phrase


def routed(config, mapping=None, **changed):
    # An incoming and an outgoing routed stream of two channels at 48 kHz, an
    # outgoing one at 44.1 kHz, and a route of the first two, changed as asked.
    incoming = config.stream_routing_incoming_streams.add(stream_id=61, number_of_channels=2, sample_rate=48000,
                                                          codec=2, packet_time=3, stream_name="routed in")
    incoming.source_address.ip_address, incoming.source_address.port = "127.0.0.1", free_udp_port()
    for stream_id, rate in ((62, 48000), (63, 44100)):
        outgoing = config.stream_routing_outgoing_streams.add(stream_id=stream_id, number_of_channels=2,
                                                              sample_rate=rate, codec=2, packet_time=3,
                                                              stream_name="routed out")
        outgoing.destination_addresses.add(ip_address="127.0.0.1", port=free_udp_port())
    route = config.stream_routing_mappings.add(incoming_stream_id=61, incoming_channel_index=0, outgoing_stream_id=62,
                                               outgoing_channel_index=0)
    for field, value in changed.items():
        setattr(route, field, value)
    if mapping is not None:
        config.stream_routing_mappings.add(**mapping)


def panel(config, panel_id, line):
    p = config.panels.add(panel_id=panel_id, panel_name="Desk %d" % panel_id, talk_channel_count=1,
                          talk_sample_rate=48000, talk_codec=2, talk_packet_time=3, talk_port=free_udp_port(),
                          listen_channel_count=1, listen_sample_rate=48000, listen_codec=2, listen_packet_time=3,
                          listen_port=free_udp_port())
    talk = p.key_configurations.add(key_position=1, label="Talk", activation=1)
    channel(talk.talk_channels.add(), PARTY_LINE, line, 0)
    listen = p.key_configurations.add(key_position=2, label="Listen", activation=2)
    channel(listen.listen_channels.add(), PARTY_LINE, line, 0)
    return p


def base(wav, takes, clip):
    c = message("FullConfigurationRequest")
    c.configuration_name = "studio"
    c.configuration_version = 3
    inbound(c, 11, free_udp_port())
    outbound(c, 21, free_udp_port())
    duplex(c, 65)
    video(c, 71, clip)
    c.tone_channels.add(session_id=7, stream_name="line-up", frequency=997, gain=-18, sample_rate=48000, shape=1)
    c.input_devices.add(session_id=51, device_id=4, number_of_channels=2, sample_rate=48000, device_uid="no such input")
    c.output_devices.add(device_id=6, out_channels=4, sample_rate=48000, device_uid="no such output")
    c.party_lines.add(party_line_id=5, party_line_name="Production", page="A")
    panel(c, 3, 5)
    c.audio_files.add(session_id=31, file_location=wav, repeat=True, gain=-6)
    c.audio_recordings.add(recording_id=41, recording_name="Take", file_path=takes + "/{RecordingName}-{RecordingId}",
                           number_of_channels=2, sample_rate=48000, format=1)
    r = c.add_inbound_channels_to_audio_recordings.add(recording_id=41)
    a = r.channel_associations.add(recording_channel_index=0, gain=-3)
    channel(a.source_channel, TONE, 7, 0)
    for index, (kind, session) in enumerate([(TONE, 7), (INBOUND, 11), (FILE, 31), (INPUT, 51)]):
        a = c.outbound_channel_associations.add(gain=-6 - index)
        channel(a.source_channel, kind, session, 0)
        channel(a.destination_channel, OUTBOUND, 21, index)
    d = c.remote_to_output_channel_associations.add(device_id=6, output_device_channels_index=0, gain=-10)
    channel(d.audio_channel, TONE, 7, 0)
    label = c.audio_channels.add(label="Desk L")
    channel(label.audio_channel, INBOUND, 11, 0)
    c.automation_rules.add(rule_id=111, rule_name="Studio rule", enabled=False)
    c.http_auth_profiles.add(profile_id="studio", display_name="Studio login", login_url="http://127.0.0.1:1/login")
    return c


def concealment(item, **fields):
    """Switches the item's packet loss concealment on, with the given fields."""
    plc = item.packet_loss_concealment
    plc.enabled = True
    plc.fade_after_lost_packets = 4
    for name, value in fields.items():
        setattr(plc, name, value)


class Client:
    def __init__(self, engine):
        self.engine = engine

    def running(self):
        return steady(self.engine.call("SystemService", "GetFullConfiguration"))

    def replace(self, config):
        return self.engine.call("SystemService", "FullConfiguration", config, timeout=60).status

    def apply(self, config, members=None):
        request = message("ApplyConfigurationChangesRequest")
        request.configuration.CopyFrom(config)
        if members is not None:
            request.party_line_members.extend(members)
            request.replace_party_line_members = True
        return self.engine.call("SystemService", "ApplyConfigurationChanges", request, timeout=60)


def as_request(running):
    return copy_by_name(running, message("FullConfigurationRequest"))


def items(config):
    return sum(len(getattr(config, name)) for name, _ in SECTIONS)


def ids(config, section, key):
    return sorted(getattr(item, key) for item in getattr(config, section))


def check(case, condition, detail=""):
    print(("ok   " if condition else "FAIL ") + case + ("" if condition else ": " + str(detail)), flush=True)
    if not condition:
        sys.exit(1)


def named_twice(config, section, field, value):
    """The list's first record named again after it, with field set to value."""
    records = getattr(config, section)
    records.add().CopyFrom(records[0])
    setattr(records[-1], field, value)


def counts(answer):
    return (answer.status, answer.kept, answer.changed, answer.added, answer.removed)


def main():
    engine = Engine(sys.argv[1])
    client = Client(engine)
    wav, takes, clip = sys.argv[2], sys.argv[3], sys.argv[4]

    # The whole configuration, then the running one sent back as a whole.
    check("FullConfiguration of every section", client.replace(base(wav, takes, clip)) == SUCCESS)
    first = client.running()
    for name, _ in SECTIONS + [("outbound_channel_associations", ""), ("remote_to_output_channel_associations", ""),
                               ("add_inbound_channels_to_audio_recordings", ""), ("audio_channels", "")]:
        check("the first configuration runs " + name, len(getattr(first, name)) > 0, first)
    check("FullConfiguration of the running configuration", client.replace(as_request(first)) == SUCCESS)
    second = client.running()
    for field in first.DESCRIPTOR.fields:
        check("round trip keeps " + field.name, getattr(first, field.name) == getattr(second, field.name),
              "%s\n---\n%s" % (getattr(first, field.name), getattr(second, field.name)))

    # The running configuration and its party-line members applied as changes: everything kept.
    base_request = as_request(second)
    members = list(second.party_line_members)
    answer = client.apply(base_request, members)
    check("ApplyConfigurationChanges of the running configuration keeps all",
          counts(answer) == (SUCCESS, items(base_request), 0, 0, 0), answer)

    def variant(change):
        config = message("FullConfigurationRequest")
        config.CopyFrom(base_request)
        change(config)
        return config

    additions = {
        "inbound_streams": lambda c: inbound(c, 12, free_udp_port(), "spare"),
        "outbound_streams": lambda c: outbound(c, 22, free_udp_port(), "spare"),
        "tone_channels": lambda c: c.tone_channels.add(session_id=8, frequency=440, gain=-20, sample_rate=48000,
                                                        shape=1),
        "input_devices": lambda c: c.input_devices.add(session_id=52, device_id=5, number_of_channels=1,
                                                        sample_rate=48000, device_uid="no other input"),
        "output_devices": lambda c: c.output_devices.add(device_id=9, out_channels=2, sample_rate=48000,
                                                          device_uid="no other output"),
        "panels": lambda c: panel(c, 4, 5),
        "party_lines": lambda c: c.party_lines.add(party_line_id=6, party_line_name="Engineering", page="B"),
        "audio_files": lambda c: c.audio_files.add(session_id=32, file_location=wav, gain=-12),
        "audio_recordings": lambda c: c.audio_recordings.add(
            recording_id=42, recording_name="Spare", file_path=takes + "/{RecordingName}-{RecordingId}",
            number_of_channels=2, sample_rate=48000, format=1),
        "automation_rules": lambda c: c.automation_rules.add(rule_id=112, rule_name="Spare rule", enabled=False),
        "duplex_streams": lambda c: duplex(c, 66, "spare"),
        "http_auth_profiles": lambda c: c.http_auth_profiles.add(profile_id="spare", display_name="Spare login",
                                                                  login_url="http://127.0.0.1:1/login"),
        "video_inbound_streams": lambda c: spare_video(c, "video_inbound_streams", 81),
        "video_outbound_streams": lambda c: spare_video(c, "video_outbound_streams", 82),
        "video_recordings": lambda c: spare_video(c, "video_recordings", 83),
        "video_files": lambda c: spare_video(c, "video_files", 84),
        "webcams": lambda c: c.webcams.add(session_id=85, name="spare webcam", device_id="no other camera"),
    }
    changes = {
        "inbound_streams": ("stream_name", "renamed desk"),
        "outbound_streams": ("stream_name", "renamed truck"),
        "tone_channels": ("frequency", 1200),
        "input_devices": ("stream_name", "renamed input"),
        "output_devices": ("stream_name", "renamed output"),
        "panels": ("panel_name", "Renamed desk"),
        "party_lines": ("party_line_name", "Renamed line"),
        "audio_files": ("gain", -9),
        "audio_recordings": ("recording_name", "Renamed take"),
        "automation_rules": ("rule_name", "Renamed rule"),
        "http_auth_profiles": ("display_name", "Renamed login"),
        "duplex_streams": ("stream_name", "renamed remote"),
        "video_inbound_streams": ("stream_name", "renamed camera"),
        "video_outbound_streams": ("stream_name", "renamed camera out"),
        "video_recordings": ("recording_name", "renamed take"),
        "video_files": ("repeat", True),
        "webcams": ("name", "renamed webcam"),
    }
    total = items(base_request)
    for section, key in SECTIONS:
        field, value = changes[section]

        def change(c, section=section, field=field, value=value):
            setattr(getattr(c, section)[0], field, value)

        answer = client.apply(variant(change))
        running = client.running()
        check(section + ": change counts one changed", counts(answer) == (SUCCESS, total - 1, 1, 0, 0), answer)
        check(section + ": change runs", getattr(getattr(running, section)[0], field) == value, running)
        check(section + ": change keeps the members", list(running.party_line_members) == members, running)
        answer = client.apply(base_request)
        check(section + ": keep after the change counts one changed back",
              counts(answer) == (SUCCESS, total - 1, 1, 0, 0), answer)
        answer = client.apply(base_request)
        check(section + ": keep counts all kept", counts(answer) == (SUCCESS, total, 0, 0, 0), answer)
        added = variant(additions[section])
        new_id = [i for i in ids(added, section, key) if i not in ids(base_request, section, key)]
        answer = client.apply(added)
        check(section + ": add counts one added", counts(answer) == (SUCCESS, total, 0, 1, 0), answer)
        check(section + ": add runs", new_id[0] in ids(client.running(), section, key))
        answer = client.apply(base_request)
        check(section + ": remove counts one removed", counts(answer) == (SUCCESS, total, 0, 0, 1), answer)
        check(section + ": remove stops it", new_id[0] not in ids(client.running(), section, key))
        # The id named twice: its later record is the change, applied once and then kept.
        twice = variant(lambda c, section=section, field=field, value=value: named_twice(c, section, field, value))
        for round, expected in [(1, (SUCCESS, total - 1, 1, 0, 0)), (2, (SUCCESS, total, 0, 0, 0))]:
            answer = client.apply(twice)
            running = client.running()
            check("%s: named twice, apply %d counts" % (section, round), counts(answer) == expected, answer)
            check("%s: named twice, apply %d runs the later record once" % (section, round),
                  [getattr(i, field) for i in getattr(running, section)] == [value], running)
        check(section + ": named twice, changed back", client.apply(base_request).status == SUCCESS)

    # Sharing an item with the mesh, and no longer, is a change of that item.
    for section in SHARED:
        def share(c, section=section):
            getattr(c, section)[0].intramesh_global = True

        answer = client.apply(variant(share))
        check(section + ": shared counts one changed", counts(answer) == (SUCCESS, total - 1, 1, 0, 0), answer)
        check(section + ": shared runs shared", getattr(client.running(), section)[0].intramesh_global, answer)
        answer = client.apply(base_request)
        check(section + ": no longer shared counts one changed", counts(answer) == (SUCCESS, total - 1, 1, 0, 0),
              answer)
        check(section + ": no longer shared runs unshared",
              not getattr(client.running(), section)[0].intramesh_global, answer)

    # Routes, labels and members are brought to what is asked, whatever their counts.
    def route_gain(c):
        c.outbound_channel_associations[0].gain = -20
        c.remote_to_output_channel_associations[0].gain = -30
        c.add_inbound_channels_to_audio_recordings[0].channel_associations[0].gain = -40
        c.audio_channels[0].label = "Desk left"
    check("routes change", client.apply(variant(route_gain)).status == SUCCESS)
    running = client.running()
    check("routes change: outbound", running.outbound_channel_associations[0].gain == -20, running)
    check("routes change: device", running.remote_to_output_channel_associations[0].gain == -30, running)
    check("routes change: recording",
          running.add_inbound_channels_to_audio_recordings[0].channel_associations[0].gain == -40, running)
    check("routes change: label", [l.label for l in running.audio_channels] == ["Desk left"], running)
    # A level changed by a fraction of a dB runs as given, also when it shares its whole dB with the level
    # the route runs at.
    def route_gain_fraction(c):
        route_gain(c)
        c.outbound_channel_associations[0].gain = -20.5
    check("routes change by half a dB", client.apply(variant(route_gain_fraction)).status == SUCCESS)
    running = client.running()
    check("routes change by half a dB: outbound", running.outbound_channel_associations[0].gain == -20.5, running)

    def no_routes(c):
        del c.outbound_channel_associations[1:]
        c.ClearField("remote_to_output_channel_associations")
        c.ClearField("add_inbound_channels_to_audio_recordings")
    check("routes removed", client.apply(variant(no_routes), []).status == SUCCESS)
    running = client.running()
    check("routes removed: outbound", len(running.outbound_channel_associations) == 1, running)
    check("routes removed: device", len(running.remote_to_output_channel_associations) == 0, running)
    check("routes removed: recording", len(running.add_inbound_channels_to_audio_recordings) == 0, running)
    check("members replaced by none", len(running.party_line_members) == 0, running)
    answer = client.apply(base_request, members)
    check("routes and members added again", answer.status == SUCCESS, answer)
    running = client.running()
    check("routes and members added again: all there",
          [len(running.outbound_channel_associations), len(running.remote_to_output_channel_associations),
           len(running.add_inbound_channels_to_audio_recordings), list(running.party_line_members)] ==
          [4, 1, 1, members], running)

    # A stream the inbound service refuses is refused before anything changes,
    # and nothing is counted.
    refused = variant(lambda c: setattr(inbound(c, 13, free_udp_port(), "odd rate"), "sample_rate", 4000))
    answer = client.apply(refused)
    check("refused stream is invalid and is not counted", (answer.status, answer.changed, answer.added) == (INVALID, 0, 0),
          answer)
    check("refused stream says why", len(answer.problems) > 0, answer)
    check("refused stream does not run", 13 not in ids(client.running(), "inbound_streams", "session_id"))

    # A webcam the request check refuses (it has no session id) makes the call
    # INVALID before anything changes, saying why: the tone that differed too
    # runs on as it was.
    tone_before = client.running().tone_channels[0].frequency
    both = variant(lambda c: (c.webcams.add(), setattr(c.tone_channels[0], "frequency", 1500)))
    answer = client.apply(both)
    check("refused webcam is invalid, nothing is changed", (answer.status, answer.changed) == (INVALID, 0), answer)
    check("refused webcam says why", any("webcam needs a session id" in p for p in answer.problems), answer)
    running = client.running()
    check("refused webcam does not run, the tone is as it was",
          (ids(running, "webcams", "session_id"), running.tone_channels[0].frequency) == ([75], tone_before),
          running)
    # A receive port another program holds, as the Add calls answer it
    # (PORT_IN_USE): both configuration calls refuse it before anything
    # changes, the item named, and the tone that differed too runs on as it was.
    held = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    held.bind(("0.0.0.0", free_udp_port()))
    held_port = held.getsockname()[1]

    def forwarder(c):
        s = c.packet_forwarding_streams.add(session_id=61, kind=1)
        s.source_address.ip_address, s.source_address.port = "127.0.0.1", held_port
        s.destination_addresses.add(ip_address="127.0.0.1", port=free_udp_port())

    def routed_input(c):
        s = c.stream_routing_incoming_streams.add(stream_id=62, number_of_channels=2, sample_rate=48000, codec=2,
                                                  packet_time=3)
        s.source_address.ip_address, s.source_address.port = "127.0.0.1", held_port

    # Each held port of one request is named, not only the first.
    for case, add_item, named in [
            ("inbound stream", lambda c: inbound(c, 14, held_port, "held port"), ["inbound_streams[1]"]),
            ("forwarding stream", forwarder, ["packet_forwarding_streams[0]"]),
            ("routed input", routed_input, ["stream_routing_incoming_streams[0]"]),
            ("forwarding stream and a routed input", lambda c: (forwarder(c), routed_input(c)),
             ["packet_forwarding_streams[0]", "stream_routing_incoming_streams[0]"])]:
        request = variant(lambda c, add_item=add_item: (add_item(c), setattr(c.tone_channels[0], "frequency", 1500)))
        answer = client.apply(request)
        check("held port of a %s is in use, nothing is changed" % case,
              (answer.status, answer.changed, answer.added) == (PORT_IN_USE, 0, 0), answer)
        check("held port of a %s names each item" % case,
              all(any(item in p and "%d/UDP is in use" % held_port in p for p in answer.problems) for item in named),
              answer)
        check("FullConfiguration with the held port of a %s is in use" % case, client.replace(request) == PORT_IN_USE)
        running = client.running()
        check("held port of a %s tears nothing down, the tone is as it was" % case,
              (ids(running, "inbound_streams", "session_id"), running.tone_channels[0].frequency) ==
              ([11], tone_before), running)
    held.close()
    check("FullConfiguration with a duplex stream it refuses is invalid",
          client.replace(variant(lambda c: c.duplex_streams.add())) == INVALID)
    check("FullConfiguration with a refused part tears nothing down",
          ids(client.running(), "inbound_streams", "session_id") == [11])

    # An item the audio services' own calls refuse (a text over its limit, a level
    # that is not a number), or a panel media default SetWebPanelSettings refuses,
    # is refused by both configuration calls too, the field named, before
    # anything of the request changes.
    before = client.running()
    damaged = os.path.join(os.path.dirname(wav), "damaged.wav")
    with open(damaged, "wb") as f:
        f.write(b"RIFX" + bytes(40))
    for case, change, path in [
            ("party line name", lambda c: setattr(c.party_lines[0], "party_line_name", "N" * 300),
             "party_lines[0]: party_line_name is 300 bytes long"),
            ("party line page", lambda c: setattr(c.party_lines[0], "page", "P" * 300), "party_lines[0]: page"),
            ("panel name", lambda c: setattr(c.panels[0], "panel_name", "P" * 3000), "panels[0]: panel_name"),
            ("panel key label", lambda c: setattr(c.panels[0].key_configurations[0], "label", "K" * 300),
             "panels[0]: key_configurations[0].label"),
            ("panel without channels",
             lambda c: (setattr(c.panels[0], "talk_channel_count", 0), setattr(c.panels[0], "listen_channel_count", 0)),
             "panels[0]: it has neither talk_channel_count nor listen_channel_count"),
            # Refused by the panel service only once the rest had been applied (FAIL).
            ("panel talk port of 0", lambda c: setattr(c.panels[0], "talk_port", 0),
             "panels[0]: PanelConfiguration 3: talk port 0 is outside 1-65535"),
            ("panel with two keys at one position",
             lambda c: setattr(c.panels[0].key_configurations[1], "key_position", 1),
             "panels[0]: key_configurations[1].key_position 1 is key_configurations[0]'s already"),
            ("channel label", lambda c: setattr(c.audio_channels[0], "label", "L" * 5000), "audio_channels[0]: label"),
            ("tone name", lambda c: setattr(c.tone_channels[0], "stream_name", "t" * 9000),
             "tone_channels[0]: stream_name"),
            ("inbound stream name", lambda c: setattr(c.inbound_streams[0], "stream_name", "i" * 300),
             "inbound_streams[0]: stream_name"),
            ("route gain NaN", lambda c: setattr(c.outbound_channel_associations[1], "gain", float("nan")),
             "outbound_channel_associations[1]: gain is not a number"),
            # Refused by the recording only once the rest had been applied (FAIL), the route lost.
            ("recording route into a channel past the recording's",
             lambda c: setattr(c.add_inbound_channels_to_audio_recordings[0].channel_associations[0],
                               "recording_channel_index", 2),
             "add_inbound_channels_to_audio_recordings[0]: channel_associations[0]: its recording_channel_index 2 "
             "is not one of the 2 channels of recording 41 (0 to 1)"),
            ("recording route below the recording's first channel",
             lambda c: setattr(c.add_inbound_channels_to_audio_recordings[0].channel_associations[0],
                               "recording_channel_index", -1),
             "add_inbound_channels_to_audio_recordings[0]: channel_associations[0]: its recording_channel_index -1"),
            ("recording route from a channel its tone lacks",
             lambda c: setattr(c.add_inbound_channels_to_audio_recordings[0].channel_associations[0].source_channel,
                               "channel_index", 1),
             "add_inbound_channels_to_audio_recordings[0]: channel_associations[0]: its source channel_index 1 "
             "is not one of the 1 channels of tone 7"),
            ("recording route into a recording the configuration lacks",
             lambda c: setattr(c.add_inbound_channels_to_audio_recordings[0], "recording_id", 99),
             "add_inbound_channels_to_audio_recordings[0]: channel_associations[0]: it names recording 99"),
            ("recording gain infinite",
             lambda c: setattr(c.add_inbound_channels_to_audio_recordings[0].channel_associations[0], "gain",
                               float("inf")),
             "add_inbound_channels_to_audio_recordings[0]: channel_associations[0].gain is infinite"),
            ("output device uid", lambda c: setattr(c.output_devices[0], "device_uid", "u" * 5000),
             "output_devices[0]: device_uid is 5000 bytes long"),
            ("recording's concealment fading before a loss",
             lambda c: concealment(c.audio_recordings[0], fade_after_lost_packets=0),
             "audio_recordings[0]: recording 41: packet loss concealment needs at least 1 lost packet before fading"),
            ("recording's LTC channel past its channels",
             lambda c: concealment(c.audio_recordings[0], ltc_enabled=True, ltc_channel=3),
             "audio_recordings[0]: recording 41: the LTC channel must be one of the item's channels"),
            ("recording in WavPack (format 4), which the recorder does not write",
             lambda c: setattr(c.audio_recordings[0], "format", 4),
             "audio_recordings[0]: recording 41: WAV is the only recording format"),
            # Refused by the recording manager only once the rest had been applied (FAIL).
            ("recording without an id", lambda c: setattr(c.audio_recordings[0], "recording_id", 0),
             "audio_recordings[0]: recording_id must be non-zero"),
            ("recording split by size into files under a second",
             lambda c: (setattr(c.audio_recordings[0], "split_files", True),
                        setattr(c.audio_recordings[0], "max_file_size_bytes", 1000)),
             "audio_recordings[0]: recording 41: a file split by size holds at least one second of audio "
             "(192000 bytes), not 1000"),
            ("recording into a folder out of the recordings folder",
             lambda c: setattr(c.audio_recordings[0], "file_path", "../escape"),
             'audio_recordings[0]: recording 41: the file path "../escape" leads out of its folder with ".."'),
            ("second SRT stream on a port with a pass phrase of its own", srt_pair,
             "already receives SRT with another srt_settings.passphrase or dtls"),
            ("output device's LTC channel past its channels",
             lambda c: concealment(c.output_devices[0], ltc_enabled=True, ltc_channel=5),
             "output_devices[0]: the LTC channel must be one of the item's channels"),
            ("duplex stream name", lambda c: c.duplex_streams.add(session_id=40, stream_name="d" * 300),
             "duplex_streams[1]: stream_name is 300 bytes long"),
            # Refused by the outbound stream manager at the stream past the bound,
            # once the rest had been applied (FAIL).
            ("outbound streams carrying more channels together than the engine sends",
             lambda c: [c.outbound_streams.add(session_id=session, stream_name="wide", number_of_channels=channels,
                                               sample_rate=48000, codec=2, packet_time=3)
                        for session, channels in ((24, 200), (25, 100))],
             "channels in all, over the 256 that the outbound streams carry together"),
            ("routing input name",
             lambda c: c.stream_routing_incoming_streams.add(stream_id=41, stream_name="r" * 300),
             "stream_routing_incoming_streams[0]: stream_name is 300 bytes long"),
            ("routing input over TCP",
             lambda c: c.stream_routing_incoming_streams.add(stream_id=44, source_address={"transport_protocol": 2}),
             "stream_routing_incoming_streams[0]: source_address.transport_protocol 2 is not UDP"),
            ("routing input's clock reference",
             lambda c: c.stream_routing_incoming_streams.add(stream_id=45, source_address={"clock_reference": 2}),
             "stream_routing_incoming_streams[0]: source_address.clock_reference 2 is not AUTO"),
            # Refused by the routing matrix only once the rest had been applied (FAIL).
            ("route from a channel past its incoming stream's", lambda c: routed(c, incoming_channel_index=2),
             "stream_routing_mappings[0]: its incoming_channel_index 2 is not one of the 2 channels of incoming "
             "stream 61 (0 to 1)"),
            ("route into a channel below its outgoing stream's first", lambda c: routed(c, outgoing_channel_index=-1),
             "stream_routing_mappings[0]: its outgoing_channel_index -1 is not one of the 2 channels of outgoing "
             "stream 62 (0 to 1)"),
            ("route between streams of two sample rates", lambda c: routed(c, outgoing_stream_id=63),
             "stream_routing_mappings[0]: incoming stream 61 (48000 Hz, format 4) and outgoing stream 63 "
             "(44100 Hz, format 4) differ in sample rate or codec"),
            ("route from an incoming stream the configuration lacks", lambda c: routed(c, incoming_stream_id=69),
             "stream_routing_mappings[0]: it names incoming stream 69, which the configuration does not hold"),
            ("route into an outgoing channel another source feeds",
             lambda c: routed(c, {"incoming_stream_id": 61, "incoming_channel_index": 1, "outgoing_stream_id": 62,
                                  "outgoing_channel_index": 0}),
             "stream_routing_mappings[1]: outgoing channel 0 of outgoing stream 62 is fed by incoming stream 61 "
             "channel 0 in this configuration already"),
            ("routing output name",
             lambda c: c.stream_routing_outgoing_streams.add(stream_id=42, stream_name="o" * 300),
             "stream_routing_outgoing_streams[0]: stream_name is 300 bytes long"),
            ("forwarding name",
             lambda c: c.packet_forwarding_streams.add(session_id=43, kind=1, stream_name="f" * 300),
             "packet_forwarding_streams[0]: stream_name is 300 bytes long"),
            ("panel audio bitrate", lambda c: setattr(c.panel_audio_profile, "bitrate_kbps", 3),
             "panel_audio_profile: bitrate_kbps 3 must be 0 (automatic) or 6-510"),
            ("panel video frame rate", lambda c: setattr(c.panel_video_profile, "max_fps", 99),
             "panel_video_profile: max_fps 99 must be 0 (the source's) or 1-60"),
            ("tone above half its sample rate", lambda c: setattr(c.tone_channels[0], "frequency", 30000),
             "tone_channels[0]: frequency 30000 Hz is above half the sample rate of 48000 Hz"),
            ("tone at half its sample rate", lambda c: setattr(c.tone_channels[0], "frequency", 24000),
             "tone_channels[0]: frequency 24000 Hz is half the sample rate of 48000 Hz"),
            ("tone of no frequency", lambda c: c.tone_channels[0].ClearField("frequency"),
             "tone_channels[0]: frequency 0 Hz is not above 0"),
            ("tone of a negative frequency", lambda c: setattr(c.tone_channels[0], "frequency", -440),
             "tone_channels[0]: frequency -440 Hz is not above 0"),
            ("tone of no sample rate", lambda c: c.tone_channels[0].ClearField("sample_rate"),
             "tone_channels[0]: sample rate 0 Hz is outside 8000-384000"),
            ("tone past the highest sample rate", lambda c: setattr(c.tone_channels[0], "sample_rate", 384001),
             "tone_channels[0]: sample rate 384001 Hz is outside 8000-384000"),
            ("player outside the audio library", lambda c: setattr(c.audio_files[0], "file_location", "/etc/hostname"),
             'audio_files[0]: the file location "/etc/hostname" is not inside the audio library'),
            ("player of no file", lambda c: c.audio_files[0].ClearField("file_location"),
             "audio_files[0]: its file location is empty"),
            # Refused by the player manager only once the rest had been applied (FAIL).
            ("player of another channel count than its file's", lambda c: setattr(c.audio_files[0], "channel_count", 1),
             'audio_files[0]: "%s" has 2 channels, not the 1 its channel_count asks for' % wav),
            ("player of a file that is no WAV file", lambda c: setattr(c.audio_files[0], "file_location", damaged),
             'audio_files[0]: "%s": this is not a WAV file' % damaged)]:
        answer = client.apply(variant(change))
        check("ApplyConfigurationChanges refuses the " + case, answer.status == INVALID and
              any(path in p for p in answer.problems), answer)
        check("FullConfiguration refuses the " + case, client.replace(variant(change)) == INVALID)
        check("the refused " + case + " changes nothing", client.running() == before)

    # An AVB destination's VLAN fields past their range are refused naming the
    # value sent, an outbound stream's and a forwarder's before anything is
    # applied.
    def to_bridge(c):
        return outbound(c, 23, 1, "to the bridge").destination_addresses[0]

    def forwarded_to_bridge(c):
        f = c.packet_forwarding_streams.add(session_id=62, stream_name="to the bridge", kind=1, sample_rate=48000,
                                            packet_time=3, number_of_channels=2)
        f.source_address.ip_address = "127.0.0.1"
        f.source_address.port = free_udp_port()
        return f.destination_addresses.add()
    for case, endpoint, status, field, value, text in [
            ("VLAN id", to_bridge, INVALID, "vlan_id", 70000, "AVB vlan_id 70000 is outside 0-4094"),
            ("VLAN priority", to_bridge, INVALID, "vlan_pcp", 300, "AVB vlan_pcp 300 is outside 0-7"),
            ("forwarder's VLAN id", forwarded_to_bridge, INVALID, "vlan_id", 70000,
             "AVB vlan_id 70000 is outside 0-4094"),
            ("forwarder's VLAN priority", forwarded_to_bridge, INVALID, "vlan_pcp", 300,
             "AVB vlan_pcp 300 is outside 0-7")]:
        def avb(c, endpoint=endpoint, field=field, value=value):
            d = endpoint(c)
            d.media_transport = 1
            d.avb_settings.stream_id = 5
            setattr(d.avb_settings, field, value)
        answer = client.apply(variant(avb))
        check("an AVB " + case + " past its range is refused as sent", answer.status == status and
              any(text in p for p in answer.problems), answer)

    # The lists the table above leaves out, and a player whose channel count the
    # engine fills in, replaced whole and then applied as changes: the second
    # call keeps what the first made run. Then every list
    # naming one id twice: the later record of each runs, once.
    def others(c):
        del c.automation_rules[:]
        del c.http_auth_profiles[:]
        f = c.packet_forwarding_streams.add(session_id=61, stream_name="earlier", kind=1, sample_rate=48000,
                                            packet_time=3, number_of_channels=2)
        f.source_address.ip_address = "127.0.0.1"
        f.source_address.port = free_udp_port()
        f.destination_addresses.add(ip_address="127.0.0.1", port=free_udp_port())
        c.sip_accounts.add(session_id=71, username="desk", password="secret", display_name="earlier",
                           domain="127.0.0.1", port=free_udp_port(), skip_registration=True)
        i = c.stream_routing_incoming_streams.add(stream_id=91, stream_name="earlier", number_of_channels=2,
                                                  sample_rate=48000, codec=2, packet_time=3)
        i.source_address.ip_address = "127.0.0.1"
        i.source_address.port = free_udp_port()
        o = c.stream_routing_outgoing_streams.add(stream_id=92, stream_name="earlier", number_of_channels=2,
                                                  sample_rate=48000, codec=2, packet_time=3, session_version=1)
        o.destination_addresses.add(ip_address="127.0.0.1", port=free_udp_port())
        c.automation_rules.add(rule_id=101, rule_name="earlier", enabled=False)
        c.http_auth_profiles.add(profile_id="desk", display_name="earlier", login_url="http://127.0.0.1:1/login")
        # A player's channel count left for the engine to read from its file.
        c.audio_files[0].ClearField("channel_count")
    other_names = {"packet_forwarding_streams": "stream_name", "sip_accounts": "display_name",
                   "stream_routing_incoming_streams": "stream_name", "stream_routing_outgoing_streams": "stream_name",
                   "automation_rules": "rule_name", "http_auth_profiles": "display_name"}
    wanted = dict(changes)
    wanted.update({section: (field, "later") for section, field in other_names.items()})

    def every_list_twice(c):
        others(c)
        for section, (field, value) in wanted.items():
            named_twice(c, section, field, value)
    earlier = {section: (field, "earlier") for section, field in other_names.items()}

    # Streams given what the engine fills in: an inbound one given no name runs
    # as "Not Set", a forwarder without one; a video forwarder that rewrites
    # the media clock, given no sample rate, runs at 90000 Hz. Applying them
    # again as given rebuilds none.
    def unnamed(c):
        others(c)
        c.inbound_streams[0].stream_name = ""
        f = c.packet_forwarding_streams[0]
        f.stream_name = ""
        f.kind = 2
        f.update_media_clock_on_send = True
        f.ClearField("sample_rate")
    nameless = {"inbound_streams": ("stream_name", "Not Set"), "packet_forwarding_streams": ("stream_name", "")}
    for label, config, expected in [("every list", variant(others), earlier),
                                    ("every list naming an id twice", variant(every_list_twice), wanted),
                                    ("streams given what the engine fills in", variant(unnamed), nameless)]:
        check("FullConfiguration of " + label + " succeeds", client.replace(config) == SUCCESS)
        answer = client.apply(config)
        check("ApplyConfigurationChanges of " + label + " after it keeps what runs",
              (answer.status, answer.changed, answer.added, answer.removed) == (SUCCESS, 0, 0, 0), answer)
        running = client.running()
        for section, (field, value) in expected.items():
            check("%s runs the record it names of %s, once" % (label, section),
                  [getattr(i, field) for i in getattr(running, section)] == [value], getattr(running, section))

    # A route named twice, in its list or in the older tone form beside its
    # list, runs its later level, whichever call applies it.
    def route_again(c, section, gain):
        routes = getattr(c, section)
        first = next(r for r in routes if (r.audio_channel if section.startswith("remote") else r.source_channel)
                     .entity_type == TONE)
        again = routes.add()
        again.CopyFrom(first)
        again.gain = gain

    def routes_twice(c):
        route_again(c, "outbound_channel_associations", -30)
        route_again(c, "remote_to_output_channel_associations", -30)

    def tone_route_again(c):
        t = c.tone_channel_associations.add(tone_session_id=7, gain=-40)
        channel(t.destination_channel, OUTBOUND, 21, 0)

    # A route into an output device may be named among the outbound routes,
    # as the route calls take it: here into channel 0 of device 21, beside
    # the route of the same channel into outbound stream 21.
    def device_route_among_outbound(c):
        c.output_devices.add(device_id=21, out_channels=2, sample_rate=48000, device_uid="no output 21")
        r = c.outbound_channel_associations.add(gain=-25)
        channel(r.source_channel, TONE, 7, 0)
        channel(r.destination_channel, OUTPUT_DEVICE, 21, 0)
    for label, change, levels in [("a route named twice", routes_twice, ([-30], [-30])),
                                  ("a tone route named again in the older form", tone_route_again, ([-40], [-10])),
                                  ("a device route among the outbound routes", device_route_among_outbound,
                                   ([-6], [-10, -25]))]:
        config = variant(change)
        for call, status in [("FullConfiguration", lambda: client.replace(config)),
                             ("ApplyConfigurationChanges", lambda: client.apply(config).status)]:
            check("%s of %s succeeds" % (call, label), status() == SUCCESS)
            running = client.running()
            ran = ([r.gain for r in running.outbound_channel_associations if r.source_channel.entity_type == TONE],
                   [r.gain for r in running.remote_to_output_channel_associations])
            check("%s of %s runs its later level" % (call, label), ran == levels, ran)

    # A rule without an id beside one naming the id it would be given runs
    # beside it, whichever call adds them, from a configuration of no rules.
    def rule_ids(c):
        del c.automation_rules[:]
        c.automation_rules.add(rule_name="no id", enabled=False)
        c.automation_rules.add(rule_id=1, rule_name="one", enabled=False)
    rules = variant(rule_ids)
    no_rules = variant(lambda c: c.ClearField("automation_rules"))
    for call, status in [("ApplyConfigurationChanges", lambda: client.apply(rules).status),
                         ("FullConfiguration", lambda: client.replace(rules))]:
        check("FullConfiguration of no rules succeeds", client.replace(no_rules) == SUCCESS)
        check("%s of a rule without an id beside rule 1 succeeds" % call, status() == SUCCESS)
        names = sorted(r.rule_name for r in client.running().automation_rules)
        check("%s of a rule without an id beside rule 1 runs both" % call, names == ["no id", "one"], names)
    check("FullConfiguration of no rules succeeds", client.replace(no_rules) == SUCCESS)
    request = message("AddAutomationRulesRequest")
    request.rules.extend(rules.automation_rules)
    answer = engine.call("AutomationService", "AddAutomationRules", request)
    names = sorted(r.rule_name for r in client.running().automation_rules)
    check("AddAutomationRules of a rule without an id beside rule 1 gives two ids and runs both",
          len(set(answer.assigned_rule_ids)) == 2 and names == ["no id", "one"], (answer, names))
    engine.close()


main()
