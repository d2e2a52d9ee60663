/*
 * Reads a channel binding from a request message or stored JSON and judges whether it can join a
 * party line. Session id and entity type are packed into one channel key, and the checks and
 * toJson read them back from it. validate judges the binding itself, while unsupportedReason
 * judges whether the channel's type suits the wanted directions. Neither calls the other, so a
 * caller who needs both answers must ask both.
 */
#include "scheduler/EventResourceBinding.h"

#include "mesh/MeshChannels.h"
#include "scheduler.pb.h"
#include "scheduler/EventIdAllocator.h"
#include "scheduler/EventJson.h"

namespace orvex {

namespace {

// The entity types a binding keeps; every other becomes 0 (unknown).
std::uint32_t KeptEntityType(int type) {
  // A type numbered outside this span is lost unless it is named on its own, as NMOS is below.
  if (type >= audio_worker::ENTITYTYPE_SYSTEM && type <= audio_worker::ENTITYTYPE_PACKET_FORWARDING_CHANNEL)
    return static_cast<std::uint32_t>(type);
  if (type == audio_worker::ENTITYTYPE_NMOS) return static_cast<std::uint32_t>(type);
  return 0;
}

}  // namespace

// otherCore is filled only when the channel is remote, so a message that names this core's own
// channel leaves it 0.
EventResourceBinding::EventResourceBinding(const audio_worker::EventResourceBinding& message)
    : resourceKey(message.resource_key()),
      label(message.label()),
      inbound(message.inbound()),
      outbound(message.outbound()),
      exclusionKeys(message.exclusion_keys().begin(), message.exclusion_keys().end()),
      otherCore(MeshChannels::Instance().IsRemote(message.channel()) ? message.channel().core_id() : 0) {
  const std::uint32_t type = KeptEntityType(message.channel().entity_type());
  channel.key = MakeEntityKey(message.channel().session_id(), type);
  // A party line is bound as a whole, so its index is dropped: requests for the same line with
  // index 0 and index 3 give the same channel.
  channel.channel_index = type == kEntityTypePartyLine ? 0 : message.channel().channel_index();
}

// otherCore stays 0, as toJson never writes it. The stored entity type is taken as it stands,
// without the filter the message constructor applies.
EventResourceBinding::EventResourceBinding(const nlohmann::json& value)
    : resourceKey(eventjson::readString(value, "resourceKey")),
      label(eventjson::readString(value, "label")),
      inbound(eventjson::readBool(value, "inbound", false)),
      outbound(eventjson::readBool(value, "outbound", false)),
      exclusionKeys(eventjson::readStringList(value, "exclusionKeys")) {
  channel.key = MakeEntityKey(eventjson::readInteger<std::uint32_t>(value, "sessionId", 0),
                              eventjson::readInteger<std::uint32_t>(value, "entityType", 0));
  channel.channel_index = eventjson::readInteger<std::int32_t>(value, "channelIndex", 0);
}

std::expected<void, std::string> EventResourceBinding::validate() const {
  if (resourceKey.empty()) return std::unexpected("resource binding has no resource_key");
  const std::string resource = "resource '" + resourceKey + "'";
  if (!inbound && !outbound) return std::unexpected(resource + " is neither inbound nor outbound");
  if (otherCore != 0)
    return std::unexpected(resource + " names a channel of core " + std::to_string(otherCore) +
                           "; an event binds only this core's channels");
  if (channel.channel_index < 0) return std::unexpected(resource + " has a negative channel index");
  // Ids from kBandFirst upward are the ones events use for their own entities. The bound is
  // exclusive: the id just below it still passes.
  if (sessionId() >= EventIdAllocator::kBandFirst) return std::unexpected(resource + " names an event's own entity");
  return {};
}

// Says whether a type can feed audio into a line. Party lines and SIP channels appear here and in
// canListen; the other types listed go one way only. A type that is not listed is refused.
bool EventResourceBinding::canTalk(std::uint32_t entity_type) {
  switch (entity_type) {
    case kEntityTypePartyLine:
    case kEntityTypeInputDevice:
    case kEntityTypeInboundChannel:
    case kEntityTypeAudioFileChannel:
    case kEntityTypeToneChannel:
    case kEntityTypeSipChannel:
      return true;
    default:
      return false;
  }
}

// The counterpart for taking audio from a line. A new entity type must be added here too if it can
// listen, or its outbound bindings are reported as unsupported.
bool EventResourceBinding::canListen(std::uint32_t entity_type) {
  switch (entity_type) {
    case kEntityTypePartyLine:
    case kEntityTypeOutputDevice:
    case kEntityTypeOutboundChannel:
    case kEntityTypeSipChannel:
      return true;
    default:
      return false;
  }
}

// Inbound is tested first: an output device bound both ways is refused for not feeding audio,
// though it can take it. A binding with neither direction gets no reason here; validate refuses
// that one.
std::string EventResourceBinding::unsupportedReason() const {
  if (inbound && !canTalk(entityType())) return "this kind of resource cannot feed audio into a party line";
  if (outbound && !canListen(entityType())) return "this kind of resource cannot take audio from a party line";
  return {};
}

// One common key is enough. An empty list shares nothing, not even with another empty list.
bool EventResourceBinding::sharesExclusionKey(const EventResourceBinding& other) const {
  for (const auto& mine : exclusionKeys)
    for (const auto& theirs : other.exclusionKeys)
      if (mine == theirs) return true;
  return false;
}

nlohmann::json EventResourceBinding::toJson() const {
  return {{"resourceKey", resourceKey},
          {"label", label},
          {"entityType", entityType()},
          {"sessionId", sessionId()},
          {"channelIndex", channel.channel_index},
          {"inbound", inbound},
          {"outbound", outbound},
          {"exclusionKeys", exclusionKeys}};
}

}  // namespace orvex
