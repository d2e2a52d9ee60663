#pragma once

// Trims of the heap a moment after a burst of calls ended. The library frees
// an ended call's memory after the call has left the engine's own books, so a
// trim made where the last call of a burst is noted can run before most of the
// burst's memory is free; the trims asked for here run on a thread of their
// own at the times given, and give back what was freed meanwhile.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

class LateHeapTrims {
 public:
  static LateHeapTrims& Instance();

  // One trim after each of the delays, counted from now.
  void After(const std::vector<std::chrono::milliseconds>& delays);

  LateHeapTrims(const LateHeapTrims&) = delete;
  LateHeapTrims& operator=(const LateHeapTrims&) = delete;

 private:
  LateHeapTrims() = default;
  ~LateHeapTrims() = delete;
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::chrono::steady_clock::time_point> due_;
  bool started_ = false;
};
