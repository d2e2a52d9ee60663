#pragma once

// The clocks of a transcriber, stepped by the test: the capture thread's
// pacing sleep blocks until the test grants ticks, and every granted tick
// moves the steady clock on to that tick's deadline.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "SpeechToText/Transcriber.h"

namespace orvex::stt::testing {

class SteppedClock {
 public:
  TranscriberClock Clock() {
    TranscriberClock clock;
    clock.steady_ns = [this] { return now_.load(); };
    clock.sleep_until = [this](std::int64_t deadline) {
      std::unique_lock hold(mutex_);
      sleeping_ = true;
      changed_.notify_all();
      changed_.wait(hold, [this] { return granted_ > 0 || released_; });
      sleeping_ = false;
      if (granted_ > 0) --granted_;
      if (now_.load() < deadline) now_.store(deadline);
    };
    clock.ptp_time = [] { return PtpTime{1000, 0}; };
    return clock;
  }
  // Lets the capture run n more ticks and waits until it sleeps again.
  void Tick(int n) {
    std::unique_lock hold(mutex_);
    changed_.wait(hold, [this] { return sleeping_ || released_; });
    granted_ += n;
    changed_.notify_all();
    changed_.wait(hold, [this] { return (granted_ == 0 && sleeping_) || released_; });
  }
  // From now on the pacing sleep returns at once (before a Stop).
  void Release() {
    std::lock_guard hold(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::int64_t now() const { return now_.load(); }
  // Time passing outside the pacing sleep (a slow step of the capture).
  void Advance(std::int64_t ns) { now_.fetch_add(ns); }

 private:
  std::atomic<std::int64_t> now_{1'000'000'000};
  std::mutex mutex_;
  std::condition_variable changed_;
  int granted_ = 0;
  bool sleeping_ = false;
  bool released_ = false;
};

}  // namespace orvex::stt::testing
