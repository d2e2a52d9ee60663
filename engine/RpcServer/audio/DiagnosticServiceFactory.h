#pragma once

// What the RPC thread needs to build audio_worker.DiagnosticService, without
// the generated API: the class is in DiagnosticService.h.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class AudioChannelManager;
class GrpcLogger;
class InboundStreamManager;
class OutboundStreamManager;
class OutputDeviceManager;

namespace Orvex {
struct StreamLevels;
}  // namespace Orvex

namespace audio_worker {
class GetInboundAudioStreamsResponse;
class GetInputDeviceAudioStreamsResponse;
class GetOutboundAudioStreamsResponse;
class GetOutgoingStreamsResponse;
class GetPacketForwardingStreamsResponse;
}  // namespace audio_worker

namespace grpc {
class Service;
}  // namespace grpc

// The stream listers a statistics reset runs (each fills an empty list
// response as its list call does); any may be empty.
struct DiagnosticStatisticsSources {
  std::function<void(audio_worker::GetInboundAudioStreamsResponse*)> inbound;
  std::function<void(audio_worker::GetOutboundAudioStreamsResponse*)> outbound;
  std::function<void(audio_worker::GetPacketForwardingStreamsResponse*)> packet_forwarding;
  std::function<void(audio_worker::GetOutgoingStreamsResponse*)> stream_routing;
  // The input devices, whose direct outs are reset as outbound streams.
  std::function<void(audio_worker::GetInputDeviceAudioStreamsResponse*)> input_devices;
  // The members the running engine leaves empty: every stream kind a reset
  // can name is needed.
  std::vector<std::string> Unset() const;
};

std::unique_ptr<grpc::Service> MakeDiagnosticService(std::shared_ptr<AudioChannelManager> channels,
                                                     std::shared_ptr<InboundStreamManager> inbound,
                                                     std::shared_ptr<OutboundStreamManager> outbound,
                                                     std::shared_ptr<OutputDeviceManager> output_devices,
                                                     std::shared_ptr<GrpcLogger> logger);

// Installs the listers on a service MakeDiagnosticService built.
void SetDiagnosticStatisticsSources(grpc::Service& service, DiagnosticStatisticsSources sources);

// Installs the reader of the packet forwarding streams' levels for the level
// stream (process-wide, as the service reads it).
void SetDiagnosticPacketForwardingLevels(std::function<std::vector<Orvex::StreamLevels>()> source);

// Installs the display names of sessions (process-wide): browser users by
// connection and listen-stream id.
void SetDiagnosticSessionLabels(std::function<std::unordered_map<std::uint32_t, std::string>()> source);
