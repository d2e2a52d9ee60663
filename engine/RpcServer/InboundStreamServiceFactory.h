#pragma once

// What the RPC thread needs to build audio_worker.InboundStreamService, without
// the generated API: the class is in InboundStreamService.h.

#include <memory>
#include <vector>

class AES67Worker;
class AudioChannelManager;
class InboundAudioStreamConfig;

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
