#pragma once

// An existing engine channel (or, by entity type ENTITYTYPE_PARTYLINE, an
// existing party line) joined to a scheduled event's party line while the
// event is loaded.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/AudioChannelKey.h"

namespace audio_worker {
class EventResourceBinding;
}

namespace orvex {

struct EventResourceBinding {
  std::string resourceKey;
  std::string label;
  AudioChannelKey channel;  // entity type, session id and channel index
  bool inbound = false;     // the channel talks into the line
  bool outbound = false;    // the channel listens to the line
  std::vector<std::string> exclusionKeys;
  // The other core whose channel a request named (0: this core's). The key
  // above holds no core, so such a binding would join this core's channel of
  // the same number: validate refuses it, and it is never stored.
  std::int32_t otherCore = 0;

  EventResourceBinding() = default;
  explicit EventResourceBinding(const audio_worker::EventResourceBinding& message);
  explicit EventResourceBinding(const nlohmann::json& value);

  std::uint32_t entityType() const { return EntityKeyType(channel.key); }
  std::uint32_t sessionId() const { return EntityKeySession(channel.key); }
  bool isPartyLineBinding() const { return entityType() == kEntityTypePartyLine; }

  std::expected<void, std::string> validate() const;
  static bool canTalk(std::uint32_t entity_type);
  static bool canListen(std::uint32_t entity_type);
  // Empty when the directions suit the channel's type, else why not.
  std::string unsupportedReason() const;
  bool sharesExclusionKey(const EventResourceBinding& other) const;
  nlohmann::json toJson() const;

  friend bool operator==(const EventResourceBinding&, const EventResourceBinding&) = default;
};

}  // namespace orvex
