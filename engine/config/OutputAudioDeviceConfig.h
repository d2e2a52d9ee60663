#pragma once

// The stored record of a local output device stream.

#include <cstdint>
#include <string>

#include "config/PacketLossConcealmentConfig.h"

struct OutputAudioDeviceConfig {
  std::int32_t device_id = 0;
  std::uint32_t out_channels = 2;
  std::uint32_t sample_rate = 48000;
  std::string stream_name;
  std::int64_t provisioned_at = 0;
  PacketLossConcealmentConfig packet_loss_concealment;
  std::string device_uid;
  std::string device_name;

  // The first problem, empty when valid.
  std::string validation_error() const;
};
