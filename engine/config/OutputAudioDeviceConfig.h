#pragma once

// The stored records of local output device streams (section
// "outputAudioDevices") and of the routes of source channels to their
// channels (section "remoteChannelsToOutputDevices").

#include <cstdint>
#include <string>

#include "config/IConfig.h"
#include "config/PacketLossConcealmentConfig.h"

namespace audio_worker {
class OutputDeviceAudio;
}

class OutputAudioDeviceConfig : public IConfig {
 public:
  std::int32_t device_id = 0;
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::string stream_name;
  std::int64_t provisioned_at = 0;
  PacketLossConcealmentConfig packet_loss_concealment;
  std::string device_uid;
  std::string device_name;

  OutputAudioDeviceConfig() = default;
  // Throws std::runtime_error for a key of the wrong JSON type.
  explicit OutputAudioDeviceConfig(nlohmann::json value);
  explicit OutputAudioDeviceConfig(const audio_worker::OutputDeviceAudio& message);

  nlohmann::json get_json_object() const override;
  void ToProto(audio_worker::OutputDeviceAudio* message) const;
};
