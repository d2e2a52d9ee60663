#pragma once

#include <string>

namespace orvex {

// Whether one resource binding of a scheduled event took. The API's
// ResourceAttachState is the value + 1.
enum class ResourceState {
  Pending = 0,   // the event is not built
  Attached = 1,
  Missing = 2,   // the channel or party line is not in the running configuration
  Failed = 3,    // unsupported, or the join or bridge did not take
};

struct ResourceStatus {
  std::string partyLineKey;
  std::string resourceKey;
  ResourceState state = ResourceState::Pending;
  std::string message;  // why missing or failed; empty otherwise

  friend bool operator==(const ResourceStatus&, const ResourceStatus&) = default;
};

}  // namespace orvex
