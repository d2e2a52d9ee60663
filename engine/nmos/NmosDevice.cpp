/*
 * Builds the device's JSON on top of the base resource's members; controls is an array even when
 * empty.
 */
#include "nmos/NmosDevice.h"

namespace nmos {

nlohmann::json NmosDevice::to_json() const {
  nlohmann::json j = NmosResource::to_json();
  j["type"] = type;
  j["node_id"] = node_id;
  j["senders"] = senders;
  j["receivers"] = receivers;
  j["controls"] = nlohmann::json::array();
  for (const auto& control : controls) j["controls"].push_back(control);
  return j;
}

}  // namespace nmos
