#include "GrpcLifetime.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include <grpc/grpc.h>

namespace {

// How often End looks again: a callback's last reference, and an ending
// thread, go within a few milliseconds of the stop.
constexpr std::chrono::milliseconds kEndPoll{1};

// The names gRPC gives the threads it does not join at its shutdown, as the
// kernel keeps them: its event-engine pool and that engine's timers (detached
// and only counted, the count dropping before such a thread has ended), and
// the clean-up thread of a last release on one of its own threads. The
// threads gRPC joins (its timer manager, executors, callback queue) are gone
// once the clean-up is over; a thread bearing one of their names after that
// is one the engine started from a gRPC callback, since a new thread inherits
// its maker's name.
constexpr std::array<std::string_view, 3> kGrpcThreadNames{"event_engine", "timer_manager", "grpc_shutdown"};

// The name of the thread that runs the library's clean-up for End.
constexpr char kReleaseThreadName[] = "grpc-release";

// What a thread is blocked in, as /proc lists its system call: the call's
// name (with its time-out where it has one), or its number.
std::string BlockedIn(const std::string& syscall_line) {
  std::istringstream fields(syscall_line);
  std::string number;
  fields >> number;
  if (number == "running") return "running";
  if (number.empty() || number[0] == '-') return "in the kernel, outside a system call";
  long call = -1;
  try {
    call = std::stol(number);
  } catch (const std::exception&) {
    return "in system call " + number;
  }
  std::string arguments[6];
  for (std::string& argument : arguments) fields >> argument;
  const auto timeout_ms = [&](int index) {
    const long long value = std::stoll(arguments[index], nullptr, 16);
    return static_cast<int>(value) < 0 ? std::string(" without a time-out")
                                        : " with a time-out of " + std::to_string(static_cast<int>(value)) + " ms";
  };
  switch (call) {
#ifdef SYS_epoll_wait
    case SYS_epoll_wait:
      return "in epoll_wait" + timeout_ms(3);
#endif
    case SYS_epoll_pwait:
      return "in epoll_pwait" + timeout_ms(3);
#ifdef SYS_poll
    case SYS_poll:
      return "in poll" + timeout_ms(2);
#endif
    case SYS_ppoll:
      return "in ppoll";
    case SYS_futex:
      return "in futex (a lock or a condition)";
    case SYS_nanosleep:
    case SYS_clock_nanosleep:
      return "asleep";
    case SYS_read:
      return "in read";
    default:
      return "in system call " + number;
  }
}

// Every thread of the process but the given ones, each as its name and what
// it is blocked in.
std::string OtherThreads(const std::vector<pid_t>& except) {
  std::string found;
  std::error_code error;
  for (std::filesystem::directory_iterator task("/proc/self/task", error), end; !error && task != end;
       task.increment(error)) {
    pid_t id = 0;
    try {
      id = static_cast<pid_t>(std::stol(task->path().filename().string()));
    } catch (const std::exception&) {
      continue;
    }
    if (std::find(except.begin(), except.end(), id) != except.end()) continue;
    std::ifstream comm(task->path() / "comm");
    std::string name;
    // A thread that ended meanwhile has no name to read.
    if (!std::getline(comm, name)) continue;
    std::ifstream syscall(task->path() / "syscall");
    std::string line;
    std::getline(syscall, line);
    found += (found.empty() ? "" : ", ") + name + " (" + BlockedIn(line) + ")";
  }
  return found.empty() ? "no other thread" : found;
}

}  // namespace

GrpcLifetime::GrpcLifetime() { grpc_init(); }

GrpcLifetime::~GrpcLifetime() {
  // Only an engine that never reached its stop: the release, on this thread.
  if (held_) {
    held_ = false;
    grpc_shutdown_blocking();
  }
}

std::vector<std::string> GrpcLifetime::GrpcThreads() {
  std::vector<std::string> found;
  std::error_code error;
  for (std::filesystem::directory_iterator task("/proc/self/task", error), end; !error && task != end;
       task.increment(error)) {
    std::ifstream comm(task->path() / "comm");
    std::string name;
    // A thread that ended meanwhile has no name to read.
    if (!std::getline(comm, name)) continue;
    if (std::find(kGrpcThreadNames.begin(), kGrpcThreadNames.end(), name) != kGrpcThreadNames.end())
      found.push_back(std::move(name));
  }
  return found;
}

bool GrpcLifetime::End(std::chrono::milliseconds bound) {
  if (!held_) return ended_;
  held_ = false;
  const auto end = std::chrono::steady_clock::now() + bound;
  // The last release shuts the library down before it returns, and that
  // clean-up joins gRPC's timer and executor threads and waits for its last
  // objects: one of them held up (a callback still running on it, a poll
  // that ends only at its time-out) holds it up too. So it runs on a thread
  // of its own, none of gRPC's and running no gRPC callback, and the bound
  // covers it.
  auto released = std::make_shared<std::promise<void>>();
  std::future<void> done = released->get_future();
  auto started = std::make_shared<std::promise<pid_t>>();
  std::future<pid_t> releaser = started->get_future();
  std::thread release([released, started] {
    ::pthread_setname_np(::pthread_self(), kReleaseThreadName);
    started->set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    grpc_shutdown_blocking();
    released->set_value();
  });
  if (done.wait_until(end) != std::future_status::ready) {
    // The exit goes on without it: the thread is left to the process's end.
    release.detach();
    remaining_ = "the library's shutdown, still running beside " +
                 OtherThreads({static_cast<pid_t>(::syscall(SYS_gettid)), releaser.get()});
    return ended_ = false;
  }
  release.join();
  // grpc_is_initialized waits while a clean-up runs on another thread, so
  // false means that clean-up has finished too.
  while (grpc_is_initialized() != 0) {
    if (std::chrono::steady_clock::now() >= end) {
      remaining_ = "the library";
      return ended_ = false;
    }
    std::this_thread::sleep_for(kEndPoll);
  }
  for (;;) {
    const std::vector<std::string> left = GrpcThreads();
    if (left.empty()) return ended_ = true;
    if (std::chrono::steady_clock::now() >= end) {
      remaining_.clear();
      for (const std::string& name : left) remaining_ += (remaining_.empty() ? "" : ", ") + name;
      return ended_ = false;
    }
    std::this_thread::sleep_for(kEndPoll);
  }
}
