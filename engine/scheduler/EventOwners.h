#pragma once

// The process-wide map from an entity (API EntityType, 32-bit id) to the
// scheduled event that created it and owns it. The event materializer records
// an owner when it creates a party line or stream and clears it when it
// removes one. Stream and party-line listings report an owned entity with an
// event activator.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}

namespace audio_worker {
class StreamActivator;
}

namespace orvex {

struct EventOwner {
  std::string event_id;
  std::string party_line_key;
};

class EventOwners {
 public:
  static EventOwners& Instance();

  // Records or replaces the owner of a non-zero id; id 0 is ignored.
  void Set(std::int32_t entity_type, std::uint32_t id, EventOwner owner);
  // Forgets the owner of the entity, if any.
  void Clear(std::int32_t entity_type, std::uint32_t id);
  std::optional<EventOwner> Of(std::int32_t entity_type, std::uint32_t id) const;
  // Why a client may not remove the entity on its own: it is an event's and
  // goes with the event (removed alone, the event would stay loaded and
  // report it as built); empty when no event owns it.
  std::string RemovalRefusal(std::int32_t entity_type, std::uint32_t id) const;
  // Appends one activator of type ENTITYTYPE_PARTYLINE carrying the owner's
  // event when the entity has an owner; nothing otherwise.
  void AppendActivator(google::protobuf::RepeatedPtrField<audio_worker::StreamActivator>* list,
                       std::int32_t entity_type, std::uint32_t id) const;
  // The owners of one entity type by id, for a listing of many entities.
  std::map<std::uint32_t, EventOwner> OwnersOf(std::int32_t entity_type) const;
  // Appends the activator AppendActivator appends for an entity of that owner.
  static void AppendActivatorOf(google::protobuf::RepeatedPtrField<audio_worker::StreamActivator>* list,
                                const EventOwner& owner);

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::int32_t, std::uint32_t>, EventOwner> owners_;
};

}  // namespace orvex
