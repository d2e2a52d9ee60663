#pragma once

// The stored record of one inbound audio stream (one leg of a session).

#include <cstdint>
#include <string>

#include "config/RemoteAddressConfig.h"

struct InboundAudioStreamConfig {
  std::uint32_t session_id = 0;
  RemoteAddressConfig remote_address;  // the source (unicast sender or multicast group) and local port
  std::uint32_t session_version = 0;
  std::uint8_t number_of_channels = 0;
  std::uint32_t sample_rate = 48000;
  std::int32_t packet_time = 3;  // PacketTime: 1 125 us, 2 250 us, 3 1 ms, 4 4 ms, 5 10 ms, 6 20 ms, 7 custom
  std::uint32_t packet_time_custom_microseconds = 0;
  std::uint64_t audio_format = 4;  // AudioPayloadFormat
  std::string stream_name;
  std::uint64_t provisioned_at = 0;
  bool redundant_leg = false;
  std::int32_t encryption_method = 0;  // EncryptionMethod: 0 none, 1 ML-KEM, 2 SRT, 3 ML-KEM group
  std::string key_exchange_endpoint;

  // The first problem of the definition as a sentence for the user; empty when valid.
  std::string validation_error() const;
};
