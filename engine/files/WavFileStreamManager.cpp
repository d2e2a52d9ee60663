/*
 * Keeps the audio-file players in a map by session id and passes control calls on to them. A call
 * finds its player under mutex_; an unknown id gives false, or a null pointer from
 * GetWavFileStream. Adding needs enable() first, and a player enters the map only once it has
 * passed all the checks. Play, pause, resume and gain run with the mutex held, while stopping or
 * removing a single player lets go of it before Stop(), which may have to wait for the playback
 * thread. Calls that change players also bump the configuration generation on the way out, whether
 * they succeed or not.
 */
#include "files/WavFileStreamManager.h"

#include "common/ConfigurationGeneration.h"

#include <utility>

#include "files/WavFileStream.h"
#include "logging/Log.h"

WavFileStreamManager::WavFileStreamManager(orvex::EngineConfigs configs, std::shared_ptr<AutomationManager> automation,
                                           std::shared_ptr<AudioChannelManager> channel_manager)
    : configs_(std::move(configs)), automation_(std::move(automation)), channel_manager_(std::move(channel_manager)) {}

// Members go in reverse order of declaration, so channel_manager_ is dropped before players_; each
// player holds its own shared reference, which keeps the channel manager alive until that player
// is gone.
WavFileStreamManager::~WavFileStreamManager() = default;

bool WavFileStreamManager::enable(int audio_drift_packets, int resync_threshold_ms) {
  LOG(INFO) << "WavFileStreamManager::enable";
  std::lock_guard hold(mutex_);
  // Enabling works once: a second call returns false and leaves the values of the first in place.
  if (enabled_) {
    LOG(WARNING) << "WavFileStreamManager already enabled";
    return false;
  }
  enabled_ = true;
  audio_drift_packets_ = audio_drift_packets;
  resync_threshold_ms_ = resync_threshold_ms;
  LOG(INFO) << "WavFileStreamManager enabled with audio_drift_packets: " << audio_drift_packets
            << ", resync_threshold_ms: " << resync_threshold_ms;
  return true;
}

bool WavFileStreamManager::AddWavFileStream(const AudioFilesConfig& config) {
  // Declared before the lock guard and so destroyed after it: the bump comes when mutex_ is
  // already free again.
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  if (!enabled_) {
    LOG(ERROR) << "calling WavFileStreamManager::AddWavFileStream() before enabling the manager";
    return false;
  }
  const std::uint32_t id = config.session_id;
  // Checked before the player is built, so a duplicate id neither loads the file nor claims
  // channels.
  if (players_.contains(id)) {
    LOG(ERROR) << "WAV file stream with session id " << id << " already exists";
    return false;
  }
  // The constructor loads the file and claims the channels, so a long file keeps other callers of
  // the manager waiting on mutex_. On the refusals below this pointer is the only owner, and the
  // player is destroyed on return.
  auto player = std::make_shared<WavFileStream>(config, channel_manager_, configs_.audioTuning);
  if (!player->loaded()) {
    LOG(ERROR) << "Failed to load WAV file: " << config.file_location;
    return false;
  }
  if (player->audio_channels().size() < player->channel_count()) {
    LOG(ERROR) << "No free audio channels for WAV file: " << config.file_location;
    return false;
  }
  // A count of 0 in the record takes whatever the file has; with 2 asked for, a mono file is
  // refused. int{} makes the log show the std::uint8_t as a number instead of a character.
  if (config.channel_count != 0 && config.channel_count != player->channel_count()) {
    LOG(ERROR) << "Channel count mismatch for WAV file: " << config.file_location
               << " - expected: " << config.channel_count << ", actual: " << int{player->channel_count()};
    return false;
  }
  players_[id] = player;
  LOG(INFO) << "Added WAV file stream - file: " << config.file_location << ", session_id: " << id
            << ", repeat: " << config.repeat << ", autoplay: " << config.auto_play
            << ", channels: " << int{player->channel_count()} << ", sample_rate: " << player->sample_rate();
  return true;
}

