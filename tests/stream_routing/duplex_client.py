"""An administration client of the duplex stream service (python3-grpcio).
Usage: duplex_client.py <command> <socket> [arguments]
  refusals <port>             the refusal table and a send side that fails
  add <id> <in_port> <out_port> <monitor_port>
                              a stereo L24 duplex stream whose receive side
                              listens on in_port and whose send side goes to
                              out_port carrying a tone; what it receives goes
                              on to monitor_port
  list                        what the stream services and the full
                              configuration list
  remove <id>...              the removal statuses
  reinitialize                the whole running configuration torn down
  configure <port>            a whole configuration with routing streams, a
                              mapping and a duplex stream, then a change of it
  configured                  checks that the changed configuration runs"""

import sys

import orvex_grpc
from orvex_grpc import fail, message

SUCCESS, FAIL, INVALID = 1, 2, 3
L24, PACKETTIME_1MS = 2, 3
AES256 = 1
INBOUND_CHANNEL, OUTBOUND_CHANNEL, TONE_CHANNEL, PARTYLINE = 9, 8, 11, 4


def duplex(session_id, in_port, out_port, channels=2):
    d = message("DuplexStream")
    d.session_id, d.stream_name, d.number_of_channels = session_id, "commentary position", channels
    d.receive.sample_rate, d.receive.codec, d.receive.packet_time = 48000, L24, PACKETTIME_1MS
    d.receive.remote_address.ip_address, d.receive.remote_address.port = "127.0.0.1", in_port
    d.receive.remote_address.clock_reference = 2  # the far end runs on its own clock
    d.send.sample_rate, d.send.codec, d.send.packet_time, d.send.session_version = 48000, L24, PACKETTIME_1MS, 1
    d.send.destination_addresses.add(ip_address="127.0.0.1", port=out_port)
    return d


def add(engine, streams):
    request = message("AddDuplexStreamsRequest")
    request.user_data = 17
    for stream in streams:
        request.streams.add().CopyFrom(stream)
    reply = engine.call("DuplexStreamService", "AddDuplexStreams", request)
    if reply.user_data != 17:
        fail("user_data not copied")
    return list(reply.status)


def inbound_ids(engine):
    reply = engine.call("InboundStreamService", "GetInboundAudioStreams")
    return sorted(s.session_id for s in reply.inbound_streams)


def outbound_ids(engine):
    reply = engine.call("OutboundAudioService", "GetOutboundAudioStreams")
    return sorted(s.session_id for s in reply.streams)


