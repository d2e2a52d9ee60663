#pragma once

// One stream-attached key panel as stored: the formats of its talk stream
// (panel to engine) and listen stream (engine to panel) and its ports.
// Formats are the engine's audio format codes, packet times the API's
// PacketTime numbers.

#include <cstdint>
#include <string>

struct PanelConfigurationConfig {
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
};
