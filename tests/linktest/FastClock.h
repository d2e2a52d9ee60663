#pragma once

// A steady clock that runs a fixed number of times faster than the real one,
// for link sessions and runners whose phases last seconds: a 20 s session at
// speed 20 takes one real second, with real sockets underneath.

#include <chrono>
#include <cstdint>
#include <thread>

#include "linktest/SessionConfig.h"

namespace orvex::linktest {

inline SessionTimers FastTimers(int speed) {
  const auto origin = std::chrono::steady_clock::now();
  const auto now = [origin, speed]() -> std::int64_t {
    const auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - origin);
    return real.count() * speed;
  };
  SessionTimers timers;
  timers.now_ns = now;
  timers.sleep_until_ns = [now, speed](std::int64_t when) {
    const std::int64_t left = when - now();
    if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left / speed));
  };
  return timers;
}

}  // namespace orvex::linktest
