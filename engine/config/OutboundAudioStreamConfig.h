#pragma once

// The stored record of an outbound AES67 stream (section "outboundAudioStreams").

#include <cstdint>
#include <string>
#include <vector>

#include "config/IConfig.h"
#include "config/PacketLossConcealmentConfig.h"
#include "config/RemoteAddressConfig.h"

namespace audio_worker {
class OutboundAudioStream;
}

class OutboundAudioStreamConfig : public IConfig {
 public:
  std::uint32_t session_id = 0;
  std::vector<RemoteAddressConfig> remote_addresses;
  std::uint32_t session_version = 0;
  std::uint8_t number_of_channels = 0;
  std::uint32_t sample_rate = 0;
  std::string stream_name;
  std::uint64_t packet_time = 0;  // PacketTime 1..7, 7 custom
  std::uint32_t packet_time_custom_microseconds = 0;
  std::uint64_t audio_format = 0;  // audio format code
  std::int32_t encryption_method = 0;  // EncryptionMethod: 0 none, 1 ML-KEM, 2 SRT AES, 3 ML-KEM group
  std::int64_t provisioned_at = 0;
  PacketLossConcealmentConfig packet_loss_concealment;

  // Filled only by the engine's own builders of outbound streams; neither
  // stored nor converted. The Opus encoder choice joins them with the audio core.
  std::string key_exchange_endpoint;  // given to destinations without security under ML-KEM
  std::uint8_t mode = 0;              // 1: a direct out fed by its input device

  OutboundAudioStreamConfig() = default;
  // Throws std::runtime_error for a key of the wrong JSON type.
  explicit OutboundAudioStreamConfig(nlohmann::json value);
  explicit OutboundAudioStreamConfig(const audio_worker::OutboundAudioStream& message);

  nlohmann::json get_json_object() const override;
  void ToProto(audio_worker::OutboundAudioStream* message) const;
};
