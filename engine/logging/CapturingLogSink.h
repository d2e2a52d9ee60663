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
  struct Line {
    LogSeverity severity;
    std::string text;         // the message alone
    std::string with_prefix;  // the message after the line prefix
  };

  void Send(const LogEntry& entry) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({entry.log_severity(), std::string(entry.text_message()),
                      std::string(entry.text_message_with_prefix())});
  }

  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const Line& line : lines()) out.push_back(line.text);
    return out;
  }
  std::vector<std::string> with_prefix() const {
    std::vector<std::string> out;
    for (const Line& line : lines()) out.push_back(line.with_prefix);
    return out;
  }
  std::vector<LogSeverity> severities() const {
    std::vector<LogSeverity> out;
    for (const Line& line : lines()) out.push_back(line.severity);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace orvex::log
