#pragma once

// What the RPC thread needs of audio_worker.PartyLineService, without the
// generated API: the service itself lives in PartyLineService.cpp.

#include <memory>
#include <vector>

#include "config/PartyLineConfig.h"

class AES67Worker;
class AudioChannelManager;

namespace grpc {
class Service;
}  // namespace grpc

std::unique_ptr<grpc::Service> MakePartyLineService(std::shared_ptr<AES67Worker> worker,
                                                    std::shared_ptr<AudioChannelManager> channels);

// The stored party lines restored at start-up (PartyLineService::ApplyConfig):
// each record becomes a line without members; a refused record is skipped.
void ApplyPartyLineConfig(const std::shared_ptr<AES67Worker>& worker, const std::vector<PartyLineConfig>& records);
