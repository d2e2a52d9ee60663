#include "outbound/ToneChannelManager.h"

#include "common/ConfigurationGeneration.h"

#include <utility>

#include "outbound/ToneChannel.h"
#include "logging/Log.h"

ToneChannelManager::ToneChannelManager(orvex::EngineConfigs settings, std::shared_ptr<AutomationManager> automation,
                                       std::shared_ptr<AudioChannelManager> channels)
    : automation_(std::move(automation)), settings_(std::move(settings)), channels_(std::move(channels)) {}

ToneChannelManager::~ToneChannelManager() = default;

bool ToneChannelManager::enable(int audio_drift_packets, int resync_threshold_ms) {
  LOG(INFO) << "ToneChannelManager::enable";
  std::lock_guard hold(mutex_);
  if (enabled_) {
    LOG(WARNING) << "ToneChannelManager already enabled";
    return false;
  }
  audio_drift_packets_ = audio_drift_packets;
  resync_threshold_ms_ = resync_threshold_ms;
  enabled_ = true;
  LOG(INFO) << "ToneChannelManager enabled with audio_drift_packets: " << audio_drift_packets
            << ", resync_threshold_ms: " << resync_threshold_ms;
  return true;
}

bool ToneChannelManager::AddToneChannel(const ToneChannelConfig& config, unsigned session_id, std::string* problem,
                                        const Alongside& alongside) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  const auto refuse = [problem](std::string why) {
    if (problem) *problem = std::move(why);
    return false;
  };
  std::unique_lock hold(mutex_);
  if (!enabled_) {
    LOG(ERROR) << "calling ToneChannelManager::AddToneChannel() before enabling the manager";
    return refuse("the tone generators are not running (the audio system is stopped or restarting)");
  }
  if (std::string why = config.rate_problem(); !why.empty()) {
    LOG(ERROR) << "Tone channel " << session_id << ": " << why;
    return refuse(std::move(why));
  }
  if (std::string why = config.shape_problem(); !why.empty()) {
    LOG(ERROR) << "Tone channel " << session_id << ": " << why;
    return refuse(std::move(why));
  }
  // A removal of this id still giving back its channel takes a block or two.
  retired_.wait(hold, [&] { return !retiring_.contains(session_id); });
  if (tones_.contains(session_id)) {
    LOG(ERROR) << "Tone channel with session_id " << session_id << " already exists";
    return refuse("a tone with session id " + std::to_string(session_id) + " exists already");
  }
  auto tone = std::make_shared<ToneChannel>(config, session_id, static_cast<unsigned>(audio_drift_packets_),
                                            static_cast<unsigned>(resync_threshold_ms_ < 0 ? 0 : resync_threshold_ms_),
                                            channels_, settings_.audioTuning);
  if (!tone->started()) {
    LOG(ERROR) << "Failed to start tone channel with session_id: " << session_id;
    return refuse(tone->problem().empty() ? "its generator could not be started" : tone->problem());
  }
  tones_[session_id] = tone;
  if (alongside) alongside();
  LOG(INFO) << "Added tone channel (config) - session_id: " << session_id << ", stream_name: " << config.stream_name;
  return true;
}

bool ToneChannelManager::RemoveToneChannel(unsigned session_id, const Alongside& alongside) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  LOG(INFO) << "ToneChannelManager::RemoveToneChannel for session_id: " << session_id;
  std::shared_ptr<ToneChannel> tone;
  {
    std::lock_guard hold(mutex_);
    auto it = tones_.find(session_id);
    if (it == tones_.end()) {
      LOG(WARNING) << "Tone channel with session_id " << session_id << " not found";
      return false;
    }
    tone = std::move(it->second);
    tones_.erase(it);
    retiring_.insert(session_id);
    if (alongside) alongside();
  }
  // Its channel goes back now, before another tone of this id can be added
  // (AddToneChannel waits for it): a holder of the old tone (a listing being
  // answered) would otherwise keep a second channel of the key, and its late
  // release would drop the new tone's routes. Outside the lock, as the
  // release listeners may ask for the tones.
  tone->Retire();
  {
    std::lock_guard hold(mutex_);
    retiring_.erase(session_id);
  }
  retired_.notify_all();
  LOG(INFO) << "Removed tone channel for session_id: " << session_id;
  return true;
}

bool ToneChannelManager::StopToneChannel(unsigned session_id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  LOG(INFO) << "ToneChannelManager::StopToneChannel for session_id: " << session_id;
  std::shared_ptr<ToneChannel> tone;
  {
    std::lock_guard hold(mutex_);
    auto it = tones_.find(session_id);
    if (it == tones_.end()) {
      LOG(WARNING) << "Tone channel with session_id " << session_id << " not found";
      return false;
    }
    tone = it->second;
  }
  tone->Stop();
  LOG(INFO) << "Stopped tone channel for session_id: " << session_id;
  return true;
}

bool ToneChannelManager::TeardownAllToneChannels() {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  LOG(INFO) << "ToneChannelManager::TeardownAllToneChannels";
  {
    std::lock_guard hold(mutex_);
    for (auto& [id, tone] : tones_) {
      LOG(INFO) << "Stopping tone channel for session_id: " << id;
      tone->Retire();  // its channel freed now, whoever else still holds it
    }
    tones_.clear();
  }
  LOG(INFO) << "All tone channels have been stopped";
  return true;
}

std::map<unsigned, std::shared_ptr<ToneChannel>> ToneChannelManager::GetToneChannels() const {
  std::lock_guard hold(mutex_);
  return tones_;
}

std::shared_ptr<ToneChannel> ToneChannelManager::GetToneChannel(unsigned session_id) {
  std::lock_guard hold(mutex_);
  auto it = tones_.find(session_id);
  return it == tones_.end() ? nullptr : it->second;
}
