#pragma once

// Outbound streams of the running engine over its API: a two-channel L24
// stream in 1 ms packets to one destination (the case adds what else it needs
// before adding it), its addition, and a tone routed into both its channels.
// Needs the suite's generated API (orvex_proto).

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <string>

#include "outbound_stream.grpc.pb.h"
#include "support/RunningEngine.h"

namespace orvex::testing {

inline audio_worker::OutboundAudioStream L24OutboundStream(unsigned id, const std::string& address, int port,
                                                           audio_worker::TransportProtocol protocol,
                                                           audio_worker::TcpRole role) {
  audio_worker::OutboundAudioStream stream;
  stream.set_session_id(id);
  stream.set_number_of_channels(2);
  stream.set_sample_rate(48000);
  stream.set_codec(audio_worker::CODEC_L24);
  stream.set_packet_time(audio_worker::PACKETTIME_1MS);
  stream.set_session_version(1);
  auto* destination = stream.add_destination_addresses();
  if (!address.empty()) destination->set_ip_address(address);
  destination->set_port(port);
  destination->set_transport_protocol(protocol);
  destination->set_tcp_role(role);
  return stream;
}

// The answer's status for the one stream, or -1 when the call failed.
inline int AddOutboundStream(audio_worker::OutboundAudioService::Stub& outbound,
                             const audio_worker::OutboundAudioStream& stream) {
  audio_worker::AddOutboundAudioStreamsRequest request;
  *request.add_streams() = stream;
  audio_worker::AddOutboundAudioStreamsResponse response;
  grpc::ClientContext context;
  CallDeadline(context, std::chrono::seconds(20));
  if (!outbound.AddOutboundAudioStreams(&context, request, &response).ok() || response.status_size() != 1) return -1;
  return response.status(0);
}

// The live status of the stream's one destination as the listing shows it;
// status 0 when the stream is not listed with one destination or the call failed.
inline audio_worker::RemoteConnectionLiveStatus ListedOutboundLive(audio_worker::OutboundAudioService::Stub& outbound,
                                                                   unsigned id) {
  audio_worker::GetOutboundAudioStreamsResponse response;
  grpc::ClientContext context;
  CallDeadline(context);
  if (!outbound.GetOutboundAudioStreams(&context, {}, &response).ok()) return {};
  for (const auto& stream : response.streams())
    if (stream.session_id() == id && stream.destination_addresses_size() == 1)
      return stream.destination_addresses(0).live_status();
  return {};
}

// Routes the tone into both channels of the stream; true when both routes
// were answered.
inline bool RouteToneToBothChannels(audio_worker::OutboundAudioService::Stub& outbound, unsigned tone, unsigned id) {
  audio_worker::AddSourceChannelsToOutboundAudioStreamRequest request;
  for (int channel = 0; channel < 2; ++channel) {
    auto* route = request.add_associations();
    route->mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
    route->mutable_source_channel()->set_session_id(tone);
    route->mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
    route->mutable_destination_channel()->set_session_id(id);
    route->mutable_destination_channel()->set_channel_index(channel);
  }
  audio_worker::AddSourceChannelsToOutboundAudioStreamResponse response;
  grpc::ClientContext context;
  CallDeadline(context);
  return outbound.AddSourceChannelsToOutboundAudioStream(&context, request, &response).ok() &&
         response.status_size() == 2;
}

}  // namespace orvex::testing
