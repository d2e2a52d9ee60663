#include "logging/LogMessage.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "logging/LogEntry.h"
#include "logging/Logging.h"

namespace orvex::log {

LogMessage::LogMessage(const char* file, int line, LogSeverity severity, int verbosity)
    : file_(file), line_(line), severity_(severity), verbosity_(verbosity), saved_errno_(errno) {}

LogMessage::~LogMessage() { Flush(); }

LogMessage& LogMessage::WithPerror() {
  perror_ = true;
  return *this;
}

void LogMessage::Flush() {
  if (flushed_) return;
  flushed_ = true;
  if (perror_) {
    char buffer[256];
    const char* text = strerror_r(saved_errno_, buffer, sizeof buffer);
    stream_ << ": " << text << " [" << saved_errno_ << "]";
  }
  const std::string message = std::move(stream_).str();
  const LogEntry entry(severity_, file_, line_, std::chrono::system_clock::now(),
                       CurrentThreadId(), verbosity_, message);
  Dispatch(entry);
  if (severity_ == LogSeverity::kFatal) {
    std::fflush(nullptr);
    std::abort();
  }
}

LogMessageFatal::LogMessageFatal(const char* file, int line)
    : LogMessage(file, line, LogSeverity::kFatal) {}

LogMessageFatal::LogMessageFatal(const char* file, int line, std::string_view failed_condition)
    : LogMessage(file, line, LogSeverity::kFatal) {
  stream() << "Check failed: " << failed_condition << " ";
}

LogMessageFatal::~LogMessageFatal() {
  Flush();
  std::abort();  // Flush has ended the process already; this tells the compiler
}

}  // namespace orvex::log
