#pragma once

#include <cstdint>
#include <string>

namespace orvex {

// What the gPTP port runs with; the audio facade fills it from the settings
// avb_interface_name, gptp_domain, gptp_priority1 and gptp_priority2.
struct GptpConfig {
  std::string interface_name;
  std::uint8_t domain = 0;
  // 255: the port never becomes grandmaster.
  std::uint8_t priority1 = 255;
  std::uint8_t priority2 = 255;
  friend bool operator==(const GptpConfig&, const GptpConfig&) = default;
};

}  // namespace orvex
