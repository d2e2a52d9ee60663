#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "logging/LogSeverity.h"

namespace orvex::log {

// One formatted log line as the sinks receive it. The text is kept once as
// "prefix message\n"; the accessors are views into it.
class LogEntry {
 public:
  LogEntry(LogSeverity severity, std::string_view source_file, int source_line,
           std::chrono::system_clock::time_point timestamp, long tid, int verbosity,
           std::string_view message);

  LogSeverity log_severity() const { return severity_; }
  std::string_view source_filename() const { return source_file_; }
  std::string_view source_basename() const;
  int source_line() const { return source_line_; }
  std::chrono::system_clock::time_point timestamp() const { return timestamp_; }
  long tid() const { return tid_; }
  // The VLOG level of the entry, or -1 for LOG.
  int verbosity() const { return verbosity_; }

  std::string_view text_message_with_prefix_and_newline() const { return text_; }
  std::string_view text_message_with_prefix() const;
  std::string_view text_message_with_newline() const;
  std::string_view text_message() const;

 private:
  LogSeverity severity_;
  std::string_view source_file_;
  int source_line_;
  std::chrono::system_clock::time_point timestamp_;
  long tid_;
  int verbosity_;
  std::string text_;
  size_t prefix_length_ = 0;
};

// The standard prefix: severity letter, MMDD, HH:MM:SS.uuuuuu in local time,
// the thread id right-aligned in seven columns, file:line and "] ".
std::string FormatLogPrefix(LogSeverity severity, std::chrono::system_clock::time_point timestamp,
                            long tid, std::string_view source_basename, int source_line);

}  // namespace orvex::log
