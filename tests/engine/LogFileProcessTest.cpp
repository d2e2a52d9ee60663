// The engine's log file as an operator sees it: a log_file the engine cannot
// open is shown as a condition, not only in the journal; one whose reader
// stops taking lines does not keep the engine from stopping.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "support/ActiveConditions.h"
#include "support/RunningEngine.h"
#include "support/TempFolder.h"

namespace log_file_process_test {

using orvex::testing::RunningEngine;

// A pipe that nothing reads (a log collector that is not up) cannot be opened
// without waiting: the engine runs on without it, and says so where an
// operator looks, with the path and why.
TEST(LogFileProcessTest, ALogFileThatCannotBeOpenedIsShownAsACondition) {
  orvex::testing::TempFolder elsewhere;
  const std::string pipe = elsewhere.file("collector.pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
  RunningEngine engine("log_file = " + pipe + "\n");
  ASSERT_TRUE(engine.WaitForLog("gRPC local socket (no credentials needed)")) << engine.Log();
  const auto condition = orvex::testing::ActiveCondition(engine, "system/log_file");
  ASSERT_TRUE(condition.has_value()) << "nothing says the log file stays empty";
  EXPECT_EQ(condition->severity(), audio_worker::SYSTEM_EVENT_SEVERITY_WARNING);
  EXPECT_EQ(condition->title(), "The log file cannot be written");
  EXPECT_NE(condition->detail().find(pipe + ": No such device or address (a pipe that nothing reads)"),
            std::string::npos)
      << condition->detail();
}

// A log collector that stops reading (suspended, wedged) leaves the pipe
// full: the engine still ends on SIGTERM, within a few seconds.
TEST(LogFileProcessTest, AnEngineStopsWhileItsLogPipesReaderTakesNoLines) {
  orvex::testing::TempFolder elsewhere;
  const std::string pipe = elsewhere.file("collector.pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
  // The reader is there, so the engine opens the pipe, but never reads; the
  // pipe holds one page, far less than the engine logs as it starts.
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  (void)::fcntl(reader, F_SETPIPE_SZ, 4096);
  {
    RunningEngine engine("log_file = " + pipe + "\n");
    ASSERT_TRUE(engine.WaitForLog("gRPC local socket (no credentials needed)")) << engine.Log();
    ASSERT_TRUE(engine.WaitForLog("starting file logger")) << engine.Log();
    const auto began = std::chrono::steady_clock::now();
    const auto exit_code = engine.Stop();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(exit_code.has_value()) << "the engine did not stop: " << engine.FinalLog();
    EXPECT_LT(took, std::chrono::seconds(20));
  }
  ::close(reader);
}

}  // namespace log_file_process_test
