#pragma once

// The threads a service starts to finish calls off gRPC's threads (checking
// and installing an upload, which can take long). A call's reply may run the
// call's last reaction, which deletes the call's reactor, on that very thread,
// so the reactor cannot join it; the service owns them instead. A worker that
// is done is joined when the next one starts, and the destructor joins every
// one left, so none outlives the service (nor the statics its call's
// interceptors reach as it finishes the call).

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

class CallWorkers {
 public:
  CallWorkers() = default;
  CallWorkers(const CallWorkers&) = delete;
  CallWorkers& operator=(const CallWorkers&) = delete;
  ~CallWorkers();

  // Runs work on a thread of its own.
  void Start(std::function<void()> work);
  // The workers not yet joined (running, or done and not yet collected).
  std::size_t Count();

 private:
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  // Joins the workers that are done; mutex_ held.
  void CollectLocked();

  std::mutex mutex_;
  std::list<Worker> workers_;
};
