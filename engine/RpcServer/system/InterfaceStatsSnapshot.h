#pragma once

// The kernel's traffic counters of each interface, as the Linux counter file
// ("/proc/net/dev") lists them, read once per GetNetworkInterfaces call and
// joined with the host's interface list. Nothing is kept between calls.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/LocalInterfaces.h"

namespace audio_worker {
class GetNetworkInterfacesResponse;
}

struct InterfaceStatsSnapshot {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_packets = 0;
  std::uint64_t tx_packets = 0;
  std::uint64_t rx_errors = 0;
  std::uint64_t tx_errors = 0;
  std::uint64_t rx_dropped = 0;
  std::uint64_t tx_dropped = 0;
  std::uint64_t sample_time_unix_ns = 0;
};

using InterfaceStatsMap = std::unordered_map<std::string, InterfaceStatsSnapshot>;

// The counter file's text: the two header lines skipped, then one snapshot
// per line of a name, ':' and sixteen numbers; shorter lines count for
// nothing, and a later line of the same name replaces an earlier one.
InterfaceStatsMap ParseInterfaceStats(std::string_view text, std::uint64_t sample_time_unix_ns);
// The file read and parsed; empty when it cannot be opened.
InterfaceStatsMap ReadInterfaceStats(const std::filesystem::path& path, std::uint64_t sample_time_unix_ns);

// One NetworkInterface per listed interface, in order, with its counters when
// the snapshots hold its name.
void FillNetworkInterfaces(const std::vector<orvex::LocalInterface>& interfaces, const InterfaceStatsMap& stats,
                           audio_worker::GetNetworkInterfacesResponse& response);
