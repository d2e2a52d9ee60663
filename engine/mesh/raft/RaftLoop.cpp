/*
 * Works in rounds on one thread: a round takes the whole queue at once, runs it in order without
 * the lock, then the tick if it is due, then the after-round step. mutex_ guards the queue, the
 * flags and both hooks, and Run copies what it needs before letting go of it. Post refuses tasks
 * until Start has run and again once Stop has begun.
 */
#include "mesh/raft/RaftLoop.h"

#include <pthread.h>

#include "logging/Log.h"

RaftLoop::RaftLoop() = default;

RaftLoop::~RaftLoop() { Stop(); }

void RaftLoop::Start() {
  std::lock_guard lock(mutex_);
  if (running_) return;
  running_ = true;
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
}

void RaftLoop::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    // From here Post refuses, so the queue can no longer grow and the loop is sure to reach its
    // end.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && !OnLoopThread()) thread_.join();
  std::lock_guard lock(mutex_);
  running_ = false;
  tasks_.clear();
}

bool RaftLoop::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (!running_ || stopping_) return false;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void RaftLoop::SetTick(unsigned interval_ms, std::function<void()> tick) {
  std::lock_guard lock(mutex_);
  tick_ms_ = interval_ms;
  tick_ = std::move(tick);
  next_tick_ = Clock::now() + std::chrono::milliseconds(interval_ms);
}

void RaftLoop::SetAfterEach(std::function<void()> after) {
  std::lock_guard lock(mutex_);
  after_each_ = std::move(after);
}

std::uint64_t RaftLoop::NowMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

void RaftLoop::RunGuarded(const std::function<void()>& step, const char* what) {
  if (!step) return;
  try {
    step();
  } catch (const std::exception& error) {
    LOG(ERROR) << "RaftWorker: the " << what << " of the Raft loop failed: " << error.what();
  }
}

void RaftLoop::Run() {
  // Named, so that a profile of the process tells its threads apart.
  pthread_setname_np(pthread_self(), "raft-loop");
  std::unique_lock lock(mutex_);
  while (true) {
    if (tasks_.empty() && !stopping_) {
      if (tick_ms_ > 0) {
        wake_.wait_until(lock, next_tick_, [this] { return !tasks_.empty() || stopping_; });
      } else {
        wake_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
      }
    }
    std::deque<std::function<void()>> tasks;
    // What a running task posts lands in the emptied queue and waits for the next round.
    tasks.swap(tasks_);
    const bool stop = stopping_;
    std::function<void()> tick;
    if (tick_ms_ > 0 && Clock::now() >= next_tick_) {
      tick = tick_;
      // Counted from now, so late ticks are not made up: at 100 ms, a tick due at 1000 but reached
      // at 1250 is followed by one at 1350.
      next_tick_ = Clock::now() + std::chrono::milliseconds(tick_ms_);
    }
    std::function<void()> after = after_each_;
    lock.unlock();
    for (auto& task : tasks) {
      try {
        task();
      } catch (const std::exception& error) {
        LOG(ERROR) << "RaftWorker: a task of the Raft loop failed: " << error.what();
      }
    }
    // The tick and the step after each round run as the tasks do: what one
    // of them throws (a thread the host refused) is logged, and the loop,
    // which every Raft step of this core waits on, goes on.
    RunGuarded(tick, "tick");
    RunGuarded(after, "step after a round");
    lock.lock();
    // stop was read before the tasks ran, so a Stop during the round costs one more pass, which
    // runs what was queued before it.
    if (stop && tasks_.empty()) return;
  }
}
