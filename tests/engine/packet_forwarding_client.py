"""Client steps of the packet forwarding process tests, over the engine's local socket.

  add SOCKET ID SOURCE PORT DEST[,DEST...] [BUFFER_MS [ID_BYTES [INTERFACE]]]
                      adds an AUDIO stream (2 channels L24, 48 kHz, 1 ms) from
                      SOURCE:PORT (UDP, received on INTERFACE when given) to
                      each DEST (host:port, over UDP; tcp:host:port over
                      TCP; tcpkeyed:host:port over TCP sealed with a
                      pre-shared key; srtlisten:port, SRT listening for a
                      caller; srtlistenkeyed:port, the same sealed);
                      prints its status
  concealed SOCKET ID SOURCE PORT DEST [LTC_CHANNEL]
                      the same, retimed (INDEPENDENT source), with a 20 ms buffer
                      and concealment fading after 4 lost, restoring after 8;
                      with LTC_CHANNEL (from 1), that channel's timecode is read
  custom SOCKET ID SOURCE PORT DEST BUFFER_MS MICROSECONDS
                      as add to one DEST with the buffer, of a custom packet
                      time of MICROSECONDS
  retimed SOCKET ID SOURCE PORT DEST BUFFER_MS MICROSECONDS
                      as custom, with update_media_clock_on_send (a UDP
                      source of AUTO clock, taken as on this engine's
                      grandmaster: its timestamps are kept)
  remove SOCKET ID    removes the stream; prints its status
  status SOCKET       one line per stream: id, resolved source, dead flag,
                      packets received, lost, buffer overflows, packets
                      concealed, buffer length (ms), and per destination its
                      port and packets sent
  statistics SOCKET ID
                      the stream's receive statistics: received, lost, late,
                      early, packets concealed, media clock offset updates,
                      whether its timecode is locked (0 or 1) and duplicated
  levels SOCKET       the first level message that holds forwarding levels:
                      one line per channel, session, index, dB and activity
  conditions SOCKET PREFIX
                      the active conditions whose id starts with PREFIX
  group SOCKET ID     the stream's source as its live status shows it:
                      "multicast" and "joined", each 0 or 1
"""

import sys

from orvex_grpc import Engine, fail, message

FORWARDING_CHANNEL = 16
# A pre-shared stream key for keyed destinations (tests only).
TEST_KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"


def status_name(response):
    field = response.DESCRIPTOR.fields_by_name["status"]
    return [field.enum_type.values_by_number[s].name for s in response.status]


def stream_message(session, source, port, destinations, buffer_ms=0, id_bytes=()):
    s = message("PacketForwardingStream")
    s.session_id = session
    s.stream_name = "relay %d" % session
    s.kind = 1
    s.number_of_channels = 2
    s.sample_rate = 48000
    s.packet_time = 3
    s.buffer_milliseconds = buffer_ms
    s.id_bytes.extend(id_bytes)
    s.source_address.ip_address = source
    s.source_address.port = port
    s.source_address.transport_protocol = 1
    for destination in destinations:
        if destination.startswith("srtlisten"):
            scheme, listen_port = destination.split(":", 1)
            d = s.destination_addresses.add(port=int(listen_port), transport_protocol=6, tcp_role=2)
            if scheme == "srtlistenkeyed":
                d.security.encryption = 1
                d.security.key = TEST_KEY
            continue
        protocol, keyed = 1, False
        if destination.startswith("tcp:"):
            protocol, destination = 2, destination[len("tcp:"):]
        elif destination.startswith("tcpkeyed:"):
            protocol, keyed, destination = 2, True, destination[len("tcpkeyed:"):]
        host, dport = destination.rsplit(":", 1)
        d = s.destination_addresses.add(ip_address=host, port=int(dport), transport_protocol=protocol)
        if keyed:
            d.security.encryption = 1
            d.security.key = TEST_KEY
    return s


def add(engine, stream):
    request = message("AddPacketForwardingStreamsRequest")
    request.user_data = 5
    request.packet_forwarding_streams.append(stream)
    response = engine.call("PacketForwardingService", "AddPacketForwardingStreams", request)
    if response.user_data != 5:
        fail("user_data not copied: " + str(response))
    print("status " + " ".join(status_name(response)))


