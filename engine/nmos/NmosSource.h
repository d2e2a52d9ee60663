#pragma once

#include <string>
#include <vector>

#include "nmos/NmosResource.h"

namespace nmos {

// The format URNs of the node's sources and flows.
inline constexpr const char* kFormatAudio = "urn:x-nmos:format:audio";
inline constexpr const char* kFormatData = "urn:x-nmos:format:data";

// An audio source (one label per channel) or an event source (its event type).
class NmosSource : public NmosResource {
 public:
  nlohmann::json to_json() const override;

  std::string device_id;
  std::string clock_name = "clk0";
  std::string format = kFormatAudio;
  std::vector<std::string> channels;
  std::vector<std::string> parents;
  std::string event_type;
};

}  // namespace nmos
