/*
 * Carries the mesh settings record to key texts and back. keyValues renders the fields, with an
 * unset endpoint or server id as empty text; parseDocument reads the keys over a base record and
 * collects the problems in the report.
 */
#include "config/IntrameshConfigSchema.h"

#include <string>

namespace orvex {
namespace {
using config::KeyId;
using config::KeyValue;
constexpr std::string_view kIntramesh = IntrameshConfigSchema::kSection;

KeyValue kv(std::string_view key, std::string value) {
  return config::plainValue(kIntramesh, key, std::move(value));
}
}  // namespace

std::optional<std::uint16_t> IntrameshConfigSchema::portOnly(std::string_view text) {
  // The size test comes first, so front() is not reached on empty text and ":" alone is refused.
  // ":50151" gives 50151, while ":0" and ":65536" give nothing.
  if (text.size() < 2 || text.front() != ':') return std::nullopt;
  auto port = parseInteger(text.substr(1), 1, 65535);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

std::vector<KeyValue> IntrameshConfigSchema::keyValues(const Record& r) {
  return {
      kv("enabled", config::flagText(r.enabled)),
      kv("raft_endpoint", r.raft_endpoint ? r.raft_endpoint->toString() : ""),
      kv("raft_server_id", r.raft_server_id ? std::to_string(*r.raft_server_id) : ""),
      kv("device_name", r.device_name),
      kv("witness", config::flagText(r.witness)),
      kv("audio_encryption_mlkem", config::flagText(r.audio_encryption_mlkem)),
  };
}

IntrameshConfigData IntrameshConfigSchema::parseDocument(const ini::IniDocument& document,
                                                         Record r, config::ParseReport& report) {
  config::DocumentReader in(document, report);
  in.readBool(KeyId{kIntramesh, "enabled"}, r.enabled);
  const auto endpoint = document.value(kIntramesh, "raft_endpoint");
  // A ":port" text would fail as an endpoint and be reported as a problem. Skipping it leaves the
  // base endpoint in place, and the load then derives one with that port.
  if (!endpoint || !portOnly(*endpoint))
    in.readParsed(KeyId{kIntramesh, "raft_endpoint"}, &parseEndpoint, r.raft_endpoint);
  in.readInteger(KeyId{kIntramesh, "raft_server_id"}, 1, 2147483647, r.raft_server_id);
  in.readText(KeyId{kIntramesh, "device_name"}, r.device_name);
  in.readBool(KeyId{kIntramesh, "witness"}, r.witness);
  in.readBool(KeyId{kIntramesh, "audio_encryption_mlkem"}, r.audio_encryption_mlkem);
  return r;
}

}  // namespace orvex
