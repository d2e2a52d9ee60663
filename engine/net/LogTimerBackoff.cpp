/*
 * Judges each line at two gates: an atomic earliest time that turns early calls away without the
 * mutex, then a check under the mutex against the interval for the episode's age. An allowed line
 * moves both the last time and the earliest time on. reset() reopens both gates.
 */
#include "net/LogTimerBackoff.h"

#include <algorithm>
#include <chrono>

namespace orvex {
namespace {

std::int64_t ShortestInterval(std::int64_t base, const std::vector<std::pair<std::int64_t, std::int64_t>>& steps) {
  std::int64_t shortest = base;
  for (const auto& step : steps) shortest = std::min(shortest, step.second);
  return std::max<std::int64_t>(shortest, 0);
}

}  // namespace

// The shortest interval is computed from the members, as the parameter has been moved from by
// then, so min_interval_ns_ must stay declared after both of them.
LogTimerBackoff::LogTimerBackoff(std::int64_t base_interval_ns,
                                 std::vector<std::pair<std::int64_t, std::int64_t>> steps)
    : base_interval_ns_(base_interval_ns),
      steps_(std::move(steps)),
      min_interval_ns_(ShortestInterval(base_interval_ns_, steps_)) {}

std::int64_t LogTimerBackoff::SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool LogTimerBackoff::should_log() { return should_log(SteadyNowNs()); }

bool LogTimerBackoff::should_log(std::int64_t now_ns) {
  if (now_ns < not_before_ns_.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!active_) {
    active_ = true;
    first_ns_ = now_ns;
    last_ns_ = now_ns;
    not_before_ns_.store(now_ns + min_interval_ns_, std::memory_order_relaxed);
    return true;
  }
  std::int64_t interval = base_interval_ns_;
  const std::int64_t age = now_ns - first_ns_;
  for (const auto& [threshold, step_interval] : steps_) {
    // No break: the last step reached wins, hence the increasing order. With steps (10 s, 5 s) and
    // (60 s, 30 s), an age of 70 s passes both and ends at 30 s.
    if (age >= threshold) interval = step_interval;
  }
  if (now_ns - last_ns_ < interval) return false;
  last_ns_ = now_ns;
  not_before_ns_.store(now_ns + min_interval_ns_, std::memory_order_relaxed);
  return true;
}

void LogTimerBackoff::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  active_ = false;
  // Without this the next episode's first line would wait out the old one's earliest time.
  not_before_ns_.store(INT64_MIN, std::memory_order_relaxed);
}

}  // namespace orvex
