#pragma once

// What the RPC thread needs of audio_worker.InboundStreamService, without the
// generated API: the service itself lives in InboundStreamService.cpp.

#include <memory>

class AES67Worker;
class AudioChannelManager;

namespace grpc {
class Service;
}  // namespace grpc

std::unique_ptr<grpc::Service> MakeInboundStreamService(std::shared_ptr<AES67Worker> worker,
                                                        std::shared_ptr<AudioChannelManager> channels);
