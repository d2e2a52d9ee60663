#pragma once

// What libraries write to the process's standard error (descriptor 2) is
// taken into the log, a line at a time, so that the log's budgets bound it
// like every line of the engine's own: a flood of bad packets that a library
// complains about on standard error would otherwise write past them.
// Descriptor 2 becomes one end of a socket pair that a thread of its own
// reads; the log's own lines for standard error go to the standard error the
// process was given (Logging's StderrDescriptor). A library is never held up
// by the log: when the buffer is full its write fails rather than waits. What
// is still unread when the process aborts or crashes is handed to the given
// standard error as it was written. The engine program
// starts it once logging runs; the command-line tools write to standard
// error as they are.

#include <cstddef>
#include <string_view>

namespace orvex::log {

class StandardErrorCapture {
 public:
  // Once per process; false (with the reason logged) when descriptor 2 stays
  // as it was.
  static bool Start();

  // The longest piece of a line logged as one: a longer line is cut.
  static constexpr std::size_t kLineBytes = 2048;

  // One line as the log takes it (the reader's step; tests give it lines).
  static void LogLine(std::string_view line);
};

}  // namespace orvex::log
