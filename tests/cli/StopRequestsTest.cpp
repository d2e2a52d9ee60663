#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cli/StopRequests.h"
#include "system/RunState.h"

namespace orvex::cli {
namespace {

using namespace std::chrono_literals;

// The requests can never be withdrawn, so one test walks through them in order.
TEST(StopRequests, SignalRestartAndUpdateEndTheWaitWithTheirExitCodes) {
  std::atomic<bool> running{false};
  WaitForStopRequest(running, 1ms);
  EXPECT_EQ(StopExitCode(), 0);

  running = true;
  std::thread requester([] {
    std::this_thread::sleep_for(20ms);
    orvex::RequestProcessRestart();
  });
  const auto start = std::chrono::steady_clock::now();
  WaitForStopRequest(running, 5ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  requester.join();
  EXPECT_EQ(StopExitCode(), 75);

  orvex::RequestExitForUpdate();
  WaitForStopRequest(running, 5ms);
  EXPECT_EQ(StopExitCode(), 76);  // the update exit wins over the restart
}

}  // namespace
}  // namespace orvex::cli
