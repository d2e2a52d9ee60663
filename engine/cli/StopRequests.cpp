#include "cli/StopRequests.h"

#include <thread>

#include "system/RunState.h"

namespace orvex::cli {

void WaitForStopRequest(const std::atomic<bool>& running, std::chrono::milliseconds poll) {
  for (;;) {
    if (!running.load(std::memory_order_acquire)) return;
    if (orvex::ProcessRestartRequested()) return;
    if (orvex::ExitForUpdateRequested()) return;
    std::this_thread::sleep_for(poll);
  }
}

int StopExitCode() {
  if (orvex::ExitForUpdateRequested()) return 76;
  if (orvex::ProcessRestartRequested()) return 75;
  return 0;
}

}  // namespace orvex::cli
