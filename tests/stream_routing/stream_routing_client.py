"""An administration client of the stream routing service (python3-grpcio)
that is also the far end: it sends L24 RTP packets (with a header extension)
into an incoming stream and reads what the engine sends on from an outgoing
one, checking the RTP timestamps and the samples, and resets an outgoing
stream's counters through the diagnostics; an input of one sender takes only
that sender's packets. Usage: <socket> <in_port> <held_port>
(a TCP port the client holds as another program would), or <socket> families
(an IPv4 and an IPv6 input of one port: each routes what is sent to it, also
after the other is removed), <socket> keys (a reset of an output of two
destinations on one address and port counts each from it), <socket> long (an input and an output of
40 ms packets, 640 frames, route the samples and timestamps as they came), <socket> late (a route made while its input runs
starts at the newest audio), <socket> rtcp (RTCP the far end puts on the
input's RTP port is not routed as audio), <socket> any (an input of 0.0.0.0
takes what is sent to an address of this host no other input names),
<socket> senders [<address> <sender> <third> <other>] (inputs of one address and port
by sender; 127.0.0.1 and 127.0.0.2 to 4 unless given, IPv6 ones too), or <socket> alone <interface>
(an inbound stream of a multicast group on that interface is refused the port of a unicast input, which
goes on routing; a second input of a group takes the port), or <socket> sealed (an input sealed under the
pass phrase of its sender routes its audio; one under another pass phrase lists the packets that did not open)."""

import socket
import struct
import sys
import threading
import time

import free_ports
import orvex_grpc
from orvex_grpc import fail, message

SUCCESS, FAIL, INVALID, PORT_IN_USE = 1, 2, 3, 5
TCP, TCP_ROLE_LISTEN, SRT = 2, 2, 6
AVB, CLOCK_INDEPENDENT = 1, 2
L16, L24, OPUS, CODEC2, G711A = 1, 2, 3, 4, 6
PACKETTIME_1MS, PACKETTIME_10MS, PACKETTIME_CUSTOM = 3, 5, 7


def rtp(sequence, timestamp, frames, channels, base):
    header = struct.pack("!BBHII", 0x90, 96, sequence, timestamp, 7) + bytes([0xBE, 0xDE, 0, 1, 1, 2, 3, 4])
    payload = bytearray()
    for i in range(frames * channels):
        payload += ((base + i) & 0xFFFFFF).to_bytes(3, "big")
    return header + bytes(payload)


def l24(data, index):
    value = int.from_bytes(data[12 + 3 * index:15 + 3 * index], "big")
    return value - (1 << 24) if value & 0x800000 else value


