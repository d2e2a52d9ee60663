#pragma once

// A budget of log lines for what outside input makes the engine log: a
// burst is written whole, beyond it at most one line per refill interval, and
// the number left out is said with the next line written.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

class LogBudget {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  LogBudget(std::uint32_t burst, std::chrono::milliseconds refill) : burst_(burst), refill_(refill), tokens_(burst) {}

  // True when a line may be written now; skipped receives the number of
  // lines left out since the last one written.
  bool take(TimePoint now, std::uint64_t& skipped) {
    std::lock_guard hold(mutex_);
    if (last_ == TimePoint{}) last_ = now;
    if (now > last_ && refill_.count() > 0) {
      const auto steps = static_cast<std::uint64_t>((now - last_) / refill_);
      if (steps > 0) {
        tokens_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(burst_, tokens_ + steps));
        last_ += steps * std::chrono::duration_cast<TimePoint::duration>(refill_);
      }
    }
    if (tokens_ == 0) {
      ++skipped_;
      return false;
    }
    --tokens_;
    skipped = skipped_;
    skipped_ = 0;
    return true;
  }

 private:
  const std::uint32_t burst_;
  const std::chrono::milliseconds refill_;
  std::mutex mutex_;
  std::uint32_t tokens_;
  TimePoint last_{};
  std::uint64_t skipped_ = 0;
};
