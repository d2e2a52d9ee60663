#pragma once

// What the RPC thread needs to build audio_worker.InboundStreamService, without
// the generated API: the class is in InboundStreamService.h.

#include <functional>
#include <memory>
#include <vector>

class AES67Worker;
class AudioChannelManager;
class InboundAudioStreamConfig;

namespace audio_worker {
class GetInboundAudioStreamsResponse;
}  // namespace audio_worker

namespace grpc {
class Service;
}  // namespace grpc

std::unique_ptr<grpc::Service> MakeInboundStreamService(std::shared_ptr<AES67Worker> worker,
                                                        std::shared_ptr<AudioChannelManager> channels);

// The start-up restore of stored streams (InboundStreamService::ApplyConfig):
// each valid record is started and labelled; true when every one started.
bool ApplyInboundStreamConfig(const std::shared_ptr<AES67Worker>& worker,
                              const std::shared_ptr<AudioChannelManager>& channels,
                              const std::vector<InboundAudioStreamConfig>& records);

// The service's listing (as GetInboundAudioStreams fills it) for other
// services; empty for a service MakeInboundStreamService did not build. The
// service outlives every caller. with_duplex_halves: the receive halves of
// duplex streams too (the health monitor's view).
std::function<void(audio_worker::GetInboundAudioStreamsResponse*)> InboundStreamListerOf(grpc::Service& service,
                                                                                         bool with_duplex_halves = false);
