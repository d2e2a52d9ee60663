#pragma once

// One source channel recorded into one channel of a recording (section
// "recordingChannels").

#include <cstdint>

#include "config/IConfig.h"

class RecordingChannelConfig : public IConfig {
 public:
  std::int64_t recording_id = 0;  // as the API's int64 recording id
  std::int32_t recording_channel_index = 0;
  std::int32_t entity_type = 0;  // of the source channel
  std::uint32_t session_id = 0;
  std::int32_t channel_index = 0;
  float gain = 0;  // dB, -72..+18

  RecordingChannelConfig() = default;
  // Throws std::runtime_error for a key of the wrong JSON type.
  explicit RecordingChannelConfig(nlohmann::json value);
  nlohmann::json get_json_object() const override;
};
