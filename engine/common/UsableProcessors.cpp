/*
 * Counts the processors in the affinity mask and lowers that number to the cgroup's CPU quota.
 * Count gathers both from the system, and Within only calculates, so it can be tried with any
 * values.
 */
#include "common/UsableProcessors.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace orvex {

namespace {

unsigned AffinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Process id 0 means the calling thread. The call fails when the kernel's mask is larger than
  // cpu_set_t, and the count then comes from the fallback, which may itself report 0 for unknown.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// A file that cannot be opened gives empty text, which Within takes as no quota.
std::string CgroupCpuMax() {
  std::ifstream file("/sys/fs/cgroup/cpu.max");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool ReadNumber(std::string_view& text, unsigned long long& value) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

}  // namespace

unsigned UsableProcessors::Count() { return Within(AffinityCount(), CgroupCpuMax()); }

unsigned UsableProcessors::Within(unsigned affinity, std::string_view cpu_max) {
  affinity = std::max(affinity, 1u);
  unsigned long long quota = 0;
  unsigned long long period = 0;
  // "max <period>" (no quota) and anything unreadable leave the affinity.
  if (!ReadNumber(cpu_max, quota) || !ReadNumber(cpu_max, period) || period == 0) return affinity;
  // "150000 100000" gives (150000 + 99999) / 100000 = 2; a quota of 0 is raised to 1.
  const unsigned long long cores = std::max((quota + period - 1) / period, 1ULL);
  return static_cast<unsigned>(std::min<unsigned long long>(cores, affinity));
}

}  // namespace orvex