def refusals(engine, port):
    # An ordinary outbound and inbound stream hold ids 701 and 702.
    request = message("AddOutboundAudioStreamsRequest")
    s = request.streams.add(session_id=701, number_of_channels=2, sample_rate=48000, codec=L24,
                            packet_time=PACKETTIME_1MS, session_version=1)
    s.destination_addresses.add(ip_address="127.0.0.1", port=port + 1)
    if list(engine.call("OutboundAudioService", "AddOutboundAudioStreams", request).status) != [SUCCESS]:
        fail("the outbound stream 701 did not start")
    request = message("AddInboundAudioStreamsRequest")
    s = request.inbound_streams.add(session_id=702, number_of_channels=2, sample_rate=48000, codec=L24,
                                    packet_time=PACKETTIME_1MS)
    s.remote_address.ip_address, s.remote_address.port = "127.0.0.1", port + 2
    if list(engine.call("InboundStreamService", "AddInboundAudioStreams", request).status) != [SUCCESS]:
        fail("the inbound stream 702 did not start")

    cases = []
    d = duplex(0, port + 3, port + 4)
    cases.append(("no session id", d, INVALID))
    d = duplex(710, port + 3, port + 4, channels=3)
    cases.append(("three channels", d, INVALID))
    d = duplex(711, port + 3, port + 4, channels=0)
    cases.append(("no channels", d, INVALID))
    d = duplex(712, port + 3, port + 4)
    d.ClearField("send")
    cases.append(("no send side", d, INVALID))
    d = duplex(713, port + 3, port + 4)
    d.ClearField("receive")
    cases.append(("no receive side", d, INVALID))
    d = duplex(714, port + 3, port + 4)
    d.send.destination_addresses.add(ip_address="127.0.0.1", port=port + 5)
    cases.append(("two destinations", d, INVALID))
    d = duplex(715, port + 3, port + 4)
    d.send.ClearField("destination_addresses")
    cases.append(("no destination", d, INVALID))
    d = duplex(716, port + 3, port + 4)
    d.receive.stream_name = "r" * 257
    cases.append(("a receive name over 256 bytes", d, INVALID))
    d = duplex(717, port + 3, port + 4)
    d.send.codec = 99
    cases.append(("a send codec the schema does not know", d, INVALID))
    cases.append(("outbound id taken", duplex(701, port + 3, port + 4), INVALID))
    cases.append(("inbound id taken", duplex(702, port + 3, port + 4), INVALID))
    # A live status a client writes into the endpoints is no state of the
    # stream: nothing arrives on port + 6, so it is never listed.
    d = duplex(720, port + 6, port + 7)
    d.receive.remote_address.live_status.connected = True
    d.receive.remote_address.live_status.packets_received = 12345
    d.send.destination_addresses[0].live_status.connected = True
    # Nor are the listing-only fields of its sides.
    d.receive.audio_channels.add(entity_type=INBOUND_CHANNEL, session_id=720, channel_index=5)
    d.receive.activators.add(type=PARTYLINE, db_level=-3, seconds_active=77)
    d.send.concealment_status.packets_concealed, d.send.concealment_status.muted = 999, True
    d.send.activators.add(type=PARTYLINE, seconds_active=55)
    cases.append(("first of its id", d, SUCCESS))
    cases.append(("second of its id", duplex(720, port + 8, port + 9), INVALID))
    for name, stream, expected in cases:
        got = add(engine, [stream])
        if got != [expected]:
            fail("%s: AddDuplexStreams answered %s, expected %s" % (name, got, expected))

    full = engine.call("SystemService", "GetFullConfiguration", message("GetFullConfigurationRequest"))
    for where, streams in (("GetDuplexStreams", engine.call("DuplexStreamService", "GetDuplexStreams").streams),
                           ("GetFullConfiguration", full.duplex_streams)):
        for s in streams:
            if s.receive.remote_address.HasField("live_status") or any(
                    a.HasField("live_status") for a in s.send.destination_addresses):
                fail("%s shows duplex stream %d with the live status its client wrote: %s" % (where, s.session_id, s))
            if s.receive.audio_channels or s.receive.activators or s.send.HasField("concealment_status") or \
                    s.send.activators:
                fail("%s shows duplex stream %d with the listing-only fields its client wrote: %s"
                     % (where, s.session_id, s))

    # The halves of 720 go only with it: the stream services refuse them, and
    # both stay running (an outbound stream of its id is still refused).
    request = message("RemoveOutboundAudioStreamsRequest")
    request.session_ids.append(720)
    got = list(engine.call("OutboundAudioService", "RemoveOutboundAudioStreams", request).status)
    if got != [INVALID]:
        fail("removing the send side of 720 alone answered %s" % got)
    request = message("RemoveInboundAudioStreamsRequest")
    request.remote_addresses.add(ip_address="127.0.0.1", port=port + 6)
    got = list(engine.call("InboundStreamService", "RemoveInboundAudioStream", request).status)
    if got != [INVALID]:
        fail("removing the receive side of 720 alone answered %s" % got)
    request = message("AddOutboundAudioStreamsRequest")
    s = request.streams.add(session_id=720, number_of_channels=2, sample_rate=48000, codec=L24,
                            packet_time=PACKETTIME_1MS, session_version=1)
    s.destination_addresses.add(ip_address="127.0.0.1", port=port + 13)
    got = list(engine.call("OutboundAudioService", "AddOutboundAudioStreams", request).status)
    if got == [SUCCESS]:
        fail("an outbound stream 720 started beside the duplex stream's send side")
    # Nor does a further leg of its session start beside the receive side
    # (it would be hidden, unremovable and gone after a restart).
    request = message("AddInboundAudioStreamsRequest")
    s = request.inbound_streams.add(session_id=720, number_of_channels=2, sample_rate=48000, codec=L24,
                                    packet_time=PACKETTIME_1MS, redundant_leg=True)
    s.remote_address.ip_address, s.remote_address.port = "127.0.0.1", port + 14
    got = list(engine.call("InboundStreamService", "AddInboundAudioStreams", request).status)
    if got != [INVALID]:
        fail("a further leg of 720's session answered %s" % got)

    # The send side cannot start (a rate no stream runs at): the receive side
    # that had started is stopped again and nothing is listed.
    before = inbound_ids(engine)
    d = duplex(730, port + 10, port + 11)
    d.send.sample_rate = 1000
    got = add(engine, [d])
    if got == [SUCCESS] or len(got) != 1:
        fail("a send side at 1000 Hz answered %s" % got)
    if inbound_ids(engine) != before or 730 in outbound_ids(engine):
        fail("the failed duplex stream left a half running: inbound %s" % inbound_ids(engine))
    listed = [s.session_id for s in engine.call("DuplexStreamService", "GetDuplexStreams").streams]
    if listed != [720]:
        fail("GetDuplexStreams lists %s" % listed)
    # The port of the failed receive side is free again for a new stream.
    if add(engine, [duplex(731, port + 10, port + 12)]) != [SUCCESS]:
        fail("the receive port of the failed duplex stream stayed taken")
    print("REFUSALS OK", flush=True)


