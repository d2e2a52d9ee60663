#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/OwnedProcesses.h"

extern char** environ;

namespace orvex::testing {

// A program run as a child process with its standard output and error read
// through pipes. A thread of the object reads both all the while, whether or
// not the test looks: a child that writes more than a pipe holds (an engine
// logging long lines) is never held up on a full pipe, whatever the case
// does meanwhile. What is kept of each stream is bounded (kKeptBytes; past
// it the oldest half is let go). The child leads a process group of its own:
// when the object goes, the group is killed whole (what a shell or a client
// script started goes with it), and the child dies with the test program
// (OwnedProcesses.h).
class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;
  // Given what the child writes to its standard error as it arrives, on the
  // reading thread, in order.
  using Sink = std::function<void(std::string_view)>;
  // The most kept of each stream.
  static constexpr std::size_t kKeptBytes = std::size_t{64} << 20;

  ChildProcess(const std::string& program, const std::vector<std::string>& args)
      : ChildProcess(program, program, args) {}

  // argv0 is the child's first argument; env_overrides are NAME=value texts,
  // a bare NAME removes the variable; the child starts in working_folder when
  // given; err_sink, when given, is handed the standard error as it arrives.
  ChildProcess(const std::string& program, const std::string& argv0,
               const std::vector<std::string>& args,
               const std::vector<std::string>& env_overrides = {},
               const std::string& working_folder = {}, Sink err_sink = {})
      : err_sink_(std::move(err_sink)) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      wake_[0] = wake_[1] = -1;
      return;
    }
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
    closed_ = false;
    reader_ = std::thread([this] { Drain(); });
  }

  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);  // unreaped, its id still names its group
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    } else if (pid_ > 0 && ::kill(-pid_, 0) == 0) {
      SweepOwnedProcesses(pid_);  // reaped: only what carries this program's mark
    }
    // A process outside the group may still hold a pipe open: the reader is
    // woken rather than waited for.
    if (reader_.joinable()) {
      [[maybe_unused]] const ssize_t woken = ::write(wake_[1], "x", 1);
      reader_.join();
    }
    for (const int fd : {out_fd_, err_fd_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int signal_number) const { ::kill(pid_, signal_number); }

  // Waits the given time, or until both streams have closed.
  void ReadFor(std::chrono::milliseconds duration) {
    std::unique_lock hold(mutex_);
    changed_.wait_until(hold, Clock::now() + duration, [&] { return closed_; });
  }

  // Waits until the standard output holds the text or the time is up.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds limit) { return WaitFor(out_, text, limit); }

  // Waits until the standard error holds the text or the time is up.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds limit) { return WaitFor(err_, text, limit); }

  // Waits until both streams close, then reaps the child; its exit code, or
  // nothing when it did not end within the limit or ended by a signal.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    {
      std::unique_lock hold(mutex_);
      changed_.wait_until(hold, end, [&] { return closed_; });
    }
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

  // What has arrived so far (the newest kKeptBytes of it).
  std::string out() const {
    std::lock_guard hold(mutex_);
    return out_.text;
  }
  std::string err() const {
    std::lock_guard hold(mutex_);
    return err_.text;
  }

 private:
  struct Stream {
    std::string text;
    // How much was let go from its front.
    std::size_t dropped = 0;
  };

  bool WaitFor(const Stream& stream, const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock hold(mutex_);
    // Where the search goes on from, counted from the stream's start, so
    // that each arrival is searched once.
    std::size_t from = 0;
    const auto holds = [&] {
      const std::size_t at = from > stream.dropped ? from - stream.dropped : 0;
      if (stream.text.find(text, at) != std::string::npos) return true;
      from = stream.dropped + (stream.text.size() >= text.size() ? stream.text.size() - text.size() + 1 : 0);
      return false;
    };
    changed_.wait_until(hold, Clock::now() + limit, [&] { return holds() || closed_; });
    from = 0;
    return holds();
  }

  // The reading thread: both streams until they close or the object goes.
  void Drain() {
    char buffer[65536];
    for (;;) {
      pollfd fds[3];
      int n = 0;
      fds[n++] = {wake_[0], POLLIN, 0};
      if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
      if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
      if (n == 1) break;
      if (::poll(fds, n, -1) < 0) continue;
      if (fds[0].revents != 0) break;
      for (int i = 1; i < n; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const bool is_out = fds[i].fd == out_fd_;
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          int& fd = is_out ? out_fd_ : err_fd_;
          ::close(fd);
          fd = -1;
          continue;
        }
        const std::string_view arrived(buffer, static_cast<std::size_t>(got));
        if (!is_out && err_sink_) err_sink_(arrived);
        {
          std::lock_guard hold(mutex_);
          Keep(is_out ? out_ : err_, arrived);
        }
        changed_.notify_all();
      }
    }
    {
      std::lock_guard hold(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  static void Keep(Stream& stream, std::string_view arrived) {
    stream.text.append(arrived);
    if (stream.text.size() <= kKeptBytes) return;
    const std::size_t gone = stream.text.size() - kKeptBytes / 2;
    stream.text.erase(0, gone);
    stream.dropped += gone;
  }

  Sink err_sink_;
  pid_t pid_ = -1;
  // Read and closed by the reading thread once it runs.
  int out_fd_ = -1;
  int err_fd_ = -1;
  // Written to wake the reading thread when the object goes.
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Stream out_;
  Stream err_;
  // Both streams have closed (or were never opened).
  bool closed_ = true;
  std::optional<int> status_;
  std::thread reader_;
};

}  // namespace orvex::testing
