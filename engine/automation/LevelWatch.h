#pragma once

// One audio-level condition the level monitor watches in a step, and what it
// remembers of it between steps.

#include <cstdint>

#include "config/StoredChannelKey.h"

struct LevelWatch {
  std::uint32_t rule_id = 0;
  std::uint64_t condition_index = 0;
  std::int32_t type = 0;  // 9 above, 10 below
  StoredChannelKey channel;
  std::int32_t threshold_db = 0;
  std::int32_t duration_ms = 0;

  // The same condition: what the watch looks at and how it judges it.
  bool SameCondition(const LevelWatch& other) const {
    return type == other.type && channel == other.channel && threshold_db == other.threshold_db &&
           duration_ms == other.duration_ms;
  }
};

struct LevelWatchState {
  std::int64_t since = 0;  // steady ns when the level last went past the threshold
  bool active = false;     // the level is past the threshold
  bool armed = true;       // the watch may fire
  // The condition this state was reached under: a condition changed in place
  // (same rule, same index) is a new watch and starts afresh.
  LevelWatch watch;
};
