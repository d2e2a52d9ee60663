#include "http/WorkerPool.h"

#include <algorithm>

namespace orvex::http {

WorkerPool::WorkerPool(std::size_t standing, std::size_t maximum, std::chrono::milliseconds idleExit)
    : standing_(standing), maximum_(std::max(standing, maximum)), idleExit_(idleExit) {
  std::lock_guard hold(mutex_);
  for (std::size_t i = 0; i < standing_; ++i)
    if (!spawnLocked()) break;
}

WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::spawnLocked() {
  threads_.emplace_front();
  const auto self = threads_.begin();
  try {
    *self = std::thread([this, self] { work(self); });
    return true;
  } catch (const std::system_error&) {
    // Out of threads: the task waits for a worker that exists.
    threads_.erase(self);
    return false;
  }
}

bool WorkerPool::submit(std::function<void()> task) {
  std::lock_guard hold(mutex_);
  if (stop_) return false;
  joinFinishedLocked();
  if (idle_ <= tasks_.size() && threads_.size() < maximum_) spawnLocked();
  if (threads_.empty()) return false;
  tasks_.push_back(std::move(task));
  wake_.notify_one();
  return true;
}

bool WorkerPool::full() const {
  std::lock_guard hold(mutex_);
  return tasks_.size() > idle_ && threads_.size() >= maximum_;
}

void WorkerPool::work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool extra = threads_.size() > standing_;
    bool woken = true;
    if (extra)
      woken = wake_.wait_for(lock, idleExit_, [&] { return stop_ || !tasks_.empty(); });
    else
      wake_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) {
      // Several extra workers can time out together: the ones still beyond
      // the standing number leave, the rest go back to waiting.
      if (stop_ || (!woken && threads_.size() > standing_)) break;
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task's failure ends the task, never the worker.
    }
    lock.lock();
  }
  // Joined by the next submit or by shutdown.
  finished_.splice(finished_.end(), threads_, self);
  left_.notify_all();
}

void WorkerPool::joinFinishedLocked() {
  for (auto& thread : finished_)
    if (thread.joinable()) thread.join();
  finished_.clear();
}

void WorkerPool::shutdown() {
  std::unique_lock lock(mutex_);
  stop_ = true;
  wake_.notify_all();
  left_.wait(lock, [&] { return threads_.empty(); });
  joinFinishedLocked();
}

std::size_t WorkerPool::workers() const {
  std::lock_guard hold(mutex_);
  return threads_.size();
}

}  // namespace orvex::http
