#include "audio/StreamActivator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace Orvex {

namespace {
constexpr std::int32_t kRouteFloorDb = -72;
}

StreamActivator StreamActivator::System(double level_db, std::int64_t now_ns) {
  StreamActivator tag;
  tag.type = kEntityTypeSystem;
  const double whole = std::isfinite(level_db) ? std::trunc(level_db) : kRouteFloorDb;
  tag.db_level = static_cast<std::int32_t>(
      std::clamp(whole, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                 static_cast<double>(std::numeric_limits<std::int32_t>::max())));
  tag.activated_at_ns = now_ns;
  return tag;
}

float RouteLevel(const std::vector<StreamActivator>& tags) {
  std::int32_t level = kRouteFloorDb;
  for (const auto& tag : tags) level = std::max(level, tag.db_level);
  return static_cast<float>(level);
}

void AddHold(std::vector<StreamActivator>& tags, const StreamActivator& tag) {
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
  return !tags.empty() && std::all_of(tags.begin(), tags.end(), KeptByItsParty);
}

float SavedRouteLevel(const std::vector<StreamActivator>& tags) {
  std::optional<std::int32_t> level;
  for (const auto& tag : tags)
    if (!KeptByItsParty(tag)) level = std::max(level.value_or(kRouteFloorDb), tag.db_level);
  return level ? static_cast<float>(*level) : RouteLevel(tags);
}

}  // namespace Orvex
