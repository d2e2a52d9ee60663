#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/CommandLine.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The engine program run as a child with its standard output and error captured.
class EngineProcess {
 public:
  // argv0 is the child's first argument; env_overrides are NAME=value texts,
  // a bare NAME removes the variable.
  EngineProcess(const std::string& argv0, const std::vector<std::string>& args,
                const std::vector<std::string>& env_overrides = {}) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return;

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      bool overridden = false;
      for (const auto& o : env_overrides) overridden |= o.substr(0, o.find('=')) == name;
      if (!overridden) env.push_back(entry);
    }
    for (const auto& o : env_overrides) {
      if (o.find('=') != std::string::npos) env.push_back(o);
    }

    std::vector<std::string> argv_text;
    argv_text.push_back(argv0);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out_pipe[1], STDOUT_FILENO);
      ::dup2(err_pipe[1], STDERR_FILENO);
      ::execve(ORVEX_ENGINE_PATH, argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
  }

  ~EngineProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  bool started() const { return pid_ > 0; }
  void Signal(int signal_number) { ::kill(pid_, signal_number); }

  // Reads both streams until the standard error holds the text or the time is up.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (err_.find(text) == std::string::npos) {
      if (Clock::now() >= end || !Pump(end)) return err_.find(text) != std::string::npos;
    }
    return true;
  }

  // Reads until both streams close, then reaps the child; the exit code, or
  // nothing when it did not end within the limit or ended by a signal.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while ((out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < end) Pump(end);
    while (!status_ && Clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      ::usleep(5000);
    }
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // One poll over the open streams; false when both are closed.
  bool Pump(Clock::time_point end) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (::poll(fds, n, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return true;
    for (int i = 0; i < n; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
      std::string& sink = fds[i].fd == out_fd_ ? out_ : err_;
      if (got > 0) {
        sink.append(buffer, static_cast<size_t>(got));
      } else {
        ::close(fd);
        fd = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

class ProcessEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = std::filesystem::temp_directory_path() /
                ("orvex-entry-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(data_dir_);
  }
  void TearDown() override { std::filesystem::remove_all(data_dir_); }
  std::filesystem::path data_dir_;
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

TEST_F(ProcessEntryTest, StopSignalDuringTheStartDelayStillStartsThenStops) {
  EngineProcess engine("OrvexCoreEngine", {"--data-dir", data_dir_.string()});
  ASSERT_TRUE(engine.WaitForStderr("Orvex Core 0.6.7\n", 10s)) << engine.err();
  const auto signalled = Clock::now();
  engine.Signal(SIGTERM);
  engine.Signal(SIGTERM);  // a second request changes nothing
  EXPECT_EQ(engine.Wait(10s), 0) << engine.err();
  EXPECT_LT(Clock::now() - signalled, 2s);  // the 5 s delay ends at the stop request
  const std::string& err = engine.err();
  const auto handler = err.find("shutdown_handler\n");
  const auto running = err.find("The engine is running.");
  const auto stopping = err.find("The engine is stopping.");
  ASSERT_NE(handler, std::string::npos) << err;
  ASSERT_NE(running, std::string::npos) << err;
  ASSERT_NE(stopping, std::string::npos) << err;
  EXPECT_LT(handler, running);
  EXPECT_LT(running, stopping);
}

}  // namespace
