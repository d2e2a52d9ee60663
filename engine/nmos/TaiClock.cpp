/*
 * Serves the NMOS time from a replaceable source guarded by one mutex, or from the system clock
 * while none is set.
 */
#include "nmos/TaiClock.h"

#include <chrono>
#include <mutex>

#include "nmos/NmosResource.h"

namespace nmos {

namespace {

std::mutex& ClockMutex() {
  static std::mutex mutex;
  return mutex;
}

TaiClock::Source& ClockSource() {
  static TaiClock::Source source;
  return source;
}

}  // namespace

long long TaiClock::NowNanoseconds() {
  {
    // The source runs under this non-recursive lock, so it must not call NowNanoseconds or Set
    // itself.
    std::lock_guard hold(ClockMutex());
    if (ClockSource()) return ClockSource()();
  }
  const long long micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // For example, 1,000,000 us gives 1 s + 37 s = 38,000,000,000 ns.
  return micros * 1000 + kTaiOffsetSeconds * kNanosecondsPerSecond;
}

std::string TaiClock::NowText() {
  const long long now = NowNanoseconds();
  return FormatTaiTimestamp(now / kNanosecondsPerSecond, now % kNanosecondsPerSecond);
}

void TaiClock::Set(Source source) {
  std::lock_guard hold(ClockMutex());
  ClockSource() = std::move(source);
}

}  // namespace nmos
