/*
 * Measures CPU and memory load, preferring the figures of the control group and falling back to
 * those of the whole host when the group's files cannot be used. CPU use comes from counters that
 * only grow, so each percentage is the change since the previous successful sample from the same
 * source, and a first sample sets none. The two sources keep separate previous samples, so
 * switching between them never mixes microseconds with ticks. Sample updates that state without
 * locking.
 */
#include "system/LoadMeter.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>

#include "system/LoadFiles.h"

namespace orvex {
namespace {

std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads to the end of the stream instead of asking for a size, because procfs files report a
  // size of 0.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The whole must be above 0, which callers check first. Only the lower end is clamped, so a result
// may exceed 100.
double Percent(double part, double whole) { return std::max(part / whole * 100.0, 0.0); }

}  // namespace

LoadMeter::LoadMeter(std::filesystem::path controlGroupRoot, std::filesystem::path procRoot,
                     unsigned hostCores)
    : controlGroupRoot_(std::move(controlGroupRoot)),
      procRoot_(std::move(procRoot)),
      hostCores_(hostCores != 0 ? hostCores : std::max(1u, std::thread::hardware_concurrency())) {}

LoadReading LoadMeter::Sample() {
  if (auto reading = SampleCgroup(std::chrono::steady_clock::now())) return *reading;
  if (auto reading = SampleHost()) return *reading;
  return LoadReading{};
}

std::optional<LoadReading> LoadMeter::SampleCgroup(std::chrono::steady_clock::time_point now) {
  const auto cpuStat = ReadWholeFile(controlGroupRoot_ / "cpu.stat");
  const auto memoryCurrent = ReadWholeFile(controlGroupRoot_ / "memory.current");
  if (!cpuStat || !memoryCurrent) return std::nullopt;
  const auto usage = load_files::CpuUsageUsec(*cpuStat);
  const auto current = load_files::Number(*memoryCurrent);
  // Leaving before previousCgroup_ is touched is harmless: the next good sample measures both
  // usage and time from the older one.
  if (!usage || !current) return std::nullopt;

  LoadReading reading;
  double usableCores = hostCores_;
  if (const auto cpuMax = ReadWholeFile(controlGroupRoot_ / "cpu.max")) {
    if (const auto limit = load_files::CpuLimitCores(*cpuMax)) {
      usableCores = *limit;
      // Rounds to the nearest thousandth of a core, so 1.5 cores is 1500. The cap comes before the
      // cast, since converting a double too large for the target type is undefined.
      const double millicores = std::floor(*limit * 1000.0 + 0.5);
      reading.cpuLimitMillicores = static_cast<std::uint32_t>(
          std::min(millicores, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
    }
  }

  // A group held to some of the host's cores (its cpuset, as a container
  // started on chosen cores) can use those alone, whatever its quota allows.
  if (const auto cpus = ReadWholeFile(controlGroupRoot_ / "cpuset.cpus.effective")) {
    // Only the divisor shrinks: with a quota of 4 cores and a cpuset of 2, the percentage is
    // judged against 2 while cpuLimitMillicores still says 4000.
    if (const auto count = load_files::CpuListCount(*cpus); count && *count != 0)
      usableCores = std::min(usableCores, static_cast<double>(*count));
  }

  // A counter lower than before would wrap in the unsigned subtraction, so that round sets no
  // percentage and only stores a new baseline.
  if (previousCgroup_ && *usage >= previousCgroup_->usageUsec) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(now - previousCgroup_->time).count();
    // Core-microseconds available in the interval: 500000 used over one second on 2 cores is
    // 500000 of 2000000, or 25 %.
    const double capacity = usableCores * static_cast<double>(elapsed);
    if (capacity > 0) {
      reading.cpuPercent = Percent(static_cast<double>(*usage - previousCgroup_->usageUsec), capacity);
    }
  }
  previousCgroup_ = CgroupSample{*usage, now};

  std::uint64_t inactive = 0;
  if (const auto memoryStat = ReadWholeFile(controlGroupRoot_ / "memory.stat")) {
    inactive = load_files::KeyedValue(*memoryStat, "inactive_file").value_or(0);
  }
  // Inactive file cache can be reclaimed by the kernel under pressure, so it is not counted as
  // used. The files are read at different moments, so inactive may exceed current; the result is
  // then 0.
  reading.memoryUsedBytes = *current >= inactive ? *current - inactive : 0;

  std::optional<std::uint64_t> memoryLimit;
  if (const auto memoryMax = ReadWholeFile(controlGroupRoot_ / "memory.max")) {
    memoryLimit = load_files::MemoryMax(*memoryMax);
  }
  std::optional<std::uint64_t> hostTotal;
  if (const auto meminfo = ReadWholeFile(procRoot_ / "meminfo")) {
    hostTotal = load_files::MeminfoBytes(*meminfo, "MemTotal");
    if (hostTotal && *hostTotal == 0) hostTotal.reset();
  }
  // A missing, "max" or zero limit falls through to the host's total; with neither known,
  // memoryPercent is left unset.
  if (memoryLimit && *memoryLimit != 0) {
    reading.memoryLimitBytes = *memoryLimit;
    // A limit above the host's memory is never reached: the group runs out
    // with the host, so its use is judged against the smaller of the two (a
    // container given 64 GiB on a host of 16 GiB read 25 % used while the
    // host's memory was full).
    const std::uint64_t usable = hostTotal ? std::min(*memoryLimit, *hostTotal) : *memoryLimit;
    reading.memoryPercent = Percent(static_cast<double>(reading.memoryUsedBytes), static_cast<double>(usable));
  } else if (hostTotal) {
    reading.memoryPercent = Percent(static_cast<double>(reading.memoryUsedBytes), static_cast<double>(*hostTotal));
  }
  reading.source = LoadReading::kControlGroup;
  return reading;
}

std::optional<LoadReading> LoadMeter::SampleHost() {
  const auto stat = ReadWholeFile(procRoot_ / "stat");
  const auto meminfo = ReadWholeFile(procRoot_ / "meminfo");
  if (!stat || !meminfo) return std::nullopt;
  const auto ticks = load_files::ProcStatCpu(*stat);
  const auto total = load_files::MeminfoBytes(*meminfo, "MemTotal");
  if (!ticks || !total) return std::nullopt;

  LoadReading reading;
  // The total must have grown, which rules out division by zero, and busy must not have fallen,
  // which rules out wrap-around. Busy up 50 while total is up 200 gives 25 %.
  if (previousHost_ && previousHost_->total < ticks->total && previousHost_->busy <= ticks->busy) {
    reading.cpuPercent = Percent(static_cast<double>(ticks->busy - previousHost_->busy),
                                 static_cast<double>(ticks->total - previousHost_->total));
  }
  previousHost_ = HostSample{ticks->busy, ticks->total};

  const auto available = load_files::MeminfoBytes(*meminfo, "MemAvailable");
  // Without MemAvailable, or when it is not below the total, use is reported as 0.
  reading.memoryUsedBytes = (available && *available < *total) ? *total - *available : 0;
  if (*total > 0) {
    reading.memoryPercent = Percent(static_cast<double>(reading.memoryUsedBytes), static_cast<double>(*total));
  }
  reading.source = LoadReading::kHost;
  return reading;
}

}  // namespace orvex
