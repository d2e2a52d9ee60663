/*
 * Scans a fixed array of channel slots to claim, find, count and disable them. Each slot's own
 * atomic state says whether it is in use, so there is no free list to keep in step. Claims run one
 * at a time under one mutex, while lookups take no lock and see a snapshot that a release can
 * outdate. Release listeners sit under a separate shared lock, so notifying them does not hold up
 * claims.
 */
#include "audio/AudioChannelManager.h"

#include <algorithm>
#include <utility>

#include "logging/Log.h"

AudioChannelManager::AudioChannelManager(std::shared_ptr<AutomationManager> automation)
    : automation_(std::move(automation)) {
  for (auto& channel : channels_) channel.set_owner(this);
}

AudioChannel* AudioChannelManager::ClaimChannel(EntityKey key, int channel_index, unsigned long sample_rate,
                                                unsigned long audio_format_code, unsigned long packet_time_code,
                                                unsigned int custom_packet_time_us) {
  std::lock_guard hold(claim_lock_);
  for (auto& channel : channels_) {
    // A false return moves the scan on whatever its cause, so arguments that every slot refuses
    // end in the same null as a full pool; the logged count tells the two apart.
    if (channel.enable(key, channel_index, sample_rate, audio_format_code, packet_time_code,
                       custom_packet_time_us)) {
      return &channel;
    }
  }
  std::size_t used = 0;
  for (const auto& channel : channels_) used += channel.channel_state() == AudioChannel::kEnabled ? 1 : 0;
  LOG(ERROR) << "AudioChannelManager: no free channels (" << used << " of " << kChannelCount << " in use)";
  return nullptr;
}

bool AudioChannelManager::FindRemoteChannel(EntityKey key, int channel_index, AudioChannel** out) {
  for (auto& channel : channels_) {
    if (channel.channel_state() == AudioChannel::kEnabled && channel.key() == key &&
        channel.channel_index() == channel_index) {
      // The pointer stays valid as long as the manager, but the slot may be released or claimed
      // for another key after this returns.
      if (out != nullptr) *out = &channel;
      return true;
    }
  }
  return false;
}

bool AudioChannelManager::FindRemoteChannel(AudioChannelKey key, AudioChannel** out) {
  return FindRemoteChannel(key.key, key.channel_index, out);
}

AudioChannelManager::EnabledChannels AudioChannelManager::GetEnabledChannels() {
  EnabledChannels enabled;
  enabled.reserve(kChannelCount);
  for (auto& channel : channels_) {
    if (channel.channel_state() == AudioChannel::kEnabled)
      enabled.emplace_back(AudioChannelKey{channel.key(), channel.channel_index()}, &channel);
  }
  // Stability keeps equal keys in slot order: if slots 3 and 7 hold one key, slot 3 comes first
  // and the binary search in FindEnabled lands on it.
  std::stable_sort(enabled.begin(), enabled.end(),
                   [](const auto& left, const auto& right) { return left.first < right.first; });
  return enabled;
}

AudioChannel* AudioChannelManager::FindEnabled(const EnabledChannels& enabled, AudioChannelKey key) {
  const auto found = std::lower_bound(enabled.begin(), enabled.end(), key,
                                      [](const auto& entry, const AudioChannelKey& wanted) { return entry.first < wanted; });
  // The search stops at the first key not below the wanted one, which may be a larger key or the
  // end, hence both tests.
  return found != enabled.end() && found->first == key ? found->second : nullptr;
}

std::size_t AudioChannelManager::GetUsedRemoteChannelCount() const {
  std::size_t used = 0;
  for (const auto& channel : channels_) used += channel.channel_state() == AudioChannel::kEnabled ? 1 : 0;
  return used;
}

std::size_t AudioChannelManager::GetUnusedRemoteChannelCount() const {
  std::lock_guard hold(claim_lock_);
  std::size_t unused = 0;
  // Slots still enabling or releasing count as unused here.
  for (const auto& channel : channels_) unused += channel.channel_state() != AudioChannel::kEnabled ? 1 : 0;
  return unused;
}

std::uint64_t AudioChannelManager::RegisterReleaseListener(ReleaseListener listener) {
  // Calling an empty std::function would throw during a notification. Real ids start at 1, so 0
  // can only mean refusal.
  if (!listener) {
    LOG(ERROR) << "AudioChannelManager: an empty release listener was not registered";
    return 0;
  }
  std::unique_lock hold(listener_lock_);
  const std::uint64_t id = next_listener_id_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void AudioChannelManager::UnregisterReleaseListener(unsigned long long id) {
  // The exclusive lock waits for running notifications, so once this returns the listener is
  // neither running nor called again.
  std::unique_lock hold(listener_lock_);
  listeners_.erase(id);
}

void AudioChannelManager::NotifyChannelReleased(const AudioChannel& channel) {
  // The lock is shared, so two releasing threads can run the same listener at once.
  std::shared_lock hold(listener_lock_);
  for (const auto& [id, listener] : listeners_) listener(channel);
}

bool AudioChannelManager::TeardownAllChannels() {
  LOG(INFO) << "AudioChannelManager::TeardownAllChannels";
  for (auto& channel : channels_) channel.disable();
  return true;
}
