#pragma once

#include <cstdint>

namespace orvex::testing {

// The PTP time in nanoseconds (as a FakePtpClockSource's steady time, with the
// clock not rebased) at which the media clock of `rate` first reads `index`
// (index below 2^32).
inline std::int64_t SteadyNsAtMediaIndex(std::uint64_t index, std::uint32_t rate) {
  const std::int64_t s = static_cast<std::int64_t>(index / rate);
  const std::uint64_t rest = index % rate;
  const std::int64_t ns = static_cast<std::int64_t>((rest * 1'000'000'000ull + rate - 1) / rate);
  return s * 1'000'000'000 + ns;
}

}  // namespace orvex::testing
