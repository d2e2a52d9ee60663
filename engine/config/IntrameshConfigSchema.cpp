#include "config/IntrameshConfigSchema.h"

#include <string>

namespace orvex {
namespace {
using config::KeyId;
using config::KeyValue;
constexpr std::string_view S = IntrameshConfigSchema::kSection;

KeyValue kv(std::string_view key, std::string value) {
  return KeyValue{KeyId{S, key}, std::move(value), std::nullopt, false};
}
std::string b(bool v) { return v ? "true" : "false"; }
}  // namespace

std::optional<std::uint16_t> IntrameshConfigSchema::portOnly(std::string_view text) {
  if (text.size() < 2 || text.front() != ':') return std::nullopt;
  auto port = parseInteger(text.substr(1), 1, 65535);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

std::vector<KeyValue> IntrameshConfigSchema::keyValues(const Record& r) {
  return {
      kv("enabled", b(r.enabled)),
      kv("raft_endpoint", r.raft_endpoint ? r.raft_endpoint->toString() : ""),
      kv("raft_server_id", r.raft_server_id ? std::to_string(*r.raft_server_id) : ""),
      kv("device_name", r.device_name),
      kv("witness", b(r.witness)),
      kv("audio_encryption_mlkem", b(r.audio_encryption_mlkem)),
  };
}

IntrameshConfigData IntrameshConfigSchema::parseDocument(const ini::IniDocument& document,
                                                         Record r, config::ParseReport& report) {
  config::DocumentReader in(document, report);
  in.readBool(KeyId{S, "enabled"}, r.enabled);
  const auto endpoint = document.value(S, "raft_endpoint");
  if (!endpoint || !portOnly(*endpoint))
    in.readParsed(KeyId{S, "raft_endpoint"}, &parseEndpoint, r.raft_endpoint);
  in.readInteger(KeyId{S, "raft_server_id"}, 1, 2147483647, r.raft_server_id);
  in.readText(KeyId{S, "device_name"}, r.device_name);
  in.readBool(KeyId{S, "witness"}, r.witness);
  in.readBool(KeyId{S, "audio_encryption_mlkem"}, r.audio_encryption_mlkem);
  return r;
}

}  // namespace orvex
