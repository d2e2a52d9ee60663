#pragma once

// The gRPC service audio_worker.AudioRecordingService: audio recordings for
// API clients, a thin layer over the audio engine facade (writes) and the
// recording manager (reads and the status stream). Its class lives in
// AudioRecordingService.h, included only by its .cpp and its tests.

#include <memory>
#include <vector>

#include "config/AudioRecorderConfig.h"

namespace grpc {
class Service;
}  // namespace grpc

class AES67Worker;
class AudioRecordingManager;

std::unique_ptr<grpc::Service> MakeAudioRecordingService(std::shared_ptr<AES67Worker> audio,
                                                         std::shared_ptr<AudioRecordingManager> recordings);

// Adds the stored recordings through the facade, every one whatever the
// others gave; true when all were added.
bool ApplyAudioRecordingConfig(const std::vector<AudioRecorderConfig>& records, AES67Worker& audio);
