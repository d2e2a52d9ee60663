#pragma once

// MainLoopTimers on a clock the test moves: timers fire when the test
// advances the clock past them; serving the main loop moves the clock by the
// slice and lets the GLib main context dispatch (child exits, probe answers)
// for a short real moment.

#include <glib.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "MainLoopTimers.h"

namespace orvex::launcher::testing {

class FakeMainLoopTimers final : public MainLoopTimers {
 public:
  struct Timer {
    Clock::time_point due;
    std::chrono::milliseconds period{0};  // 0: once
    std::function<void()> action;
  };

  Clock::time_point now() override { return now_; }
  TimerId after(std::chrono::milliseconds delay, std::function<void()> action) override {
    timers_[next_] = Timer{now_ + delay, std::chrono::milliseconds(0), std::move(action)};
    return next_++;
  }
  TimerId every(std::chrono::milliseconds period, std::function<void()> action) override {
    timers_[next_] = Timer{now_ + period, period, std::move(action)};
    return next_++;
  }
  void cancel(TimerId id) override { timers_.erase(id); }
  void serve(std::chrono::milliseconds slice) override {
    now_ += slice;
    ++served_;
    const auto end = std::chrono::steady_clock::now() + real_slice;
    while (std::chrono::steady_clock::now() < end) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Moves the clock, firing every timer that falls due on the way, in order.
  void advance(std::chrono::milliseconds by) {
    const Clock::time_point end = now_ + by;
    for (;;) {
      auto next = timers_.end();
      for (auto at = timers_.begin(); at != timers_.end(); ++at)
        if (at->second.due <= end && (next == timers_.end() || at->second.due < next->second.due)) next = at;
      if (next == timers_.end()) break;
      now_ = next->second.due;
      std::function<void()> action = next->second.action;
      if (next->second.period.count() > 0)
        next->second.due += next->second.period;
      else
        timers_.erase(next);
      action();
    }
    now_ = end;
  }

  // The delay of the one-shot timer due soonest, from now.
  std::optional<std::chrono::milliseconds> nextOneShot() const {
    std::optional<std::chrono::milliseconds> soonest;
    for (const auto& [id, timer] : timers_) {
      if (timer.period.count() != 0) continue;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timer.due - now_);
      if (!soonest || left < *soonest) soonest = left;
    }
    return soonest;
  }
  std::size_t repeating() const {
    std::size_t count = 0;
    for (const auto& [id, timer] : timers_) count += timer.period.count() != 0;
    return count;
  }
  int served() const { return served_; }

  // How long one served slice really lasts.
  std::chrono::milliseconds real_slice{5};

 private:
  Clock::time_point now_{};
  TimerId next_ = 1;
  std::map<TimerId, Timer> timers_;
  int served_ = 0;
};

// Lets the GLib main context dispatch until the condition holds or the real
// time limit passed; the condition's value at the end.
inline bool PumpUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
      if (condition()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace orvex::launcher::testing
