#pragma once

// One reading of the host's figures that the engine watches and reports:
// CPU ticks, load, memory and swap, mounted file systems, network interface
// counters and the engine process's own use, and the host's facts that do
// not change while it runs (system, kernel, name, CPU model). The interface
// lets the health monitor and the system information stream judge fixture
// readings in tests; LinuxHostReader reads the real host.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "system/LoadFiles.h"

namespace orvex {

struct HostReading {
  struct Disk {
    std::string mount_point;
    std::string type;
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;  // available to unprivileged users
    std::uint64_t used_bytes = 0;
    double used_percent = 0;  // of what an unprivileged user can use, as df shows it
  };

  struct Interface {
    load_files::InterfaceCounters counters;
    bool up = true;  // an interface whose state cannot be read counts as up
    bool loopback = false;
    std::uint64_t link_speed_bps = 0;  // 0 when the interface reports none
  };

  // Aggregate busy and total ticks since boot; absent when unreadable.
  std::optional<load_files::CpuTicks> cpu;
  // The same for each CPU, in CPU order; empty when unreadable.
  std::vector<load_files::CpuTicks> cpus;
  std::uint32_t cpu_count = 0;
  std::optional<std::array<double, 3>> load_average;  // 1, 5 and 15 minutes
  std::optional<std::int64_t> boot_time_unix_s;
  std::uint64_t memory_total_bytes = 0;
  std::uint64_t memory_available_bytes = 0;
  std::uint64_t swap_total_bytes = 0;
  std::uint64_t swap_free_bytes = 0;
  std::vector<Disk> disks;
  std::vector<Interface> interfaces;
  // The engine process: user and system CPU time, resident size, threads.
  std::optional<std::uint64_t> process_cpu_ns;
  std::uint64_t process_resident_bytes = 0;
  std::uint32_t process_threads = 0;
};

// What the host is; read once per sampler. Unreadable facts stay empty.
struct HostFacts {
  std::string os_name;
  std::string os_version;
  std::string kernel_version;
  std::string hostname;
  std::string architecture;
  std::string cpu_model;
};

class HostReader {
 public:
  virtual ~HostReader() = default;
  // Never fails: what cannot be read stays 0 or empty.
  virtual HostReading Read() = 0;
  virtual HostFacts Facts() { return {}; }
};

using HostReaderPtr = std::unique_ptr<HostReader>;

}  // namespace orvex
