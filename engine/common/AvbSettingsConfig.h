#pragma once

// The AVB settings of a stream endpoint (IEEE 1722 stream id, destination MAC,
// VLAN, SR class, interface, transit time, reservation, container bits).

#include <array>
#include <cstdint>
#include <string>

namespace orvex::avb {

struct AvbSettingsConfig {
  std::uint64_t stream_id = 0;
  std::array<std::uint8_t, 6> destination_mac{};
  std::uint16_t vlan_id = 0;
  std::uint8_t vlan_priority = 0;
  std::uint8_t sr_class = 0;
  std::string interface_name;
  std::uint32_t max_transit_time_ns = 0;
  bool reservation_enabled = true;
  std::uint8_t container_bits = 0;

  friend bool operator==(const AvbSettingsConfig&, const AvbSettingsConfig&) = default;
};

}  // namespace orvex::avb
