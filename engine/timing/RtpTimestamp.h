#pragma once

#include <cstdint>

#include "timing/PtpTime.h"

namespace orvex {

// A media-clock sample count. Arithmetic wraps modulo 2^32; the difference of
// two timestamps is read as a signed 32-bit value.
using RtpTimestamp = std::uint32_t;

// a - b as a signed distance on the wrapping timeline.
inline std::int32_t RtpTimestampDiff(RtpTimestamp a, RtpTimestamp b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a - b));
}

// The media-clock sample index of a PTP time at the given rate:
// rate x n / 10^9 (truncated) + rate x s, modulo 2^32. Every stream, device and
// tone computes its index this way, so they all agree on one timeline.
inline RtpTimestamp MediaClockIndex(const PtpTime& time, std::uint32_t sample_rate) {
  const std::int64_t rate = sample_rate;
  const std::int64_t from_ns = rate * time.nanoseconds / 1'000'000'000;
  // Unsigned arithmetic makes the modulo-2^32 wrap well defined for any sign.
  const std::uint64_t from_s = static_cast<std::uint64_t>(rate) * static_cast<std::uint64_t>(time.seconds);
  return static_cast<RtpTimestamp>(static_cast<std::uint64_t>(from_ns) + from_s);
}

// Nanoseconds covered by a signed sample difference at the given rate.
inline std::int64_t RtpTicksToNanoseconds(std::int32_t ticks, std::uint32_t sample_rate) {
  if (sample_rate == 0) return 0;
  return static_cast<std::int64_t>(ticks) * 1'000'000'000 / static_cast<std::int64_t>(sample_rate);
}

}  // namespace orvex
