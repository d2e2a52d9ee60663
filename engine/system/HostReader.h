#pragma once

// One reading of the host's figures that the engine watches and reports:
// CPU ticks, memory, mounted file systems and network interface counters.
// The interface lets the health monitor and the system information stream
// judge fixture readings in tests; LinuxHostReader reads the real host.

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

  // Aggregate busy and total ticks since boot; absent when unreadable.
  std::optional<load_files::CpuTicks> cpu;
  std::uint32_t cpu_count = 0;
  std::uint64_t memory_total_bytes = 0;
  std::uint64_t memory_available_bytes = 0;
  std::vector<Disk> disks;
  std::vector<load_files::InterfaceCounters> interfaces;
};

class HostReader {
 public:
  virtual ~HostReader() = default;
  // Never fails: what cannot be read stays 0 or empty.
  virtual HostReading Read() = 0;
};

using HostReaderPtr = std::unique_ptr<HostReader>;

}  // namespace orvex
