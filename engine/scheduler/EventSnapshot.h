#pragma once

#include <vector>

#include "scheduler/EventConfig.h"
#include "scheduler/ResourceStatus.h"

namespace orvex {

// The state reported for a scheduled event. Ended only occurs in the snapshot
// of an operation that ended the event. The API's EventState is the value + 1.
enum class EventState {
  Scheduled = 0,
  Loaded = 1,
  Ended = 2,
  Failed = 3,
};

// A copy of one event as the manager holds it, with its bindings' states.
struct EventSnapshot {
  EventConfig config;
  EventState state = EventState::Scheduled;
  std::vector<ResourceStatus> resources;
};

}  // namespace orvex
