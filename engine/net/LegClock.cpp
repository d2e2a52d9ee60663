/*
 * Reads the steady and the system clock as plain 64-bit counts; their origins and units differ, so
 * the two values must never be compared or subtracted.
 */
#include "net/LegClock.h"

#include <chrono>

namespace orvex {

std::int64_t LegSteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t LegWallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace orvex
