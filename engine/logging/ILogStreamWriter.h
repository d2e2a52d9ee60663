#pragma once

#include <cstdint>
#include <string>

#include "logging/LogSeverity.h"

// A consumer of log lines registered with the GrpcLogger (the diagnostics
// service's log streams).
class ILogStreamWriter {
 public:
  virtual ~ILogStreamWriter() = default;

  // The lowest severity this consumer wants.
  virtual orvex::log::LogSeverity min_severity() const = 0;

  // Takes one prefixed line, stamped with the wall-clock time of delivery. Runs on
  // the thread that logged, so it must only queue the line, never block for long.
  virtual void EnqueueLogEntry(orvex::log::LogSeverity severity, int64_t seconds,
                               int32_t nanos, std::string text) = 0;
};
