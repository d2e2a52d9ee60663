/*
 * Bounds a blocking exchange with a watch thread, which calls the given stop at the deadline, on
 * an overrun or after EndNow. The constructor starts that thread and the destructor sets ended_,
 * wakes it and joins it; mutex_ guards the flags they share.
 */
#include "common/ExchangeDeadline.h"

#include <pthread.h>

#include <algorithm>

namespace orvex {

namespace {
// How often a stop is repeated once the deadline has passed.
constexpr std::chrono::milliseconds kStopAgainEvery{100};
// How often an overrun is looked for.
constexpr std::chrono::milliseconds kLookEvery{10};

sigset_t BrokenPipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  return pipe;
}
}  // namespace

ExchangeDeadline::ExchangeDeadline(std::chrono::milliseconds limit, std::function<void()> stop,
                                   std::function<bool()> overrun)
    : stop_(std::move(stop)), overrun_(std::move(overrun)) {
  // Blocked before the watcher is created, so that thread inherits the mask and a stop_ that
  // writes to a shut socket raises nothing fatal there either.
  const sigset_t pipe = BrokenPipe();
  ::pthread_sigmask(SIG_BLOCK, &pipe, &signalsBefore_);
  if (limit.count() <= 0 || !stop_) return;
  // Adding this limit to now() would overflow the clock's count, so the watch gets a fixed
  // farthest time point instead.
  if (limit == kNoLimit) {
    if (overrun_) watcher_ = std::thread(&ExchangeDeadline::Watch, this, std::chrono::steady_clock::time_point::max());
    return;
  }
  watcher_ = std::thread(&ExchangeDeadline::Watch, this, std::chrono::steady_clock::now() + limit);
}

ExchangeDeadline::~ExchangeDeadline() {
  {
    std::lock_guard hold(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  // A SIGPIPE raised by the exchange waits on this thread: taken here, it
  // does not end the process once the mask is restored.
  if (!sigismember(&signalsBefore_, SIGPIPE)) {
    const sigset_t pipe = BrokenPipe();
    const timespec now{0, 0};
    while (::sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &signalsBefore_, nullptr);
}

bool ExchangeDeadline::expired() const {
  std::lock_guard hold(mutex_);
  return expired_;
}

void ExchangeDeadline::EndNow() {
  {
    std::lock_guard hold(mutex_);
    ended_now_ = true;
  }
  changed_.notify_all();
}

void ExchangeDeadline::Watch(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock hold(mutex_);
  if (!overrun_) {
    changed_.wait_until(hold, deadline, [this] { return ended_ || ended_now_; });
  } else {
    for (;;) {
      const auto next = std::min(deadline, std::chrono::steady_clock::now() + kLookEvery);
      if (changed_.wait_until(hold, next, [this] { return ended_ || ended_now_; })) break;
      if (std::chrono::steady_clock::now() >= deadline) break;
      // The test runs without the mutex, so EndNow and the destructor are not held up by it; their
      // flags are therefore read again after relocking.
      hold.unlock();
      const bool overran = overrun_();
      hold.lock();
      if (overran || ended_ || ended_now_) break;
    }
  }
  // An exchange that ended by itself is not stopped and expired_ stays false, while EndNow goes on
  // below and counts as expired.
  if (ended_) return;
  expired_ = true;
  do {
    hold.unlock();
    stop_();
    // Waits on ended_ alone: ended_now_ stays true after EndNow and would end the repeats after
    // one stop.
    hold.lock();
  } while (!changed_.wait_for(hold, kStopAgainEvery, [this] { return ended_; }));
}

}  // namespace orvex
