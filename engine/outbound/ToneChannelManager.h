#pragma once

// The engine's tone channels by session id. Created at start-up, enabled once
// by the audio facade; tones are added, stopped and removed for the tone
// service. A tone is stored only when it runs.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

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

  // What a caller keeps beside a tone (its share mark), changed in the same
  // step as the tone: run under the manager's lock once the tone is added, or
  // once it is taken out. A removal and an add of one id at once then leave
  // the mark as the later of the two left the tone.
  using Alongside = std::function<void()>;

  bool enable(int audio_drift_packets, int resync_threshold_ms);
  // False when the tone is not made; problem (when given) then says why.
  // alongside runs only for a tone that is added.
  bool AddToneChannel(const ToneChannelConfig& config, unsigned session_id, std::string* problem = nullptr,
                      const Alongside& alongside = {});
  // alongside runs only for a tone that is removed.
  bool RemoveToneChannel(unsigned session_id, const Alongside& alongside = {});
  bool StopToneChannel(unsigned session_id);
  bool TeardownAllToneChannels();
  std::map<unsigned, std::shared_ptr<ToneChannel>> GetToneChannels() const;
  std::shared_ptr<ToneChannel> GetToneChannel(unsigned session_id);

 private:
  std::map<unsigned, std::shared_ptr<ToneChannel>> tones_;
  mutable std::mutex mutex_;
  // Ids of tones taken out whose channel is still being given back: a tone of
  // such an id is added once that is done, so one key never has two channels.
  std::set<unsigned> retiring_;
  std::condition_variable retired_;
  int audio_drift_packets_ = 0;
  int resync_threshold_ms_ = 0;
  bool enabled_ = false;
  std::shared_ptr<AutomationManager> automation_;
  orvex::EngineConfigs settings_;
  std::shared_ptr<AudioChannelManager> channels_;
};
