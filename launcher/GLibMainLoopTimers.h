/*
 * Declares a timer set that owns its pending entries by id and cannot be copied, since GLib
 * callbacks point back at the one object.
 */
#pragma once

// MainLoopTimers on the default GLib main context: the steady clock and
// g_timeout sources.

#include <map>
#include <memory>

#include "MainLoopTimers.h"

namespace orvex::launcher {

class GLibMainLoopTimers final : public MainLoopTimers {
 public:
  GLibMainLoopTimers();
  ~GLibMainLoopTimers() override;
  GLibMainLoopTimers(const GLibMainLoopTimers&) = delete;
  GLibMainLoopTimers& operator=(const GLibMainLoopTimers&) = delete;

  Clock::time_point now() override;
  TimerId after(std::chrono::milliseconds delay, std::function<void()> action) override;
  TimerId every(std::chrono::milliseconds period, std::function<void()> action) override;
  void cancel(TimerId id) override;
  void serve(std::chrono::milliseconds slice) override;

 private:
  struct Timer;
  TimerId add(std::chrono::milliseconds delay, bool repeat, std::function<void()> action);
  // Static, so that GLib can call it with the Timer as data; the answer tells GLib whether to keep
  // the source.
  static int fire(void* data);

  // Counts up without reuse, so a late cancel of a fired id hits no newer timer.
  TimerId next_ = 1;
  std::map<TimerId, std::unique_ptr<Timer>> timers_;
};

}  // namespace orvex::launcher
