#pragma once

// The calls a relay makes to the other cores, queued per core and run by a few
// worker threads of that core's own. A core holds at most kHeldPerCore calls,
// running or waiting; a call past that is not taken, so a core that does not
// answer costs at most kWorkersPerCore threads and kHeldPerCore waiting
// callers however many messages are relayed to it, and the other cores are
// served beside it as before. Workers start with the first call of a core and
// end when its queue is empty. The state is shared with the workers, so it
// outlives the queue object while a call still runs.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

class PeerCallQueue {
 public:
  static constexpr std::size_t kWorkersPerCore = 4;
  static constexpr std::size_t kHeldPerCore = 32;

  PeerCallQueue();

  // Runs the task on one of the core's workers; false (the task is not run)
  // when the core already holds kHeldPerCore calls or no worker can start.
  bool Post(std::int32_t core, std::function<void()> task);
  // The calls the core holds now, running or waiting.
  std::size_t Held(std::int32_t core) const;

 private:
  struct Core {
    std::deque<std::function<void()>> waiting;
    std::size_t running = 0;
    std::size_t workers = 0;
  };
  struct State {
    mutable std::mutex mutex;
    std::map<std::int32_t, Core> cores;
  };
  static void Work(const std::shared_ptr<State>& state, std::int32_t core);

  std::shared_ptr<State> state_;
};
