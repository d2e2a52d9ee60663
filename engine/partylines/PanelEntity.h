#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/AudioChannelKey.h"

// One key of a stream-attached panel. A target or source of entity type
// party line (4) names a line by its session id, of type panel (2) another
// panel; any other key is one engine audio channel.
struct PanelEntity {
  // Bits of the key's state and of key requests.
  static constexpr std::uint32_t kTalk = 1;
  static constexpr std::uint32_t kListen = 2;
  static constexpr std::uint32_t kTalkReleased = 4;
  static constexpr std::uint32_t kListenReleased = 8;

  std::uint32_t key_position = 0;
  std::string label;
  std::vector<AudioChannelKey> talk_targets;
  std::vector<AudioChannelKey> listen_sources;
  std::int32_t level = 0;        // dB of the key's listen routes
  std::uint32_t activation = 0;  // configured kind: 0 none, 1 talk, 2 listen; never consulted
  std::uint32_t state = 0;
};
