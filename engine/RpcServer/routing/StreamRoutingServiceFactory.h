#pragma once

// What the RPC thread and the system service need of
// audio_worker.StreamRoutingService without the generated API: the class is
// in StreamRoutingService.h.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class IncomingStreamConfig;
class OutgoingStreamConfig;
class StreamChannelMappingConfig;
class TimestampPreservingInboundStreamManager;
class TimestampPreservingOutboundStreamManager;

namespace grpc {
class Service;
}  // namespace grpc

namespace audio_worker {
class GetFullConfigurationResponse;
class GetOutgoingStreamsResponse;
class IncomingStream;
class OutgoingStream;
}  // namespace audio_worker

std::unique_ptr<grpc::Service> MakeStreamRoutingService(
    std::shared_ptr<TimestampPreservingInboundStreamManager> inbound,
    std::shared_ptr<TimestampPreservingOutboundStreamManager> outbound);

// The routing matrix's outgoing streams as the service lists them, for the
// health monitor; empty for another service.
std::function<void(audio_worker::GetOutgoingStreamsResponse*)> OutgoingStreamListerOf(grpc::Service& service);

// Why the routing matrix refuses a routed stream, or empty: the codec, packet
// time and channel count as AddIncomingStreams and AddOutgoingStreams judge
// them, then the stream as its manager judges what it makes (an input's
// source, security and format, an output's format and destinations with
// their security). A configuration applied whole or as changes judges its
// routed streams by this before anything is torn down, with the secrets a
// client read redacted taken back from the running streams first.
std::string RoutedStreamProblem(const audio_worker::IncomingStream& stream);
std::string RoutedStreamProblem(const audio_worker::OutgoingStream& stream);
// Why `inputs` routed inputs cannot all receive on the port, or empty: the
// router takes a limited number of inputs on one port.
std::string RoutedPortProblem(std::int32_t port, std::size_t inputs);

// The stored streams and mappings made again (restore and configuration apply).
bool ApplyStreamRoutingConfig(const std::shared_ptr<TimestampPreservingInboundStreamManager>& inbound,
                              const std::shared_ptr<TimestampPreservingOutboundStreamManager>& outbound,
                              const std::vector<IncomingStreamConfig>& incoming,
                              const std::vector<OutgoingStreamConfig>& outgoing,
                              const std::vector<StreamChannelMappingConfig>& mappings);

// The matrix as it runs, into the configuration's three routing lists.
void ExtractStreamRoutingConfiguration(const std::shared_ptr<TimestampPreservingInboundStreamManager>& inbound,
                                       const std::shared_ptr<TimestampPreservingOutboundStreamManager>& outbound,
                                       audio_worker::GetFullConfigurationResponse* out);

// Every outgoing stream (with its mappings), then every incoming stream; true
// when both managers stopped all of theirs.
bool TeardownStreamRouting(const std::shared_ptr<TimestampPreservingInboundStreamManager>& inbound,
                           const std::shared_ptr<TimestampPreservingOutboundStreamManager>& outbound);
