#pragma once

// The activators (party lines, panel keys, the system, scheduled events) that
// hold each route of an engine channel into a SIP call's send channel. A route
// exists while at least one activator holds it and plays at the loudest level
// any of them asks for (never below -72 dB). Guarded by the SIP manager's lock.

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "common/AudioChannelKey.h"
#include "audio/StreamActivator.h"

class RouteActivators {
 public:
  using Key = std::pair<AudioChannelKey, AudioChannelKey>;  // (SIP send channel, source channel)

  struct Added {
    bool held_before = false;  // the list held an activator before this one
    float level_db = 0.0f;
  };
  enum class Removal { kUnchanged, kReduced, kRemoved };
  struct Removed {
    Removal outcome = Removal::kUnchanged;
    float level_db = 0.0f;  // the new level when reduced
  };
  struct Adjusted {
    bool changed = false;
    float level_db = 0.0f;
  };

  // Appends the activator (also when an equal one is already there).
  Added add(const AudioChannelKey& send, const AudioChannelKey& source, const Orvex::StreamActivator& activator);
  // Removes every activator equal to the given one; erases an emptied entry.
  Removed remove(const AudioChannelKey& send, const AudioChannelKey& source, const Orvex::StreamActivator& activator);
  // Sets the level of every activator equal to the given one.
  Adjusted adjust(const AudioChannelKey& send, const AudioChannelKey& source,
                  const Orvex::StreamActivator& activator);
  // Erases every entry whose send channel belongs to this entity.
  void erase_entity(EntityKey send_entity);
  // Erases every entry fed by this source channel: a released channel's
  // holds end with it, so a channel claimed again under its key starts anew.
  void erase_source(const AudioChannelKey& source);
  // Every route of this entity's send channels, with its level.
  void for_each_of(EntityKey send_entity,
                   const std::function<void(const AudioChannelKey& send, const AudioChannelKey& source,
                                            float level_db)>& visit) const;
  // Every route with the activators that hold it, in key order.
  void for_each(const std::function<void(const AudioChannelKey& send, const AudioChannelKey& source,
                                         const std::vector<Orvex::StreamActivator>& holders)>& visit) const;
  void clear() { routes_.clear(); }
  std::size_t size() const { return routes_.size(); }
  const std::vector<Orvex::StreamActivator>* find(const AudioChannelKey& send, const AudioChannelKey& source) const;

 private:
  std::map<Key, std::vector<Orvex::StreamActivator>> routes_;
};
