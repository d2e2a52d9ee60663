#include "config/IntermeshAudioConfigurationConfig.h"

#include "config/JsonRead.h"

IntermeshAudioConfigurationConfig::IntermeshAudioConfigurationConfig(const nlohmann::json& value) {
  using namespace orvex::json_read;
  if (!value.is_object()) return;
  ReadNumber(value, "codec", codec);
  ReadNumber(value, "stream_allocation_size", stream_allocation_size);
  ReadNumber(value, "port_range_start", port_range_start);
  ReadNumber(value, "port_range_end", port_range_end);
  ReadNumber(value, "delivery_method", delivery_method);
  ReadText(value, "multicast_address", multicast_address);
}

nlohmann::json IntermeshAudioConfigurationConfig::get_json_object() const {
  nlohmann::json object = {{"codec", codec},
                           {"delivery_method", delivery_method},
                           {"port_range_end", port_range_end},
                           {"port_range_start", port_range_start},
                           {"stream_allocation_size", stream_allocation_size}};
  if (!multicast_address.empty()) object["multicast_address"] = multicast_address;
  return object;
}
