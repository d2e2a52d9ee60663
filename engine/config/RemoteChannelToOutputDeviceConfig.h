#pragma once

// One route of a source channel to one channel of an output device, at a
// level (section "remoteChannelsToOutputDevices").

#include <cstdint>
#include <string>

#include "config/IConfig.h"

namespace audio_worker {
class RemoteChannelToOutputDeviceAudio;
}

class RemoteChannelToOutputDeviceConfig : public IConfig {
 public:
  std::uint32_t entity_type = 0;  // EntityType of the source: 1..16 and 18, else 0
  std::uint32_t session_id = 0;
  std::int32_t channels_index = 0;  // stored as "channels_index", with an s
  std::int32_t device_id = 0;
  std::int32_t output_device_channels_index = 0;
  std::int32_t gain = 0;  // dB, -72..+18

  RemoteChannelToOutputDeviceConfig() = default;
  // Throws std::runtime_error for a key of the wrong JSON type.
  explicit RemoteChannelToOutputDeviceConfig(nlohmann::json value);
  explicit RemoteChannelToOutputDeviceConfig(const audio_worker::RemoteChannelToOutputDeviceAudio& message);

  nlohmann::json get_json_object() const override;
  void ToProto(audio_worker::RemoteChannelToOutputDeviceAudio* message) const;
  // The route the record makes (its source and the device channel it feeds)
  // as config_delta::RouteKey names it: a section naming one route twice runs
  // its later record.
  std::string RouteKey() const;
};
