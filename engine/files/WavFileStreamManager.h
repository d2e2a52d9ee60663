#pragma once

// The engine's audio-file players by session id. Created at start-up, enabled
// once by the audio facade; players are added from their stored record,
// refused when the file cannot be loaded, when not every channel could be
// claimed or when the channel count differs from the one asked for. Start,
// stop, pause and resume are serialised under the manager's mutex; lookups
// hand out copies so that callers use players without holding it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "config/AudioFilesConfig.h"
#include "config/EngineConfigs.h"

class AudioChannelManager;
class AutomationManager;
class WavFileStream;

class WavFileStreamManager {
 public:
  WavFileStreamManager(orvex::EngineConfigs configs, std::shared_ptr<AutomationManager> automation,
                       std::shared_ptr<AudioChannelManager> channel_manager);
  ~WavFileStreamManager();
  WavFileStreamManager(const WavFileStreamManager&) = delete;
  WavFileStreamManager& operator=(const WavFileStreamManager&) = delete;

  bool enable(int audio_drift_packets, int resync_threshold_ms);
  bool AddWavFileStream(const AudioFilesConfig& config);
  bool RemoveWavFileStream(std::uint32_t session_id);
  bool StopWavFileStream(std::uint32_t session_id);
  bool PlayWavFileStream(std::uint32_t session_id);
  bool PauseWavFileStream(std::uint32_t session_id);
  bool ResumeWavFileStream(std::uint32_t session_id);
  bool SetWavFileStreamGain(std::uint32_t session_id, float gain_db);
  bool TeardownAllWavFileStreams();
  std::map<std::uint32_t, std::shared_ptr<WavFileStream>> GetWavFileStreams() const;
  std::shared_ptr<WavFileStream> GetWavFileStream(std::uint32_t session_id);

 private:
  std::map<std::uint32_t, std::shared_ptr<WavFileStream>> players_;
  mutable std::mutex mutex_;
  bool enabled_ = false;
  int audio_drift_packets_ = 0;
  int resync_threshold_ms_ = 0;
  orvex::EngineConfigs configs_;
  std::shared_ptr<AutomationManager> automation_;
  std::shared_ptr<AudioChannelManager> channel_manager_;
};
