#pragma once

// What the NMOS engine tests share: the settings of an engine whose NMOS node
// serves on a port of the test's choosing, and one channel of the big-endian
// 24-bit samples a GStreamer L24 receiver writes.

#include <cstdint>
#include <string>
#include <vector>

#include "support/RtpPacket.h"

namespace orvex::testing {

inline std::string NmosSettings(const std::string& address, int port, int events_port) {
  return "audio_interface_address = " + address + "\nptp_interface_address = " + address +
         "\nmdns_enabled = false\n[nmos]\nnmos_enabled = true\nnmos_port = " + std::to_string(port) +
         "\nnmos_events_port = " + std::to_string(events_port) + "\n";
}

inline std::vector<float> L24Channel(const std::string& bytes, unsigned channels, unsigned channel) {
  std::vector<float> out;
  for (std::size_t i = 0; i + 3 * channels <= bytes.size(); i += 3 * channels)
    out.push_back(L24Sample(reinterpret_cast<const std::uint8_t*>(bytes.data() + i + 3 * channel)));
  return out;
}

}  // namespace orvex::testing
