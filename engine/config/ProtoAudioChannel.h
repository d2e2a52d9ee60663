#pragma once

// A channel named by a key of a stored panel: entity type, session id, channel
// index and the mesh core of the channel (0 for this engine). Stored as
// {"channel_index", "entity_type", "session_id"} with "core_id" only when it
// is not 0.

#include <cstdint>

#include <nlohmann/json.hpp>

struct ProtoAudioChannel {
  std::uint32_t entity_type = 0;
  std::uint32_t session_id = 0;
  std::int32_t channel_index = 0;
  std::int32_t core_id = 0;

  // Any value but an object gives a channel of zeros; missing keys leave 0.
  // Throws std::runtime_error for a key of the wrong JSON type.
  static ProtoAudioChannel FromJson(const nlohmann::json& value);
  nlohmann::json ToJson() const;

  friend bool operator==(const ProtoAudioChannel&, const ProtoAudioChannel&) = default;
};
