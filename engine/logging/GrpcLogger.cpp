#include "logging/GrpcLogger.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#include "logging/ILogStreamWriter.h"
#include "logging/LogEntry.h"

namespace {
// Set while this thread is inside Send: a writer that logs while taking a line
// gets no line of its own and never takes the shared lock twice.
thread_local bool t_sending = false;
}  // namespace

void GrpcLogger::Send(const orvex::log::LogEntry& entry) {
  if (t_sending) return;
  t_sending = true;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // The line's time to the microsecond, as its own prefix gives it.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds));
  {
    std::shared_lock lock(lock_);
    if (!writers_.empty()) {
      const std::string text(entry.text_message_with_prefix());
      const auto severity = entry.log_severity();
      for (ILogStreamWriter* writer : writers_) {
        if (writer->min_severity() <= severity) {
          writer->EnqueueLogEntry(severity, seconds.count(), static_cast<int32_t>(nanos.count()),
                                  text);
        }
      }
    }
  }
  t_sending = false;
}

void GrpcLogger::RegisterWriter(ILogStreamWriter* writer) {
  std::unique_lock lock(lock_);
  writers_.push_back(writer);
}

void GrpcLogger::UnregisterWriter(ILogStreamWriter* writer) {
  std::unique_lock lock(lock_);
  const auto it = std::find(writers_.begin(), writers_.end(), writer);
  if (it != writers_.end()) writers_.erase(it);
}
