#pragma once

#include <cstdint>

namespace orvex {

// The lowest and highest local port on which this core listens for the peer
// streams of scheduled events (first <= last).
struct SchedulerPortRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};

}  // namespace orvex
