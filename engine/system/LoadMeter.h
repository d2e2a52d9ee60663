#pragma once

// The CPU and memory load that matters to the engine: its control group's
// (cgroup v2) usage and limits when it runs under one, else the host's
// figures from procfs. A CPU figure is the load since the previous sample of
// the same meter and kind, so the first sample of each kind reports 0 %.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace orvex {

struct LoadReading {
  enum Source : std::uint8_t { kNone = 0, kControlGroup = 1, kHost = 2 };

  // Percent of what the engine may use: its quota, else all host cores, and
  // never more cores than its cpuset holds.
  double cpuPercent = 0;
  // Percent of the memory limit, else of the host's total memory (of the
  // smaller of the two when the limit is above what the host has).
  double memoryPercent = 0;
  // The control group's CPU quota in thousandths of a core; 0 = no limit.
  std::uint32_t cpuLimitMillicores = 0;
  // The control group's memory limit; 0 = no limit.
  std::uint64_t memoryLimitBytes = 0;
  std::uint64_t memoryUsedBytes = 0;
  std::uint8_t source = kNone;
};

// Keeps the previous samples; one meter belongs to one caller at a time.
class LoadMeter {
 public:
  // hostCores 0 means the host's hardware concurrency (at least 1).
  LoadMeter(std::filesystem::path controlGroupRoot, std::filesystem::path procRoot,
            unsigned hostCores = 0);

  // The control group's reading, else the host's, else all zeros (source 0).
  LoadReading Sample();
  std::optional<LoadReading> SampleCgroup(std::chrono::steady_clock::time_point now);
  std::optional<LoadReading> SampleHost();

 private:
  struct CgroupSample {
    std::uint64_t usageUsec = 0;
    std::chrono::steady_clock::time_point time;
  };
  struct HostSample {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
  };

  std::filesystem::path controlGroupRoot_;
  std::filesystem::path procRoot_;
  unsigned hostCores_;
  std::optional<CgroupSample> previousCgroup_;
  std::optional<HostSample> previousHost_;
};

}  // namespace orvex
