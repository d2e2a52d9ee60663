#pragma once

// One stream-attached key panel as stored (section "panels"): the formats of
// its talk stream (panel to engine) and listen stream (engine to panel), its
// ports and its keys. Formats are the engine's audio format codes (2 L16,
// 4 L24, 256 Opus, 258 µ-law, 259 A-law, 260 WavPack), packet times the API's
// PacketTime numbers; both are kept as they stand.

#include <cstdint>
#include <string>
#include <vector>

#include "config/IConfig.h"
#include "config/KeyConfiguration.h"

class PanelConfigurationConfig : public IConfig {
 public:
  std::int32_t panel_id = 0;
  std::string panel_name;
  std::uint32_t talk_channel_count = 0;
  std::uint32_t talk_sample_rate = 0;
  std::uint64_t talk_codec = 0;
  std::uint64_t talk_packet_time = 0;
  std::uint32_t talk_packet_time_custom_microseconds = 0;
  std::uint32_t listen_channel_count = 0;
  std::uint32_t listen_sample_rate = 0;
  std::uint64_t listen_codec = 0;
  std::uint64_t listen_packet_time = 0;
  std::uint32_t listen_packet_time_custom_microseconds = 0;
  std::int32_t talk_port = 0;
  std::int32_t listen_port = 0;
  std::vector<KeyConfiguration> key_configurations;

  PanelConfigurationConfig() = default;
  // "key_configurations" must be an array, null or an empty object. Throws
  // std::runtime_error for a key of the wrong JSON type.
  explicit PanelConfigurationConfig(nlohmann::json value);
  // A panel without keys is written with "key_configurations": null.
  nlohmann::json get_json_object() const override;
};
