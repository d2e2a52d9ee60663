#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "cli/CommandLine.h"
#include "cli/EngineProcess.h"
#include "support/EngineListeners.h"
#include "support/FreePort.h"
#include "support/LoopbackOnlyNamespace.h"
#include "support/TempFolder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvex::test_support::EngineProcess;

class ProcessEntryTest : public ::testing::Test {
 protected:
  // Every engine of these tests serves on a port of its own, so that tests
  // running side by side never meet on the default port.
  void SetUp() override {
    std::ofstream(data_dir_ / "audio_mixing_engine.ini")
        << "[system_config]\nrpc_port = " << orvex::testing::FreePort() << "\n";
  }
  // Adds a line to the [system_config] section written by SetUp.
  void AddSetting(const std::string& line) {
    std::ofstream(data_dir_ / "audio_mixing_engine.ini", std::ios::app) << line << "\n";
  }

  orvex::testing::TempFolder folder_;
  const std::filesystem::path data_dir_ = folder_.path();
};

TEST_F(ProcessEntryTest, VersionAndHelpGoToStandardOutput) {
  EngineProcess version("/opt/orvex/bin/OrvexCoreEngine", {"--version"});
  ASSERT_TRUE(version.started());
  EXPECT_EQ(version.Wait(10s), 0);
  EXPECT_EQ(version.out(), "OrvexCore 0.6.7\n");
  EXPECT_EQ(version.err(), "");

  EngineProcess help("/opt/orvex/bin/OrvexCoreEngine", {"--check-config", "-h"},
                     {"XDG_DATA_HOME"});
  EXPECT_EQ(help.Wait(10s), 0);
  EXPECT_EQ(help.out(),
            orvex::cli::HelpText("OrvexCoreEngine", "~/.local/share/OrvexCore"));
  EXPECT_EQ(help.err(), "");

  EngineProcess xdg_help("OrvexCoreEngine", {"--help"}, {"XDG_DATA_HOME=/srv/data"});
  EXPECT_EQ(xdg_help.Wait(10s), 0);
  EXPECT_EQ(xdg_help.out(), orvex::cli::HelpText("OrvexCoreEngine", "/srv/data/OrvexCore"));
}

TEST_F(ProcessEntryTest, BadCommandLineExitsTwoWithOneLineOnStandardError) {
  EngineProcess bad("/usr/local/bin/OrvexCoreEngine", {"--data-dir", data_dir_.string(), "--foo"});
  EXPECT_EQ(bad.Wait(10s), 2);
  EXPECT_EQ(bad.out(), "");
  EXPECT_EQ(bad.err(),
            "OrvexCoreEngine: unknown option '--foo'. Run OrvexCoreEngine --help to see the "
            "options.\n");

  EngineProcess nameless("", {"--log-level", "5"});
  EXPECT_EQ(nameless.Wait(10s), 2);
  EXPECT_EQ(nameless.out(), "");
  EXPECT_EQ(nameless.err(),
            "OrvexCore: --log-level 5 isn't a level. Use 0-3, or info, warning, error or fatal. "
            "Run OrvexCore --help to see the options.\n");
}

TEST_F(ProcessEntryTest, StopSignalWhileRunningEndsWithZero) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    EngineProcess engine("OrvexCoreEngine",
                         {"--no-startup-delay", "--data-dir", data_dir_.string()});
    ASSERT_TRUE(engine.WaitForStderr("The engine is running.", 10s)) << engine.err();
    const auto signalled = Clock::now();
    engine.Signal(signal_number);
    EXPECT_EQ(engine.Wait(10s), 0) << engine.err();
    EXPECT_LT(Clock::now() - signalled, 2s);
    const auto handler = engine.err().find("shutdown_handler\n");
    ASSERT_NE(handler, std::string::npos) << engine.err();
    EXPECT_NE(engine.err().find("The engine is stopping.", handler), std::string::npos);
    EXPECT_EQ(engine.out(), "");
  }
}

TEST_F(ProcessEntryTest, StopSignalDuringTheStartDelayStartsNothingAndNeverSaysRunning) {
  EngineProcess engine("OrvexCoreEngine", {"--data-dir", data_dir_.string()});
  ASSERT_TRUE(engine.WaitForStderr("Orvex Core v0.6.7\n", 10s)) << engine.err();
  const auto signalled = Clock::now();
  engine.Signal(SIGTERM);
  engine.Signal(SIGTERM);  // a second request changes nothing
  EXPECT_EQ(engine.Wait(10s), 0) << engine.err();
  EXPECT_LT(Clock::now() - signalled, 2s);  // the 5 s delay ends at the stop request
  const std::string& err = engine.err();
  const auto handler = err.find("shutdown_handler\n");
  const auto early = err.find("A stop was requested while starting; starting nothing more.");
  const auto stopping = err.find("The engine is stopping.");
  ASSERT_NE(handler, std::string::npos) << err;
  ASSERT_NE(early, std::string::npos) << err;
  ASSERT_NE(stopping, std::string::npos) << err;
  EXPECT_LT(handler, early);
  EXPECT_LT(early, stopping);
  // The whole run is in: an engine that started nothing never said it ran.
  EXPECT_EQ(err.find("The engine is running."), std::string::npos) << err;
}

