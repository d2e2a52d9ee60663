#pragma once

// The NMOS TAI clock: the system clock plus the fixed TAI offset, in
// nanoseconds. Every NMOS time (activation times, due times, event and
// version stamps) is read here, so that tests can run it at a time of their
// own choosing instead of waiting for the wall clock.

#include <functional>
#include <string>

namespace nmos {

class TaiClock {
 public:
  // Returns the current TAI time in nanoseconds.
  using Source = std::function<long long()>;

  // The current TAI time: system clock microseconds x 1000 + 37 s.
  static long long NowNanoseconds();
  // The same as "<seconds>:<nanoseconds>".
  static std::string NowText();
  // Replaces the clock; an empty source brings back the system clock.
  static void Set(Source source);
};

}  // namespace nmos
