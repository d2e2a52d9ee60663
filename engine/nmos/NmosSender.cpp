/*
 * Extends the base resource's JSON with the sender's own members; texts that may be unset go
 * through TextOrNull, and transport_file is left out.
 */
#include "nmos/NmosSender.h"

namespace nmos {

nlohmann::json NmosSender::to_json() const {
  nlohmann::json j = NmosResource::to_json();
  j["flow_id"] = TextOrNull(flow_id);
  j["device_id"] = device_id;
  j["transport"] = transport;
  j["manifest_href"] = TextOrNull(manifest_href);
  j["interface_bindings"] = interface_bindings;
  j["caps"] = nlohmann::json::object();
  j["subscription"] = {{"receiver_id", TextOrNull(subscription_receiver_id)}, {"active", subscription_active}};
  return j;
}

}  // namespace nmos
