#pragma once

#include <cstdint>

// A PTP time as the clock hands it out: seconds and nanoseconds. The nanoseconds
// are not normalised (they may exceed one second or be negative); consumers
// combine both parts linearly, so the split does not matter to them.
struct PtpTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;

  std::int64_t totalNanoseconds() const { return seconds * 1'000'000'000 + nanoseconds; }
  friend bool operator==(const PtpTime&, const PtpTime&) = default;
};
