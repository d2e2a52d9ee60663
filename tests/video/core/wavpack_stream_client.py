"""The engine sends a tone as a WavPack RTP stream; this client sets it up over
the engine's local socket and keeps what arrives.

  tone-stream SOCKET PORT PACKETS OUT [CHANNELS]
      adds a 1 kHz tone, an outbound WavPack stream of CHANNELS (2 unless
      given) and 1 ms packets to 127.0.0.1:PORT and the tone's route to each
      of its channels; writes the
      payloads (one WavPack block each) of PACKETS consecutive packets end to
      end into OUT; prints "blocks N"
"""

import socket
import struct
import sys

from orvex_grpc import Engine, fail, message

# A tone and a stream of their own for each channel count.
def ids(channels):
    return 80 + 2 * channels, 81 + 2 * channels
ENTITYTYPE_TONE_CHANNEL, ENTITYTYPE_OUTBOUND_CHANNEL = 11, 8


def statuses(response):
    return list(response.status)


def rtp_payload(packet):
    if len(packet) < 12 or packet[0] >> 6 != 2:
        return None
    header = 12 + 4 * (packet[0] & 0x0F)
    if packet[0] & 0x10:
        if len(packet) < header + 4:
            return None
        header += 4 + 4 * struct.unpack("!H", packet[header + 2:header + 4])[0]
    end = len(packet) - (packet[-1] if packet[0] & 0x20 else 0)
    return packet[header:end]


def main():
    if sys.argv[1] != "tone-stream":
        fail("unknown command " + sys.argv[1])
    engine = Engine(sys.argv[2])
    port, packets, out = int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    channels = int(sys.argv[6]) if len(sys.argv) > 6 else 2
    TONE, STREAM = ids(channels)
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", port))
    receiver.settimeout(10)

    tones = message("AddToneChannelsRequest")
    tones.channels.add(session_id=TONE, stream_name="wavpack tone", frequency=1000, gain=-6, sample_rate=48000)
    if statuses(engine.call("ToneChannelService", "AddToneChannels", tones)) != [1]:
        fail("tone refused")

    streams = message("AddOutboundAudioStreamsRequest")
    s = streams.streams.add()
    s.session_id = STREAM
    s.stream_name = "wavpack out"
    s.number_of_channels = channels
    s.sample_rate = 48000
    s.codec = 7  # CODEC_WAVPACK
    s.packet_time = 3  # 1 ms
    s.session_version = 1
    s.destination_addresses.add(ip_address="127.0.0.1", port=port, transport_protocol=1)
    if statuses(engine.call("OutboundAudioService", "AddOutboundAudioStreams", streams)) != [1]:
        fail("stream refused")

    routes = message("AddSourceChannelsToOutboundAudioStreamRequest")
    for channel in range(channels):
        a = routes.associations.add()
        a.source_channel.entity_type = ENTITYTYPE_TONE_CHANNEL
        a.source_channel.session_id = TONE
        a.source_channel.channel_index = 0
        a.destination_channel.entity_type = ENTITYTYPE_OUTBOUND_CHANNEL
        a.destination_channel.session_id = STREAM
        a.destination_channel.channel_index = channel
        a.gain = 0
    if statuses(engine.call("OutboundAudioService", "AddSourceChannelsToOutboundAudioStream", routes)) != [1] * channels:
        fail("routes refused")

    # Skip the first packets, sent before the route reached the stream.
    for _ in range(50):
        receiver.recv(2048)
    blocks = []
    while len(blocks) < packets:
        payload = rtp_payload(receiver.recv(2048))
        if payload is None:
            fail("a packet that is not RTP")
        blocks.append(payload)
    with open(out, "wb") as f:
        f.write(b"".join(blocks))
    print("blocks %d" % len(blocks))



if __name__ == "__main__":
    main()
