/*
 * Creates shared WebRTC resources on demand and runs posted tasks one at a time, in order, on its
 * own thread. mutex_ covers the identity, ports and clock, while queueMutex_ covers the queue, so
 * opening a port does not hold up post(). Tasks still queued at destruction are run before the
 * thread is joined.
 */
#include "webrtc/RtcContext.h"

#include <stdexcept>

#include "logging/Log.h"
#include "webrtc/DtlsIdentity.h"
#include "webrtc/MediaPort.h"

namespace orvex::rtc {

RtcContext& RtcContext::Instance() {
  static RtcContext context;
  return context;
}

// thread_ is the last member declared, so the mutex, queue and stop flag exist before run()
// touches them.
RtcContext::RtcContext() : thread_([this] { run(); }) {}

RtcContext::~RtcContext() {
  {
    std::lock_guard hold(queueMutex_);
    // Set under the lock so the worker cannot miss it between testing its condition and going to
    // sleep.
    stop_ = true;
  }
  queueChanged_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<const DtlsIdentity> RtcContext::identity() {
  std::lock_guard hold(mutex_);
  // A failed attempt leaves identity_ null, so the next call tries again.
  if (!identity_) identity_ = DtlsIdentity::Generate();
  if (!identity_) throw std::runtime_error("could not make the DTLS certificate");
  return identity_;
}

std::shared_ptr<MediaPort> RtcContext::port(std::uint16_t number) {
  std::lock_guard hold(mutex_);
  // Zero skips the lookup, so each such request makes a new port, stored under the number it
  // reports.
  if (number != 0)
    if (const auto existing = ports_.find(number); existing != ports_.end()) return existing->second;
  const Clock clock = clock_ ? clock_ : Clock([] { return std::chrono::steady_clock::now(); });
  auto made = std::make_shared<MediaPort>(number, clock);
  ports_[made->port()] = made;
  return made;
}

void RtcContext::post(std::function<void()> task) {
  {
    std::lock_guard hold(queueMutex_);
    queue_.push_back(std::move(task));
  }
  queueChanged_.notify_one();
}

void RtcContext::setClock(Clock clock) {
  std::lock_guard hold(mutex_);
  clock_ = std::move(clock);
}

RtcContext::Clock RtcContext::clock() const {
  std::lock_guard hold(mutex_);
  return clock_ ? clock_ : Clock([] { return std::chrono::steady_clock::now(); });
}

std::chrono::steady_clock::time_point RtcContext::now() const { return clock()(); }

void RtcContext::run() {
  std::unique_lock hold(queueMutex_);
  for (;;) {
    queueChanged_.wait(hold, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty() && stop_) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked while the task runs, so the task itself can call post().
    hold.unlock();
    // An exception leaving the thread function would end the process, so it is logged and the loop
    // goes on.
    try {
      task();
    } catch (const std::exception& error) {
      LOG(ERROR) << "[WebRTC] Callback failed: " << error.what();
    } catch (...) {
      LOG(ERROR) << "[WebRTC] Callback failed";
    }
    // Captures are destroyed before relocking, because a destructor that posts would otherwise
    // deadlock.
    task = nullptr;
    hold.lock();
  }
}

}  // namespace orvex::rtc