TEST_F(ProcessEntryTest, LogFileGetsEveryLineAndTheRunEndsWithAFormFeed) {
  const auto log = data_dir_ / "engine.log";
  AddSetting("log_file = " + log.string());
  EngineProcess engine("OrvexCoreEngine", {"--no-startup-delay", "--data-dir", data_dir_.string()});
  ASSERT_TRUE(engine.WaitForStderr("The engine is running.", 10s)) << engine.err();
  engine.Signal(SIGTERM);
  EXPECT_EQ(engine.Wait(10s), 0) << engine.err();
  std::ifstream in(log, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("] The engine is running.\n"), std::string::npos) << text.str();
  // The RPC thread may still be logging its start when the stop begins, so the
  // stopping line need not be the last one; the run's part ends with a form feed.
  EXPECT_NE(text.str().find("] The engine is stopping.\n"), std::string::npos) << text.str();
  EXPECT_TRUE(text.str().ends_with("\n\f")) << text.str();
}

// A file the settings name relatively is the data folder's, as the tools
// read it, whatever folder the engine was started from with --data-dir; and
// the users file of the folder it was started from (another engine's data
// folder, say) is that folder's: neither moved into this one nor deleted.
TEST_F(ProcessEntryTest, ARelativeLogFileIsTheDataFoldersWhereverTheEngineStarts) {
  AddSetting("log_file = engine.log");
  AddSetting(orvex::testing::ListenerPorts(data_dir_));
  orvex::testing::TempFolder elsewhere;
  std::ofstream(elsewhere.path() / "web_users.json") << "{}";
  EngineProcess engine("OrvexCoreEngine", {"--no-startup-delay", "--data-dir", data_dir_.string()}, {},
                       elsewhere.path().string());
  ASSERT_TRUE(engine.WaitForStderr("The engine is running.", 10s)) << engine.err();
  engine.Signal(SIGTERM);
  EXPECT_EQ(engine.Wait(10s), 0) << engine.err();
  EXPECT_TRUE(std::filesystem::exists(data_dir_ / "engine.log")) << engine.err();
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "engine.log"));
  EXPECT_TRUE(std::filesystem::exists(elsewhere.path() / "web_users.json"));
}

TEST_F(ProcessEntryTest, UnusableLogFileIsReportedAndTheEngineRunsOn) {
  // The folder exists, so the setting is accepted, but nothing can be created there.
  const std::string log = "/proc/orvex-engine.log";
  AddSetting("log_file = " + log);
  EngineProcess engine("OrvexCoreEngine", {"--no-startup-delay", "--data-dir", data_dir_.string()});
  ASSERT_TRUE(engine.WaitForStderr("The engine is running.", 10s)) << engine.err();
  EXPECT_NE(engine.err().find("] FileLogger: Failed to open " + log +
                              ": No such file or directory. Logging goes on without the log file.\n"),
            std::string::npos)
      << engine.err();
  engine.Signal(SIGTERM);
  EXPECT_EQ(engine.Wait(10s), 0) << engine.err();
}

// A log file that is a pipe nothing reads (a log collector that is not up):
// the engine starts all the same, says so and logs on without it, and a stop
// signal ends it, where the open of the pipe held the start for ever. The
// engine runs in a network namespace of the test's own.
TEST_F(ProcessEntryTest, ALogFileThatIsAPipeNothingReadsDoesNotHoldTheStart) {
  orvex::testing::LoopbackOnlyNamespace network("logpipe");
  if (!network.Available()) GTEST_SKIP() << network.WhyNot();
  const std::string pipe = (data_dir_ / "collector.pipe").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
  AddSetting("log_file = " + pipe);
  orvex::testing::ChildProcess engine("/usr/sbin/ip", "/usr/sbin/ip",
                                      {"netns", "exec", network.Name(), ORVEX_ENGINE_PATH, "--no-startup-delay",
                                       "--data-dir", data_dir_.string()},
                                      {}, data_dir_.string());
  ASSERT_TRUE(engine.WaitForStderr("The engine is running.", 20s)) << engine.err();
  EXPECT_NE(engine.err().find("] FileLogger: Failed to open " + pipe +
                              ": No such device or address (a pipe that nothing reads). Logging goes on without the "
                              "log file.\n"),
            std::string::npos)
      << engine.err();
  engine.Signal(SIGTERM);
  EXPECT_EQ(engine.Wait(10s), 0) << engine.err();
}

}  // namespace
