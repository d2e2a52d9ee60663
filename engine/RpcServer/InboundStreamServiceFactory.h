#pragma once

// What the RPC thread needs to build audio_worker.InboundStreamService, without
// the generated API: the class is in InboundStreamService.h.

#include <functional>
#include <memory>

class AES67Worker;
class AudioChannelManager;

namespace audio_worker {
class GetInboundAudioStreamsResponse;
}  // namespace audio_worker

namespace grpc {
class Service;
}  // namespace grpc

std::unique_ptr<grpc::Service> MakeInboundStreamService(std::shared_ptr<AES67Worker> worker,
                                                        std::shared_ptr<AudioChannelManager> channels);

// The service's listing (as GetInboundAudioStreams fills it) for other
// services; empty for a service MakeInboundStreamService did not build. The
// service outlives every caller.
std::function<void(audio_worker::GetInboundAudioStreamsResponse*)> InboundStreamListerOf(grpc::Service& service);
