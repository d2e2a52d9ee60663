#include "logging/StandardErrorCapture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "logging/EscapeForLog.h"
#include "logging/Log.h"
#include "logging/Logging.h"
#include "logging/StderrQueue.h"

namespace orvex::log {
namespace {

// The two ends, for the crash handler: what is still unread when the
// process dies goes to the standard error it was given.
std::atomic<int> g_read_end{-1};
std::atomic<int> g_given{-1};

// What a library wrote just before it aborted or crashed is not lost in the
// capture: the handler hands what is unread to the standard error the process
// was given, then the signal does what it would have done (SA_RESETHAND).
void DrainOnCrash(int /*signal*/) {
  const int from = g_read_end.load();
  const int to = g_given.load();
  if (from < 0 || to < 0) return;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0) return;
    for (ssize_t at = 0; at < got;) {
      const ssize_t written = ::write(to, buffer + at, static_cast<std::size_t>(got - at));
      if (written <= 0) return;
      at += written;
    }
  }
}

void DrainOnCrashes() {
  struct sigaction action {};
  action.sa_handler = DrainOnCrash;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  // A handler already there (a sanitizer's) is left as it is.
  for (const int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
    struct sigaction before {};
    if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_DFL &&
        (before.sa_flags & SA_SIGINFO) == 0)
      ::sigaction(signal, &action, nullptr);
  }
}

void ReadLines(int fd) {
  char buffer[4096];
  std::string line;
  line.reserve(StandardErrorCapture::kLineBytes);
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] == '\n') {
        StandardErrorCapture::LogLine(line);
        line.clear();
        continue;
      }
      line += buffer[i];
      if (line.size() >= StandardErrorCapture::kLineBytes) {
        StandardErrorCapture::LogLine(line);
        line.clear();
      }
    }
  }
  StandardErrorCapture::LogLine(line);
}

bool StartOnce() {
  // A socket pair rather than a pipe: the crash handler can read it without
  // waiting (MSG_DONTWAIT) while the reader thread waits on it.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    LOG(WARNING) << "standard error stays as it is (no socket pair: " << std::strerror(errno)
                 << "): what libraries write there is not in the log";
    return false;
  }
  const int given = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (given < 0) {
    LOG(WARNING) << "standard error stays as it is (" << std::strerror(errno)
                 << "): what libraries write there is not in the log";
    ::close(ends[0]);
    ::close(ends[1]);
    return false;
  }
  // A full buffer fails a library's write instead of holding up its thread.
  ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  ::shutdown(ends[0], SHUT_WR);
  std::fflush(stderr);
  SetStderrDescriptor(given);
  if (::dup2(ends[1], STDERR_FILENO) < 0) {
    const int error = errno;
    SetStderrDescriptor(STDERR_FILENO);
    ::close(given);
    ::close(ends[0]);
    ::close(ends[1]);
    LOG(WARNING) << "standard error stays as it is (" << std::strerror(error)
                 << "): what libraries write there is not in the log";
    return false;
  }
  ::close(ends[1]);
  g_given.store(given);
  g_read_end.store(ends[0]);
  QueueStderrWrites();
  DrainOnCrashes();
  std::thread(ReadLines, ends[0]).detach();
  return true;
}

}  // namespace

bool StandardErrorCapture::Start() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] { started = StartOnce(); });
  return started;
}

void StandardErrorCapture::LogLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  LOG(WARNING) << "standard error: " << EscapeForLog(line);
}

}  // namespace orvex::log
