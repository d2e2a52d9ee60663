/*
 * Queues work under one mutex and runs it on a single thread, which the first Post() starts and
 * the destructor joins after the queue has drained.
 */
#include "RpcServer/reactors/StreamClosings.h"

#include <utility>

StreamClosings& StreamClosings::Instance() {
  static StreamClosings closings;
  return closings;
}

StreamClosings::~StreamClosings() {
  {
    std::lock_guard hold(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StreamClosings::Post(std::function<void()> work) {
  {
    std::lock_guard hold(mutex_);
    waiting_.push_back(std::move(work));
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  changed_.notify_one();
}

void StreamClosings::Run() {
  std::unique_lock hold(mutex_);
  while (true) {
    changed_.wait(hold, [this] { return stop_ || !waiting_.empty(); });
    // What was handed over still runs at a stop: a writer waits for it.
    if (waiting_.empty()) return;
    std::function<void()> work = std::move(waiting_.front());
    waiting_.pop_front();
    // Released while the work runs, so that the work itself and other threads can call Post()
    // without blocking.
    hold.unlock();
    work();
    hold.lock();
  }
}
