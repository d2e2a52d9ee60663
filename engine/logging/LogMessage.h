#pragma once

#include <sstream>
#include <string>
#include <string_view>

#include "logging/LogSeverity.h"

namespace orvex::log {

// The text with its control characters (a NUL, a line break of a name given
// over the API) written as \n, \t, \r or \xNN, so that one entry stays one
// line and a reader sees what was there.
std::string EscapeControlCharacters(std::string text);

// Collects one log line through operator<< and dispatches it when destroyed.
// A FATAL message ends the process after every sink has the line.
class LogMessage {
 public:
  LogMessage(const char* file, int line, LogSeverity severity, int verbosity = -1);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage();

  std::ostream& stream() { return stream_; }

  // Appends ": <system error text> [<errno>]" for the errno seen at construction.
  LogMessage& WithPerror();

 protected:
  void Flush();

 private:
  const char* file_;
  int line_;
  LogSeverity severity_;
  int verbosity_;
  int saved_errno_;
  bool perror_ = false;
  bool flushed_ = false;
  // Whether the line is charged to the log's bytes, and its site there.
  bool budgeted_ = false;
  int site_ = -1;
  std::ostringstream stream_;
};

// The FATAL form, whose end the compiler knows: code after LOG(FATAL) or a
// failed CHECK is unreachable.
class LogMessageFatal : public LogMessage {
 public:
  LogMessageFatal(const char* file, int line);
  LogMessageFatal(const char* file, int line, std::string_view failed_condition);
  [[noreturn]] ~LogMessageFatal();
};

// Lets the logging macros be used as expressions of type void.
struct LogMessageVoidify {
  void operator&(std::ostream&) {}
};

}  // namespace orvex::log
