#pragma once

// The duplex stream service for the RPC thread, without the generated API
// (the class is in DuplexStreamService.h).

#include <memory>

class AES67Worker;
class AudioChannelManager;

namespace grpc {
class Service;
}  // namespace grpc

std::unique_ptr<grpc::Service> MakeDuplexStreamService(std::shared_ptr<AES67Worker> worker,
                                                       std::shared_ptr<AudioChannelManager> channels);
