#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nmos/NmosSource.h"

namespace nmos {

// An audio flow (media type, bit depth, sample rate) or an event flow.
class NmosFlow : public NmosResource {
 public:
  nlohmann::json to_json() const override;

  std::string device_id;
  std::string source_id;
  std::string format = kFormatAudio;
  std::string media_type = "audio/L24";
  std::int32_t bit_depth = 24;
  std::uint32_t sample_rate = 48000;
  std::vector<std::string> parents;
  std::string event_type;
};

}  // namespace nmos
