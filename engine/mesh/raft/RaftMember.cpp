/*
 * Turns a member's settings into the JSON text kept with its server, reads that text back, and
 * hands the result on as a device entry. Writing is strict and reading is lenient: MakeAux throws
 * on text it cannot encode, while FromAux leaves a missing or mistyped field at its default.
 */
#include "mesh/raft/RaftMember.h"

#include <nlohmann/json.hpp>

std::string RaftMember::MakeAux(const std::string& name, const std::string& grpc_endpoint,
                                const std::vector<IntermeshAudioConfigurationConfig>& audio_configurations,
                                bool witness) {
  nlohmann::json configurations = nlohmann::json::array();
  for (const auto& configuration : audio_configurations) configurations.push_back(configuration.get_json_object());
  nlohmann::json record = nlohmann::json::object();
  record["name"] = name;
  record["grpc_endpoint"] = grpc_endpoint;
  record["audio_configurations"] = std::move(configurations);
  if (witness) record["witness"] = true;
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

RaftMember RaftMember::FromAux(std::int32_t id, const std::string& endpoint, const std::string& aux, bool is_self) {
  RaftMember member;
  member.id = id;
  member.endpoint = endpoint;
  member.is_self = is_self;
  // With exceptions off, text that does not parse gives a discarded value, which is not an object
  // either, so the next check covers both cases.
  const auto record = nlohmann::json::parse(aux, nullptr, false);
  if (!record.is_object()) return member;
  if (const auto it = record.find("name"); it != record.end() && it->is_string()) member.name = it->get<std::string>();
  if (const auto it = record.find("grpc_endpoint"); it != record.end() && it->is_string()) {
    member.grpc_endpoint = it->get<std::string>();
  }
  if (const auto it = record.find("witness"); it != record.end() && it->is_boolean()) member.witness = it->get<bool>();
  if (const auto it = record.find("audio_configurations"); it != record.end() && it->is_array()) {
    for (const auto& element : *it) {
      try {
        // Each element yields one entry, so positions hold: of three elements with a broken
        // second, the second becomes a default configuration and the third stays third.
        member.audio_configurations.emplace_back(element.is_object() ? element : nlohmann::json::object());
      } catch (const std::exception&) {
        member.audio_configurations.emplace_back();
      }
    }
  }
  return member;
}

// is_self and voter are not carried over; FromAux leaves voter at true, since it does not read it
// from the record.
IntermeshDeviceConfig RaftMember::ToDevice() const {
  IntermeshDeviceConfig device;
  device.name = name;
  device.grpc_endpoint = grpc_endpoint;
  device.raft_endpoint = endpoint;
  device.raft_server_id = id;
  device.audio_configurations = audio_configurations;
  device.witness = witness;
  return device;
}
