#pragma once

// A channel named inside a stored record: the API's entity type number, the
// entity's session id and the channel index. Stored as the object
// {"channel_index", "entity_type", "session_id"}.

#include <cstdint>

#include <nlohmann/json.hpp>

namespace audio_worker {
class AudioChannel;
}

struct StoredChannelKey {
  std::uint32_t entity_type = 0;
  std::uint32_t session_id = 0;
  std::int32_t channel_index = 0;

  // The channel under `key` of a stored record, read key by key; missing
  // keys leave 0, and so does a missing or null `key`. Throws
  // std::runtime_error for a key of the wrong JSON type, and for a channel
  // that is not an object: damage, not a route or a condition on channel 0
  // of no entity.
  static StoredChannelKey FromJsonAt(const nlohmann::json& record, const char* key);
  nlohmann::json ToJson() const;
  // Entity types through the API's rule (ApiEntityType); the core id is not kept.
  static StoredChannelKey FromProto(const audio_worker::AudioChannel& message);
  void ToProto(audio_worker::AudioChannel* message) const;

  friend bool operator==(const StoredChannelKey&, const StoredChannelKey&) = default;
};

namespace orvex::config {

// The entity types a record takes from or gives to the API: 1 to 16 and 18
// stand; 0, 17 and 19 and above become 0.
constexpr std::uint32_t ApiEntityType(std::uint32_t type) {
  return (type >= 1 && type <= 16) || type == 18 ? type : 0;
}

}  // namespace orvex::config
