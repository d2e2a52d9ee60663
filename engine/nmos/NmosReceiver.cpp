/*
 * Writes a receiver as JSON by adding its own keys to those of NmosResource::to_json, with media
 * types and subscription as nested objects.
 */
#include "nmos/NmosReceiver.h"

namespace nmos {

nlohmann::json NmosReceiver::to_json() const {
  nlohmann::json j = NmosResource::to_json();
  j["device_id"] = device_id;
  j["transport"] = transport;
  j["format"] = format;
  j["interface_bindings"] = interface_bindings;
  j["caps"] = {{"media_types", caps_media_types}};
  j["subscription"] = {
      {"sender_id", TextOrNull(subscription_sender_id)},
      {"active", subscription_active}};
  return j;
}

}  // namespace nmos
