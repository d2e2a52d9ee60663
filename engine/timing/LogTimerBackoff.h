#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <utility>
#include <vector>

namespace orvex {

// Refused peers (strangers, failed handshakes) are each counted but logged at
// most this often per reason: one host reconnecting in a loop is refused about
// a hundred times a second. The line carries "(rejected so far: N)".
inline constexpr std::int64_t kRefusedPeerLogIntervalNs = 10'000'000'000;

// A schedule for a repeated log line: the first line of an episode passes at
// once, later ones at most every base interval, and at longer intervals as the
// episode ages (steps of episode age threshold and interval, both ns, rising).
// The owner ends an episode with reset(); the next line starts a new one.
class LogTimerBackoff {
 public:
  LogTimerBackoff(std::int64_t base_interval_ns,
                  std::initializer_list<std::pair<std::int64_t, std::int64_t>> steps);

  bool should_log(std::int64_t now_ns);
  void reset();
  bool active() const;

 private:
  const std::int64_t base_interval_ns_;
  const std::vector<std::pair<std::int64_t, std::int64_t>> steps_;
  mutable std::mutex lock_;
  std::int64_t episode_start_ns_ = 0;
  std::int64_t last_line_ns_ = 0;
  bool active_ = false;
};

}  // namespace orvex
