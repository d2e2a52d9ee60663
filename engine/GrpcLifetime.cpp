#include "GrpcLifetime.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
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

}  // namespace

GrpcLifetime::GrpcLifetime() { grpc_init(); }

GrpcLifetime::~GrpcLifetime() {
  if (held_) End(std::chrono::milliseconds(0));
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
  // On this thread, which is none of gRPC's and runs no gRPC callback, the
  // last release shuts the library down before it returns.
  grpc_shutdown_blocking();
  const auto end = std::chrono::steady_clock::now() + bound;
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
