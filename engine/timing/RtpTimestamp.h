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

// True when a lies before b on the wrapping timeline (less than half the range behind).
inline bool RtpTimestampBefore(RtpTimestamp a, RtpTimestamp b) { return RtpTimestampDiff(a, b) < 0; }

// |a - b| on the wrapping timeline, as an unsigned sample count.
inline std::uint32_t RtpTimestampDistance(RtpTimestamp a, RtpTimestamp b) {
  const std::int32_t d = RtpTimestampDiff(a, b);
  return d < 0 ? 0u - static_cast<std::uint32_t>(d) : static_cast<std::uint32_t>(d);
}

// The 64-bit index of a 32-bit timestamp that lies nearest to an unwrapped
// reference: reference + (ts - low 32 bits of reference) read as signed. Two
// parties extending the same timestamp against references that are less than
// 2^31 apart get the same value, so positions stay continuous across the wrap.
inline std::int64_t RtpTimestampExtend(std::int64_t reference, RtpTimestamp ts) {
  return reference + RtpTimestampDiff(ts, static_cast<RtpTimestamp>(reference));
}

// Floor division and non-negative remainder for signed 64-bit indexes.
inline std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
inline std::int64_t FloorMod(std::int64_t a, std::int64_t b) { return a - FloorDiv(a, b) * b; }

// The media-clock sample index of a PTP time at the given rate:
// floor(rate x n / 10^9) + rate x s, modulo 2^32, so that every form of one
// instant (nanoseconds past a second or below zero) has the same index. Every
// stream, device and tone computes its index this way, so they all agree on
// one timeline.
inline RtpTimestamp MediaClockIndex(const PtpTime& time, std::uint32_t sample_rate) {
  const std::int64_t rate = sample_rate;
  const std::int64_t from_ns = FloorDiv(rate * time.nanoseconds, 1'000'000'000);
  // Unsigned arithmetic makes the modulo-2^32 wrap well defined for any sign.
  const std::uint64_t from_s = static_cast<std::uint64_t>(rate) * static_cast<std::uint64_t>(time.seconds);
  return static_cast<RtpTimestamp>(static_cast<std::uint64_t>(from_ns) + from_s);
}

// The media-clock sample index of a PTP time at the given rate, not wrapped:
// its low 32 bits are MediaClockIndex.
inline std::int64_t MediaClockIndex64(const PtpTime& time, std::uint32_t sample_rate) {
  const std::int64_t rate = sample_rate;
  return rate * time.seconds + FloorDiv(rate * time.nanoseconds, 1'000'000'000);
}

// Opus runs its RTP clock at 48 kHz whatever rate its audio is coded at
// (RFC 7587): a packet of 20 ms at 16 kHz advances the timestamp by 960.
inline constexpr std::uint32_t kOpusRtpClockRate = 48000;

// The timestamp at rate `to` of the sample at unwrapped index `index` of rate
// `from` (the same instant on the media clock); the later 32-bit wrap of
// either clock then costs nothing.
inline RtpTimestamp RtpTimestampAtRate(std::int64_t index, std::uint32_t from, std::uint32_t to) {
  if (from == 0 || from == to) return static_cast<RtpTimestamp>(index);
  const std::int64_t whole = FloorDiv(index, from);
  const std::int64_t part = index - whole * from;
  return static_cast<RtpTimestamp>(static_cast<std::uint64_t>(whole) * to +
                                   static_cast<std::uint64_t>(part * to / from));
}

// Nanoseconds covered by a signed sample difference at the given rate.
inline std::int64_t RtpTicksToNanoseconds(std::int32_t ticks, std::uint32_t sample_rate) {
  if (sample_rate == 0) return 0;
  return static_cast<std::int64_t>(ticks) * 1'000'000'000 / static_cast<std::int64_t>(sample_rate);
}

}  // namespace orvex
