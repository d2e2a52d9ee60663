#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logging/LogEntry.h"
#include "logging/LogSink.h"

namespace orvex::log {

// A sink that keeps every entry it receives, as the engine's sinks see them;
// for tests of code that reports through the log.
class CapturingLogSink : public LogSink {
 public:
  void Send(const LogEntry& entry) override {
    std::lock_guard lock(mutex_);
    with_prefix_.emplace_back(entry.text_message_with_prefix());
    messages_.emplace_back(entry.text_message());
    severities_.push_back(entry.log_severity());
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::string> with_prefix() {
    std::lock_guard lock(mutex_);
    return with_prefix_;
  }
  std::vector<LogSeverity> severities() {
    std::lock_guard lock(mutex_);
    return severities_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> with_prefix_;
  std::vector<std::string> messages_;
  std::vector<LogSeverity> severities_;
};

}  // namespace orvex::log
