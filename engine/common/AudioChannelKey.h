#pragma once

#include <compare>
#include <cstdint>

#include "common/EntityKey.h"

// One mono channel of an entity: the name of every audio source and sink and
// the key of every route. Ordered by the 64-bit entity key (unsigned, so by
// session id first, then entity type), then by the signed channel index.
struct AudioChannelKey {
  EntityKey key = 0;
  std::int32_t channel_index = 0;

  friend constexpr auto operator<=>(const AudioChannelKey&, const AudioChannelKey&) = default;
  friend constexpr bool operator==(const AudioChannelKey&, const AudioChannelKey&) = default;
};
