#pragma once

// The engine's one pool of 256 audio channels, created at start-up and kept
// for the engine's life. Producers claim channels here; consumers find them by
// key without a lock (also on real-time threads); parts that must forget a
// channel when it is released register a release listener.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "audio/AudioChannel.h"
#include "common/AudioChannelKey.h"
#include "common/EntityKey.h"

class AutomationManager;

class AudioChannelManager {
 public:
  static constexpr std::size_t kChannelCount = 256;
  using ReleaseListener = std::function<void(const AudioChannel&)>;

  explicit AudioChannelManager(std::shared_ptr<AutomationManager> automation);
  AudioChannelManager(const AudioChannelManager&) = delete;
  AudioChannelManager& operator=(const AudioChannelManager&) = delete;

  // The lowest free channel, enabled with the arguments of AudioChannel::enable;
  // null when all 256 are in use.
  AudioChannel* ClaimChannel(EntityKey key, int channel_index, unsigned long sample_rate,
                             unsigned long audio_format_code, unsigned long packet_time_code,
                             unsigned int custom_packet_time_us);

  // Lock-free lookups of an enabled channel; *out is left alone on failure.
  bool FindRemoteChannel(EntityKey key, int channel_index, AudioChannel** out);
  bool FindRemoteChannel(AudioChannelKey key, AudioChannel** out);
  // The enabled channels by key, in key order, for a reader that looks up
  // many members at once (FindEnabled); a key two slots hold is found in its
  // lower slot, as FindRemoteChannel finds it.
  using EnabledChannels = std::vector<std::pair<AudioChannelKey, AudioChannel*>>;
  EnabledChannels GetEnabledChannels();
  static AudioChannel* FindEnabled(const EnabledChannels& enabled, AudioChannelKey key);

  std::size_t GetUsedRemoteChannelCount() const;
  std::size_t GetUnusedRemoteChannelCount() const;

  // Listeners run on the releasing thread, in id order, while the channel
  // still carries its key; they must not register or unregister listeners.
  std::uint64_t RegisterReleaseListener(ReleaseListener listener);
  void UnregisterReleaseListener(unsigned long long id);
  void NotifyChannelReleased(const AudioChannel& channel);

  bool TeardownAllChannels();

  // The channel in slot i (0..255), for status readers and tests.
  AudioChannel& channel(std::size_t i) { return channels_[i]; }

 private:
  mutable std::mutex claim_lock_;
  std::shared_ptr<AutomationManager> automation_;
  std::shared_mutex listener_lock_;
  std::map<std::uint64_t, ReleaseListener> listeners_;
  std::uint64_t next_listener_id_ = 1;
  std::array<AudioChannel, kChannelCount> channels_;
};
