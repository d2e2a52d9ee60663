#pragma once

// The stored record of one inbound AES67 stream (one leg of a session;
// section "inboundAudioStreams"). Its JSON form is also how the NMOS connection
// manager describes a stream it starts. A record built from a bad definition is
// still built; isValid() says whether it can be restored, validation_error()
// what the stream services refuse.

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
  std::uint32_t session_id = 0;
  RemoteAddressConfig source_address;  // the source (unicast sender or multicast group) and local port
  std::int64_t session_version = 0;  // the API's whole int64 stream_version
  std::int32_t number_of_channels = 0;  // as the API's int32; 1-256 accepted
  std::uint32_t sample_rate = 48000;
  std::int32_t packet_time = 3;  // PacketTime: 1 125 us, 2 250 us, 3 1 ms, 4 4 ms, 5 10 ms, 6 20 ms, 7 custom
  std::uint32_t packet_time_custom_microseconds = 0;
  std::uint64_t audio_format = 4;  // AudioPayloadFormat (2 L16, 4 L24, ...)
  std::vector<std::string> labels;
  // "Not Set" when a stored object or an API message gives no name; empty for
  // a record the engine builds itself.
  std::string stream_name;
  std::int64_t provisioned_at = 0;
  bool redundant_leg = false;
  std::int32_t encryption_method = 0;  // EncryptionMethod: 0 none, 1 ML-KEM, 2 SRT, 3 ML-KEM group

  // In memory only: neither stored nor in the API message.
  std::string key_exchange_endpoint;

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
  // Why the definition cannot be restored; empty when isValid().
  std::string invalid_reason() const;

  // The first problem of the definition as a sentence for the user; empty when valid.
  std::string validation_error() const;
  // What validation_error() says of a stream of no channels.
  static constexpr const char* kNoChannelsProblem = "an inbound stream needs at least one channel";

 private:
  bool valid_ = false;
};
