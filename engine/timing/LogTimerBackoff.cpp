/*
 * Keeps an episode's start and its last passed line under one mutex, so concurrent callers of
 * should_log() let a single first line through per episode.
 */
#include "timing/LogTimerBackoff.h"

namespace orvex {

LogTimerBackoff::LogTimerBackoff(std::int64_t base_interval_ns,
                                 std::initializer_list<std::pair<std::int64_t, std::int64_t>> steps)
    : base_interval_ns_(base_interval_ns), steps_(steps) {}

bool LogTimerBackoff::should_log(std::int64_t now_ns) {
  std::lock_guard hold(lock_);
  if (!active_) {
    active_ = true;
    episode_start_ns_ = now_ns;
    last_line_ns_ = now_ns;
    return true;
  }
  std::int64_t interval = base_interval_ns_;
  const std::int64_t age = now_ns - episode_start_ns_;
  // The last matching step wins, hence the rising thresholds: with steps 60 to 30 and 600 to 300,
  // an age of 700 waits 300.
  for (const auto& [threshold, step_interval] : steps_) {
    if (threshold <= age) interval = step_interval;
  }
  if (now_ns - last_line_ns_ < interval) return false;
  last_line_ns_ = now_ns;
  return true;
}

void LogTimerBackoff::reset() {
  std::lock_guard hold(lock_);
  active_ = false;
}

bool LogTimerBackoff::active() const {
  std::lock_guard hold(lock_);
  return active_;
}

}  // namespace orvex
