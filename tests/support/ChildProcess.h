#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/OwnedProcesses.h"

extern char** environ;

namespace orvex::testing {

// A program run as a child process with its standard output and error read
// through pipes. The child leads a process group of its own: when the object
// goes, the group is killed whole (what a shell or a client script started
// goes with it), and the child dies with the test program (OwnedProcesses.h).
class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  ChildProcess(const std::string& program, const std::vector<std::string>& args)
      : ChildProcess(program, program, args) {}

  // argv0 is the child's first argument; env_overrides are NAME=value texts,
  // a bare NAME removes the variable; the child starts in working_folder when given.
  ChildProcess(const std::string& program, const std::string& argv0,
               const std::vector<std::string>& args,
               const std::vector<std::string>& env_overrides = {},
               const std::string& working_folder = {}) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      return;
    }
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
    std::vector<std::string> argv_text{argv0};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    owned_processes::StartSweeper();
    const TestTie tie;
    pid_ = ::fork();
    if (pid_ == 0) {
      TieToTest(tie);
      ::dup2(out_pipe[1], STDOUT_FILENO);
      ::dup2(err_pipe[1], STDERR_FILENO);
      if (!working_folder.empty() && ::chdir(working_folder.c_str()) != 0) ::_exit(126);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
  }

  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);  // unreaped, its id still names its group
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    } else if (pid_ > 0 && ::kill(-pid_, 0) == 0) {
      SweepOwnedProcesses(pid_);  // reaped: only what carries this program's mark
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int signal_number) const { ::kill(pid_, signal_number); }

  // Reads whatever arrives for the given time.
  void ReadFor(std::chrono::milliseconds duration) {
    const auto end = Clock::now() + duration;
    while (Clock::now() < end && Pump(end)) {
    }
  }

  // Waits up to the given time for either stream to have something to read,
  // reading nothing: a reader can wait without holding what guards the text.
  void WaitReadable(std::chrono::milliseconds limit) const {
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) {
      ::usleep(static_cast<useconds_t>(limit.count() * 1000));
      return;
    }
    ::poll(fds, n, static_cast<int>(limit.count()));
  }

  // Reads what is already there, without waiting (a bounded number of chunks).
  void ReadAvailable() {
    for (int chunk = 0; chunk < 256; ++chunk) {
      const std::size_t before = out_.size() + err_.size();
      const bool open = out_fd_ >= 0 || err_fd_ >= 0;
      if (!open || !Pump(Clock::now()) || out_.size() + err_.size() == before) return;
    }
  }

  // Reads until the standard output holds the text or the time is up.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (out_.find(text) == std::string::npos) {
      if (Clock::now() >= end || !Pump(end)) return out_.find(text) != std::string::npos;
    }
    return true;
  }

  // Reads until the standard error holds the text or the time is up.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (err_.find(text) == std::string::npos) {
      if (Clock::now() >= end || !Pump(end)) return err_.find(text) != std::string::npos;
    }
    return true;
  }

  // Reads until both streams close, then reaps the child; its exit code, or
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
      ::usleep(2000);
    }
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // One poll over the open streams until the end time; false when both are closed.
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

}  // namespace orvex::testing
