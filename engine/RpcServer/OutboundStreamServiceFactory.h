#pragma once

// What the RPC thread needs of audio_worker.OutboundAudioService, without the
// generated API: the service itself lives in OutboundStreamService.cpp.

#include <memory>

class AES67Worker;
class AudioChannelManager;
class OutboundStreamManager;

namespace grpc {
class Service;
}  // namespace grpc

std::unique_ptr<grpc::Service> MakeOutboundStreamService(std::shared_ptr<AudioChannelManager> channels,
                                                         std::shared_ptr<OutboundStreamManager> outbound,
                                                         std::shared_ptr<AES67Worker> worker);
