/*
 * Adds a flow's members to the base resource's JSON, some of them by format.
 */
#include "nmos/NmosFlow.h"

namespace nmos {

nlohmann::json NmosFlow::to_json() const {
  nlohmann::json j = NmosResource::to_json();
  j["device_id"] = device_id;
  j["source_id"] = source_id;
  j["format"] = format;
  j["media_type"] = media_type;
  j["parents"] = parents;
  if (format == kFormatData && !event_type.empty()) j["event_type"] = event_type;
  if (format == kFormatAudio) {
    j["bit_depth"] = bit_depth;
    // The rate is published as a fraction: 48000 becomes 48000/1.
    j["sample_rate"] = {{"numerator", sample_rate}, {"denominator", 1}};
  }
  return j;
}

}  // namespace nmos
