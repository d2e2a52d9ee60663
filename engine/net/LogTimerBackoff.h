#pragma once

// A thread-safe throttle for log lines that could repeat per packet: the first
// line of an episode is allowed, later ones only after an interval that grows
// with the episode's age (base interval, then the interval of the last step
// whose age has been reached).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace orvex {

class LogTimerBackoff {
 public:
  // Steps: (episode age in ns, interval in ns from then on), in increasing age.
  LogTimerBackoff(std::int64_t base_interval_ns, std::vector<std::pair<std::int64_t, std::int64_t>> steps);

  // now_ns: steady-clock nanoseconds. True when a line may be written now.
  bool should_log(std::int64_t now_ns);
  bool should_log();
  // Ends the episode: the next call is allowed and starts a new one.
  void reset();

  static std::int64_t SteadyNowNs();

 private:
  const std::int64_t base_interval_ns_;
  const std::vector<std::pair<std::int64_t, std::int64_t>> steps_;
  // The shortest interval of the schedule: no line can be allowed before the last
  // line plus this, so callers on packet paths are turned away without the mutex.
  const std::int64_t min_interval_ns_;
  std::atomic<std::int64_t> not_before_ns_{INT64_MIN};
  std::mutex mutex_;
  bool active_ = false;
  std::int64_t first_ns_ = 0;
  std::int64_t last_ns_ = 0;
};

}  // namespace orvex
