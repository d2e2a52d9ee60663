#pragma once

// What the RPC thread needs to build audio_worker.ChannelService (channel
// labels), without the generated API: the class is in ChannelService.h.

#include <memory>

class AudioChannelManager;

namespace grpc {
class Service;
}  // namespace grpc

std::unique_ptr<grpc::Service> MakeChannelService(std::shared_ptr<AudioChannelManager> channels);
