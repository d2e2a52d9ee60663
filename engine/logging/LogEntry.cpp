/*
 * Builds the text of a log line once, as prefix, message and newline in a single string, and
 * serves the other forms as views cut from it. The constructor formats the prefix and notes its
 * length, and the accessors rely on that length and on the final newline. The severity helpers
 * turn levels into names and back into the valid range.
 */
#include "logging/LogEntry.h"

#include <ctime>
#include <cstdio>

namespace orvex::log {

const char* SeverityName(LogSeverity severity) {
  switch (severity) {
    case LogSeverity::kInfo:
      return "INFO";
    case LogSeverity::kWarning:
      return "WARNING";
    case LogSeverity::kError:
      return "ERROR";
    case LogSeverity::kFatal:
      return "FATAL";
  }
  // Reached only by a value cast from outside the enum; SeverityLetter then gives U.
  return "UNKNOWN";
}

LogSeverity NormalizeSeverity(int level) {
  if (level <= 0) return LogSeverity::kInfo;
  if (level >= 3) return LogSeverity::kFatal;
  return static_cast<LogSeverity>(level);
}

namespace {
std::string_view Basename(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
}  // namespace

std::string FormatLogPrefix(LogSeverity severity, std::chrono::system_clock::time_point timestamp,
                            long tid, std::string_view source_basename, int source_line) {
  using namespace std::chrono;
  const auto since_epoch = timestamp.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  // duration_cast truncates towards zero, so a time 0.25 s before the epoch gives 0 s and -250000
  // us. The step turns that into -1 s and 750000 us.
  if (micros < 0) {  // before 1970: keep the fraction positive
    secs -= seconds(1);
    micros += 1'000'000;
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  char head[64];
  const int n = std::snprintf(head, sizeof head, "%c%02d%02d %02d:%02d:%02d.%06ld %7ld ",
                              SeverityLetter(severity), tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                              tm.tm_min, tm.tm_sec, static_cast<long>(micros), tid);
  // The head is 30 characters with a thread id of up to seven columns, well inside the buffer, so
  // n is the length really written. A failed snprintf leaves the head empty.
  std::string prefix(head, n > 0 ? static_cast<size_t>(n) : 0);
  prefix.append(source_basename);
  prefix.push_back(':');
  prefix.append(std::to_string(source_line));
  prefix.append("] ");
  return prefix;
}

// source_file is kept as a view, so its characters must outlive the entry; the macros pass
// __FILE__, which does.
LogEntry::LogEntry(LogSeverity severity, std::string_view source_file, int source_line,
                   std::chrono::system_clock::time_point timestamp, long tid, int verbosity,
                   std::string_view message)
    : severity_(severity),
      source_file_(source_file),
      source_line_(source_line),
      timestamp_(timestamp),
      tid_(tid),
      verbosity_(verbosity),
      text_(FormatLogPrefix(severity, timestamp, tid, Basename(source_file), source_line)) {
  // Must be taken before the message is appended, as it marks where the message begins.
  prefix_length_ = text_.size();
  text_.reserve(text_.size() + message.size() + 1);
  text_.append(message);
  text_.push_back('\n');
}

std::string_view LogEntry::source_basename() const { return Basename(source_file_); }

std::string_view LogEntry::text_message_with_prefix() const {
  // The constructor ends the text with a newline, so there is always one byte to cut, even for an
  // empty message.
  return std::string_view(text_).substr(0, text_.size() - 1);
}

std::string_view LogEntry::text_message_with_newline() const {
  return std::string_view(text_).substr(prefix_length_);
}

std::string_view LogEntry::text_message() const {
  return std::string_view(text_).substr(prefix_length_, text_.size() - prefix_length_ - 1);
}

}  // namespace orvex::log
