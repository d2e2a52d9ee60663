#pragma once

#include <atomic>
#include <chrono>

namespace orvex::cli {

// Whether a stop is requested: running reads false (a stop signal), a
// process restart or an exit to install an update is requested. The start
// asks it too, so that each of the three ends a start that still waits.
bool StopRequested(const std::atomic<bool>& running);

// Returns once running reads false (a stop signal), a process restart is
// requested or an exit to install an update is requested, testing in that order
// every poll interval and at once when wake_fd (the read end of a pipe a stop
// signal's handler writes to; -1 for none) becomes readable.
void WaitForStopRequest(const std::atomic<bool>& running, std::chrono::milliseconds poll, int wake_fd = -1);

// The exit code after a stop: 76 when an exit for update was requested or
// promised (it wins over a restart), else 75 when a restart was requested or
// promised, else 0.
int StopExitCode();

}  // namespace orvex::cli
