#pragma once

// The stored records of a local input device stream and its direct out.

#include <cstdint>
#include <string>
#include <vector>

#include "config/OutboundAudioStreamConfig.h"
#include "config/RemoteAddressConfig.h"

// Sends the device's audio straight to the network through a push-mode
// outbound stream, without passing through the channel pool.
struct InputDirectOutConfig {
  bool enabled = false;
  std::uint32_t session_id = 0;
  std::vector<RemoteAddressConfig> destinations;
  std::uint64_t codec = 4;  // AudioPayloadFormat
  std::int32_t packet_time = kPacketTime1ms;
  std::uint32_t packet_time_custom_microseconds = 0;
  std::int32_t encryption = 0;

  // The first problem, empty when valid or not enabled.
  std::string validation_error(std::uint32_t channels, std::uint32_t sample_rate) const;
  // The push-mode outbound stream that carries the device's audio.
  OutboundAudioStreamConfig ToOutboundConfig(std::uint32_t channels, std::uint32_t sample_rate,
                                             const std::string& stream_name, std::int64_t provisioned_at) const;
};

struct InputAudioDeviceConfig {
  std::uint32_t session_id = 0;
  std::uint32_t device_id = 0;
  std::uint32_t number_of_channels = 2;
  std::uint32_t sample_rate = 48000;
  std::string stream_name;
  std::int64_t provisioned_at = 0;
  std::string device_uid;
  std::string device_name;
  InputDirectOutConfig direct_out;

  // The first problem, empty when valid.
  std::string validation_error() const;
};
