#pragma once

// Inbound streams of the running engine over its API: a two-channel L24 stream
// in 1 ms packets from a sender (the case adds what else it needs before
// adding it), its addition, and a stream as the listing shows it. Needs the
// suite's generated API (orvex_proto).

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <string>

#include "inbound_stream.grpc.pb.h"
#include "support/RunningEngine.h"

namespace orvex::testing {

inline audio_worker::InboundAudioStream L24InboundStream(unsigned id, const std::string& sender, int port,
                                                         audio_worker::TransportProtocol protocol,
                                                         audio_worker::TcpRole role) {
  audio_worker::InboundAudioStream stream;
  stream.set_session_id(id);
  stream.mutable_remote_address()->set_ip_address(sender);
  stream.mutable_remote_address()->set_port(port);
  stream.mutable_remote_address()->set_transport_protocol(protocol);
  stream.mutable_remote_address()->set_tcp_role(role);
  stream.set_number_of_channels(2);
  stream.set_sample_rate(48000);
  stream.set_codec(audio_worker::CODEC_L24);
  stream.set_packet_time(audio_worker::PACKETTIME_1MS);
  return stream;
}

// The answer's status for the one stream, or -1 when the call failed.
inline int AddInboundStream(audio_worker::InboundStreamService::Stub& inbound,
                            const audio_worker::InboundAudioStream& stream) {
  audio_worker::AddInboundAudioStreamsRequest request;
  *request.add_inbound_streams() = stream;
  audio_worker::AddInboundAudioStreamsResponse response;
  grpc::ClientContext context;
  CallDeadline(context, std::chrono::seconds(20));
  if (!inbound.AddInboundAudioStreams(&context, request, &response).ok() || response.status_size() != 1) return -1;
  return response.status(0);
}

// The stream of that id as the listing shows it; an empty one when it is not
// listed or the call failed.
inline audio_worker::InboundAudioStream ListedInboundStream(audio_worker::InboundStreamService::Stub& inbound,
                                                            unsigned id) {
  audio_worker::GetInboundAudioStreamsResponse response;
  grpc::ClientContext context;
  CallDeadline(context);
  if (!inbound.GetInboundAudioStreams(&context, google::protobuf::Empty(), &response).ok()) return {};
  for (const auto& stream : response.inbound_streams())
    if (stream.session_id() == id) return stream;
  return {};
}

}  // namespace orvex::testing
