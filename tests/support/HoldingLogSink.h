#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/LogSink.h"
#include "logging/Logging.h"

namespace orvex::testing {

// Holds the thread that logs a line holding `fragment` inside that log call
// until released, as a sink that cannot keep up (a slow journal, a full pipe)
// holds it: what that thread holds meanwhile (a lock, a state half changed)
// stays held.
class HoldingLogSink : public log::LogSink {
 public:
  explicit HoldingLogSink(std::string fragment) : fragment_(std::move(fragment)) { log::AddLogSink(this); }
  ~HoldingLogSink() override {
    Release();
    log::RemoveLogSink(this);
  }
  HoldingLogSink(const HoldingLogSink&) = delete;
  HoldingLogSink& operator=(const HoldingLogSink&) = delete;

  void Send(const log::LogEntry& entry) override {
    if (entry.text_message().find(fragment_) == std::string_view::npos) return;
    std::unique_lock hold(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(hold, [this] { return released_; });
  }
  // True once a thread is held (within 10 s).
  bool WaitHeld() {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [this] { return held_; });
  }
  void Release() {
    std::lock_guard hold(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  const std::string fragment_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

}  // namespace orvex::testing
