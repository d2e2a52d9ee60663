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
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && !OnLoopThread()) thread_.join();
  std::lock_guard lock(mutex_);
  running_ = false;
  tasks_.clear();
}

bool RaftLoop::Post(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (!running_ || stopping_) return false;
    tasks_.push_back(std::move(task));
    // A thread at work takes the task before it stops.
    wake = !working_;
  }
  if (wake) wake_.notify_one();
  return true;
}

bool RaftLoop::RunOrPost(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (!running_ || stopping_) return false;
  tasks_.push_back(std::move(task));
  if (working_) return true;
  working_ = true;
  // Until nothing is left: what was posted meanwhile found this thread at work.
  do {
    Round(lock);
  } while (!tasks_.empty() && !stopping_);
  working_ = false;
  const bool wake = waiting_for_worker_ || !tasks_.empty();
  lock.unlock();
  if (wake) wake_.notify_all();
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

void RaftLoop::Round(std::unique_lock<std::mutex>& lock) {
  std::deque<std::function<void()>> tasks;
  tasks.swap(tasks_);
  std::function<void()> tick;
  if (tick_ms_ > 0 && Clock::now() >= next_tick_) {
    tick = tick_;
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
  if (tick) tick();
  if (after) after();
  lock.lock();
}

void RaftLoop::Run() {
  // Named, so that a profile of the process tells its threads apart.
  pthread_setname_np(pthread_self(), "raft-loop");
  std::unique_lock lock(mutex_);
  while (true) {
    while (true) {
      if (working_) {
        // Another thread's rounds: it wakes this one when they end.
        waiting_for_worker_ = true;
        wake_.wait(lock);
        waiting_for_worker_ = false;
        continue;
      }
      if (!tasks_.empty() || stopping_ || (tick_ms_ > 0 && Clock::now() >= next_tick_)) break;
      if (tick_ms_ > 0) {
        wake_.wait_until(lock, next_tick_);
      } else {
        wake_.wait(lock);
      }
    }
    const bool stop = stopping_;
    working_ = true;
    Round(lock);
    working_ = false;
    if (stop && tasks_.empty()) return;
  }
}