def route(engine, source_kind, source, destination):
    request = message("AddSourceChannelsToOutboundAudioStreamRequest")
    for index in (0, 1):
        association = request.associations.add()
        association.source_channel.entity_type = source_kind
        association.source_channel.session_id = source
        association.source_channel.channel_index = 0 if source_kind == TONE_CHANNEL else index
        association.destination_channel.entity_type = OUTBOUND_CHANNEL
        association.destination_channel.session_id = destination
        association.destination_channel.channel_index = index
    return list(engine.call("OutboundAudioService", "AddSourceChannelsToOutboundAudioStream", request).status)


def add_routed(engine, session_id, in_port, out_port, monitor_port):
    """The duplex stream, a 1000 Hz tone into its send side, and its receive
    side routed into an ordinary outbound stream (session + 2) to the monitor."""
    print("status", add(engine, [duplex(session_id, in_port, out_port)]), flush=True)
    tone = message("AddToneChannelsRequest")
    tone.channels.add(session_id=session_id + 5, stream_name="line-up", frequency=1000, gain=-6, sample_rate=48000,
                      shape=1)
    engine.call("ToneChannelService", "AddToneChannels", tone)
    monitor = message("AddOutboundAudioStreamsRequest")
    s = monitor.streams.add(session_id=session_id + 2, number_of_channels=2, sample_rate=48000, codec=L24,
                            packet_time=PACKETTIME_1MS, session_version=1)
    s.destination_addresses.add(ip_address="127.0.0.1", port=monitor_port)
    engine.call("OutboundAudioService", "AddOutboundAudioStreams", monitor)
    print("routes", route(engine, TONE_CHANNEL, session_id + 5, session_id),
          route(engine, INBOUND_CHANNEL, session_id, session_id + 2), flush=True)


def show(engine):
    print("duplex", [s.session_id for s in engine.call("DuplexStreamService", "GetDuplexStreams").streams])
    print("inbound", inbound_ids(engine))
    print("outbound", outbound_ids(engine))
    full = engine.call("SystemService", "GetFullConfiguration", message("GetFullConfigurationRequest"))
    print("full duplex", [s.session_id for s in full.duplex_streams])
    print("full inbound", sorted(s.session_id for s in full.inbound_streams))
    print("full outbound", sorted(s.session_id for s in full.outbound_streams))
    print("full routes", sorted((a.source_channel.session_id, a.destination_channel.session_id)
                                for a in full.outbound_channel_associations), flush=True)


