#pragma once

#include <cstdint>
#include <string>

namespace orvex {

// The gPTP port's published state, as the PTP status service reports it.
struct GptpSnapshot {
  bool enabled = false;
  bool running = false;
  bool synced = false;
  bool as_capable = false;
  bool grandmaster = false;
  std::string grandmaster_identity;
  std::string interface_name;
  std::string timestamping;
  std::string detail;
  // The servo's last error while a master is followed, else 0.
  std::int64_t offset_ns = 0;
  // The link delay while it counts (renewed within 4 s), else 0.
  std::int64_t neighbor_prop_delay_ns = 0;
  std::uint8_t domain = 0;
};

}  // namespace orvex
