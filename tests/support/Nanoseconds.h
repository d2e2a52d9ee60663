#pragma once

#include <cstdint>

namespace orvex::testing {

// One second in the nanoseconds the PTP and media-clock code counts in.
inline constexpr std::int64_t kSecond = 1'000'000'000;

}  // namespace orvex::testing
