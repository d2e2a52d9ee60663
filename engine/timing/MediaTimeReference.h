#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace orvex {

// Ties one sample of a recording or transcript to PTP time, wall-clock time and
// an RTP timestamp, so that files from several engines can be aligned later.
struct MediaTimeReference {
  std::string clock_identity;  // grandmaster with domain; empty when none
  std::uint32_t ptp_domain = 0;
  bool clock_locked = false;
  std::int64_t media_ns = 0;  // PTP time of the referenced sample
  std::int64_t unix_ns = 0;   // wall-clock time of the referenced sample
  std::uint32_t sample_rate = 0;
  std::uint32_t rtp_timestamp = 0;
};

// Takes the reference now. Without an RTP timestamp the current media-clock
// index at the rate is used; with one, both times are moved to that sample.
MediaTimeReference CaptureMediaTimeReference(std::optional<std::uint32_t> rtp_timestamp,
                                             unsigned sample_rate);

// {"clock_identity", "ptp_domain", "clock_locked", "media_ns", "unix_ns", "utc",
//  "sample_rate", "rtp_timestamp"}
nlohmann::json ToJson(const MediaTimeReference& reference);

// "YYYY-MM-DDTHH:MM:SS.mmmZ"; seconds round toward minus infinity.
std::string Iso8601Utc(std::int64_t unix_ns);

// Samples since the last UTC midnight at the rate (the broadcast-wave time reference).
std::uint64_t SamplesSinceUtcMidnight(std::int64_t unix_ns, unsigned sample_rate);

}  // namespace orvex
