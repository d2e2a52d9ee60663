#pragma once

#include "logging/LogEntry.h"

namespace orvex::log {

// A destination for log entries. Send runs on the thread that logged, possibly
// on many threads at once; it must not add or remove sinks. A line logged from
// inside Send goes to standard error only, never back to the sinks.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Send(const LogEntry& entry) = 0;
  // Called before a FATAL entry ends the process and by FlushLogSinks.
  virtual void Flush() {}
};

}  // namespace orvex::log
