#include "nmos/NmosNode.h"

namespace nmos {

nlohmann::json NmosNode::to_json() const {
  nlohmann::json j = NmosResource::to_json();
  j["href"] = protocol + "://" + host + ":" + std::to_string(port) + "/";
  j["hostname"] = host;
  j["caps"] = nlohmann::json::object();
  j["api"] = {{"versions", {"v1.3"}},
              {"endpoints", nlohmann::json::array({{{"host", host}, {"port", port}, {"protocol", protocol}}})}};
  j["services"] = nlohmann::json::array();
  nlohmann::json clock = {{"name", clock_name}};
  if (ptp_clock) {
    clock["ref_type"] = "ptp";
    clock["traceable"] = traceable;
    clock["version"] = "IEEE1588-2008";
    clock["gmid"] = gmid.empty() ? kNoGrandmaster : gmid;
    clock["locked"] = locked;
  } else {
    clock["ref_type"] = "internal";
  }
  j["clocks"] = nlohmann::json::array({clock});
  j["interfaces"] = nlohmann::json::array(
      {{{"name", interface_name},
        {"chassis_id", TextOrNull(chassis_id)},
        {"port_id", port_id}}});
  return j;
}

}  // namespace nmos
