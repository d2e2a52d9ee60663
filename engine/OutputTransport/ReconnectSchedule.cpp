/*
 * Paces reconnect attempts and warnings by how long a destination has been down, and gives a
 * worker a timed sleep that a wake or a stop cuts short.
 */
#include "OutputTransport/ReconnectSchedule.h"
#include "common/TimeUnits.h"

#include <algorithm>
#include <chrono>

namespace orvex {
namespace {
using orvex::kNsPerSecond;
}  // namespace

std::int64_t ReconnectRetryDelayNs(std::int64_t down_ns) {
  return down_ns < 60 * kNsPerSecond    ? kNsPerSecond
         : down_ns < 600 * kNsPerSecond ? 10 * kNsPerSecond
                                        : 60 * kNsPerSecond;
}

std::int64_t ReconnectWarningIntervalNs(std::int64_t down_ns) {
  return down_ns < 60 * kNsPerSecond    ? 10 * kNsPerSecond
         : down_ns < 600 * kNsPerSecond ? 60 * kNsPerSecond
                                        : 300 * kNsPerSecond;
}

void ReconnectWakeup::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  cv_.notify_all();
}

void ReconnectWakeup::WaitFor(std::int64_t timeout_ns, const std::atomic<bool>& stopping) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, std::chrono::nanoseconds(std::max<std::int64_t>(0, timeout_ns)),
               [&] { return stopping.load() || woken_; });
  // A wake given before the wait begins is kept in woken_ and ends that wait at once; several
  // wakes before it count as one.
  woken_ = false;
}

}  // namespace orvex
