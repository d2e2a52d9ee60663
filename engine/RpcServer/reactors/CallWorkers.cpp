/*
 * Each thread shares a done flag with its list entry, and Start and Count first join the entries
 * whose flag is set.
 */
#include "RpcServer/reactors/CallWorkers.h"

#include <utility>

CallWorkers::~CallWorkers() {
  std::list<Worker> left;
  {
    std::lock_guard hold(mutex_);
    // Swapped out so that the joins run without mutex_, which a worker calling Start or Count
    // would need.
    left.swap(workers_);
  }
  for (Worker& worker : left)
    if (worker.thread.joinable()) worker.thread.join();
}

void CallWorkers::Start(std::function<void()> work) {
  std::lock_guard hold(mutex_);
  CollectLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([done, work = std::move(work)] {
    work();
    // Set last, so a join after seeing it hardly waits.
    done->store(true, std::memory_order_release);
  });
  workers_.push_back(Worker{std::move(done), std::move(thread)});
}

std::size_t CallWorkers::Count() {
  std::lock_guard hold(mutex_);
  CollectLocked();
  return workers_.size();
}

void CallWorkers::CollectLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}
