#pragma once

// The concealment of lost source packets of a stream or an output device
// (stored object "packet_loss_concealment").

#include <cstdint>

#include <nlohmann/json.hpp>

#include "config/delta/ConfigDelta.h"

namespace audio_worker {
class PacketLossConcealment;
}

struct PacketLossConcealmentConfig {
  bool enabled = false;
  std::uint32_t fade_after_lost_packets = config_delta::kConcealmentFadeAfterLostPackets;
  std::uint32_t restore_after_packets = config_delta::kConcealmentRestoreAfterPackets;
  std::uint32_t fade_milliseconds = config_delta::kConcealmentFadeMilliseconds;
  bool ltc_enabled = false;
  std::int32_t ltc_channel = 0;  // counts from 1

  // Reads the key "packet_loss_concealment" of the enclosing record's object;
  // defaults unless it holds an object. Throws std::runtime_error for a value
  // of the wrong JSON type.
  static PacketLossConcealmentConfig FromJson(const nlohmann::json& record_object);
  nlohmann::json ToJson() const;
  // The message's codec and channel count are not kept.
  static PacketLossConcealmentConfig FromProto(const audio_worker::PacketLossConcealment& message);
  void ToProto(audio_worker::PacketLossConcealment* message) const;

  // The first reason the settings cannot be used for `channels` channels;
  // empty when they can (also when concealment is off).
  const char* problem(std::uint32_t channels) const {
    if (!enabled) return "";
    if (fade_after_lost_packets == 0) return "packet loss concealment needs at least 1 lost packet before fading";
    if (ltc_enabled && (ltc_channel < 1 || static_cast<std::uint32_t>(ltc_channel) > channels))
      return "the LTC channel must be one of the item's channels";
    return "";
  }

  friend bool operator==(const PacketLossConcealmentConfig&, const PacketLossConcealmentConfig&) = default;
};
