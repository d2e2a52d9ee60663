#pragma once

#include <shared_mutex>
#include <vector>

#include "logging/LogSink.h"

class ILogStreamWriter;

// Hands every log line to the log-stream writers registered with it. Sends run
// in parallel under the shared lock; registering and unregistering wait for the
// sends in progress, so an unregistered writer may be destroyed at once.
class GrpcLogger : public orvex::log::LogSink {
 public:
  GrpcLogger() = default;
  GrpcLogger(const GrpcLogger&) = delete;
  GrpcLogger& operator=(const GrpcLogger&) = delete;

  void Send(const orvex::log::LogEntry& entry) override;

  // A writer registered twice receives every line twice.
  void RegisterWriter(ILogStreamWriter* writer);
  // Removes the first registration of the writer; an unknown writer changes nothing.
  void UnregisterWriter(ILogStreamWriter* writer);

 private:
  std::shared_mutex lock_;
  std::vector<ILogStreamWriter*> writers_;
};