def main():
    command, socket = sys.argv[1], sys.argv[2]
    engine = Engine(socket)
    if command == "add":
        session, source, port, destinations = int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), sys.argv[6].split(",")
        buffer_ms = int(sys.argv[7]) if len(sys.argv) > 7 else 0
        id_bytes = [int(b) for b in sys.argv[8].split(",") if b] if len(sys.argv) > 8 else []
        s = stream_message(session, source, port, destinations, buffer_ms, id_bytes)
        if len(sys.argv) > 9:
            s.source_address.destination_interface_address = sys.argv[9]
        add(engine, s)
    elif command == "custom":
        s = stream_message(int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), [sys.argv[6]], int(sys.argv[7]))
        s.packet_time, s.packet_time_custom_microseconds = 7, int(sys.argv[8])
        add(engine, s)
    elif command == "retimed":
        s = stream_message(int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), [sys.argv[6]], int(sys.argv[7]))
        s.packet_time, s.packet_time_custom_microseconds = 7, int(sys.argv[8])
        s.update_media_clock_on_send = True
        add(engine, s)
    elif command == "concealed":
        s = stream_message(int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), [sys.argv[6]], 20)
        s.update_media_clock_on_send = True
        s.source_address.clock_reference = 2
        plc = s.packet_loss_concealment
        plc.enabled = True
        plc.codec = 2
        plc.number_of_channels = 2
        plc.fade_after_lost_packets = 4
        plc.restore_after_packets = 8
        plc.fade_milliseconds = 20
        if len(sys.argv) > 7:
            plc.ltc_enabled = True
            plc.ltc_channel = int(sys.argv[7])
        add(engine, s)
    elif command == "remove":
        request = message("RemovePacketForwardingStreamsRequest")
        request.session_ids.append(int(sys.argv[3]))
        print("status " + " ".join(status_name(engine.call("PacketForwardingService", "RemovePacketForwardingStream",
                                                            request))))
    elif command == "status":
        listing = engine.call("PacketForwardingService", "GetPacketForwardingStreams")
        for s in listing.packet_forwarding_streams:
            live = s.source_address.live_status
            line = "stream %d source %s dead %d received %d lost %d overflows %d concealed %d buffer %d" % (
                s.session_id, s.source_address.ip_address, int(s.is_dead), live.receive_statistics.packets_received,
                live.receive_statistics.packets_lost, s.buffer_overflows, live.packets_concealed,
                s.buffer_milliseconds)
            for d in s.destination_addresses:
                line += " dest %d sent %d" % (d.port, d.live_status.packets_sent)
            print(line)
    elif command == "statistics":
        listing = engine.call("PacketForwardingService", "GetPacketForwardingStreams")
        for s in listing.packet_forwarding_streams:
            if s.session_id != int(sys.argv[3]):
                continue
            live = s.source_address.live_status
            r = live.receive_statistics
            print("received %d lost %d late %d early %d concealed %d offset_updates %d ltc %d duplicated %d" % (
                r.packets_received, r.packets_lost, r.packets_late, r.packets_early, live.packets_concealed,
                live.media_clock_offset_updates, int(live.ltc_locked), r.packets_duplicated))
    elif command == "group":
        listing = engine.call("PacketForwardingService", "GetPacketForwardingStreams")
        for s in listing.packet_forwarding_streams:
            if s.session_id == int(sys.argv[3]):
                live = s.source_address.live_status
                print("multicast %d joined %d" % (int(live.multicast), int(live.multicast_joined)))
    elif command == "levels":
        described = engine.channel.unary_stream(
            "/audio_worker.DiagnosticService/StreamAudioDbLevels",
            request_serializer=lambda m: m.SerializeToString(),
            response_deserializer=type(message("StreamAudioDbLevelsResponse")).FromString)
        for response in described(message("google.protobuf.Empty"), timeout=20):
            channels = [c for c in response.channel if c.entity_type == FORWARDING_CHANNEL]
            if not channels:
                continue
            for c in channels:
                print("level %d %d %.1f %d" % (c.session_id, c.channel_index, c.current_volume, c.activity))
            break
    elif command == "conditions":
        response = engine.call("SystemEventService", "GetActiveConditions")
        for event in response.conditions:
            if event.condition_id.startswith(sys.argv[3]):
                print("condition %s %s" % (event.condition_id, event.title))
    else:
        fail("unknown command " + command)
    engine.close()


main()
