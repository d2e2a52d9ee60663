#pragma once

// How many processors this process may run on: those of its CPU affinity
// (taskset, systemd's CPUAffinity=, a container's cpuset), fewer when its
// cgroup's CPU quota (cpu.max) allows less time than that, rounded up; at
// least 1. std::thread::hardware_concurrency counts the host's processors,
// which overstates the share of a pinned engine or of a container.

#include <string_view>

namespace orvex {

class UsableProcessors {
 public:
  // For this process, now.
  static unsigned Count();
  // The count for an affinity of `affinity` processors under the quota
  // `cpu_max` ("max 100000", "150000 100000", or empty when there is none).
  static unsigned Within(unsigned affinity, std::string_view cpu_max);
};

}  // namespace orvex
