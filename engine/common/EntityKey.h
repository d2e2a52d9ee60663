#pragma once

#include <cstdint>

// The name of one entity of the engine (a stream, a device stream, a tone, a
// SIP account, a browser connection ...): the API's EntityType number in the
// low 32 bits and the entity's session id in the high 32 bits. The channels of
// inbound stream 7, for instance, carry (7 << 32) + 9.
using EntityKey = std::uint64_t;

// EntityType numbers that name audio channel owners.
enum EntityTypeCode : std::uint32_t {
  kEntityTypeSystem = 1,
  kEntityTypePanel = 2,
  kEntityTypePanelKey = 3,
  kEntityTypePartyLine = 4,
  kEntityTypeAudioChannel = 5,
  kEntityTypeInputDevice = 6,
  kEntityTypeOutputDevice = 7,
  kEntityTypeOutboundChannel = 8,
  kEntityTypeInboundChannel = 9,
  kEntityTypeAudioFileChannel = 10,
  kEntityTypeToneChannel = 11,
  kEntityTypeSipChannel = 13,
  kEntityTypeWebRtcChannel = 14,
  kEntityTypeNmos = 18,
  kEntityTypeEvent = 20,
};

constexpr EntityKey MakeEntityKey(std::uint32_t session_id, std::uint32_t entity_type) {
  return (static_cast<EntityKey>(session_id) << 32) | entity_type;
}
constexpr std::uint32_t EntityKeySession(EntityKey key) { return static_cast<std::uint32_t>(key >> 32); }
constexpr std::uint32_t EntityKeyType(EntityKey key) { return static_cast<std::uint32_t>(key); }
