#pragma once

// The one line of work that drives the Raft node: tasks posted from any
// thread run in order, the tick runs at its interval, and after every round
// the after-each step runs (the adapter publishes its view there). No pool:
// the consensus library, its io and the state machine all run here, one
// round at a time.
//
// The loop has a thread of its own, which runs the rounds nobody else runs:
// the ticks and what is posted while the work is idle. A thread that has a
// message or a proposal for the node and holds nothing the rounds may need
// (a gRPC reaction) may run the work itself instead (RunOrPost): while the
// loop is idle it takes the rounds on its own thread, with whatever was
// queued, until none is left, so that a message or a call does not cost a
// wake of the loop's thread and a hop to it. While another thread does the
// work, what is posted joins its queue and that thread runs it.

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
  // Runs what is queued, then ends the thread (after a round another thread
  // is running). Not from inside a task.
  void Stop();
  // Runs the task in the loop's order; false once the loop has stopped.
  bool Post(std::function<void()> task);
  // Post, but while the loop is idle the task and what else is queued run
  // at once on this thread, with the tick when it is due and the after-each
  // step, before this returns. For a caller that holds no lock the loop's
  // work may take, on a thread that may wait for it (a follower's sync).
  bool RunOrPost(std::function<void()> task);
  // The tick and its interval; 0 ms stops it. From the loop's work only.
  void SetTick(unsigned interval_ms, std::function<void()> tick);
  void SetAfterEach(std::function<void()> after);
  // Whether this is the loop's own thread.
  bool OnLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  // Milliseconds of the loop's steady clock.
  static std::uint64_t NowMs();

 private:
  void Run();
  // One round: the queued tasks, the tick when due, the after-each step.
  // Called with the lock held by the thread doing the work; lets it go
  // while the round runs.
  void Round(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  bool running_ = false;
  // A thread is running rounds (the loop's own or a RunOrPost caller).
  bool working_ = false;
  // The loop's thread waits for another thread's rounds to end.
  bool waiting_for_worker_ = false;
  unsigned tick_ms_ = 0;
  std::function<void()> tick_;
  std::function<void()> after_each_;
  Clock::time_point next_tick_{};
  std::thread thread_;
};