def routing_lists(configuration, port):
    incoming = configuration.stream_routing_incoming_streams.add(stream_id=5, number_of_channels=2, sample_rate=48000,
                                                                 codec=L24, packet_time=PACKETTIME_1MS)
    incoming.source_address.ip_address, incoming.source_address.port = "127.0.0.1", port
    incoming.source_address.security.encryption = AES256
    incoming.source_address.security.passphrase = "the routed source's passphrase"
    outgoing = configuration.stream_routing_outgoing_streams.add(stream_id=6, number_of_channels=2, sample_rate=48000,
                                                                 codec=L24, packet_time=PACKETTIME_1MS,
                                                                 session_version=1)
    destination = outgoing.destination_addresses.add(ip_address="127.0.0.1", port=port + 1)
    destination.security.encryption = AES256
    destination.security.passphrase = "the routed destination's passphrase"
    configuration.stream_routing_mappings.add(incoming_stream_id=5, incoming_channel_index=0, outgoing_stream_id=6,
                                              outgoing_channel_index=1, gain=-6.0)
    commentary = configuration.duplex_streams.add()
    commentary.CopyFrom(duplex(750, port + 2, port + 3))
    commentary.receive.remote_address.security.encryption = AES256
    commentary.receive.remote_address.security.passphrase = "the commentary's passphrase"
    # Only ordinary inbound streams are shared with the mesh: the flag on a
    # receive side is dropped, never shown as if it held.
    commentary.receive.intramesh_global = True


def running(engine):
    full = engine.call("SystemService", "GetFullConfiguration", message("GetFullConfigurationRequest"))
    mappings = [(m.incoming_stream_id, m.incoming_channel_index, m.outgoing_stream_id, m.outgoing_channel_index,
                 round(m.gain, 3)) for m in full.stream_routing_mappings]
    return ([s.stream_id for s in full.stream_routing_incoming_streams],
            [s.stream_id for s in full.stream_routing_outgoing_streams], mappings,
            [(s.session_id, s.stream_name) for s in full.duplex_streams])


