#pragma once

// The tag of one party holding a route into a sink: who put the route there
// (the engine or the API, a panel key, a party line, a scheduled event), the
// level it asks for and since when. A route stays while any tag holds it.

#include <cstdint>
#include <vector>

#include "common/EntityKey.h"

namespace Orvex {

struct StreamActivator {
  std::uint32_t type = kEntityTypeSystem;  // EntityType: system 1, panel key 3, party line 4, event 20
  float db_level = 0;                      // dB: whole from panel keys, party lines and events
  std::int64_t activated_at_ns = 0;        // steady clock
  EntityKey owner = 0;                     // party line or panel; 0 for system tags
  std::int32_t index = 0;                  // key position of a panel key, else 0

  // Same type, and for panel keys and party lines the same owner and index.
  // Level and activation time never take part.
  friend bool operator==(const StreamActivator& a, const StreamActivator& b) {
    if (a.type != b.type) return false;
    if (a.type == kEntityTypePanelKey || a.type == kEntityTypePartyLine) {
      return a.owner == b.owner && a.index == b.index;
    }
    return true;
  }

  // Whole seconds since the tag was made.
  std::int64_t seconds_active(std::int64_t now_ns) const { return (now_ns - activated_at_ns) / 1'000'000'000; }

  // The engine's own tag for a route made through the API: type system, at
  // the level asked for, fractions of a dB kept. Its caller has limited the
  // level already (orvex::gain::clampDb).
  static StreamActivator System(float level_db, std::int64_t now_ns);
};

// The gain of a route: the loudest tag's level, never below -72 dB (also for
// an empty list).
float RouteLevel(const std::vector<StreamActivator>& tags);

// Adds a party's hold to the tags of a route. A party that holds the route
// already (an equal tag) keeps its one tag, at the louder of the two levels
// and from its first activation: a caller that makes the same route again and
// again (a controller that re-asserts its routes) leaves the list as long as
// the number of parties, and the route's level is what a tag per add gave.
void AddHold(std::vector<StreamActivator>& tags, const StreamActivator& tag);

// True when every tag of a route belongs to a party that keeps the route
// itself (a panel key, a party line, the NMOS channel map, each stored in its
// own place): such a route is not saved with the routes of the API, or a
// restore would hold it as the API's after its party let it go. False for an
// empty list.
bool HeldOnlyByItsParties(const std::vector<StreamActivator>& tags);

// The level at which a route is saved with the routes of the API: the
// loudest of the tags that a restore gives back as the API's (every tag but
// those of the parties that keep the route themselves, see below), never below
// -72 dB. A party line that holds the same crosspoint louder is heard above
// it, but is no part of what the API set. The route's level when no such tag
// holds it.
float SavedRouteLevel(const std::vector<StreamActivator>& tags);

}  // namespace Orvex
