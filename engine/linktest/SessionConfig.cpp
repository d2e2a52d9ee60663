/*
 * Gives sessions their time and sleeps, from the callbacks where set and else from the steady
 * clock.
 */
#include "linktest/SessionConfig.h"

#include <chrono>
#include <thread>

namespace orvex::linktest {

std::int64_t SessionTimers::Now() const {
  if (now_ns) return now_ns();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Takes an absolute time on the scale of Now, so replacing one callback calls for replacing both.
void SessionTimers::SleepUntil(std::int64_t when_ns) const {
  if (sleep_until_ns) {
    sleep_until_ns(when_ns);
    return;
  }
  std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(when_ns)));
}

}  // namespace orvex::linktest
