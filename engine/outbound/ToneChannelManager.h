#pragma once

// The engine's tone channels by session id. Created at start-up, enabled once
// by the audio facade; tones are added, stopped and removed for the tone
// service. A tone is stored only when it runs.

#include <map>
#include <memory>
#include <mutex>

#include "config/EngineConfigs.h"
#include "config/ToneChannelConfig.h"

class AudioChannelManager;
class AutomationManager;
class ToneChannel;

class ToneChannelManager {
 public:
  ToneChannelManager(orvex::EngineConfigs settings, std::shared_ptr<AutomationManager> automation,
                     std::shared_ptr<AudioChannelManager> channels);
  ~ToneChannelManager();
  ToneChannelManager(const ToneChannelManager&) = delete;
  ToneChannelManager& operator=(const ToneChannelManager&) = delete;

  bool enable(int audio_drift_packets, int resync_threshold_ms);
  // False when the tone is not made; problem (when given) then says why.
  bool AddToneChannel(const ToneChannelConfig& config, unsigned session_id, std::string* problem = nullptr);
  bool RemoveToneChannel(unsigned session_id);
  bool StopToneChannel(unsigned session_id);
  bool TeardownAllToneChannels();
  std::map<unsigned, std::shared_ptr<ToneChannel>> GetToneChannels() const;
  std::shared_ptr<ToneChannel> GetToneChannel(unsigned session_id);

 private:
  std::map<unsigned, std::shared_ptr<ToneChannel>> tones_;
  mutable std::mutex mutex_;
  int audio_drift_packets_ = 0;
  int resync_threshold_ms_ = 0;
  bool enabled_ = false;
  std::shared_ptr<AutomationManager> automation_;
  orvex::EngineConfigs settings_;
  std::shared_ptr<AudioChannelManager> channels_;
};
