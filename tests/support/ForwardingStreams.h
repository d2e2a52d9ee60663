#pragma once

// Packet-forwarding streams of the running engine over its API: one of stereo
// audio from a local port nobody sends to, so that its destinations are sent
// nothing (the case adds them). Needs the suite's generated API (orvex_proto).

#include <sys/socket.h>

#include "packet_forwarding.grpc.pb.h"
#include "support/FreePort.h"

namespace orvex::testing {

inline audio_worker::PacketForwardingStream ForwardingFromNobody(unsigned id) {
  audio_worker::PacketForwardingStream stream;
  stream.set_session_id(id);
  stream.set_kind(audio_worker::PACKET_FORWARDING_KIND_AUDIO);
  stream.set_number_of_channels(2);
  stream.set_sample_rate(48000);
  stream.set_packet_time(audio_worker::PACKETTIME_1MS);
  stream.mutable_source_address()->set_ip_address("127.0.0.1");
  stream.mutable_source_address()->set_port(FreePort(SOCK_DGRAM));
  stream.mutable_source_address()->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
  return stream;
}

}  // namespace orvex::testing
