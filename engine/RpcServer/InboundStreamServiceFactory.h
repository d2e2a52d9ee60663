#pragma once

// What the RPC thread needs to build audio_worker.InboundStreamService, without
// the generated API: the class is in InboundStreamService.h.

#include <memory>

class AES67Worker;
class AudioChannelManager;

namespace grpc {
class Service;
}  // namespace grpc

std::unique_ptr<grpc::Service> MakeInboundStreamService(std::shared_ptr<AES67Worker> worker,
                                                        std::shared_ptr<AudioChannelManager> channels);
