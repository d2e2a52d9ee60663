/*
 * Extends the base resource's JSON by format: audio gets a channels array, empty when there are no
 * labels, and data gets event_type unless that is empty.
 */
#include "nmos/NmosSource.h"

namespace nmos {

nlohmann::json NmosSource::to_json() const {
  nlohmann::json j = NmosResource::to_json();
  j["device_id"] = device_id;
  j["caps"] = nlohmann::json::object();
  j["format"] = format;
  j["clock_name"] = clock_name;
  j["parents"] = parents;
  if (format == kFormatData && !event_type.empty()) j["event_type"] = event_type;
  if (format == kFormatAudio) {
    j["channels"] = nlohmann::json::array();
    for (const auto& channel : channels) j["channels"].push_back({{"label", channel}});
  }
  return j;
}

}  // namespace nmos
