#include "RpcServer/reactors/LateHeapTrims.h"

#include <malloc.h>

#include <algorithm>
#include <thread>

// Never destroyed: a stream may end while the process exits, after every
// static object went, and still ask for its trims.
LateHeapTrims& LateHeapTrims::Instance() {
  static LateHeapTrims* const instance = new LateHeapTrims;
  return *instance;
}

void LateHeapTrims::After(const std::vector<std::chrono::milliseconds>& delays) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto delay : delays) due_.push_back(now + delay);
    // Bursts are rare; a handful of trims pending at once is all there is.
    std::sort(due_.begin(), due_.end());
    if (due_.size() > 16) due_.erase(due_.begin() + 16, due_.end());
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
  }
  wake_.notify_all();
}

void LateHeapTrims::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (due_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const auto next = due_.front();
    if (std::chrono::steady_clock::now() < next) {
      wake_.wait_until(lock, next);
      continue;
    }
    // Every trim due by now is one trim.
    const auto now = std::chrono::steady_clock::now();
    due_.erase(due_.begin(), std::upper_bound(due_.begin(), due_.end(), now));
    lock.unlock();
    ::malloc_trim(0);
    lock.lock();
  }
}
