#include "config/IntermeshAudioConfigurationConfig.h"

#include "config/JsonRead.h"

#include "config/StreamValidation.h"

namespace {

constexpr std::int32_t kLastCodec = 7;  // WavPack
constexpr std::int32_t kLastPort = 65535;
constexpr std::int32_t kMulticastDelivery = 1;

}  // namespace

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

std::string IntermeshAudioConfigurationConfig::Problem() const {
  if (codec < 0 || codec > kLastCodec) return "codec " + std::to_string(codec) + " is not a known codec";
  if (stream_allocation_size < 0 || stream_allocation_size > kLastPort)
    return "stream allocation size " + std::to_string(stream_allocation_size) + " is outside 0-65535";
  const bool no_range = port_range_start == 0 && port_range_end == 0;
  if (!no_range) {
    if (port_range_start < 1 || port_range_start > kLastPort || port_range_end < 1 || port_range_end > kLastPort)
      return "port range " + std::to_string(port_range_start) + "-" + std::to_string(port_range_end) +
             " is outside the UDP ports 1-65535";
    if (port_range_end < port_range_start)
      return "port range " + std::to_string(port_range_start) + "-" + std::to_string(port_range_end) +
             " ends before it starts";
  }
  if (delivery_method < 0 || delivery_method > kMulticastDelivery)
    return "delivery method " + std::to_string(delivery_method) + " is neither unicast (0) nor multicast (1)";
  if (!multicast_address.empty()) {
    if (!IsMulticastText(multicast_address))
      return "multicast address \"" + multicast_address + "\" is not an IPv4 or IPv6 multicast group";
  }
  return {};
}

std::string IntermeshAudioConfigurationConfig::Problem(
    const std::vector<IntermeshAudioConfigurationConfig>& configurations) {
  if (configurations.size() > kMaxPerDevice)
    return std::to_string(configurations.size()) + " audio configurations, over the limit of " +
           std::to_string(kMaxPerDevice) + " for one device";
  for (std::size_t i = 0; i < configurations.size(); ++i)
    if (std::string problem = configurations[i].Problem(); !problem.empty())
      return "audio configuration " + std::to_string(i + 1) + ": " + problem;
  return {};
}