bool WavFileStreamManager::RemoveWavFileStream(std::uint32_t session_id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  LOG(INFO) << "WavFileStreamManager::RemoveWavFileStream for session_id: " << session_id;
  std::shared_ptr<WavFileStream> player;
  {
    std::lock_guard hold(mutex_);
    const auto found = players_.find(session_id);
    if (found == players_.end()) {
      LOG(WARNING) << "WAV file stream with session id " << session_id << " not found";
      return false;
    }
    // Taken out under the lock and stopped after it: lookups no longer find the player while it
    // stops, and its id can be added again meanwhile. The null pointer left by the move is erased
    // before another caller can see it.
    player = std::move(found->second);
    players_.erase(found);
  }
  player->Stop();
  LOG(INFO) << "Removed WAV file stream for session_id: " << session_id;
  return true;
}

bool WavFileStreamManager::StopWavFileStream(std::uint32_t session_id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  LOG(INFO) << "WavFileStreamManager::StopWavFileStream for session_id: " << session_id;
  std::shared_ptr<WavFileStream> player;
  {
    std::lock_guard hold(mutex_);
    const auto found = players_.find(session_id);
    if (found == players_.end()) {
      LOG(WARNING) << "WAV file stream with session id " << session_id << " not found";
      return false;
    }
    // The copy keeps the player alive after the lock is released, even if another call removes it
    // at that moment. The map entry stays for later calls.
    player = found->second;
  }
  player->Stop();
  LOG(INFO) << "Stopped WAV file stream for session_id: " << session_id;
  return true;
}

namespace {

// Runs call on the player with this id; the caller must hold mutex_, as the map is used by
// reference. The three texts only word the log: a Pause() that returns false logs "Failed to
// pause" and gives false.
template <typename Call>
bool ControlPlayer(std::map<std::uint32_t, std::shared_ptr<WavFileStream>>& players, std::uint32_t id,
                   const char* what, const char* done, const char* failed, Call call) {
  const auto found = players.find(id);
  if (found == players.end()) {
    LOG(WARNING) << "WAV file stream with session id " << id << " not found for " << what;
    return false;
  }
  if (!call(*found->second)) {
    LOG(ERROR) << "Failed to " << failed << " WAV file stream for session_id: " << id;
    return false;
  }
  LOG(INFO) << done << " WAV file stream for session_id: " << id;
  return true;
}

}  // namespace

bool WavFileStreamManager::PlayWavFileStream(std::uint32_t session_id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  return ControlPlayer(players_, session_id, "play", "Playing", "play", [](WavFileStream& p) { return p.Start(); });
}

bool WavFileStreamManager::PauseWavFileStream(std::uint32_t session_id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  return ControlPlayer(players_, session_id, "pause", "Paused", "pause", [](WavFileStream& p) { return p.Pause(); });
}

bool WavFileStreamManager::ResumeWavFileStream(std::uint32_t session_id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  return ControlPlayer(players_, session_id, "resume", "Resumed", "resume",
                       [](WavFileStream& p) { return p.Resume(); });
}

bool WavFileStreamManager::SetWavFileStreamGain(std::uint32_t session_id, float gain_db) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  const auto found = players_.find(session_id);
  if (found == players_.end()) {
    LOG(WARNING) << "WAV file stream with session id " << session_id << " not found for gain adjustment";
    return false;
  }
  found->second->SetGain(gain_db);
  LOG(INFO) << "Set gain to " << gain_db << " dB for WAV file stream session_id: " << session_id;
  return true;
}

bool WavFileStreamManager::TeardownAllWavFileStreams() {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  LOG(INFO) << "WavFileStreamManager::TeardownAllWavFileStreams";
  std::map<std::uint32_t, std::shared_ptr<WavFileStream>> players;
  {
    std::lock_guard hold(mutex_);
    for (const auto& [id, player] : players_) {
      LOG(INFO) << "Stopping WAV file stream for session_id: " << id;
      // All players are stopped under the one lock, so none can be added or played through the
      // manager in between.
      player->Stop();
    }
    // Empties players_ while still locked; the players are released with the local map, after the
    // mutex is free, unless a caller still holds a copy.
    players.swap(players_);
  }
  LOG(INFO) << "All WAV file streams have been stopped";
  return true;
}

// The map is a snapshot: later adds and removals don't show in it, and a removed player lives on
// as long as the copy does.
std::map<std::uint32_t, std::shared_ptr<WavFileStream>> WavFileStreamManager::GetWavFileStreams() const {
  std::lock_guard hold(mutex_);
  return players_;
}

std::shared_ptr<WavFileStream> WavFileStreamManager::GetWavFileStream(std::uint32_t session_id) {
  std::lock_guard hold(mutex_);
  const auto found = players_.find(session_id);
  return found == players_.end() ? nullptr : found->second;
}
