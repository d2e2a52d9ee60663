"""An administration client of the stream routing and system services
(python3-grpcio), one step a run, so that the test can look at the engine's
multicast memberships between them. Usage: <socket> add <port> <group>
(inputs 1, the group with no destination interface, and 2, a unicast input
of the same port), <socket> again <port> <group> (input 3, the group once
more, from one sender), <socket> on <port> <group> <interface> (input 4, the group on that
destination interface), <socket> senders <port> <group6> <sender4> <group4>
<sender6> (inputs 5 and 6, each naming a sender of the other family than its
group, both refused), <socket> ipv6-off <port> <group6> <address6> (input 7
of the group and output 8 to the address, with IPv6 switched off: INVALID
and FAIL, the answers of a source and of a destination the router refuses), <socket> interface <address> (the audio interface address) or
<socket> remove <id>."""

import sys

import orvex_grpc
from orvex_grpc import fail, message

SUCCESS, FAIL, INVALID, L24, PACKETTIME_1MS = 1, 2, 3, 2, 3


def main():
    engine = orvex_grpc.Engine(sys.argv[1])
    step = sys.argv[2]
    if step in ("add", "again", "on"):
        port, group = int(sys.argv[3]), sys.argv[4]
        request = message("AddIncomingStreamsRequest")
        inputs = {"add": ((1, group, ""), (2, "127.0.0.1", "")), "again": ((3, group, ""),),
                  "on": ((4, group, sys.argv[5] if step == "on" else ""),)}[step]
        for stream_id, address, interface in inputs:
            stream = request.streams.add()
            stream.stream_id, stream.number_of_channels, stream.sample_rate = stream_id, 2, 48000
            stream.codec, stream.packet_time, stream.stream_name = L24, PACKETTIME_1MS, "input %d" % stream_id
            stream.source_address.ip_address, stream.source_address.port = address, port
            stream.source_address.destination_interface_address = interface
            if step == "again":
                # Of one sender: a second input of every sender of the group
                # and port would hear nothing, and is refused.
                stream.source_address.multicast_sender_ip = "10.9.8.7"
        statuses = list(engine.call("StreamRoutingService", "AddIncomingStreams", request).status)
        if statuses != [SUCCESS] * len(inputs):
            fail("AddIncomingStreams answered %s" % statuses)
    elif step == "senders":
        port = int(sys.argv[3])
        request = message("AddIncomingStreamsRequest")
        for stream_id, group, sender in ((5, sys.argv[4], sys.argv[5]), (6, sys.argv[6], sys.argv[7])):
            stream = request.streams.add()
            stream.stream_id, stream.number_of_channels, stream.sample_rate = stream_id, 2, 48000
            stream.codec, stream.packet_time, stream.stream_name = L24, PACKETTIME_1MS, "input %d" % stream_id
            stream.source_address.ip_address, stream.source_address.port = group, port
            stream.source_address.multicast_sender_ip = sender
        statuses = list(engine.call("StreamRoutingService", "AddIncomingStreams", request).status)
        if SUCCESS in statuses:
            fail("AddIncomingStreams took a sender of the other family than its group: %s" % statuses)
    elif step == "ipv6-off":
        port = int(sys.argv[3])
        request = message("AddIncomingStreamsRequest")
        stream = request.streams.add()
        stream.stream_id, stream.number_of_channels, stream.sample_rate = 7, 2, 48000
        stream.codec, stream.packet_time, stream.stream_name = L24, PACKETTIME_1MS, "input 7"
        stream.source_address.ip_address, stream.source_address.port = sys.argv[4], port
        statuses = list(engine.call("StreamRoutingService", "AddIncomingStreams", request).status)
        if statuses != [INVALID]:
            fail("AddIncomingStreams answered %s for an IPv6 source with IPv6 off" % statuses)
        request = message("AddOutgoingStreamsRequest")
        stream = request.streams.add()
        stream.stream_id, stream.number_of_channels, stream.sample_rate = 8, 2, 48000
        stream.codec, stream.packet_time, stream.stream_name = L24, PACKETTIME_1MS, "output 8"
        destination = stream.destination_addresses.add()
        destination.ip_address, destination.port = sys.argv[5], port
        statuses = list(engine.call("StreamRoutingService", "AddOutgoingStreams", request).status)
        if statuses != [FAIL]:
            fail("AddOutgoingStreams answered %s for an IPv6 destination with IPv6 off" % statuses)
    elif step == "interface":
        request = message("SetSystemSettingsRequest")
        request.system_settings.audio_interface_address = sys.argv[3]
        reply = engine.call("SystemService", "SetSystemSettings", request)
        if reply.status != SUCCESS:
            fail("SetSystemSettings answered %s: %s" % (reply.status, reply.error))
    elif step == "remove":
        request = message("RemoveIncomingStreamsRequest")
        request.stream_ids.append(int(sys.argv[3]))
        statuses = list(engine.call("StreamRoutingService", "RemoveIncomingStreams", request).status)
        if statuses != [SUCCESS]:
            fail("RemoveIncomingStreams answered %s" % statuses)
    else:
        fail("unknown step " + step)
    print("STEP OK")


if __name__ == "__main__":
    main()
