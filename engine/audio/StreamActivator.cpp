/*
 * Keeps the list of tags that hold a route and works out its gain from them, once for playing and
 * once for saving.
 */
#include "audio/StreamActivator.h"

#include <algorithm>
#include <optional>

namespace Orvex {

namespace {
constexpr float kRouteFloorDb = -72;
}

StreamActivator StreamActivator::System(float level_db, std::int64_t now_ns) {
  StreamActivator tag;
  tag.type = kEntityTypeSystem;
  tag.db_level = level_db;
  tag.activated_at_ns = now_ns;
  return tag;
}

float RouteLevel(const std::vector<StreamActivator>& tags) {
  float level = kRouteFloorDb;
  for (const auto& tag : tags) level = std::max(level, tag.db_level);
  return level;
}

void AddHold(std::vector<StreamActivator>& tags, const StreamActivator& tag) {
  // Equality ignores level and time, so System tags at -10 and -3 dB merge into one at -3.
  const auto held = std::find(tags.begin(), tags.end(), tag);
  if (held == tags.end()) {
    tags.push_back(tag);
    return;
  }
  held->db_level = std::max(held->db_level, tag.db_level);
}

namespace {
bool KeptByItsParty(const StreamActivator& tag) {
  return tag.type == kEntityTypePanelKey || tag.type == kEntityTypePartyLine || tag.type == kEntityTypeNmos;
}
}  // namespace

bool HeldOnlyByItsParties(const std::vector<StreamActivator>& tags) {
  // all_of is true for an empty range, hence the separate test.
  return !tags.empty() && std::all_of(tags.begin(), tags.end(), KeptByItsParty);
}

float SavedRouteLevel(const std::vector<StreamActivator>& tags) {
  // Stays empty until a tag outside KeptByItsParty turns up: System at -20 with a party line at -6
  // gives -20, the party line alone -6.
  std::optional<float> level;
  for (const auto& tag : tags)
    if (!KeptByItsParty(tag)) level = std::max(level.value_or(kRouteFloorDb), tag.db_level);
  return level ? *level : RouteLevel(tags);
}

}  // namespace Orvex
