#pragma once

// The stored record of one outbound AES67 stream (section "outboundAudioStreams"),
// and the packet-time table that every stream shares.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/OpusEncoderSettings.h"
#include "config/IConfig.h"
#include "config/PacketLossConcealmentConfig.h"
#include "config/RemoteAddressConfig.h"
#include "config/StreamValidation.h"

namespace audio_worker {
class OutboundAudioStream;
}

// PacketTime values of the API.
enum PacketTimeCode : std::int32_t {
  kPacketTimeUnknown = 0,
  kPacketTime125us = 1,
  kPacketTime250us = 2,
  kPacketTime1ms = 3,
  kPacketTime4ms = 4,
  kPacketTime10ms = 5,
  kPacketTime20ms = 6,
  kPacketTimeCustom = 7,
};

// Frames in one packet at the rate (truncated; 0 for a rate of 0, a custom
// time of 0 or an unknown code).
std::uint32_t PacketTimeFrames(std::uint32_t sample_rate, std::int32_t packet_time, std::uint32_t custom_us);
// The packet period in milliseconds (1 for an unknown code).
float PacketTimePeriodMs(std::int32_t packet_time, std::uint32_t custom_us);


class OutboundAudioStreamConfig : public IConfig {
 public:
  std::uint32_t session_id = 0;
  std::vector<RemoteAddressConfig> remote_addresses;
  std::uint32_t session_version = 0;
  std::int32_t number_of_channels = 2;  // as the API's int32; 0-256 accepted
  std::uint32_t sample_rate = 48000;
  std::string stream_name;
  std::int32_t packet_time = kPacketTime1ms;
  std::uint32_t packet_time_custom_microseconds = 0;
  std::uint64_t audio_format = 4;  // AudioPayloadFormat: 2 L16, 4 L24, 256 Opus, 258/259 G.711, 260 WavPack
  std::int32_t encryption_method = 0;  // EncryptionMethod: 0 none, 1 ML-KEM, 2 SRT AES, 3 ML-KEM group
  std::int64_t provisioned_at = 0;
  PacketLossConcealmentConfig packet_loss_concealment;

  // Filled only by the engine's own builders of outbound streams; neither
  // stored nor in the API message.
  std::string key_exchange_endpoint;  // given to destinations without security under ML-KEM
  bool opus_low_delay = false;
  // The Opus encoder's settings in place of the low-delay choice (a browser
  // panel's stream gives its user's profile).
  std::optional<OpusEncoderSettings> opus_settings;
  // The most bytes one Opus packet may take besides what the destinations
  // leave (0: no bound of its own): a browser panel's stream has no
  // destination, and its track carries packets of a bounded size.
  std::size_t opus_packet_limit = 0;
  bool push = false;  // frames are pushed by a capture callback instead of mixed (a direct out)

  OutboundAudioStreamConfig() = default;
  // Throws std::runtime_error for a key of the wrong JSON type.
  explicit OutboundAudioStreamConfig(nlohmann::json value);
  explicit OutboundAudioStreamConfig(const audio_worker::OutboundAudioStream& message);

  nlohmann::json get_json_object() const override;
  void ToProto(audio_worker::OutboundAudioStream* message) const;

  // The first problem of the record as a sentence for the user; empty when
  // fine. Resolves every destination's address (BLOCKS on a name lookup):
  // control threads only. With `here` false the destinations' addresses and
  // interfaces are not looked up (see RemoteAddressConfig::destination_error).
  std::string validation_error(bool here = true) const;
};
