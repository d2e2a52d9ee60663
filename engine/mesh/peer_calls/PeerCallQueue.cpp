/*
 * Runs tasks on detached threads, a few per core, that are started on demand and end when they
 * find nothing waiting. Post and Work meet only in the shared State, whose one mutex guards the
 * map and the counters in it. A task itself runs with that mutex released, so a slow call holds up
 * neither Post nor the other workers.
 */
#include "mesh/peer_calls/PeerCallQueue.h"

#include <system_error>
#include <thread>

#include "logging/Log.h"

PeerCallQueue::PeerCallQueue() : state_(std::make_shared<State>()) {}

bool PeerCallQueue::Post(std::int32_t core, std::function<void()> task) {
  std::unique_lock hold(state_->mutex);
  Core& queue = state_->cores[core];
  if (queue.waiting.size() + queue.running >= kHeldPerCore) return false;
  queue.waiting.push_back(std::move(task));
  // A worker is added only while calls outnumber workers: with one call running on one worker, a
  // second call makes it 1 against 2 and starts another.
  if (queue.workers >= kWorkersPerCore || queue.workers >= queue.waiting.size() + queue.running) return true;
  ++queue.workers;
  try {
    std::thread([state = state_, core] { Work(state, core); }).detach();
  } catch (const std::system_error& error) {
    --queue.workers;
    LOG(WARNING) << "PeerCallQueue: no worker for core " << core << ": " << error.what();
    // A worker already running takes the call; without one it is not taken.
    if (queue.workers != 0) return true;
    // The lock has been held since the push, so the last element is still this task.
    queue.waiting.pop_back();
    return false;
  }
  return true;
}

std::size_t PeerCallQueue::Held(std::int32_t core) const {
  std::lock_guard hold(state_->mutex);
  const auto found = state_->cores.find(core);
  return found == state_->cores.end() ? 0 : found->second.waiting.size() + found->second.running;
}

void PeerCallQueue::Work(const std::shared_ptr<State>& state, std::int32_t core) {
  std::unique_lock hold(state->mutex);
  for (;;) {
    Core& queue = state->cores[core];
    if (queue.waiting.empty()) {
      --queue.workers;
      if (queue.workers == 0 && queue.running == 0) state->cores.erase(core);
      return;
    }
    std::function<void()> task = std::move(queue.waiting.front());
    queue.waiting.pop_front();
    ++queue.running;
    hold.unlock();
    try {
      task();
    } catch (const std::exception& error) {
      LOG(ERROR) << "PeerCallQueue: a call to core " << core << " failed: " << error.what();
    } catch (...) {
      LOG(ERROR) << "PeerCallQueue: a call to core " << core << " failed";
    }
    hold.lock();
    // The entry still exists, because this worker stays counted in workers while its task runs.
    --state->cores[core].running;
  }
}
