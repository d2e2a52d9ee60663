#pragma once

// One key of a stored panel: its position and label, the channels it talks to
// and listens to, and what pressing it does.

#include <cstdint>
#include <string>
#include <vector>

#include "config/IConfig.h"
#include "config/ProtoAudioChannel.h"

class KeyConfiguration : public IConfig {
 public:
  std::uint32_t key_position = 0;
  std::string label;
  std::vector<ProtoAudioChannel> talk_channels;
  std::vector<ProtoAudioChannel> listen_channels;
  std::uint32_t activation = 0;  // Activation: 1 talk, 2 listen, 0 none

  KeyConfiguration() = default;
  // Channel lists are arrays of objects (null or an empty object: none).
  // Throws std::runtime_error for a key or a channel of the wrong JSON type.
  explicit KeyConfiguration(nlohmann::json value);
  // Empty channel lists are written as null.
  nlohmann::json get_json_object() const override;
};
