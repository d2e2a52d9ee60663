#include "ProgramRun.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <glib.h>

extern char** environ;

namespace orvex::launcher {
namespace {

// A child that does not become the program ends by the exit system call
// itself: a sanitized launcher's _exit runs the sanitizer's end-of-process
// checks in the child, which are not async-signal-safe and take the parent's
// threads (the probes), absent from the child, for threads never joined.
[[noreturn]] void EndChild(int status) {
  ::syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

// Only async-signal-safe calls between fork and exec: the launcher has other
// threads (the probes).
[[noreturn]] void ExecChild(const ProgramStart& start, char* const* argv, char* const* envp, int null_fd,
                            int report_fd) {
  const int input = start.input >= 0 ? start.input : null_fd;
  const int output = start.output >= 0 ? start.output : null_fd;
  const int error = start.error >= 0 ? start.error : null_fd;
  int failure = 0;
  if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 || ::dup2(error, STDERR_FILENO) < 0)
    failure = errno;
  // The child gets its three streams and nothing else of the launcher (a
  // probe's socket, say); the report pipe is close-on-exec already.
  if (failure == 0) (void)::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  if (failure == 0 && !start.working_folder.empty() && ::chdir(start.working_folder.c_str()) != 0) failure = errno;
  if (failure == 0) {
    if (start.umask) ::umask(*start.umask);
    if (start.detached) ::setsid();
    if (start.own_group) ::setpgid(0, 0);
    ::execve(start.program.c_str(), argv, envp);
    failure = errno;
  }
  [[maybe_unused]] const ssize_t written = ::write(report_fd, &failure, sizeof failure);
  EndChild(127);
}

}  // namespace

std::expected<pid_t, std::string> StartProgram(const ProgramStart& start) {
  std::vector<std::string> argv_text{start.program};
  argv_text.insert(argv_text.end(), start.arguments.begin(), start.arguments.end());
  std::vector<char*> argv;
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = start.environment ? *start.environment : OwnEnvironment();
  std::vector<char*> envp;
  for (auto& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);

  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return std::unexpected(std::string("cannot open /dev/null: ") + std::strerror(errno));
  // The child reports a failed exec through this pipe; a successful exec
  // closes it (close-on-exec), so an empty read means started.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int failure = errno;
    ::close(null_fd);
    return std::unexpected(std::string("cannot make a pipe: ") + std::strerror(failure));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int failure = errno;
    ::close(null_fd);
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(std::string("cannot start a process: ") + std::strerror(failure));
  }
  if (pid == 0) {
    if (start.detached) {
      // The intermediate child ends at once; its child is adopted by init.
      const pid_t grandchild = ::fork();
      if (grandchild != 0) EndChild(grandchild < 0 ? 1 : 0);
    }
    ExecChild(start, argv.data(), envp.data(), null_fd, report[1]);
  }
  // Set on both sides, so that the group exists before either goes on.
  if (start.own_group && !start.detached) ::setpgid(pid, pid);
  ::close(report[1]);
  ::close(null_fd);
  int failure = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (start.detached) ::waitpid(pid, nullptr, 0);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    if (!start.detached) ::waitpid(pid, nullptr, 0);
    return std::unexpected(start.program + ": " + std::strerror(failure));
  }
  return start.detached ? 0 : pid;
}

int WaitForProgram(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return -1;
}

namespace {

// How often a bounded run looks at its clock while the program is quiet.
constexpr int kLimitSliceMs = 200;

ProgramResult RunUntil(const std::string& program, const std::vector<std::string>& arguments,
                       const RunLimit* limit) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {-1, std::string("cannot make a pipe: ") + std::strerror(errno)};
  ProgramStart start;
  start.program = program;
  start.arguments = arguments;
  start.output = pipe_fds[1];
  start.error = pipe_fds[1];
  start.own_group = limit != nullptr;
  const auto started = StartProgram(start);
  ::close(pipe_fds[1]);
  if (!started) {
    ::close(pipe_fds[0]);
    return {-1, started.error()};
  }
  ProgramResult result;
  const RunLimit::Clock::time_point began = limit ? limit->now() : RunLimit::Clock::time_point{};
  std::optional<RunLimit::Clock::time_point> terminated;
  bool killed = false;
  std::string output;
  char buffer[4096];
  for (;;) {
    if (limit && !killed) {
      const auto now = limit->now();
      if (!terminated && now - began >= limit->limit) {
        ::kill(-*started, SIGTERM);
        terminated = now;
        result.ended_at_limit = true;
      }
      if (terminated && now - *terminated >= limit->grace) {
        ::kill(-*started, SIGKILL);
        killed = true;
      }
    }
    pollfd readable{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&readable, 1, limit ? kLimitSliceMs : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready > 0) {
      const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      output.append(buffer, static_cast<std::size_t>(got));
    }
    // Once the group is killed, a pipe still open is held only by a process
    // that left it: the program itself has ended.
    if (killed) break;
  }
  ::close(pipe_fds[0]);
  result.status = WaitForProgram(*started);
  if (g_utf8_validate(output.data(), static_cast<gssize>(output.size()), nullptr)) result.output = std::move(output);
  return result;
}

}  // namespace

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments) {
  return RunUntil(program, arguments, nullptr);
}

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const RunLimit& limit) {
  return RunUntil(program, arguments, &limit);
}

std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  return environment;
}

void SetVariable(std::vector<std::string>& environment, const std::string& name, const std::string& value) {
  RemoveVariable(environment, name);
  environment.push_back(name + "=" + value);
}

void RemoveVariable(std::vector<std::string>& environment, const std::string& name) {
  std::erase_if(environment, [&](const std::string& entry) { return entry.compare(0, name.size() + 1, name + "=") == 0; });
}

}  // namespace orvex::launcher
