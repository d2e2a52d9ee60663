#pragma once

#include <optional>
#include <string>

#include "scheduler/EventSnapshot.h"

namespace orvex {

// How a change asked of the event manager ended.
enum class EventOutcome {
  Success,
  Failed,        // accepted but not carried out (ids, disk, or the load failed)
  Invalid,       // the request does not validate
  Expired,       // the event's window has already closed
  UnknownEvent,  // no event with that id is held
  NotServing,    // the manager is dormant (a failover standby)
};

struct EventOperationResult {
  EventOutcome outcome = EventOutcome::Success;
  std::string message;  // empty on success
  std::optional<EventSnapshot> snapshot;
};

}  // namespace orvex
