#pragma once

// The names of a running process's threads (what top, ps and perf show), and
// a bounded wait for the number of its threads with one name: a thread names
// itself once it runs, a moment after the call that started it returned.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace orvex::testing {

inline std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

inline std::size_t CountThreadsNamed(pid_t pid, const std::string& name) {
  std::size_t count = 0;
  for (const std::string& each : ThreadNames(pid)) count += each == name ? 1 : 0;
  return count;
}

// The count of threads so named once it is `count`, or the last count seen
// when `limit` passed first.
inline std::size_t WaitThreadsNamed(pid_t pid, const std::string& name, std::size_t count,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::size_t now = CountThreadsNamed(pid, name);
    if (now == count || std::chrono::steady_clock::now() >= end) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace orvex::testing