def configure(engine, port):
    request = message("FullConfigurationRequest")
    request.configuration_name, request.configuration_version = "with routing", 3
    routing_lists(request, port)
    status = engine.call("SystemService", "FullConfiguration", request).status
    if status != SUCCESS:
        fail("FullConfiguration answered %s" % status)
    got = running(engine)
    if got != ([5], [6], [(5, 0, 6, 1, -6.0)], [(750, "commentary position")]):
        fail("after FullConfiguration the engine runs %s" % (got,))
    # The configuration as it was sent, the flag on the receive side again,
    # is no change: the duplex stream runs on (the test counts its starts).
    as_sent = message("ApplyConfigurationChangesRequest")
    routing_lists(as_sent.configuration, port)
    reply = engine.call("SystemService", "ApplyConfigurationChanges", as_sent)
    if reply.status != SUCCESS:
        fail("the configuration as sent answered %s %s when applied as a change" % (reply.status,
                                                                                    list(reply.problems)))
    # A routed stream the routing service would refuse refuses the whole
    # configuration before anything is torn down, and the running one stays:
    # an Opus input, an input one frame past 60 ms a packet, a G.711 output,
    # an output of 256 channels, one of 16 L24 channels whose 1 ms packets
    # outgrow a UDP datagram, a source and a destination whose passphrase is
    # too short, one with a key the client claims is kept but no running
    # stream of its id holds, and 257 inputs on one port (the router takes
    # 256 there). And so does a duplex stream the duplex service would
    # refuse: of three channels, of two destinations, under the session id of
    # an inbound stream of the same configuration, with a receive side whose
    # passphrase is too short; and an inbound stream of 7 Hz or an outbound
    # stream of 300 channels, which their services refuse; and an input on
    # the port of an inbound stream or of the duplex stream's receive side,
    # where both were bound and one heard nothing.
    def short_passphrase(request, side):
        stream = getattr(request, "stream_routing_%s_streams" % side)[0]
        endpoint = stream.source_address if side == "incoming" else stream.destination_addresses[0]
        endpoint.security.passphrase = "short"

    def kept_key_of_no_stream(request, side):
        stream = request.stream_routing_outgoing_streams[0]
        stream.stream_id = 7
        request.stream_routing_mappings[0].outgoing_stream_id = 7
        stream.destination_addresses[0].security.ClearField("passphrase")
        stream.destination_addresses[0].security.key_set = True

    def inputs_past_a_port(request, side):
        first = request.stream_routing_incoming_streams[0]
        for stream_id in range(1000, 1256):
            extra = request.stream_routing_incoming_streams.add()
            extra.CopyFrom(first)
            extra.stream_id = stream_id
            extra.source_address.ClearField("security")

    def three_channels(request, side):
        request.duplex_streams[0].number_of_channels = 3

    def two_destinations(request, side):
        request.duplex_streams[0].send.destination_addresses.add(ip_address="127.0.0.1", port=port + 3)

    def session_of_an_inbound_stream(request, side):
        inbound = request.inbound_streams.add(session_id=750, number_of_channels=2, sample_rate=48000, codec=L24,
                                              packet_time=PACKETTIME_1MS)
        inbound.remote_address.ip_address, inbound.remote_address.port = "127.0.0.1", port + 3

    def short_receive_passphrase(request, side):
        request.duplex_streams[0].receive.remote_address.security.passphrase = "short"

    def inbound_of_seven_hertz(request, side):
        inbound = request.inbound_streams.add(session_id=760, number_of_channels=2, sample_rate=7, codec=L24,
                                              packet_time=PACKETTIME_1MS)
        inbound.remote_address.ip_address, inbound.remote_address.port = "127.0.0.1", port + 3

    def inbound_on_the_input_port(request, side):
        inbound = request.inbound_streams.add(session_id=762, number_of_channels=2, sample_rate=48000, codec=L24,
                                              packet_time=PACKETTIME_1MS)
        inbound.remote_address.ip_address, inbound.remote_address.port = "127.0.0.1", port

    def input_on_the_duplex_port(request, side):
        request.stream_routing_incoming_streams[0].source_address.port = port + 2

    def outbound_of_300_channels(request, side):
        outbound = request.outbound_streams.add(session_id=761, number_of_channels=300, sample_rate=48000,
                                                codec=L24, packet_time=PACKETTIME_1MS, session_version=1)
        outbound.destination_addresses.add(ip_address="127.0.0.1", port=port + 3)

    for side, change in (("incoming", {"codec": 3}), ("incoming", {"packet_time": 7,
                                                                   "packet_time_custom_microseconds": 60011}),
                         ("outgoing", {"codec": 6}), ("outgoing", {"number_of_channels": 256}),
                         ("outgoing", {"number_of_channels": 16}), ("incoming", short_passphrase),
                         ("outgoing", short_passphrase), ("outgoing", kept_key_of_no_stream),
                         ("incoming", inputs_past_a_port), ("duplex", three_channels),
                         ("duplex", two_destinations), ("duplex", session_of_an_inbound_stream),
                         ("duplex", short_receive_passphrase), ("inbound", inbound_of_seven_hertz),
                         ("outbound", outbound_of_300_channels), ("inbound", inbound_on_the_input_port),
                         ("duplex", input_on_the_duplex_port)):
        bad = message("FullConfigurationRequest")
        bad.configuration_name, bad.configuration_version = "refused", 4
        routing_lists(bad, port)
        if callable(change):
            change(bad, side)
            change = change.__name__
        else:
            item = getattr(bad, "stream_routing_%s_streams" % side)[0]
            for field, value in change.items():
                setattr(item, field, value)
        status = engine.call("SystemService", "FullConfiguration", bad).status
        if status != INVALID:
            fail("FullConfiguration with a %s stream of %s answered %s" % (side, change, status))
        got = running(engine)
        if got != ([5], [6], [(5, 0, 6, 1, -6.0)], [(750, "commentary position")]):
            fail("after a refused configuration (%s %s) the engine runs %s" % (side, change, got))
    # The configuration read back, its passphrases redacted, applies again as
    # a whole and as a change: the secrets are those of the running streams
    # (the routed ones' and the duplex stream's).
    read = engine.call("SystemService", "GetFullConfiguration", message("GetFullConfigurationRequest"))
    secrets = [read.stream_routing_incoming_streams[0].source_address.security,
               read.stream_routing_outgoing_streams[0].destination_addresses[0].security,
               read.duplex_streams[0].receive.remote_address.security]
    if [(s.passphrase, s.key_set) for s in secrets] != [("", True)] * 3:
        fail("the streams' secrets read back as %s" % [(s.passphrase, s.key_set) for s in secrets])
    listed = engine.call("DuplexStreamService", "GetDuplexStreams").streams
    if [s.receive.intramesh_global for s in list(read.duplex_streams) + list(listed)] != [False, False]:
        fail("the duplex stream's receive side reads back as shared with the mesh")
    again = message("FullConfigurationRequest")
    again.configuration_name, again.configuration_version = "with routing", 3
    again.stream_routing_incoming_streams.extend(read.stream_routing_incoming_streams)
    again.stream_routing_outgoing_streams.extend(read.stream_routing_outgoing_streams)
    again.stream_routing_mappings.extend(read.stream_routing_mappings)
    again.duplex_streams.extend(read.duplex_streams)
    status = engine.call("SystemService", "FullConfiguration", again).status
    if status != SUCCESS:
        fail("the configuration read back answered %s when applied again" % status)
    read_change = message("ApplyConfigurationChangesRequest")
    read_change.configuration.CopyFrom(again)
    reply = engine.call("SystemService", "ApplyConfigurationChanges", read_change)
    if reply.status != SUCCESS:
        fail("the configuration read back answered %s %s when applied as a change" % (reply.status,
                                                                                     list(reply.problems)))
    got = running(engine)
    if got != ([5], [6], [(5, 0, 6, 1, -6.0)], [(750, "commentary position")]):
        fail("after the configuration read back was applied again the engine runs %s" % (got,))
    # A change: another gain and another name for the duplex stream.
    change = message("ApplyConfigurationChangesRequest")
    routing_lists(change.configuration, port)
    change.configuration.stream_routing_mappings[0].gain = -12.0
    change.configuration.duplex_streams[0].stream_name = "second position"
    reply = engine.call("SystemService", "ApplyConfigurationChanges", change)
    if reply.status != SUCCESS:
        fail("ApplyConfigurationChanges answered %s %s" % (reply.status, list(reply.problems)))
    got = running(engine)
    if got != ([5], [6], [(5, 0, 6, 1, -12.0)], [(750, "second position")]):
        fail("after ApplyConfigurationChanges the engine runs %s" % (got,))
    if 750 in inbound_ids(engine) or 750 in outbound_ids(engine):
        fail("the duplex halves are listed as streams of their own")
    print("CONFIGURE OK", flush=True)


def configured(engine):
    got = running(engine)
    if got != ([5], [6], [(5, 0, 6, 1, -12.0)], [(750, "second position")]):
        fail("after the restart the engine runs %s" % (got,))
    print("CONFIGURED OK", flush=True)


def main():
    command, engine = sys.argv[1], orvex_grpc.Engine(sys.argv[2])
    args = sys.argv[3:]
    if command == "refusals":
        refusals(engine, int(args[0]))
    elif command == "add":
        add_routed(engine, int(args[0]), int(args[1]), int(args[2]), int(args[3]))
    elif command == "list":
        show(engine)
    elif command == "remove":
        request = message("RemoveDuplexStreamsRequest")
        request.session_ids.extend(int(a) for a in args)
        print("removed", list(engine.call("DuplexStreamService", "RemoveDuplexStreams", request).status), flush=True)
    elif command == "configure":
        configure(engine, int(args[0]))
    elif command == "configured":
        configured(engine)
    elif command == "reinitialize":
        print("reinitialized", engine.call("SystemService", "ReinitializeSystem").status, flush=True)
    else:
        fail("unknown command " + command)


if __name__ == "__main__":
    main()
