#pragma once

// A pids cgroup of the test's own: the limit on tasks (processes and threads)
// a service manager puts on the engine it starts (a unit's TasksMax). Launcher
// is the command prefix that starts a program inside it, optionally in a
// network namespace, keeping the program's own process id (for RunningEngine's
// launcher argument); Join moves a running process in. Set the limit once
// the engine runs (SetLimitAbove) or before it starts (SetLimit). cgroup v1
// (the pids hierarchy) or v2 (the unified one with the pids controller).
// Needs root; Available() says why not. Removed again at the end, once the
// processes in it have ended or left.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace orvex::testing {

class PidsCgroup {
 public:
  explicit PidsCgroup(const std::string& tag) {
    if (geteuid() != 0) {
      why_ = "needs root to make a pids cgroup";
      return;
    }
    const std::string name = "orvex-pids-" + tag + "-" + std::to_string(getpid());
    std::filesystem::path root;
    if (std::filesystem::exists("/sys/fs/cgroup/pids/cgroup.procs")) {
      root = "/sys/fs/cgroup/pids";
    } else if (std::ifstream controllers("/sys/fs/cgroup/cgroup.controllers"); controllers) {
      std::string line;
      std::getline(controllers, line);
      if ((" " + line + " ").find(" pids ") == std::string::npos) {
        why_ = "the host's cgroups have no pids controller";
        return;
      }
      std::ofstream("/sys/fs/cgroup/cgroup.subtree_control") << "+pids";
      root = "/sys/fs/cgroup";
    } else {
      why_ = "the host has no pids cgroup";
      return;
    }
    std::error_code error;
    if (!std::filesystem::create_directory(root / name, error) || !std::filesystem::exists(root / name / "pids.max")) {
      why_ = "could not make the pids cgroup " + (root / name).string() + " (" + error.message() + ")";
      std::filesystem::remove(root / name, error);
      return;
    }
    folder_ = root / name;
    root_ = root;
  }
  ~PidsCgroup() {
    if (folder_.empty()) return;
    // The engine's last threads may take a moment to leave once it is stopped.
    std::error_code error;
    for (int attempt = 0; attempt < 100 && !std::filesystem::remove(folder_, error); ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;

  bool Available() const { return !folder_.empty(); }
  const std::string& WhyNot() const { return why_; }

  // The prefix that starts a program in the cgroup (and the namespace).
  std::vector<std::string> Launcher(const std::string& network_namespace = "") const {
    // Into the cgroup first: ip netns exec mounts the namespace's own /sys.
    std::vector<std::string> prefix{"/bin/sh", "-c",
                                    "echo $$ > '" + (folder_ / "cgroup.procs").string() + "' && exec \"$@\"", "sh"};
    if (!network_namespace.empty()) prefix.insert(prefix.end(), {"/usr/sbin/ip", "netns", "exec", network_namespace});
    return prefix;
  }
  // The tasks in it now; -1 when unreadable.
  int Tasks() const {
    int count = -1;
    std::ifstream(folder_ / "pids.current") >> count;
    return count;
  }
  bool SetLimit(int tasks) const {
    std::ofstream limit(folder_ / "pids.max");
    limit << tasks;
    limit.flush();
    return static_cast<bool>(limit);
  }
  // The limit at `spare` tasks above those in it now.
  bool SetLimitAbove(int spare) const {
    const int now = Tasks();
    return now > 0 && SetLimit(now + spare);
  }
  // Moves a running process (all its threads; the test's own, say) into the
  // cgroup, and back to the cgroup it came from (Leave, before the end).
  bool Join(pid_t process) {
    left_ = CgroupOf(process);
    return !left_.empty() && Move(folder_, process);
  }
  bool Leave(pid_t process) const { return !left_.empty() && Move(left_, process); }

 private:
  // The process's cgroup in this hierarchy; empty when unreadable.
  std::filesystem::path CgroupOf(pid_t process) const {
    std::ifstream listing("/proc/" + std::to_string(process) + "/cgroup");
    const bool unified = root_ == "/sys/fs/cgroup";
    for (std::string line; std::getline(listing, line);) {
      // "id:controllers:path": the pids controller's line, or the unified one.
      const auto first = line.find(':');
      const auto second = line.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos) continue;
      const std::string controllers = line.substr(first + 1, second - first - 1);
      const bool ours = unified ? controllers.empty() : ("," + controllers + ",").find(",pids,") != std::string::npos;
      if (ours) return root_ / std::filesystem::path(line.substr(second + 1)).relative_path();
    }
    return {};
  }
  static bool Move(const std::filesystem::path& to, pid_t process) {
    std::ofstream procs(to / "cgroup.procs");
    procs << process;
    procs.flush();
    return static_cast<bool>(procs);
  }

  std::filesystem::path folder_;
  std::filesystem::path root_;
  std::filesystem::path left_;
  std::string why_;
};

}  // namespace orvex::testing
