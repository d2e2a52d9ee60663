#pragma once

// The stored records of local input device streams (section
// "inputAudioDevices"), each with an optional direct out that sends the
// captured channels straight to the network.

#include <cstdint>
#include <string>
#include <vector>

#include "config/IConfig.h"
#include "config/RemoteAddressConfig.h"

namespace audio_worker {
class InputDeviceAudioStream;
class InputDirectOut;
class RemoteAddress;
}  // namespace audio_worker

struct InputDirectOutConfig {
  bool enabled = false;
  std::uint32_t session_id = 0;
  std::vector<RemoteAddressConfig> destinations;
  std::int32_t codec = 2;        // the API's Codec: L24
  std::int32_t packet_time = 3;  // the API's PacketTime: 1 ms
  std::uint32_t packet_time_custom_microseconds = 0;
  std::int32_t encryption = 0;  // EncryptionMethod

  InputDirectOutConfig() = default;
  // Throws std::runtime_error for a key of the wrong JSON type.
  explicit InputDirectOutConfig(const nlohmann::json& value);
  explicit InputDirectOutConfig(const audio_worker::InputDirectOut& message);
  nlohmann::json get_json_object() const;
  void ToProto(audio_worker::InputDirectOut* message) const;

  // One destination as its message: address, port, interface, protocol, TCP
  // role, SRT settings for SRT and security when set; no clock reference,
  // media transport, AVB settings or sender filter.
  static void DestinationToProto(const RemoteAddressConfig& destination, audio_worker::RemoteAddress* message);
};

class InputAudioDeviceConfig : public IConfig {
 public:
  std::uint32_t session_id = 0;
  std::uint32_t device_id = 0;  // the audio back end's device number
  std::uint32_t number_of_channels = 0;
  std::uint32_t sample_rate = 0;
  std::string stream_name;
  std::int64_t provisioned_at = 0;
  std::string device_uid;
  std::string device_name;
  InputDirectOutConfig direct_out;

  InputAudioDeviceConfig() = default;
  // Throws std::runtime_error for a key of the wrong JSON type.
  explicit InputAudioDeviceConfig(nlohmann::json value);
  explicit InputAudioDeviceConfig(const audio_worker::InputDeviceAudioStream& message);

  nlohmann::json get_json_object() const override;
  void ToProto(audio_worker::InputDeviceAudioStream* message) const;
};
