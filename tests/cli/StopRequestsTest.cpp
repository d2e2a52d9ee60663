#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cli/StopRequests.h"
#include "system/RunState.h"

namespace orvex::cli {
namespace {

using namespace std::chrono_literals;

// A stop signal's handler clears the flag and writes to the pipe: the wait
// ends then, not at its next poll an hour away.
TEST(StopRequests, AWriteToTheWakePipeEndsTheWaitBeforeThePoll) {
  int wake[2];
  ASSERT_EQ(::pipe(wake), 0);
  std::atomic<bool> running{true};
  std::thread handler([&] {
    std::this_thread::sleep_for(20ms);
    running = false;
    const char byte = 1;
    ASSERT_EQ(::write(wake[1], &byte, 1), 1);
  });
  const auto start = std::chrono::steady_clock::now();
  WaitForStopRequest(running, std::chrono::hours(1), wake[0]);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  handler.join();
  ::close(wake[0]);
  ::close(wake[1]);
}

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
