#pragma once

// The request threads of one HTTP server: a number of standing workers, grown
// on demand up to a maximum; a worker beyond the standing ones ends after a
// spell without work. Tasks wait in an unbounded queue when every worker is
// busy and the maximum is reached.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace orvex::http {

class WorkerPool {
 public:
  WorkerPool(std::size_t standing, std::size_t maximum, std::chrono::milliseconds idleExit);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False once the pool is shut down, or when it has no worker at all (none
  // could be started).
  bool submit(std::function<void()> task);
  // True while a task waits with every worker busy and no more to start:
  // it runs only once a running task ends.
  bool full() const;
  // Lets the queued and running tasks finish and joins every worker.
  void shutdown();
  std::size_t workers() const;

 private:
  // False when no thread could be started.
  bool spawnLocked();
  void work(std::list<std::thread>::iterator self);
  void joinFinishedLocked();

  const std::size_t standing_;
  const std::size_t maximum_;
  const std::chrono::milliseconds idleExit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable left_;
  std::deque<std::function<void()>> tasks_;
  std::list<std::thread> threads_;
  std::list<std::thread> finished_;
  std::size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace orvex::http
