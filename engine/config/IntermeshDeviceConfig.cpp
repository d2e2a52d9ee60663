#include "config/IntermeshDeviceConfig.h"

#include "config/JsonRead.h"

IntermeshDeviceConfig::IntermeshDeviceConfig(nlohmann::json value) {
  using namespace orvex::json_read;
  if (!value.is_object()) return;
  ReadText(value, "name", name);
  ReadText(value, "grpc_endpoint", grpc_endpoint);
  ReadText(value, "raft_endpoint", raft_endpoint);
  ReadNumber(value, "raft_server_id", raft_server_id);
  if (const auto it = value.find("witness"); it != value.end() && it->is_boolean()) witness = it->get<bool>();
  if (const auto it = value.find("audio_configurations"); it != value.end())
    ForEachArrayElement(*it, "audio_configurations",
                        [this](const nlohmann::json& audio) { audio_configurations.emplace_back(audio); });
}

nlohmann::json IntermeshDeviceConfig::get_json_object() const {
  nlohmann::json audio = nlohmann::json::array();
  for (const auto& configuration : audio_configurations) audio.push_back(configuration.get_json_object());
  nlohmann::json device{{"audio_configurations", std::move(audio)},
                        {"grpc_endpoint", grpc_endpoint},
                        {"name", name},
                        {"raft_endpoint", raft_endpoint},
                        {"raft_server_id", raft_server_id}};
  if (witness) device["witness"] = true;
  return device;
}
