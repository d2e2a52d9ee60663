#pragma once

// Holds the engine's open of one file for as long as the test needs: the
// engine runs under strace, which keeps each open of that path waiting at its
// start (an hour's injected delay) while the engine's other threads run on,
// until Release detaches strace and the open goes on as usual (the file is
// an ordinary one, read as it is). A point in a start, a restore or a call at
// which the test acts, with nothing of the engine's own behaviour changed.
//
// Launcher() is what RunningEngine starts the engine with, first before any
// other launcher (a pids cgroup's, a namespace's): strace runs daemonized
// (-D), as the engine's grandchild, so the process started is the engine
// itself (engine.pid() names it) and strace stays out of the cgroup the
// engine joins after it. Traced without a seccomp filter, so that once strace
// is gone the engine's calls run as they would untraced.

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/WaitUntil.h"

namespace orvex::testing {

class HeldOpen {
 public:
  static constexpr const char* kStrace = "/usr/bin/strace";

  // The file whose opens are held; it need not exist yet.
  explicit HeldOpen(std::filesystem::path file) : file_(std::move(file)) {}
  ~HeldOpen() { Release(); }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;

  // Empty when strace can run here.
  static std::string WhyNot() { return std::filesystem::exists(kStrace) ? std::string() : "strace is missing"; }

  // The prefix that starts the engine (after it, `then`: another launcher).
  std::vector<std::string> Launcher(const std::vector<std::string>& then = {}) const {
    std::vector<std::string> prefix{kStrace,    "-D", "-I1", "-f", "-qq", "-o", "/dev/null", "-e", "trace=open,openat",
                                    "-P",       file_.string(),  "-e", "inject=open,openat:delay_enter=3600s"};
    prefix.insert(prefix.end(), then.begin(), then.end());
    return prefix;
  }

  // Waits until a thread of the engine is held at an open of the file; true
  // when one is within the limit.
  bool WaitHeld(pid_t engine, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    engine_ = engine;
    return WaitUntil([&] { return Held(engine); }, limit);
  }

  // Lets the held open (and every later one) of this launch of the engine go
  // on, or lets a launch that is not to be held run untraced: strace, once
  // attached, is told to end and detaches from the engine. True once it has.
  bool Release(pid_t engine = 0) {
    if (engine > 0) engine_ = engine;
    if (engine_ <= 0) return false;
    const pid_t process = engine_;
    engine_ = 0;
    // The process starts as strace itself, traced once strace has forked
    // and attached to it, and only then runs the engine.
    pid_t tracer = 0;
    if (!WaitUntil([&] { return (tracer = TracerOf(process)) != 0; }, std::chrono::seconds(30)) || tracer < 0)
      return false;
    ::kill(tracer, SIGTERM);
    return WaitUntil([&] { return TracerOf(process) <= 0; }, std::chrono::seconds(30));
  }

  // True when a thread of the engine is stopped by strace at the start of an
  // open of the file.
  bool Held(pid_t engine) const {
    const std::string process = "/proc/" + std::to_string(engine);
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(process + "/task", error)) {
      if (!Stopped(task.path())) continue;
      std::ifstream calls(task.path() / "syscall");
      std::string number;
      std::string first;
      std::string second;
      calls >> number >> first >> second;
      std::string address;
      if (number == "257") address = second;  // openat(dirfd, path, ...) on x86-64
      else if (number == "2") address = first;  // open(path, ...)
      else continue;
      const std::string opened = PathAt(process, std::stoull(address, nullptr, 16));
      if (opened.empty()) continue;
      std::filesystem::path named(opened);
      if (named.is_relative()) named = std::filesystem::read_symlink(process + "/cwd", error) / named;
      // The path as given first: in another mount namespace it may name a
      // file this process cannot see.
      if (named.lexically_normal() == file_.lexically_normal() || std::filesystem::equivalent(named, file_, error))
        return true;
    }
    return false;
  }

 private:
  // In a tracing stop ("t" in its status).
  static bool Stopped(const std::filesystem::path& task) {
    std::ifstream status(task / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("State:")) return line.find("t (tracing stop)") != std::string::npos;
    return false;
  }
  // The tracer of the process; 0 when none, -1 when the process is gone.
  static pid_t TracerOf(pid_t process) {
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    if (!status) return -1;
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("TracerPid:")) return static_cast<pid_t>(std::stol(line.substr(10)));
    return -1;
  }
  // The NUL-ended text at an address in the process's memory; empty when unreadable.
  static std::string PathAt(const std::string& process, unsigned long long address) {
    const int memory = ::open((process + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (memory < 0) return {};
    char text[4097] = {};
    const ssize_t got = ::pread(memory, text, sizeof text - 1, static_cast<off_t>(address));
    ::close(memory);
    return got > 0 ? std::string(text) : std::string();
  }

  std::filesystem::path file_;
  pid_t engine_ = 0;
};

}  // namespace orvex::testing
