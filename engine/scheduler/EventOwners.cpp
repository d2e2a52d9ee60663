/*
 * Keeps the ownership map behind one mutex and hands out copies made under it, so no caller holds
 * a reference into the map. Set and Clear also bump the configuration generation, while lookups
 * leave it alone. Refusal texts and activators are built from such copies, outside the lock.
 */
#include "scheduler/EventOwners.h"

#include "common/ConfigurationGeneration.h"

#include "shared.pb.h"

namespace orvex {

EventOwners& EventOwners::Instance() {
  static EventOwners instance;
  return instance;
}

void EventOwners::Set(std::int32_t entity_type, std::uint32_t id, EventOwner owner) {
  // Declared before the lock guard and so destroyed after it: the bump runs with the mutex already
  // released.
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  if (id == 0) return;
  std::lock_guard hold(mutex_);
  owners_[{entity_type, id}] = std::move(owner);
}

void EventOwners::Clear(std::int32_t entity_type, std::uint32_t id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  owners_.erase({entity_type, id});
}

std::optional<EventOwner> EventOwners::Of(std::int32_t entity_type, std::uint32_t id) const {
  std::lock_guard hold(mutex_);
  const auto it = owners_.find({entity_type, id});
  if (it == owners_.end()) return std::nullopt;
  return it->second;
}

std::string EventOwners::RemovalRefusal(std::int32_t entity_type, std::uint32_t id) const {
  // Of takes the mutex itself, so this must not be called with it held; std::mutex is not
  // recursive.
  const std::optional<EventOwner> owner = Of(entity_type, id);
  if (!owner) return {};
  return "it belongs to scheduled event '" + owner->event_id + "' (party line '" + owner->party_line_key +
         "'); cancelling the event removes it";
}

void EventOwners::AppendActivator(google::protobuf::RepeatedPtrField<audio_worker::StreamActivator>* list,
                                  std::int32_t entity_type, std::uint32_t id) const {
  if (const std::optional<EventOwner> owner = Of(entity_type, id)) AppendActivatorOf(list, *owner);
}

std::map<std::uint32_t, EventOwner> EventOwners::OwnersOf(std::int32_t entity_type) const {
  std::lock_guard hold(mutex_);
  std::map<std::uint32_t, EventOwner> owners;
  // Keys sort by type and then id, so one type forms a single run. With keys (3,9), (5,1), (5,7)
  // and (6,2), type 5 starts at (5,1), stops at (6,2) and yields ids 1 and 7, already ascending,
  // which makes the end the right hint.
  for (auto it = owners_.lower_bound({entity_type, 0}); it != owners_.end() && it->first.first == entity_type; ++it)
    owners.emplace_hint(owners.end(), it->first.second, it->second);
  return owners;
}

void EventOwners::AppendActivatorOf(google::protobuf::RepeatedPtrField<audio_worker::StreamActivator>* list,
                                    const EventOwner& owner) {
  audio_worker::StreamActivator* activator = list->Add();
  activator->set_type(audio_worker::ENTITYTYPE_PARTYLINE);
  activator->mutable_event_activator()->set_event_id(owner.event_id);
  activator->mutable_event_activator()->set_party_line_key(owner.party_line_key);
}

}  // namespace orvex
