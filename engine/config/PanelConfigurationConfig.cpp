#include "config/PanelConfigurationConfig.h"

#include <stdexcept>
#include <utility>

#include "config/JsonRead.h"
#include "config/PanelStreamFormat.h"
#include "config/delta/RequestCheck.h"
#include "panel.pb.h"

PanelConfigurationConfig::PanelConfigurationConfig(nlohmann::json value) {
  using namespace orvex::json_read;
  // Not an object: a panel of nothing, refused as one of no channels is below.
  if (!value.is_object()) throw std::runtime_error(PanelStreamFormat::NoStreamsError(0, 0));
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
                          [&](const nlohmann::json& key) {
                            // A key of another kind would be read as a key of zeros.
                            if (!key.is_object()) WrongType("key_configurations", "object", key);
                            key_configurations.emplace_back(key);
                          });
  }
  // What the API refuses is refused here as the panel would be sent: a
  // negative id, port or sample rate (a rate past 2^31 is a negative one
  // there), a name or key label over the name limit. Taken, the panel would
  // make the configuration fetched back one that cannot be applied.
  audio_worker::PanelConfiguration as_sent;
  as_sent.set_panel_id(panel_id);
  as_sent.set_panel_name(panel_name);
  as_sent.set_talk_channel_count(talk_channel_count);
  as_sent.set_talk_sample_rate(static_cast<std::int32_t>(talk_sample_rate));
  as_sent.set_talk_packet_time_custom_microseconds(talk_packet_time_custom_microseconds);
  as_sent.set_talk_port(talk_port);
  as_sent.set_listen_channel_count(listen_channel_count);
  as_sent.set_listen_sample_rate(static_cast<std::int32_t>(listen_sample_rate));
  as_sent.set_listen_packet_time_custom_microseconds(listen_packet_time_custom_microseconds);
  as_sent.set_listen_port(listen_port);
  for (const auto& key : key_configurations) {
    auto* sent = as_sent.add_key_configurations();
    sent->set_key_position(key.key_position);
    sent->set_label(key.label);
    for (const auto& [channels, out] : {std::pair{&key.talk_channels, sent->mutable_talk_channels()},
                                        std::pair{&key.listen_channels, sent->mutable_listen_channels()}})
      for (const auto& channel : *channels) {
        auto* added = out->Add();
        added->set_session_id(channel.session_id);
        added->set_channel_index(channel.channel_index);
        added->set_core_id(channel.core_id);
      }
  }
  RequestCheck::ThrowOnStoredProblem(as_sent);
  // A panel of no channels too, as the API refuses it: taken, the
  // configuration fetched back could not be applied again.
  if (std::string empty = PanelStreamFormat::NoStreamsError(talk_channel_count, listen_channel_count); !empty.empty())
    throw std::runtime_error(std::move(empty));
  // And its talk and listen formats as SetPanelConfiguration judges them: a
  // panel taken with a format no stream can have would answer each
  // connection with streams that are never started.
  if (auto problem = PanelStreamFormat::Problem(*this); !problem.text.empty())
    throw std::runtime_error(std::move(problem.text));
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