def main():
    if sys.argv[2] == "families":
        families(orvex_grpc.Engine(sys.argv[1]))
        return
    if sys.argv[2] == "keys":
        keys(orvex_grpc.Engine(sys.argv[1]))
        return
    if sys.argv[2] == "long":
        long_packets(orvex_grpc.Engine(sys.argv[1]))
        return
    if sys.argv[2] == "senders":
        senders(orvex_grpc.Engine(sys.argv[1]), *sys.argv[3:])
        return
    if sys.argv[2] == "late":
        late_route(orvex_grpc.Engine(sys.argv[1]))
        return
    if sys.argv[2] == "contended":
        contended(orvex_grpc.Engine(sys.argv[1]))
        return
    if sys.argv[2] == "any":
        any_address(orvex_grpc.Engine(sys.argv[1]))
        return
    if sys.argv[2] == "rtcp":
        rtcp_on_rtp_port(orvex_grpc.Engine(sys.argv[1]))
        return
    if sys.argv[2] == "alone":
        alone(orvex_grpc.Engine(sys.argv[1]), sys.argv[3])
        return
    if sys.argv[2] == "sealed":
        sealed(orvex_grpc.Engine(sys.argv[1]))
        return
    sock_path, in_port, held_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    engine = orvex_grpc.Engine(sock_path)
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", 0))
    receiver.settimeout(5)
    out_port = receiver.getsockname()[1]

    incoming = message("AddIncomingStreamsRequest")
    stream = incoming.streams.add()
    stream.stream_id, stream.number_of_channels, stream.sample_rate = 1, 2, 48000
    stream.codec, stream.packet_time, stream.stream_name = L24, PACKETTIME_1MS, "from the far end"
    stream.source_address.ip_address, stream.source_address.port = "127.0.0.1", in_port
    bad = incoming.streams.add()
    bad.CopyFrom(stream)
    bad.stream_id, bad.codec = 2, CODEC2
    wide = incoming.streams.add()
    wide.CopyFrom(stream)
    wide.stream_id, wide.number_of_channels = 3, 256
    custom = incoming.streams.add()
    custom.CopyFrom(stream)
    # One frame past 60 ms (2881 frames), the longest packet of any stream.
    custom.stream_id, custom.packet_time, custom.packet_time_custom_microseconds = 4, PACKETTIME_CUSTOM, 60011
    # A negative rate, refused as it was sent.
    negative = incoming.streams.add()
    negative.CopyFrom(stream)
    negative.stream_id, negative.sample_rate = 5, -48000
    # A name over 256 bytes: one such item would make every listing outgrow
    # what a client receives by default.
    long_name = incoming.streams.add()
    long_name.CopyFrom(stream)
    long_name.stream_id, long_name.stream_name = 6, "n" * 257
    # Opus: a codec the engine knows but stream routing does not carry.
    opus = incoming.streams.add()
    opus.CopyFrom(stream)
    opus.stream_id, opus.codec = 7, OPUS
    # Sources the router would receive as plain UDP whatever they say: a TCP
    # or SRT transport, an AVB source, a clock reference it does not retime to.
    for stream_id, field, value in ((8, "transport_protocol", TCP), (9, "transport_protocol", SRT),
                                    (10, "media_transport", AVB), (11, "clock_reference", CLOCK_INDEPENDENT)):
        unserved = incoming.streams.add()
        unserved.CopyFrom(stream)
        unserved.stream_id = stream_id
        setattr(unserved.source_address, field, value)
    # 10 ms of two L24 channels: 2892 bytes, over the 1500 of the datagram
    # the router reads, which would cut each packet short.
    oversize = incoming.streams.add()
    oversize.CopyFrom(stream)
    oversize.stream_id, oversize.packet_time = 12, PACKETTIME_10MS
    statuses = list(engine.call("StreamRoutingService", "AddIncomingStreams", incoming).status)
    if statuses != [SUCCESS, INVALID, INVALID, INVALID, INVALID, INVALID, INVALID] + [INVALID] * 5:
        fail("AddIncomingStreams answered %s" % statuses)
    listed = sorted(s.stream_id for s in engine.call("StreamRoutingService", "GetIncomingStreams").streams)
    if listed != [1]:
        fail("the router lists the inputs %s" % listed)

    # Refused: a negative rate (as it was sent), 16 channels of 1 ms L24
    # (2316 bytes) over the UDP datagram limit, a name over 256 bytes,
    # G.711 A-law, which stream routing does not carry, a destination
    # that would listen for its peer on a port this client holds, and one
    # destination named twice (it would get every packet twice, and both
    # entries would show the first one's status).
    held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    held.bind(("0.0.0.0", held_port))
    held.listen(1)
    outgoing = message("AddOutgoingStreamsRequest")
    for stream_id, channels, rate, name, codec in ((10, 1, 48000, "", L24), (11, 1, 48000, "", L24),
                                                   (12, 1, -48000, "", L24), (13, 16, 48000, "", L24),
                                                   (14, 1, 48000, "n" * 257, L24), (15, 1, 48000, "", G711A),
                                                   (16, 1, 48000, "", L24), (17, 1, 48000, "", L24)):
        out = outgoing.streams.add()
        out.stream_id, out.number_of_channels, out.sample_rate, out.stream_name = stream_id, channels, rate, name
        out.codec, out.packet_time, out.session_version = codec, PACKETTIME_1MS, 77
        destination = out.destination_addresses.add()
        destination.ip_address, destination.port, destination.transport_protocol = "127.0.0.1", out_port, 1
        if stream_id == 16:
            destination.ip_address, destination.port = "", held_port
            destination.transport_protocol, destination.tcp_role = TCP, TCP_ROLE_LISTEN
        if stream_id == 17:
            out.destination_addresses.add().CopyFrom(destination)
    statuses = list(engine.call("StreamRoutingService", "AddOutgoingStreams", outgoing).status)
    held.close()
    if statuses != [SUCCESS, SUCCESS, INVALID, FAIL, INVALID, INVALID, PORT_IN_USE, FAIL]:
        fail("AddOutgoingStreams answered %s" % statuses)
    # A stream that listens, added again under its id, is refused as a
    # duplicate, not for the port it holds itself.
    again = message("AddOutgoingStreamsRequest")
    listener = again.streams.add()
    listener.CopyFrom(outgoing.streams[0])
    listener.stream_id = 18
    listener.destination_addresses[0].ip_address = ""
    listener.destination_addresses[0].port = free_ports.free_port(socket.SOCK_STREAM)
    listener.destination_addresses[0].transport_protocol, listener.destination_addresses[0].tcp_role = \
        TCP, TCP_ROLE_LISTEN
    again.streams.add().CopyFrom(listener)
    statuses = list(engine.call("StreamRoutingService", "AddOutgoingStreams", again).status)
    if statuses != [SUCCESS, FAIL]:
        fail("a listening stream added twice was answered %s" % statuses)
    remove = message("RemoveOutgoingStreamsRequest")
    remove.stream_ids.append(18)
    if list(engine.call("StreamRoutingService", "RemoveOutgoingStreams", remove).status) != [SUCCESS]:
        fail("the listening stream was not removed")

    def configure(*mappings):
        routing = message("ConfigureStreamRoutingRequest")
        for incoming_channel, outgoing_id, outgoing_channel, gain in mappings:
            m = routing.mappings.add()
            m.incoming_stream_id, m.incoming_channel_index = 1, incoming_channel
            m.outgoing_stream_id, m.outgoing_channel_index, m.gain = outgoing_id, outgoing_channel, gain
        return list(engine.call("StreamRoutingService", "ConfigureStreamRouting", routing).status)

    # A channel past either stream's channels is bad input (INVALID, as a
    # configuration apply answers it). The last one would feed stream 11's
    # channel from a second source: an outgoing channel carries one, so it is
    # refused rather than listed and never sent.
    statuses = configure((1, 10, 0, 0.0), (1, 11, 0, -6.0), (8, 10, 0, 0.0), (0, 10, 8, 0.0), (0, 99, 0, 0.0),
                         (0, 11, 0, 0.0))
    if statuses != [SUCCESS, SUCCESS, INVALID, INVALID, INVALID, FAIL]:
        fail("ConfigureStreamRouting answered %s" % statuses)

    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    first = 4294967000  # the timestamps wrap on the way
    sent = {}
    for i in range(40):
        timestamp = (first + 48 * i) & 0xFFFFFFFF
        sender.sendto(rtp(i, timestamp, 48, 2, 1000 * i), ("127.0.0.1", in_port))
        # Channel 1's samples of this packet: base + 2k + 1.
        sent[timestamp] = [1000 * i + 2 * k + 1 for k in range(48)]
        time.sleep(0.001)

    heard = {10: {}, 11: {}}
    deadline = time.time() + 5
    while time.time() < deadline and (len(heard[10]) < 10 or len(heard[11]) < 10):
        try:
            data = receiver.recv(2048)
        except socket.timeout:
            break
        timestamp = struct.unpack("!I", data[4:8])[0]
        samples = [l24(data, k) for k in range((len(data) - 12) // 3)]
        if timestamp not in sent:
            continue  # silence before the audio arrived
        # Both streams send to one port: tell them apart by their samples.
        which = 10 if samples == sent[timestamp] else 11
        heard[which][timestamp] = samples
    for timestamp, samples in heard[10].items():
        if samples != sent[timestamp]:
            fail("stream 10 at %d sent %s" % (timestamp, samples[:4]))
    if len(heard[10]) < 10:
        fail("stream 10 sent %d of the incoming packets" % len(heard[10]))
    for timestamp, samples in heard[11].items():
        expected = [int(round(v * 10 ** (-6 / 20))) if v >= 0 else -int(round(-v * 10 ** (-6 / 20)))
                    for v in sent[timestamp]]
        if samples != expected:
            fail("stream 11 at %d sent %s, not %s" % (timestamp, samples[:4], expected[:4]))
    if len(heard[11]) < 10:
        fail("stream 11 sent %d of the incoming packets" % len(heard[11]))

    # A statistics reset of outgoing stream 10 (and of one that does not
    # exist) zeroes the counters that stream lists, and only its.
    def sent_by(stream_id):
        for s in engine.call("StreamRoutingService", "GetOutgoingStreams").streams:
            if s.stream_id == stream_id:
                return s.destination_addresses[0].live_status.packets_sent
        fail("outgoing stream %d is not listed" % stream_id)
    before = {10: sent_by(10), 11: sent_by(11)}
    if min(before.values()) < 10:
        fail("the outgoing streams sent %s packets before the reset" % before)
    reset = message("ResetStreamStatisticsRequest")
    reset.user_data = 9
    for stream_id in (10, 99):
        target = reset.targets.add()
        target.kind, target.session_id = 4, stream_id  # STREAM_KIND_STREAM_ROUTING
    answer = engine.call("DiagnosticService", "ResetStreamStatistics", reset)
    if answer.user_data != 9 or list(answer.status) != [SUCCESS, FAIL] or answer.reset_unix_ms == 0:
        fail("ResetStreamStatistics answered %s" % answer)
    after = {10: sent_by(10), 11: sent_by(11)}
    # The streams send on at a packet a millisecond while this is read.
    if after[10] >= before[10] or after[10] > 1000:
        fail("outgoing stream 10 lists %d packets sent after its reset, %d before" % (after[10], before[10]))
    if after[11] < before[11]:
        fail("outgoing stream 11 was reset too: %d packets sent, %d before" % (after[11], before[11]))

    # A route sent again takes its new level in place, as the stored routes
    # keep levels (-72..+18 dB): a restart routes the same, and the list
    # holds each route once.
    if configure((1, 10, 0, 40.0), (1, 11, 0, -200.0)) != [SUCCESS, SUCCESS]:
        fail("the routes sent again with new levels were refused")
    listed = engine.call("StreamRoutingService", "GetStreamRouting", message("GetStreamRoutingRequest"))
    if [(m.outgoing_stream_id, m.incoming_channel_index, m.gain) for m in listed.mappings] != [
            (10, 1, 18.0), (11, 1, -72.0)]:
        fail("GetStreamRouting listed %s" % listed)
    remove = message("RemoveIncomingStreamsRequest")
    remove.stream_ids.extend([1, 1])
    if list(engine.call("StreamRoutingService", "RemoveIncomingStreams", remove).status) != [SUCCESS, FAIL]:
        fail("RemoveIncomingStreams")
    if engine.call("StreamRoutingService", "GetStreamRouting", message("GetStreamRoutingRequest")).mappings:
        fail("mappings of a removed incoming stream are still listed")
    outs = engine.call("StreamRoutingService", "GetOutgoingStreams")
    if [s.stream_id for s in outs.streams] != [10, 11]:
        fail("GetOutgoingStreams listed %s" % outs)
    one_sender(engine, receiver)
    print("ROUTING OK", flush=True)


def one_sender(engine, receiver):
    """A source-specific input (multicast_sender_ip) is listed with its sender
    and routes what that sender sends, not what another address sends to
    the same port."""
    port = free_ports.free_udp_port()
    added = message("AddIncomingStreamsRequest")
    only = added.streams.add()
    only.stream_id, only.number_of_channels, only.sample_rate = 8, 2, 48000
    only.codec, only.packet_time, only.stream_name = L24, PACKETTIME_1MS, "one sender"
    only.source_address.ip_address, only.source_address.port = "127.0.0.1", port
    only.source_address.multicast_sender_ip = "127.0.0.2"
    if list(engine.call("StreamRoutingService", "AddIncomingStreams", added).status) != [SUCCESS]:
        fail("the source-specific input was not added")
    listed = engine.call("StreamRoutingService", "GetIncomingStreams").streams
    if [s.source_address.multicast_sender_ip for s in listed if s.stream_id == 8] != ["127.0.0.2"]:
        fail("the source-specific input is listed as %s" % listed)
    routing = message("ConfigureStreamRoutingRequest")
    m = routing.mappings.add()
    m.incoming_stream_id, m.incoming_channel_index, m.outgoing_stream_id, m.outgoing_channel_index = 8, 0, 10, 0
    if list(engine.call("StreamRoutingService", "ConfigureStreamRouting", routing).status) != [SUCCESS]:
        fail("the source-specific input could not be routed")
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.3", free_ports.free_udp_port()))
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.bind(("127.0.0.2", free_ports.free_udp_port()))
    # The other address first, then the sender: channel 0's samples of each packet.
    taken, refused = {}, {}
    for i in range(40):
        timestamp, base = 2000000 + 48 * i, (500000 if i < 20 else 700000) + 1000 * i
        (other if i < 20 else sender).sendto(rtp(100 + i, timestamp, 48, 2, base), ("127.0.0.1", port))
        (refused if i < 20 else taken)[timestamp] = [base + 2 * k for k in range(48)]
        time.sleep(0.001)
    heard = 0
    deadline = time.time() + 5
    while time.time() < deadline and heard < 10:
        try:
            data = receiver.recv(2048)
        except socket.timeout:
            break
        timestamp = struct.unpack("!I", data[4:8])[0]
        samples = [l24(data, k) for k in range((len(data) - 12) // 3)]
        if refused.get(timestamp) == samples:
            fail("a packet another address sent was routed (timestamp %d)" % timestamp)
        if taken.get(timestamp) == samples:
            heard += 1
    if heard < 10:
        fail("stream 10 sent %d of the sender's packets" % heard)


def families(engine):
    """Inputs 1 (127.0.0.1) and 2 (::1) of one port, added in either order
    of their families, routed onto outgoing streams 11 and 12: the samples
    sent to each address come out of its outgoing stream, and those of
    input 2 still do after input 1 is removed."""
    receivers, outgoing = {}, message("AddOutgoingStreamsRequest")
    for stream_id in (11, 12):
        receivers[stream_id] = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        receivers[stream_id].bind(("127.0.0.1", 0))
        receivers[stream_id].settimeout(0.5)
        out = outgoing.streams.add()
        out.stream_id, out.number_of_channels, out.sample_rate = stream_id, 1, 48000
        out.codec, out.packet_time = L24, PACKETTIME_1MS
        destination = out.destination_addresses.add()
        destination.ip_address, destination.transport_protocol = "127.0.0.1", 1
        destination.port = receivers[stream_id].getsockname()[1]
    if list(engine.call("StreamRoutingService", "AddOutgoingStreams", outgoing).status) != [SUCCESS, SUCCESS]:
        fail("the outgoing streams were not added")

    def add(inputs, port):
        added = message("AddIncomingStreamsRequest")
        for stream_id, address in inputs:
            stream = added.streams.add()
            stream.stream_id, stream.number_of_channels, stream.sample_rate = stream_id, 1, 48000
            stream.codec, stream.packet_time = L24, PACKETTIME_1MS
            stream.source_address.ip_address, stream.source_address.port = address, port
        statuses = list(engine.call("StreamRoutingService", "AddIncomingStreams", added).status)
        if statuses != [SUCCESS] * len(inputs):
            fail("AddIncomingStreams of %s answered %s" % (inputs, statuses))

    def remove(stream_id):
        removed = message("RemoveIncomingStreamsRequest")
        removed.stream_ids.append(stream_id)
        if list(engine.call("StreamRoutingService", "RemoveIncomingStreams", removed).status) != [SUCCESS]:
            fail("RemoveIncomingStreams of %d" % stream_id)

    def routes(stream_id, address, port, first_timestamp):
        routing = message("ConfigureStreamRoutingRequest")
        m = routing.mappings.add()
        m.incoming_stream_id, m.incoming_channel_index = stream_id, 0
        m.outgoing_stream_id, m.outgoing_channel_index = 10 + stream_id, 0
        if list(engine.call("StreamRoutingService", "ConfigureStreamRouting", routing).status) != [SUCCESS]:
            fail("input %d could not be routed" % stream_id)
        sender = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET, socket.SOCK_DGRAM)
        sent = {}
        for i in range(40):
            timestamp, base = first_timestamp + 48 * i, 300000 + 1000 * i
            sender.sendto(rtp(i, timestamp, 48, 1, base), (address, port))
            sent[timestamp] = [base + k for k in range(48)]
            time.sleep(0.001)
        sender.close()
        heard = 0
        deadline = time.time() + 5
        while time.time() < deadline and heard < 10:
            try:
                data = receivers[10 + stream_id].recv(2048)
            except socket.timeout:
                break
            timestamp = struct.unpack("!I", data[4:8])[0]
            if sent.get(timestamp) == [l24(data, k) for k in range((len(data) - 12) // 3)]:
                heard += 1
        if heard < 10:
            fail("input %d (%s port %d) routed %d of its 40 packets" % (stream_id, address, port, heard))

    for inputs in (((1, "127.0.0.1"), (2, "::1")), ((2, "::1"), (1, "127.0.0.1"))):
        port = free_ports.free_udp_port()
        add(inputs, port)
        routes(1, "127.0.0.1", port, 1000000)
        routes(2, "::1", port, 3000000)
        remove(1)
        routes(2, "::1", port, 5000000)
        remove(2)
    print("FAMILIES OK", flush=True)

def keys(engine):
    """Output 31 sends to one address and port over UDP and over TCP (which
    finds no listener): a statistics reset zeroes each destination's counters
    apart, so the UDP one counts from the reset on."""
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", free_ports.free_udp_port()))
    port = receiver.getsockname()[1]
    outgoing = message("AddOutgoingStreamsRequest")
    out = outgoing.streams.add()
    out.stream_id, out.number_of_channels, out.sample_rate = 31, 1, 48000
    out.codec, out.packet_time = L24, PACKETTIME_1MS
    for transport in (1, TCP):
        destination = out.destination_addresses.add()
        destination.ip_address, destination.port, destination.transport_protocol = "127.0.0.1", port, transport
    if list(engine.call("StreamRoutingService", "AddOutgoingStreams", outgoing).status) != [SUCCESS]:
        fail("the output of two destinations was refused")

    def sent():
        for s in engine.call("StreamRoutingService", "GetOutgoingStreams").streams:
            if s.stream_id == 31:
                return [d.live_status.packets_sent for d in s.destination_addresses]
        fail("output 31 is not listed")
    deadline = time.time() + 5
    while sent()[0] < 300 and time.time() < deadline:
        time.sleep(0.05)
    before = sent()
    if before[0] < 300 or before[1] != 0:
        fail("output 31 sent %s packets before the reset" % before)
    reset = message("ResetStreamStatisticsRequest")
    target = reset.targets.add()
    target.kind, target.session_id = 4, 31  # STREAM_KIND_STREAM_ROUTING
    reset_at = time.time()
    if list(engine.call("DiagnosticService", "ResetStreamStatistics", reset).status) != [SUCCESS]:
        fail("ResetStreamStatistics of output 31")
    after = sent()
    # A packet a millisecond since the reset, with room for a slow host.
    most = int((time.time() - reset_at) * 1000) + 100
    if after[0] > most or after[1] != 0:
        fail("output 31 lists %s packets sent after its reset (%s before), more than %d" % (after, before, most))
    print("KEYS OK", flush=True)


def mono_outputs(engine, ids, name):
    """Outputs of mono L24 at 48 kHz in 1 ms packets, each sending to a socket
    of its own on loopback; the sockets by output id."""
    receivers = {}
    for out_id in ids:
        receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        receiver.bind(("127.0.0.1", 0))
        receiver.settimeout(2)
        receivers[out_id] = receiver
        outgoing = message("AddOutgoingStreamsRequest")
        out = outgoing.streams.add()
        out.stream_id, out.stream_name, out.number_of_channels, out.sample_rate = out_id, name, 1, 48000
        out.codec, out.packet_time = L24, PACKETTIME_1MS
        destination = out.destination_addresses.add()
        destination.ip_address, destination.port = "127.0.0.1", receiver.getsockname()[1]
        if list(engine.call("StreamRoutingService", "AddOutgoingStreams", outgoing).status) != [SUCCESS]:
            fail("output %d was refused" % out_id)
    return receivers


def senders(engine, local="127.0.0.1", chosen="127.0.0.2", third="127.0.0.3", other="127.0.0.4"):
    """Inputs of one address and port (local): 5 of every sender, 9 of the
    sender chosen (127.0.0.2) and 14 of the third (127.0.0.3) are added; 12
    (every sender, as 5) and 13 (chosen, as 9) are refused, here and in a
    whole configuration, as they would hear nothing. What the chosen sender
    sends reaches input 9 although input 5, of every sender, has the lower id;
    what the other (127.0.0.4) sends reaches input 5."""
    port = free_ports.free_udp_port()
    family = socket.AF_INET6 if ":" in local else socket.AF_INET
    receivers = mono_outputs(engine, (41, 42), "senders")

    def inputs(request_streams, wanted):
        for stream_id, sender in wanted:
            stream = request_streams.add()
            stream.stream_id, stream.stream_name, stream.number_of_channels, stream.sample_rate = (
                stream_id, "senders", 1, 48000)
            stream.codec, stream.packet_time = L24, PACKETTIME_1MS
            stream.source_address.ip_address, stream.source_address.port = local, port
            stream.source_address.multicast_sender_ip = sender

    added = message("AddIncomingStreamsRequest")
    inputs(added.streams, [(5, ""), (9, chosen), (12, ""), (13, chosen), (14, third)])
    statuses = list(engine.call("StreamRoutingService", "AddIncomingStreams", added).status)
    if statuses != [SUCCESS, SUCCESS, FAIL, FAIL, SUCCESS]:
        fail("the inputs of one address and port were answered %s" % statuses)
    whole = message("FullConfigurationRequest")
    inputs(whole.stream_routing_incoming_streams, [(5, ""), (12, "")])
    answer = engine.call("SystemService", "FullConfiguration", whole).status
    if answer != INVALID:
        fail("a whole configuration of two inputs of every sender on one address and port was answered %d" % answer)
    for in_id, out_id in ((5, 41), (9, 42)):
        routing = message("ConfigureStreamRoutingRequest")
        m = routing.mappings.add()
        m.incoming_stream_id, m.incoming_channel_index, m.outgoing_stream_id, m.outgoing_channel_index = in_id, 0, out_id, 0
        if list(engine.call("StreamRoutingService", "ConfigureStreamRouting", routing).status) != [SUCCESS]:
            fail("input %d could not be routed" % in_id)
    sent = {}
    for address, base in ((chosen, 300000), (other, 600000)):
        sender = socket.socket(family, socket.SOCK_DGRAM)
        sender.bind((address, free_ports.free_udp_port()))
        for i in range(20):
            timestamp = base + 48 * i
            sender.sendto(rtp(i, timestamp, 48, 1, base + 1000 * i), (local, port))
            sent[timestamp] = address
            time.sleep(0.001)
    for out_id, address in ((42, chosen), (41, other)):
        heard = 0
        deadline = time.time() + 5
        while time.time() < deadline and heard < 10:
            try:
                data = receivers[out_id].recv(2048)
            except socket.timeout:
                break
            timestamp = struct.unpack("!I", data[4:8])[0]
            if timestamp not in sent:
                continue  # silence
            if sent[timestamp] != address:
                fail("output %d carried what %s sent" % (out_id, sent[timestamp]))
            heard += 1
        if heard < 10:
            fail("output %d carried %d of the packets %s sent" % (out_id, heard, address))
    print("SENDERS OK")


def late_route(engine):
    """Input 30 of mono L24 at 48 kHz, 1 ms packets, routed to output 31 before
    the far end sends and to output 32 once 40 ms of its audio have passed
    through: output 32 starts at the newest audio, as output 31 is, not at
    the oldest the input still holds (which it then sent 40 ms and more
    behind its timestamps for as long as it ran)."""
    receivers = mono_outputs(engine, (31, 32), "late")
    in_port = free_ports.free_udp_port()
    incoming = message("AddIncomingStreamsRequest")
    stream = incoming.streams.add()
    stream.stream_id, stream.stream_name, stream.number_of_channels, stream.sample_rate = 30, "late", 1, 48000
    stream.codec, stream.packet_time = L24, PACKETTIME_1MS
    stream.source_address.ip_address, stream.source_address.port = "127.0.0.1", in_port
    if list(engine.call("StreamRoutingService", "AddIncomingStreams", incoming).status) != [SUCCESS]:
        fail("input 30 was refused")

    def route(out_id):
        routing = message("ConfigureStreamRoutingRequest")
        m = routing.mappings.add()
        m.incoming_stream_id, m.incoming_channel_index, m.outgoing_stream_id, m.outgoing_channel_index = 30, 0, out_id, 0
        if list(engine.call("StreamRoutingService", "ConfigureStreamRouting", routing).status) != [SUCCESS]:
            fail("input 30 could not be routed to output %d" % out_id)

    route(31)
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    first, packets = 900000, 40
    for i in range(packets):
        sender.sendto(rtp(i, first + 48 * i, 48, 1, 48 * i), ("127.0.0.1", in_port))
    last = first + 48 * (packets - 1)

    def first_audio(receiver, wanted):
        """The timestamp of the first packet carrying the input's audio, once
        one carrying `wanted` (or later) has come, when wanted is given."""
        seen = None
        deadline = time.time() + 5
        while time.time() < deadline:
            try:
                data = receiver.recv(4096)
            except socket.timeout:
                break
            timestamp = struct.unpack("!I", data[4:8])[0]
            if timestamp < first or timestamp > last + 48:
                continue  # silence
            seen = timestamp if seen is None else seen
            if wanted is None or timestamp >= wanted:
                return seen
        return seen

    # Output 31 carried the last packet: the engine holds all 40 ms.
    if first_audio(receivers[31], last) is None:
        fail("output 31 never carried the input's last packet")
    route(32)
    started = first_audio(receivers[32], None)
    if started is None:
        fail("output 32 carried none of the input's audio")
    if started < last - 2 * 48:
        fail("output 32 started %d samples behind the newest audio (at %d, the newest packet at %d)" %
             (last - started, started, last))
    print("LATE OK")


def long_packets(engine):
    """Input 20 and output 21 of mono L16 at 16 kHz in packets of a custom
    40 ms (640 frames, 1292 bytes, longer than the 480 frames stream routing
    once took): each packet the far end sends comes out whole, with its
    timestamp, also across the timestamps' wrap."""
    frames, rate, microseconds = 640, 16000, 40000
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", 0))
    receiver.settimeout(2)
    in_port = free_ports.free_udp_port()

    def define(stream):
        stream.number_of_channels, stream.sample_rate, stream.codec = 1, rate, L16
        stream.packet_time, stream.packet_time_custom_microseconds = PACKETTIME_CUSTOM, microseconds

    outgoing = message("AddOutgoingStreamsRequest")
    out = outgoing.streams.add()
    define(out)
    out.stream_id, out.stream_name = 21, "forty"
    destination = out.destination_addresses.add()
    destination.ip_address, destination.port, destination.transport_protocol = (
        "127.0.0.1", receiver.getsockname()[1], 1)
    if list(engine.call("StreamRoutingService", "AddOutgoingStreams", outgoing).status) != [SUCCESS]:
        fail("the output of 40 ms packets was refused")
    incoming = message("AddIncomingStreamsRequest")
    stream = incoming.streams.add()
    define(stream)
    stream.stream_id, stream.stream_name = 20, "forty"
    stream.source_address.ip_address, stream.source_address.port = "127.0.0.1", in_port
    if list(engine.call("StreamRoutingService", "AddIncomingStreams", incoming).status) != [SUCCESS]:
        fail("the input of 40 ms packets was refused")
    routing = message("ConfigureStreamRoutingRequest")
    m = routing.mappings.add()
    m.incoming_stream_id, m.incoming_channel_index, m.outgoing_stream_id, m.outgoing_channel_index = 20, 0, 21, 0
    if list(engine.call("StreamRoutingService", "ConfigureStreamRouting", routing).status) != [SUCCESS]:
        fail("the 40 ms input could not be routed")

    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    first = 4294967296 - 5 * frames  # the timestamps wrap on the way
    sent = {}
    for i in range(12):
        timestamp = (first + frames * i) & 0xFFFFFFFF
        samples = [(i * 1000 + k) - 16000 for k in range(frames)]
        header = struct.pack("!BBHII", 0x80, 96, i, timestamp, 9)
        sender.sendto(header + struct.pack("!%dh" % frames, *samples), ("127.0.0.1", in_port))
        sent[timestamp] = samples
        time.sleep(microseconds / 1e6)
    heard = {}
    deadline = time.time() + 3
    while time.time() < deadline and len(heard) < 8:
        try:
            data = receiver.recv(4096)
        except socket.timeout:
            break
        timestamp = struct.unpack("!I", data[4:8])[0]
        # Silence before the audio arrived: its timestamps count from 0, which
        # the sent ones pass through (a slow engine sent it first).
        if timestamp not in sent or not any(data[12:]):
            continue
        if len(data) != 12 + 2 * frames:
            fail("output 21 sent a packet of %d bytes, not %d" % (len(data), 12 + 2 * frames))
        samples = list(struct.unpack("!%dh" % frames, data[12:]))
        if samples != sent[timestamp]:
            fail("output 21 at %d sent %s, not %s" % (timestamp, samples[:4], sent[timestamp][:4]))
        heard[timestamp] = samples
    if len(heard) < 8:
        fail("output 21 sent %d of the 12 packets of 40 ms" % len(heard))
    print("LONG OK", flush=True)



def rtcp_on_rtp_port(engine):
    """Input 50 of mono L24 at 48 kHz in 1 ms packets, routed to output 51,
    from a far end that puts its RTCP on the RTP port (RFC 5761): a sender
    report and a receiver report amid the audio. Read as RTP, a report's SSRC
    is a timestamp and its counters samples: output 51 sent them as a packet of
    noise stamped with the SSRC, and dropped the audio it held behind it. Every
    packet of audio comes out as it went in, and nothing else is sent with a
    timestamp of the reports'."""
    receivers = mono_outputs(engine, (51,), "rtcp")
    in_port = free_ports.free_udp_port()
    incoming = message("AddIncomingStreamsRequest")
    stream = incoming.streams.add()
    stream.stream_id, stream.stream_name, stream.number_of_channels, stream.sample_rate = 50, "rtcp", 1, 48000
    stream.codec, stream.packet_time = L24, PACKETTIME_1MS
    stream.source_address.ip_address, stream.source_address.port = "127.0.0.1", in_port
    if list(engine.call("StreamRoutingService", "AddIncomingStreams", incoming).status) != [SUCCESS]:
        fail("input 50 was refused")
    routing = message("ConfigureStreamRoutingRequest")
    m = routing.mappings.add()
    m.incoming_stream_id, m.incoming_channel_index, m.outgoing_stream_id, m.outgoing_channel_index = 50, 0, 51, 0
    if list(engine.call("StreamRoutingService", "ConfigureStreamRouting", routing).status) != [SUCCESS]:
        fail("input 50 could not be routed to output 51")

    first, packets = 700000, 60
    report_ssrc = first + 48 * 1000  # a second ahead of the audio, read as a timestamp
    # Sender report: SSRC, NTP time, RTP time, packet and octet counts.
    sender_report = struct.pack("!BBHIIIIII", 0x80, 200, 6, report_ssrc, 0xE0000000, 0x12345678,
                                first + 48 * 20, 20, 20 * 144)
    # Receiver report with one report block.
    receiver_report = struct.pack("!BBHIIIIIII", 0x81, 201, 7, report_ssrc + 96, 7, 0x01000005,
                                  0x00000123, 0, 0, 0)
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sent = {}
    for i in range(packets):
        timestamp = first + 48 * i
        packet = rtp(i, timestamp, 48, 1, 48 * i)
        sender.sendto(packet, ("127.0.0.1", in_port))
        sent[timestamp] = packet[20:]
        if i == 20:
            sender.sendto(sender_report, ("127.0.0.1", in_port))
        if i == 30:
            sender.sendto(receiver_report, ("127.0.0.1", in_port))
        time.sleep(0.001)
    # The last packets, fewer pieces than a read starts on when the engine
    # ran dry before them, come out before the silence.
    last = first + 48 * (packets - 1)
    heard = set()
    deadline = time.time() + 5
    while time.time() < deadline and last not in heard:
        try:
            data = receivers[51].recv(4096)
        except socket.timeout:
            break
        timestamp = struct.unpack("!I", data[4:8])[0]
        if report_ssrc - 48 <= timestamp <= report_ssrc + 200:
            fail("output 51 sent an RTCP report as audio: a packet stamped %d (the report's SSRC %d)" %
                 (timestamp, report_ssrc))
        if timestamp not in sent:
            continue  # silence before the audio
        if data[12:] != sent[timestamp]:
            fail("output 51 at %d sent other samples than came in" % timestamp)
        heard.add(timestamp)
    missing = sorted(set(sent) - heard)
    if missing:
        fail("output 51 never sent %d of the %d packets of audio, the first at %d" %
             (len(missing), packets, missing[0]))
    print("RTCP OK", flush=True)


def any_address(engine):
    """Inputs 60 of the any address 0.0.0.0, 62 of 127.0.0.2 and 64 of the
    IPv6 any address ::, one port, routed to outputs 61, 63 and 65: what is
    sent to 127.0.0.2 reaches output 63 only, what is sent to 127.0.0.1, which
    no input names, output 61 only, and what is sent to ::1 output 65. Inputs
    60 and 64 were added and listed running while they received nothing, no
    datagram being sent to 0.0.0.0 or ::."""
    receivers = mono_outputs(engine, (61, 63, 65), "any")
    in_port = free_ports.free_udp_port()
    for stream_id, address in ((60, "0.0.0.0"), (62, "127.0.0.2"), (64, "::")):
        incoming = message("AddIncomingStreamsRequest")
        stream = incoming.streams.add()
        stream.stream_id, stream.stream_name, stream.number_of_channels, stream.sample_rate = stream_id, "any", 1, 48000
        stream.codec, stream.packet_time = L24, PACKETTIME_1MS
        stream.source_address.ip_address, stream.source_address.port = address, in_port
        if list(engine.call("StreamRoutingService", "AddIncomingStreams", incoming).status) != [SUCCESS]:
            fail("input %d of %s was refused" % (stream_id, address))
        routing = message("ConfigureStreamRoutingRequest")
        m = routing.mappings.add()
        m.incoming_stream_id, m.incoming_channel_index, m.outgoing_stream_id, m.outgoing_channel_index = (
            stream_id, 0, stream_id + 1, 0)
        if list(engine.call("StreamRoutingService", "ConfigureStreamRouting", routing).status) != [SUCCESS]:
            fail("input %d could not be routed" % stream_id)
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    # Samples of 100000 and up to 127.0.0.1, of 200000 and up to 127.0.0.2,
    # of 300000 and up to ::1 (input 64 of ::, on the port's IPv6 socket).
    packets = 40
    for i in range(packets):
        sender.sendto(rtp(i, 300000 + 48 * i, 48, 1, 100000 + 48 * i), ("127.0.0.1", in_port))
        sender.sendto(rtp(i, 300000 + 48 * i, 48, 1, 200000 + 48 * i), ("127.0.0.2", in_port))
        sender6.sendto(rtp(i, 300000 + 48 * i, 48, 1, 300000 + 48 * i), ("::1", in_port))
        time.sleep(0.001)
    for out_id, base, address in ((61, 100000, "127.0.0.1"), (63, 200000, "127.0.0.2"), (65, 300000, "::1")):
        heard = 0
        deadline = time.time() + 3
        while time.time() < deadline and heard < packets - 4:
            try:
                data = receivers[out_id].recv(4096)
            except socket.timeout:
                break
            first = l24(data, 0)
            if first == 0:
                continue  # silence
            if not base <= first < base + 48 * packets:
                fail("output %d carried a sample %d of what was sent to another address than %s" %
                     (out_id, first, address))
            heard += 1
        if heard < packets - 4:
            fail("output %d carried %d of the %d packets sent to %s" % (out_id, heard, packets, address))
    print("ANY OK", flush=True)


def contended(engine):
    """Rounds of a routing input and an ordinary inbound stream added at the
    same moment on one new port: both bind it with SO_REUSEADDR, so if both
    were told it was free one of them would hear nothing."""
    for round_ in range(20):
        port = free_ports.free_udp_port()
        incoming = message("AddIncomingStreamsRequest")
        stream = incoming.streams.add(stream_id=100 + round_, number_of_channels=2, sample_rate=48000, codec=L24,
                                      packet_time=PACKETTIME_1MS)
        stream.source_address.ip_address, stream.source_address.port = "127.0.0.1", port
        inbound = message("AddInboundAudioStreamsRequest")
        plain = inbound.inbound_streams.add(session_id=1100 + round_, number_of_channels=2, sample_rate=48000,
                                            codec=L24, packet_time=PACKETTIME_1MS)
        plain.remote_address.ip_address, plain.remote_address.port = "127.0.0.1", port
        answers = {}
        start = threading.Barrier(2)

        def add(name, service, method, request):
            start.wait()
            answers[name] = list(engine.call(service, method, request).status)

        callers = [threading.Thread(target=add, args=("input", "StreamRoutingService", "AddIncomingStreams", incoming)),
                   threading.Thread(target=add, args=("inbound", "InboundStreamService", "AddInboundAudioStreams",
                                                      inbound))]
        for caller in callers:
            caller.start()
        for caller in callers:
            caller.join()
        if sorted(answers.values()) != [[SUCCESS], [PORT_IN_USE]]:
            fail("round %d on port %d: the input answered %s, the inbound stream %s" %
                 (round_, port, answers["input"], answers["inbound"]))
    print("CONTENDED OK", flush=True)


def alone(engine, interface):
    """Input 1 (127.0.0.1) routed onto output 11; an inbound stream of a
    group on the input's port asks to share it, as every receiver of a group
    does: it is refused, and the input goes on routing what is sent to it.
    Input 2 of a group on the same port is the router's own and is taken."""
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", 0))
    receiver.settimeout(0.5)
    port = free_ports.free_udp_port()
    added = message("AddIncomingStreamsRequest")
    stream = added.streams.add(stream_id=1, number_of_channels=1, sample_rate=48000, codec=L24,
                               packet_time=PACKETTIME_1MS)
    stream.source_address.ip_address, stream.source_address.port = "127.0.0.1", port
    outgoing = message("AddOutgoingStreamsRequest")
    out = outgoing.streams.add(stream_id=11, number_of_channels=1, sample_rate=48000, codec=L24,
                               packet_time=PACKETTIME_1MS)
    destination = out.destination_addresses.add()
    destination.ip_address, destination.port, destination.transport_protocol = "127.0.0.1", receiver.getsockname()[1], 1
    routing = message("ConfigureStreamRoutingRequest")
    routing.mappings.add(incoming_stream_id=1, incoming_channel_index=0, outgoing_stream_id=11,
                         outgoing_channel_index=0)
    for service, method, request in (("StreamRoutingService", "AddIncomingStreams", added),
                                     ("StreamRoutingService", "AddOutgoingStreams", outgoing),
                                     ("StreamRoutingService", "ConfigureStreamRouting", routing)):
        if list(engine.call(service, method, request).status) != [SUCCESS]:
            fail("%s was refused" % method)
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def routed(first_timestamp):
        sent = {}
        for i in range(40):
            timestamp, base = first_timestamp + 48 * i, 100000 + 1000 * i
            sender.sendto(rtp(i, timestamp, 48, 1, base), ("127.0.0.1", port))
            sent[timestamp] = [base + k for k in range(48)]
            time.sleep(0.001)
        heard = 0
        deadline = time.time() + 5
        while time.time() < deadline and heard < 10:
            try:
                data = receiver.recv(2048)
            except socket.timeout:
                break
            if sent.get(struct.unpack("!I", data[4:8])[0]) == [l24(data, k) for k in range((len(data) - 12) // 3)]:
                heard += 1
        return heard

    if routed(1000000) < 10:
        fail("input 1 routed too few of its packets before the inbound stream asked for its port")
    inbound = message("AddInboundAudioStreamsRequest")
    group = inbound.inbound_streams.add(session_id=21, number_of_channels=1, sample_rate=48000, codec=L24,
                                        packet_time=PACKETTIME_1MS)
    group.remote_address.ip_address, group.remote_address.port = "239.10.20.50", port
    group.remote_address.destination_interface_address = interface
    statuses = list(engine.call("InboundStreamService", "AddInboundAudioStreams", inbound).status)
    if statuses != [PORT_IN_USE]:
        fail("an inbound stream of a group on input 1's port answered %s" % statuses)
    heard = routed(2000000)
    if heard < 10:
        fail("input 1 routed %d of its 40 packets once an inbound stream asked for its port" % heard)
    second = message("AddIncomingStreamsRequest")
    stream = second.streams.add(stream_id=2, number_of_channels=1, sample_rate=48000, codec=L24,
                                packet_time=PACKETTIME_1MS)
    stream.source_address.ip_address, stream.source_address.port = "239.10.20.51", port
    stream.source_address.destination_interface_address = interface
    if list(engine.call("StreamRoutingService", "AddIncomingStreams", second).status) != [SUCCESS]:
        fail("input 2 of a group was refused the router's own port")
    if routed(3000000) < 10:
        fail("input 1 routed too few of its packets beside input 2")
    print("ALONE OK", flush=True)

def sealed(engine):
    """The far end sends clear L24 into input 40; output 41 seals it with one
    pass phrase for inputs 42 (the same pass phrase, routed on to output 43
    and the far end) and 44 (another pass phrase). 42 lists its key held and
    no packet that did not open, and its samples come out of 43; 44 lists
    the packets that did not open under its key."""
    AES256 = 1
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", free_ports.free_udp_port()))
    receiver.settimeout(0.2)
    in_port, same_port, other_port = (free_ports.free_udp_port() for _ in range(3))

    def define(stream, stream_id):
        stream.stream_id, stream.number_of_channels, stream.sample_rate = stream_id, 1, 48000
        stream.codec, stream.packet_time = L24, PACKETTIME_1MS

    def add_input(stream_id, port, passphrase):
        request = message("AddIncomingStreamsRequest")
        stream = request.streams.add()
        define(stream, stream_id)
        stream.source_address.ip_address, stream.source_address.port = "127.0.0.1", port
        if passphrase:
            stream.source_address.security.encryption = AES256
            stream.source_address.security.passphrase = passphrase
        if list(engine.call("StreamRoutingService", "AddIncomingStreams", request).status) != [SUCCESS]:
            fail("input %d was refused" % stream_id)

    def add_output(stream_id, ports, passphrase):
        request = message("AddOutgoingStreamsRequest")
        stream = request.streams.add()
        define(stream, stream_id)
        for port in ports:
            destination = stream.destination_addresses.add()
            destination.ip_address, destination.port, destination.transport_protocol = "127.0.0.1", port, 1
            if passphrase:
                destination.security.encryption = AES256
                destination.security.passphrase = passphrase
        if list(engine.call("StreamRoutingService", "AddOutgoingStreams", request).status) != [SUCCESS]:
            fail("output %d was refused" % stream_id)

    add_input(40, in_port, None)
    add_input(42, same_port, "one pass phrase")
    add_input(44, other_port, "another pass phrase")
    add_output(41, [same_port, other_port], "one pass phrase")
    add_output(43, [receiver.getsockname()[1]], None)
    routing = message("ConfigureStreamRoutingRequest")
    for source, target in ((40, 41), (42, 43)):
        m = routing.mappings.add()
        m.incoming_stream_id, m.incoming_channel_index, m.outgoing_stream_id, m.outgoing_channel_index = (
            source, 0, target, 0)
    if list(engine.call("StreamRoutingService", "ConfigureStreamRouting", routing).status) != [SUCCESS, SUCCESS]:
        fail("the sealed inputs could not be routed")

    stop = threading.Event()

    def far_end():
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        i = 0
        while not stop.is_set():
            sender.sendto(rtp(i & 0xFFFF, (4800 + 48 * i) & 0xFFFFFFFF, 48, 1, 1000), ("127.0.0.1", in_port))
            i += 1
            time.sleep(0.001)
    thread = threading.Thread(target=far_end, daemon=True)
    thread.start()
    try:
        heard = None
        deadline = time.time() + 5
        while heard is None and time.time() < deadline:
            try:
                data = receiver.recv(2000)
            except socket.timeout:
                continue
            samples = [l24(data, k) for k in range((len(data) - 12) // 3)]
            if samples and all(samples):
                heard = samples
        if heard is None:
            fail("output 43 sent no audio of the input sealed under its sender's pass phrase")
        if any(sample < 1000 or sample >= 1048 for sample in heard):
            fail("output 43 sent %s, not the far end's samples" % heard[:4])

        def live(stream_id):
            for s in engine.call("StreamRoutingService", "GetIncomingStreams").streams:
                if s.stream_id == stream_id:
                    return s.source_address.live_status
            fail("input %d is not listed" % stream_id)
        deadline = time.time() + 5
        while live(44).packets_undecryptable < 100 and time.time() < deadline:
            time.sleep(0.05)
        other, same = live(44), live(42)
    finally:
        stop.set()
        thread.join()
    if other.packets_undecryptable < 100 or other.encryption != AES256 or not other.encryption_keyed:
        fail("input 44 under another pass phrase lists %s" % other)
    if same.packets_undecryptable != 0 or same.encryption != AES256 or not same.encryption_keyed:
        fail("input 42 under its sender's pass phrase lists %s" % same)
    print("SEALED OK", flush=True)


if __name__ == "__main__":
    main()
