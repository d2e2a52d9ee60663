/*
 * Turns the running flag and the restart and update requests into one wait and one exit code.
 */
#include "cli/StopRequests.h"

#include <poll.h>

#include <thread>

#include "system/RunState.h"

namespace orvex::cli {

bool StopRequested(const std::atomic<bool>& running) {
  return !running.load(std::memory_order_acquire) || orvex::ProcessRestartRequested() ||
         orvex::ExitForUpdateRequested();
}

void WaitForStopRequest(const std::atomic<bool>& running, std::chrono::milliseconds poll, int wake_fd) {
  for (;;) {
    if (StopRequested(running)) return;
    if (wake_fd < 0) {
      std::this_thread::sleep_for(poll);
      continue;
    }
    // Data, a time-out and an interrupting signal all lead back to the same test, so poll's result
    // is not needed.
    pollfd wake{wake_fd, POLLIN, 0};
    (void)::poll(&wake, 1, static_cast<int>(poll.count()));
  }
}

int StopExitCode() {
  // A promise counts here though StopRequested ignores it: it picks the code without ending the
  // wait.
  if (orvex::ExitForUpdateRequested() || orvex::ExitForUpdatePromised()) return 76;
  if (orvex::ProcessRestartRequested() || orvex::ProcessRestartPromised()) return 75;
  return 0;
}

}  // namespace orvex::cli
