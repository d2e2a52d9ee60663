#pragma once

// The packet-loss concealment settings of one sink (stored object
// "packet_loss_concealment").

#include <cstdint>

struct PacketLossConcealmentConfig {
  bool enabled = false;
  std::uint32_t fade_after_lost_packets = 4;
  std::uint32_t restore_after_packets = 8;
  std::uint32_t fade_milliseconds = 20;
  bool ltc_enabled = false;
  std::int32_t ltc_channel = 0;  // one-based

  // The first reason the settings cannot be used for `channels` channels;
  // empty when they can (also when concealment is off).
  const char* problem(std::uint32_t channels) const {
    if (!enabled) return "";
    if (fade_after_lost_packets == 0) return "packet loss concealment needs at least 1 lost packet before fading";
    if (ltc_enabled && (ltc_channel < 1 || static_cast<std::uint32_t>(ltc_channel) > channels))
      return "the LTC channel must be one of the item's channels";
    return "";
  }
};
