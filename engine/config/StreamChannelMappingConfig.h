#pragma once

// One channel of an incoming stream of the stream router copied to one channel
// of an outgoing stream, at a level (section "streamRoutingMappings").

#include <cstdint>

#include "config/IConfig.h"

namespace audio_worker {
class StreamChannelMapping;
}

class StreamChannelMappingConfig : public IConfig {
 public:
  std::uint32_t incoming_stream_id = 0;
  std::int32_t incoming_channel_index = 0;
  std::uint32_t outgoing_stream_id = 0;
  std::int32_t outgoing_channel_index = 0;
  float gain = 0;  // dB, -72..+18

  StreamChannelMappingConfig() = default;
  // Throws std::runtime_error for a key of the wrong JSON type.
  explicit StreamChannelMappingConfig(nlohmann::json value);
  explicit StreamChannelMappingConfig(const audio_worker::StreamChannelMapping& message);

  nlohmann::json get_json_object() const override;
  void ToProto(audio_worker::StreamChannelMapping* message) const;
};
