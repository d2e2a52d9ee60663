#pragma once

// The stored record of an inbound AES67 stream (section "inboundAudioStreams").
// Its JSON form is also how the NMOS connection manager describes a stream it
// starts. A record built from a bad definition is still built; isValid() says
// whether it can be started.

#include <cstdint>
#include <string>
#include <vector>

#include "config/IConfig.h"
#include "config/RemoteAddressConfig.h"

namespace audio_worker {
class InboundAudioStream;
}

class InboundAudioStreamConfig : public IConfig {
 public:
  std::uint64_t session_id = 0;  // holds the 32-bit session id
  RemoteAddressConfig source_address;
  std::uint32_t session_version = 0;
  std::uint8_t number_of_channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t packet_time = 0;  // PacketTime 1..7, 7 custom
  std::uint32_t packet_time_custom_microseconds = 0;
  std::uint64_t audio_format = 0;  // audio format code (2 L16, 4 L24, ...)
  std::vector<std::string> labels;
  std::string stream_name = "Not Set";
  std::int64_t provisioned_at = 0;
  bool redundant_leg = false;
  std::int32_t encryption_method = 0;  // EncryptionMethod

  InboundAudioStreamConfig() { UpdateValidity(); }
  // Reads the stored object (also the older flat source keys). Throws
  // std::runtime_error for a key of the wrong JSON type.
  explicit InboundAudioStreamConfig(nlohmann::json value);
  explicit InboundAudioStreamConfig(const audio_worker::InboundAudioStream& message);

  bool isValid() const override { return valid_; }
  nlohmann::json get_json_object() const override;
  void ToProto(audio_worker::InboundAudioStream* message) const;

  // Recomputes the validity flag after the fields were changed directly.
  void UpdateValidity();

 private:
  bool valid_ = false;
};
