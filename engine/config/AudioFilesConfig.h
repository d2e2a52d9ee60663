#pragma once

// One audio file player (section "audioFiles"): the file, repeat, automatic
// start, gain, timing and channel count. The audio file service builds it
// from its message.

#include <cstdint>
#include <string>

#include "config/IConfig.h"

class AudioFilesConfig : public IConfig {
 public:
  std::uint32_t session_id = 0;
  std::string file_location;
  bool repeat = false;
  bool auto_play = false;
  std::int32_t gain = 0;  // dB, -72..+18
  std::int32_t duration = 0;
  std::uint64_t start_time = 0;
  std::uint32_t channel_count = 0;

  AudioFilesConfig() = default;
  // Throws std::runtime_error for a key of the wrong JSON type.
  explicit AudioFilesConfig(nlohmann::json value);
  nlohmann::json get_json_object() const override;
};
