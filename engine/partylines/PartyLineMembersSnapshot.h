#pragma once

#include <utility>
#include <vector>

#include "common/AudioChannelKey.h"

// One consistent copy of a party line's members: the talkers in join order and
// the listeners with their listening level (dB) in key order.
struct PartyLineMembersSnapshot {
  std::vector<AudioChannelKey> talkers;
  std::vector<std::pair<AudioChannelKey, int>> listeners;
};
