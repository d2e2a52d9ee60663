#include "common/AvbSettingsConfig.h"

namespace orvex::avb {

std::string AvbSettingsConfig::validation_error(bool listener) const {
  if (listener && stream_id == 0) return "AVB listener needs the talker's stream_id";
  if (!destination_mac_problem.empty()) return destination_mac_problem;
  if (sr_class > 1) return "AVB sr_class " + std::to_string(sr_class) + " is not class A (0) or B (1)";
  if (vlan_id > 4094) return "AVB vlan_id " + std::to_string(vlan_id) + " is outside 0-4094";
  if (vlan_priority > 7) return "AVB vlan_pcp " + std::to_string(vlan_priority) + " is outside 0-7";
  if (container_bits != 0 && container_bits != 16 && container_bits != 24 && container_bits != 32)
    return "AVB container_bits must be 0, 16, 24 or 32";
  if (max_transit_time_us > kMaxTransitTimeUs)
    return "AVB max_transit_time_us " + std::to_string(max_transit_time_us) + " is over " +
           std::to_string(kMaxTransitTimeUs) + ", the reach of AVTP's 32-bit presentation times";
  return {};
}

std::uint32_t ClassIntervalMicroseconds(std::uint32_t sr_class) { return sr_class == 1 ? 250 : 125; }

std::uint8_t DefaultPriority(std::uint32_t sr_class) { return sr_class == 1 ? 2 : 3; }

std::uint8_t SrClassId(std::uint32_t sr_class) { return sr_class == 1 ? 5 : 6; }

std::uint32_t DefaultMaxTransitTimeMicroseconds(std::uint32_t sr_class) { return sr_class == 1 ? 50000 : 2000; }

std::optional<std::uint32_t> SamplesPerClassInterval(std::uint32_t sample_rate, std::uint32_t sr_class) {
  const std::uint64_t product = std::uint64_t{sample_rate} * ClassIntervalMicroseconds(sr_class);
  if (sample_rate == 0 || product % 1000000 != 0) return std::nullopt;
  return static_cast<std::uint32_t>(product / 1000000);
}

}  // namespace orvex::avb
