#pragma once

// The label of one audio channel (section "channelLabels").

#include <cstdint>
#include <string>

#include "config/IConfig.h"

class ChannelLabelConfig : public IConfig {
 public:
  std::int32_t entity_type = 0;  // EntityType of the channel's entity
  std::uint32_t session_id = 0;
  std::int32_t channel_index = 0;
  std::string label;

  ChannelLabelConfig() = default;
  // Throws std::runtime_error for a key of the wrong JSON type.
  explicit ChannelLabelConfig(nlohmann::json value);
  nlohmann::json get_json_object() const override;
};
