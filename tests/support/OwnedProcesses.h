#pragma once

// No process a test starts outlives it: engines, peers and tools end with the
// test program, however it ends.
//
// - The test program marks its environment with ORVEX_TEST_OWNER=<its pid>
//   before main, so every process it starts (and every process those start,
//   the engine's and a client script's peers among them) carries the mark,
//   whichever way it was started.
// - A child of ChildProcess (TieToTest, between fork and exec) leads a process
//   group of its own, which its object kills whole when it goes, and gets
//   SIGKILL when the test program dies.
// - A sweeper (a small python3 program in a session of its own, started with
//   the first child) waits on a pipe only the test program holds; once the
//   program is gone (an abort, ctest's timeout, kill -9) it kills every
//   process carrying the program's mark. A normal end sweeps in process
//   (atexit), before the sweeper's turn.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace orvex::testing {

inline constexpr char kTestOwnerVariable[] = "ORVEX_TEST_OWNER";

namespace owned_processes {

// The mark of this test program ("ORVEX_TEST_OWNER=<pid>").
inline std::string Mark() { return std::string(kTestOwnerVariable) + "=" + std::to_string(::getpid()); }

// Set before main, while the program has one thread, so setenv races no one.
inline const bool kMarked = [] {
  ::setenv(kTestOwnerVariable, std::to_string(::getpid()).c_str(), 1);
  return true;
}();

inline pid_t sweeper_pid = 0;

// True when the process's environment holds the mark.
inline bool Marked(const char* pid_name, const std::string& mark) {
  const std::string path = std::string("/proc/") + pid_name + "/environ";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string env(1, '\0');
  char buffer[8192];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) env.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return env.find('\0' + mark + '\0') != std::string::npos ||
         (env.size() >= mark.size() + 1 && env.compare(env.size() - mark.size(), mark.size(), mark) == 0 &&
          env[env.size() - mark.size() - 1] == '\0');
}

// The process group of a process (0 when it is gone).
inline pid_t GroupOf(const char* pid_name) {
  const std::string path = std::string("/proc/") + pid_name + "/stat";
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return 0;
  char line[1024] = {};
  const std::size_t got = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  line[got] = '\0';
  const char* after_name = std::strrchr(line, ')');  // the name may hold spaces
  if (after_name == nullptr) return 0;
  char state = 0;
  int parent = 0;
  int group = 0;
  if (std::sscanf(after_name + 1, " %c %d %d", &state, &parent, &group) != 3) return 0;
  return state == 'Z' ? 0 : group;
}

}  // namespace owned_processes

// Kills (SIGKILL) every process carrying this program's mark, all of them or
// those of one process group, and reaps the ones that are its children;
// repeats until a pass finds none (a process may start one as it goes). How
// many it killed.
inline int SweepOwnedProcesses(pid_t only_group = 0) {
  const std::string mark = owned_processes::Mark();
  const pid_t self = ::getpid();
  int killed = 0;
  for (int pass = 0; pass < 50; ++pass) {
    std::vector<pid_t> found;
    if (DIR* proc = ::opendir("/proc")) {
      while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || pid == self || pid == owned_processes::sweeper_pid) continue;
        if (only_group != 0 && owned_processes::GroupOf(entry->d_name) != only_group) continue;
        if (owned_processes::Marked(entry->d_name, mark)) found.push_back(pid);
      }
      ::closedir(proc);
    }
    if (found.empty()) break;
    for (const pid_t pid : found) ::kill(pid, SIGKILL);
    for (const pid_t pid : found) ::waitpid(pid, nullptr, 0);  // at once when not a child of ours
    killed += static_cast<int>(found.size());
  }
  return killed;
}

namespace owned_processes {

// The sweeper's program: reads its standard input until the test program is
// gone, then kills whatever carries the mark, in passes until none is left.
inline constexpr char kSweeperProgram[] = R"(
import os, signal, sys, time
mark = b"\0" + os.environ["ORVEX_TEST_OWNER_SWEEP"].encode() + b"\0"
while os.read(0, 4096):
    pass
me = os.getpid()
for _ in range(100):
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == me:
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                env = b"\0" + f.read()
        except OSError:
            continue
        if mark in env or env.endswith(mark[:-1]):
            found.append(int(name))
    for pid in found:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    if not found:
        break
    time.sleep(0.05)
)";

// Starts the sweeper once, and the in-process sweep at a normal end.
inline void StartSweeper() {
  static std::once_flag once;
  std::call_once(once, [] {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    std::string sweep_env = std::string("ORVEX_TEST_OWNER_SWEEP=") + Mark();
    std::string program = kSweeperProgram;
    std::vector<char*> argv{const_cast<char*>("python3"), const_cast<char*>("-c"), program.data(), nullptr};
    std::vector<char*> envp{sweep_env.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();  // out of the test program's group and session: a kill of those leaves it
      ::dup2(pipe_fds[0], STDIN_FILENO);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);  // never holds ctest's pipes open
        ::dup2(null, STDERR_FILENO);
      }
      // Nor anything else the program has open: it lives as long as the
      // program, and a listening socket it held would keep its port taken.
      ::close_range(3, ~0U, 0);
      ::execve("/usr/bin/python3", argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(pipe_fds[0]);
    if (pid < 0) {
      ::close(pipe_fds[1]);
      return;
    }
    sweeper_pid = pid;  // the write end stays open (and unread) for the program's life
    std::atexit([] { SweepOwnedProcesses(); });
  });
}

}  // namespace owned_processes

// What the parent computes before fork for TieToTest.
struct TestTie {
  pid_t parent = ::getpid();
  // PR_SET_PDEATHSIG fires when the forking thread ends, so only a child of
  // the main thread (which lives as long as the program) gets it; the
  // sweeper covers the others.
  bool from_main_thread = ::syscall(SYS_gettid) == ::getpid();
};

// In the child between fork and exec (async-signal-safe calls only): a
// process group of its own, and SIGKILL when the test program dies.
inline void TieToTest(const TestTie& tie) {
  ::setpgid(0, 0);
  if (::isatty(STDIN_FILENO)) {  // a group of its own reading a terminal would be stopped (SIGTTIN)
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
  }
  if (tie.from_main_thread) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != tie.parent) ::_exit(126);  // the program died before the tie
  }
}

}  // namespace orvex::testing
