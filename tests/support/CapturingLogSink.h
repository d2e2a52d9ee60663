#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "logging/CapturingLogSink.h"
#include "logging/Logging.h"

namespace orvex::testing {

// The engine's capturing sink, registered while it lives, with INFO and up
// logged and stderr kept quiet.
class CapturingLogSink : public log::CapturingLogSink {
 public:
  CapturingLogSink() {
    log::InitializeLog();
    log::SetMinLogLevel(log::LogSeverity::kInfo);
    log::SetStderrThreshold(log::LogSeverity::kFatal);
    log::AddLogSink(this);
  }
  ~CapturingLogSink() override { log::RemoveLogSink(this); }
  CapturingLogSink(const CapturingLogSink&) = delete;
  CapturingLogSink& operator=(const CapturingLogSink&) = delete;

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
};

}  // namespace orvex::testing
