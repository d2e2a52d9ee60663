#pragma once

// The one thread that drives the Raft node: tasks posted from any thread run
// in order on it, the tick runs at its interval, and after every round the
// after-each step runs (the adapter publishes its view there). No pool: the
// consensus library, its io and the state machine all run here.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class RaftLoop {
 public:
  using Clock = std::chrono::steady_clock;

  RaftLoop();
  ~RaftLoop();
  RaftLoop(const RaftLoop&) = delete;
  RaftLoop& operator=(const RaftLoop&) = delete;

  void Start();
  // Runs what is queued, then ends the thread.
  void Stop();
  // Runs the task on the loop thread; false once the loop has stopped.
  bool Post(std::function<void()> task);
  // The tick and its interval; 0 ms stops it. Loop thread only.
  void SetTick(unsigned interval_ms, std::function<void()> tick);
  void SetAfterEach(std::function<void()> after);
  bool OnLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  // Milliseconds of the loop's steady clock.
  static std::uint64_t NowMs();

 private:
  void Run();
  static void RunGuarded(const std::function<void()>& step, const char* what);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  bool running_ = false;
  unsigned tick_ms_ = 0;
  std::function<void()> tick_;
  std::function<void()> after_each_;
  Clock::time_point next_tick_{};
  std::thread thread_;
};
