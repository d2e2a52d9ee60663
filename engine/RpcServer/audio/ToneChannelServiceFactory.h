#pragma once

// What the RPC thread needs to build audio_worker.ToneChannelService, without
// the generated API: the class is in ToneChannelService.h.

#include <memory>

class AES67Worker;

namespace grpc {
class Service;
}  // namespace grpc

std::unique_ptr<grpc::Service> MakeToneChannelService(std::shared_ptr<AES67Worker> worker);
