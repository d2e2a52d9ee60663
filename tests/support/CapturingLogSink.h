#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/LogEntry.h"
#include "logging/LogSink.h"
#include "logging/Logging.h"

namespace orvex::testing {

// A log sink that keeps every message while it is registered.
class CapturingLogSink : public log::LogSink {
 public:
  struct Line {
    log::LogSeverity severity;
    std::string text;
  };

  CapturingLogSink() {
    log::InitializeLog();
    log::SetMinLogLevel(log::LogSeverity::kInfo);
    log::SetStderrThreshold(log::LogSeverity::kFatal);
    log::AddLogSink(this);
  }
  ~CapturingLogSink() override { log::RemoveLogSink(this); }

  void Send(const log::LogEntry& entry) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({entry.log_severity(), std::string(entry.text_message())});
  }

  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // Lines containing the fragment, optionally only of one severity.
  std::vector<std::string> matching(std::string_view fragment) const {
    std::vector<std::string> out;
    for (const Line& l : lines())
      if (l.text.find(fragment) != std::string::npos) out.push_back(l.text);
    return out;
  }
  bool has(log::LogSeverity severity, std::string_view fragment) const {
    for (const Line& l : lines())
      if (l.severity == severity && l.text.find(fragment) != std::string::npos) return true;
    return false;
  }
  bool any(std::string_view fragment) const { return !matching(fragment).empty(); }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace orvex::testing
