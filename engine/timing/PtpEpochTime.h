#pragma once

#include <cstdint>

// A PTP time read together with the clock epoch current at that instant. Every
// step of the clock raises the epoch, so a reader can tell whether two times lie
// on one continuous timeline.
struct PtpEpochTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  std::uint64_t epoch = 0;

  friend bool operator==(const PtpEpochTime&, const PtpEpochTime&) = default;
};
