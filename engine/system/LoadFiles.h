#pragma once

// Parsers of the kernel's control-group v2 and procfs text files. Each takes
// the file's text and gives its value, or nothing when the text does not hold
// one, so they work on any text and never fail loudly.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::load_files {

struct CpuTicks {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// Decimal digits only after trimming blanks, tabs, CR and LF; fits 64 bits.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text);
// The number after the first "key value" line whose first field is the key.
std::optional<std::uint64_t> KeyedValue(std::string_view text, std::string_view key);
// usage_usec of cpu.stat.
std::optional<std::uint64_t> CpuUsageUsec(std::string_view text);
// quota / period of cpu.max; nothing for "max" or anything malformed or 0.
std::optional<double> CpuLimitCores(std::string_view text);
// How many processors a cpuset list names ("0-3,8,10-11" is 7, as in
// cpuset.cpus.effective); nothing when empty or malformed.
std::optional<std::uint64_t> CpuListCount(std::string_view text);
// memory.max; nothing for "max".
std::optional<std::uint64_t> MemoryMax(std::string_view text);
// A file that holds one number (memory.current).
std::optional<std::uint64_t> Number(std::string_view text);
// The value of the meminfo line labelled key, in bytes ("kB" multiplies by 1024).
std::optional<std::uint64_t> MeminfoBytes(std::string_view text, std::string_view key);
// Busy and total ticks of the aggregate "cpu" line of procfs stat.
std::optional<CpuTicks> ProcStatCpu(std::string_view text);
// Busy and total ticks of each "cpuN" line of procfs stat, in file order.
std::vector<CpuTicks> ProcStatCpus(std::string_view text);
// The 1, 5 and 15 minute load averages of procfs loadavg; nothing unless all three read.
std::optional<std::array<double, 3>> ProcLoadAverage(std::string_view text);

struct Mount {
  std::string mount_point;  // octal escapes ("\040" for a space) decoded
  std::string type;
};
// The mounts of procfs mounts (or mtab), in file order.
std::vector<Mount> ProcMounts(std::string_view text);

struct InterfaceCounters {
  std::string name;
  std::uint64_t rx_bytes = 0, rx_packets = 0, rx_errors = 0, rx_dropped = 0;
  std::uint64_t tx_bytes = 0, tx_packets = 0, tx_errors = 0, tx_dropped = 0;
};
// The interfaces of procfs net/dev, in file order; the two header lines and
// malformed lines are skipped.
std::vector<InterfaceCounters> ProcNetDev(std::string_view text);

}  // namespace orvex::load_files
