#pragma once

#include <cstdint>
#include <limits>

namespace orvex {

// The engine's clocks count nanoseconds; this is one second of them.
inline constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// now - then, held to the range of the type: a time read from a file or
// another core may be any number, and a difference that wrapped would make
// the oldest entry look new.
inline std::int64_t AgeBetween(std::int64_t now, std::int64_t then) {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, then, &age))
    return then < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return age;
}

}  // namespace orvex
