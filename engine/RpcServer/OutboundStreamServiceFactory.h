#pragma once

// What the RPC thread needs to build audio_worker.OutboundAudioService, without
// the generated API: the class is in OutboundStreamService.h.

#include <functional>
#include <memory>
#include <vector>

class AES67Worker;
class AudioChannelManager;
class InboundChannelAssociationsConfig;
class OutboundAudioStreamConfig;
class OutboundStreamManager;

namespace audio_worker {
class GetOutboundAudioStreamsResponse;
}  // namespace audio_worker

namespace grpc {
class Service;
}  // namespace grpc

std::unique_ptr<grpc::Service> MakeOutboundStreamService(std::shared_ptr<AudioChannelManager> channels,
                                                         std::shared_ptr<OutboundStreamManager> outbound,
                                                         std::shared_ptr<AES67Worker> worker);

// The start-up restore (OutboundStreamService::ApplyConfig): every stored
// stream is tried; true when every one started.
bool ApplyOutboundStreamConfig(const std::vector<OutboundAudioStreamConfig>& records,
                               const std::shared_ptr<AES67Worker>& worker);

// The start-up restore of stored routes into outbound streams (source,
// inbound and tone channels, each with its gain); every route is tried, one
// that fails is logged. True when every route was added.
bool ApplyInboundChannelAssociationsConfig(const std::vector<InboundChannelAssociationsConfig>& records,
                                           const std::shared_ptr<AES67Worker>& worker);

// The service's listing (as GetOutboundAudioStreams fills it) for other
// services; empty for a service MakeOutboundStreamService did not build. The
// service outlives every caller.
std::function<void(audio_worker::GetOutboundAudioStreamsResponse*)> OutboundStreamListerOf(grpc::Service& service);
