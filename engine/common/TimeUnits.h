#pragma once

#include <cstdint>

namespace orvex {

// The engine's clocks count nanoseconds; this is one second of them.
inline constexpr std::int64_t kNsPerSecond = 1'000'000'000;

}  // namespace orvex
