#pragma once

// What the RPC thread needs to build audio_worker.AudioFileService (the
// audio-file players and the audio library), without the generated API: the
// class itself is in AudioFileService.h.

#include <memory>
#include <vector>

#include "config/AudioFilesConfig.h"

class AES67Worker;
class AudioChannelManager;

namespace grpc {
class Service;
}  // namespace grpc

std::unique_ptr<grpc::Service> MakeAudioFileService(std::shared_ptr<AES67Worker> worker,
                                                    std::shared_ptr<AudioChannelManager> channel_manager);

// Creates the stored players (AudioFileService::ApplyConfig): true when every
// record was added.
bool ApplyAudioFilesConfig(const std::vector<AudioFilesConfig>& files, std::shared_ptr<AES67Worker> worker,
                           std::shared_ptr<AudioChannelManager> channel_manager);
