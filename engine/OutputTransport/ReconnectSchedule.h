#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// How a stream leg that re-makes its own connections paces its attempts and warnings while a destination
// stays down: the longer it has been down, the rarer both become.
namespace orvex {

// Delay before the next connection attempt after `down_ns` nanoseconds without a connection.
std::int64_t ReconnectRetryDelayNs(std::int64_t down_ns);
// Least time between two "still retrying" warnings after `down_ns` nanoseconds without a connection.
std::int64_t ReconnectWarningIntervalNs(std::int64_t down_ns);

// Wakes a reconnect worker early: when a destination goes down or the owner stops.
class ReconnectWakeup {
 public:
  void Wake();
  // Waits at most `timeout_ns` (<= 0: not at all) until woken or `stopping` is set, then clears the wake.
  void WaitFor(std::int64_t timeout_ns, const std::atomic<bool>& stopping);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

}  // namespace orvex
