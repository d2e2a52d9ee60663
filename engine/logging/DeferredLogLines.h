#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "logging/Log.h"
#include "logging/LogSeverity.h"

namespace orvex::log {

// Holds the lines a thread logs through LOG_DEFERRED while one of these lives
// on it, and writes them when it goes, in their order, each as its own
// statement (its file and line, its budget). Declared before a lock that
// other threads wait for (those of the receiving legs, say), it goes after
// the lock is let go: no other thread then waits while this one waits on a
// log sink (a slow journal, a full pipe). Nested ones leave the lines to the
// outermost. A line logged through LOG_DEFERRED with none alive is written
// at once.
class DeferredLogLines {
 public:
  DeferredLogLines();
  ~DeferredLogLines();
  DeferredLogLines(const DeferredLogLines&) = delete;
  DeferredLogLines& operator=(const DeferredLogLines&) = delete;

  // One line being written; it is held (or written) when it goes.
  class Line {
   public:
    Line(const char* file, int line, LogSeverity severity) : file_(file), line_(line), severity_(severity) {}
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    std::ostream& stream() { return text_; }

   private:
    const char* file_;
    int line_;
    LogSeverity severity_;
    std::ostringstream text_;
  };

 private:
  struct Held {
    const char* file;
    int line;
    LogSeverity severity;
    std::string text;
  };
  const bool outermost_;
  std::vector<Held> lines_;
};

}  // namespace orvex::log

#define LOG_DEFERRED(severity)                                                                        \
  switch (0)                                                                                          \
  case 0:                                                                                             \
  default:                                                                                            \
    !::orvex::log::ShouldLog(ORVEX_LOG_SEVERITY_##severity)                                           \
        ? (void)0                                                                                     \
        : ::orvex::log::LogMessageVoidify() &                                                         \
              ::orvex::log::DeferredLogLines::Line(__FILE__, __LINE__, ORVEX_LOG_SEVERITY_##severity) \
                  .stream()
