#pragma once

// A callback held inside itself until the test lets it go, for showing that
// whoever removes or destroys its owner waits for a call under way: the
// callback calls Enter(), the test waits for it with WaitInside() and runs
// the removal with Outlasts(), which says whether the removal was still
// waiting while the call was held.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace orvex::testing {

class HeldCall {
 public:
  // In the callback: marks it inside and blocks until Release().
  void Enter() {
    std::unique_lock hold(mutex_);
    inside_ = true;
    changed_.notify_all();
    changed_.wait(hold, [&] { return released_; });
  }
  bool WaitInside(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, limit, [&] { return inside_; });
  }
  void Release() {
    {
      std::lock_guard hold(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  // Runs removal on a thread of its own while the call is held, lets the
  // call go after `grace` and joins: true when removal had not returned by
  // then (it waited for the call), false when it returned while the call ran.
  bool Outlasts(const std::function<void()>& removal,
                std::chrono::milliseconds grace = std::chrono::milliseconds(100)) {
    std::atomic<bool> returned{false};
    std::thread removing([&] {
      removal();
      returned = true;
    });
    std::this_thread::sleep_for(grace);
    const bool waited = !returned.load();
    Release();
    removing.join();
    return waited;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool inside_ = false;
  bool released_ = false;
};

}  // namespace orvex::testing
