#include "config/PanelConfigurationConfig.h"

#include "config/JsonRead.h"
#include "config/delta/RequestCheck.h"
#include "panel.pb.h"

PanelConfigurationConfig::PanelConfigurationConfig(nlohmann::json value) {
  using namespace orvex::json_read;
  if (!value.is_object()) return;
  ReadNumber(value, "panel_id", panel_id);
  ReadText(value, "panel_name", panel_name);
  ReadNumber(value, "talk_channel_count", talk_channel_count);
  ReadNumber(value, "talk_sample_rate", talk_sample_rate);
  ReadNumber(value, "talk_codec", talk_codec);
  ReadNumber(value, "talk_packet_time", talk_packet_time);
  ReadNumber(value, "talk_packet_time_custom_microseconds", talk_packet_time_custom_microseconds);
  ReadNumber(value, "listen_channel_count", listen_channel_count);
  ReadNumber(value, "listen_sample_rate", listen_sample_rate);
  ReadNumber(value, "listen_codec", listen_codec);
  ReadNumber(value, "listen_packet_time", listen_packet_time);
  ReadNumber(value, "listen_packet_time_custom_microseconds", listen_packet_time_custom_microseconds);
  ReadNumber(value, "talk_port", talk_port);
  ReadNumber(value, "listen_port", listen_port);
  if (const auto it = value.find("key_configurations"); it != value.end()) {
    // An empty object is the stored form of no keys too.
    if (!(it->is_object() && it->empty()))
      ForEachArrayElement(*it, "key_configurations",
                          [&](const nlohmann::json& key) { key_configurations.emplace_back(key); });
  }
  // A negative id or port, a name or a key's label over its limit, which the
  // API refuses, is refused here as it would be sent.
  audio_worker::PanelConfiguration as_sent;
  as_sent.set_panel_id(panel_id);
  as_sent.set_panel_name(panel_name);
  as_sent.set_talk_port(talk_port);
  as_sent.set_listen_port(listen_port);
  for (const KeyConfiguration& key : key_configurations) as_sent.add_key_configurations()->set_label(key.label);
  RequestCheck::ThrowOnStoredProblem(as_sent);
}

nlohmann::json PanelConfigurationConfig::get_json_object() const {
  nlohmann::json keys = nullptr;
  if (!key_configurations.empty()) {
    keys = nlohmann::json::array();
    for (const auto& key : key_configurations) keys.push_back(key.get_json_object());
  }
  return {{"key_configurations", std::move(keys)},
          {"listen_channel_count", listen_channel_count},
          {"listen_codec", listen_codec},
          {"listen_packet_time", listen_packet_time},
          {"listen_packet_time_custom_microseconds", listen_packet_time_custom_microseconds},
          {"listen_port", listen_port},
          {"listen_sample_rate", listen_sample_rate},
          {"panel_id", panel_id},
          {"panel_name", panel_name},
          {"talk_channel_count", talk_channel_count},
          {"talk_codec", talk_codec},
          {"talk_packet_time", talk_packet_time},
          {"talk_packet_time_custom_microseconds", talk_packet_time_custom_microseconds},
          {"talk_port", talk_port},
          {"talk_sample_rate", talk_sample_rate}};
}
