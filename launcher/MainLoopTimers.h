#pragma once

// The clock and the timers of the launcher's main loop, behind one seam so
// that the supervisor's delays (the 3 s health check, the crash back-off, the
// 10 s wait at quit) can be driven by a test without waiting for them.

#include <chrono>
#include <cstdint>
#include <functional>

namespace orvex::launcher {

class MainLoopTimers {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = std::uint64_t;

  virtual ~MainLoopTimers() = default;

  virtual Clock::time_point now() = 0;
  // Runs the action once on the main loop after the delay; the id cancels it.
  virtual TimerId after(std::chrono::milliseconds delay, std::function<void()> action) = 0;
  // Runs the action on the main loop every period, first one period from now.
  virtual TimerId every(std::chrono::milliseconds period, std::function<void()> action) = 0;
  // Nothing happens for an id that already fired (once) or is unknown.
  virtual void cancel(TimerId id) = 0;
  // Lets the main loop serve its events for about the slice, so that child
  // exits and probe answers are handled while the caller waits.
  virtual void serve(std::chrono::milliseconds slice) = 0;
};

}  // namespace orvex::launcher
