#pragma once

// What the RPC thread needs of audio_worker.PartyLineService, without the
// generated API: the service itself lives in PartyLineService.cpp.

#include <functional>
#include <memory>
#include <vector>

#include "config/PartyLineConfig.h"

class AES67Worker;
class AudioChannelManager;

namespace grpc {
class Service;
}  // namespace grpc

namespace audio_worker {
class PartyLine;
}  // namespace audio_worker

std::unique_ptr<grpc::Service> MakePartyLineService(std::shared_ptr<AES67Worker> worker,
                                                    std::shared_ptr<AudioChannelManager> channels);

// The stored party lines restored at start-up (PartyLineService::ApplyConfig):
// each record becomes a line without members; a refused record is skipped.
void ApplyPartyLineConfig(const std::shared_ptr<AES67Worker>& worker, const std::vector<PartyLineConfig>& records);

// One line from its message, without members (PartyLineService's add): true
// when the audio engine added it.
bool SendPartyLineToAes67Worker(const std::shared_ptr<AES67Worker>& worker, const audio_worker::PartyLine& line);

// Every running line as its message (as GetPartyLines lists it), ascending
// id, each into the message that add returns; for the configuration builder.
void ExtractAes67WorkerPartyLines(const std::shared_ptr<AES67Worker>& worker,
                                  const std::shared_ptr<AudioChannelManager>& channels,
                                  const std::function<audio_worker::PartyLine*()>& add);
