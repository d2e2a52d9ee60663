#pragma once

// The CPUs the calling thread may run on, and confining it to some of them:
// how a measurement keeps the engine on its CPU and its peers off it.

#include <sched.h>

#include <vector>

namespace orvex::testing {

// The CPUs the calling thread may run on, in increasing order.
inline std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

// Confines the calling thread (and the threads it starts from now on) to the CPUs.
inline void PinThisThread(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int cpu : cpus) CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

}  // namespace orvex::testing
