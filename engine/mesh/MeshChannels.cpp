/*
 * Translates between channels as the mesh names them and the keys this engine uses, and holds the
 * routes and listen channels that wait for the mesh. Two maps carry each binding in both
 * directions: ToLocal and FindLocal go from a remote entity to the inbound session that receives
 * it, ToMesh goes back from the session to the entity. ToLocal asks the opener for the session,
 * while FindLocal reads only what Bind has stored. One mutex guards all the state, and methods
 * ending in Locked expect it to be held. Changes to bindings and waiting entries bump the
 * configuration generation.
 */
#include "mesh/MeshChannels.h"

#include <algorithm>

#include "common/ConfigurationGeneration.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "common/EntityKey.h"
#include "config/Gain.h"
#include "config/StreamCodes.h"
#include "outbound_stream.pb.h"
#include "shared.pb.h"

// The instance is never deleted, so threads or static destructors that still run at process exit
// can go on using it.
MeshChannels& MeshChannels::Instance() {
  static MeshChannels* const instance = new MeshChannels;
  return *instance;
}

std::int32_t MeshChannels::Self() const {
  std::lock_guard hold(mutex_);
  return self_core_;
}

// The bump comes after the inner block has released the mutex, and setting the id already held
// returns before it.
void MeshChannels::SetSelf(std::int32_t core_id) {
  {
    std::lock_guard hold(mutex_);
    if (self_core_ == core_id) return;
    self_core_ = core_id;
  }
  // Only a new id changes how channels are shown. Every mesh state applied
  // sets it again; counted as a change, each user or role change with the
  // mesh on made the next periodic wake rebuild the whole configuration.
  orvex::ConfigurationGeneration::Bump();
}

// ToLocal calls a copy of the opener outside the mutex, so a call already under way may still run
// the old one after this returns.
void MeshChannels::SetOpener(Opener opener) {
  std::lock_guard hold(mutex_);
  opener_ = std::move(opener);
}

// While self_core_ is 0, every non-zero core_id counts as remote. The mutex must be held, as
// self_core_ is read here.
bool MeshChannels::RemoteLocked(const audio_worker::AudioChannel& channel) const {
  return channel.core_id() != 0 && channel.core_id() != self_core_;
}

// With self_core_ 1, core_ids 0 and 1 both become 0 and compare equal, while core_id 2 stays 2 and
// differs from them.
bool MeshChannels::SameChannelLocked(const audio_worker::AudioChannel& a, const audio_worker::AudioChannel& b) const {
  // A core_id of 0 and this core's own id both name this core's channel.
  const std::int32_t a_core = RemoteLocked(a) ? a.core_id() : 0;
  const std::int32_t b_core = RemoteLocked(b) ? b.core_id() : 0;
  return a_core == b_core && a.entity_type() == b.entity_type() && a.session_id() == b.session_id() &&
         a.channel_index() == b.channel_index();
}

// The gain is not compared: two associations that differ only in level are the same route, which
// lets a waiting route take a new level in place.
bool MeshChannels::SameRouteLocked(const audio_worker::AudioStreamChannelAssociation& a,
                                   const audio_worker::AudioStreamChannelAssociation& b) const {
  return SameChannelLocked(a.source_channel(), b.source_channel()) &&
         SameChannelLocked(a.destination_channel(), b.destination_channel());
}

// Core 0 is answered without the mutex, since it is this core's whatever self_core_ holds.
bool MeshChannels::IsRemote(const audio_worker::AudioChannel& channel) const {
  const std::int32_t core = channel.core_id();
  if (core == 0) return false;
  std::lock_guard hold(mutex_);
  return core != self_core_;
}

// The core_id is not looked at, so callers first rule out a remote channel; otherwise another
// core's session id would be read as one of this core's.
AudioChannelKey MeshChannels::OwnKey(const audio_worker::AudioChannel& channel) {
  return {MakeEntityKey(channel.session_id(), stream_codes::EntityTypeCode(channel.entity_type())),
          channel.channel_index()};
}

// The channel index is left out, so all channels of one remote stream give the same entity and
// share one receive.
MeshEntity MeshChannels::EntityOf(const audio_worker::AudioChannel& channel) {
  return {channel.core_id(), static_cast<std::int32_t>(channel.entity_type()), channel.session_id(), 0};
}

// With self_core_ 1, channel 3 of session 7 on core 2 gives the entity of core 2 and session 7. If
// the opener returns session 40, the key is inbound session 40, channel 3. The bindings are not
// consulted here, so the opener runs for every remote channel, also when its entity is bound
// already. On false the key is left as it was.
bool MeshChannels::ToLocal(const audio_worker::AudioChannel& channel, AudioChannelKey* key, std::string* error) {
  Opener opener;
  {
    std::lock_guard hold(mutex_);
    if (!RemoteLocked(channel)) {
      *key = OwnKey(channel);
      return true;
    }
    // The opener is copied under the mutex and called after its release. std::mutex is not
    // recursive, so an opener that came back into Bind with the mutex held would deadlock.
    opener = opener_;
    // Both are needed: without an own id, or without an opener, a remote channel is refused here
    // with a reason.
    if (self_core_ == 0 || !opener) {
      if (error != nullptr) *error = "the intramesh is not running on this core";
      return false;
    }
  }
  const auto session = opener(EntityOf(channel), error);
  if (!session) return false;
  *key = {MakeEntityKey(*session, kEntityTypeInboundChannel), channel.channel_index()};
  return true;
}

// False means that the entity has no binding at this moment, and the key is then untouched.
bool MeshChannels::FindLocal(const audio_worker::AudioChannel& channel, AudioChannelKey* key) const {
  std::lock_guard hold(mutex_);
  if (!RemoteLocked(channel)) {
    *key = OwnKey(channel);
    return true;
  }
  const auto found = bound_.find(EntityOf(channel));
  if (found == bound_.end()) return false;
  *key = {MakeEntityKey(found->second, kEntityTypeInboundChannel), channel.channel_index()};
  return true;
}

std::optional<std::uint32_t> MeshChannels::LocalSessionFor(const MeshEntity& entity) const {
  std::lock_guard hold(mutex_);
  const auto found = bound_.find(entity);
  if (found == bound_.end()) return std::nullopt;
  return found->second;
}

// Only an inbound channel with core_id 0 can stand for a mesh receive, and one whose session has
// no binding keeps its own name. The channel index is not changed, because it is the same on both
// sides.
void MeshChannels::ToMesh(audio_worker::AudioChannel* channel) const {
  if (channel->entity_type() != audio_worker::ENTITYTYPE_INBOUND_CHANNEL || channel->core_id() != 0) return;
  std::lock_guard hold(mutex_);
  const auto found = entities_.find(channel->session_id());
  if (found == entities_.end()) return;
  channel->set_core_id(found->second.core_id);
  channel->set_entity_type(static_cast<audio_worker::EntityType>(found->second.entity_type));
  channel->set_session_id(found->second.session_id);
}

bool MeshChannels::ContainsRemote(const google::protobuf::Message& message) const {
  return ContainsRemoteExcept(message, 0);
}

bool MeshChannels::ContainsRemoteExcept(const google::protobuf::Message& message, std::int32_t except_type) const {
  return RemoteCoreIn(message, except_type).has_value();
}

// Walks any message type through reflection, depth first, and stops at the first match. An
// AudioChannel is judged itself and not searched further.
std::optional<std::int32_t> MeshChannels::RemoteCoreIn(const google::protobuf::Message& message,
                                                       std::int32_t except_type) const {
  using google::protobuf::FieldDescriptor;
  if (message.GetDescriptor() == audio_worker::AudioChannel::descriptor()) {
    const auto* reflection = message.GetReflection();
    const auto* descriptor = message.GetDescriptor();
    const std::int32_t core = reflection->GetInt32(message, descriptor->FindFieldByName("core_id"));
    const int type = reflection->GetEnumValue(message, descriptor->FindFieldByName("entity_type"));
    if (core == 0) return std::nullopt;
    {
      // Held only for the comparison: the function calls itself for nested messages, and a lock
      // kept across that call would be taken twice.
      std::lock_guard hold(mutex_);
      if (core == self_core_) return std::nullopt;
    }
    // An excepted channel only ends its own branch; the search goes on with the fields after it.
    if (except_type != 0 && type == except_type) return std::nullopt;
    return core;
  }
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      const int count = reflection->FieldSize(message, field);
      for (int j = 0; j < count; ++j)
        if (const auto core = RemoteCoreIn(reflection->GetRepeatedMessage(message, field, j), except_type)) return core;
    } else if (reflection->HasField(message, field)) {
      if (const auto core = RemoteCoreIn(reflection->GetMessage(message, field), except_type)) return core;
    }
  }
  return std::nullopt;
}

void MeshChannels::Bind(const MeshEntity& entity, std::uint32_t session) {
  // Declared before the lock, so destroyed after it: the bump happens once the mutex is free and
  // the change is visible. The same order is kept in the methods below.
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  // Both maps change under one lock, so no reader sees a binding in one direction only.
  bound_[entity] = session;
  entities_[session] = entity;
}

void MeshChannels::Unbind(const MeshEntity& entity) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  const auto found = bound_.find(entity);
  if (found == bound_.end()) return;
  // The reverse entry goes first, since its key is read from the element that the next line
  // erases.
  entities_.erase(found->second);
  bound_.erase(found);
}

std::optional<MeshEntity> MeshChannels::EntityFor(std::uint32_t session) const {
  std::lock_guard hold(mutex_);
  const auto found = entities_.find(session);
  if (found == entities_.end()) return std::nullopt;
  return found->second;
}

void MeshChannels::AddPending(const audio_worker::AudioStreamChannelAssociation& association) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  // A waiting route holds its level as a made one does, and as it is stored.
  const float gain = orvex::gain::clampDb(association.gain(), "gain");
  std::lock_guard hold(mutex_);
  // A route that already waits keeps its place in the list and takes only the new level.
  if (SetPendingGainLocked(association, gain)) return;
  pending_.push_back(association);
  pending_.back().set_gain(gain);
}

bool MeshChannels::RemovePending(const audio_worker::AudioStreamChannelAssociation& association) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  for (auto it = pending_.begin(); it != pending_.end(); ++it)
    if (SameRouteLocked(*it, association)) {
      pending_.erase(it);
      return true;
    }
  return false;
}

// The generation is bumped even when no such route waits and false is returned.
bool MeshChannels::SetPendingGain(const audio_worker::AudioStreamChannelAssociation& association) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  const float gain = orvex::gain::clampDb(association.gain(), "gain");
  std::lock_guard hold(mutex_);
  return SetPendingGainLocked(association, gain);
}

bool MeshChannels::SetPendingGainLocked(const audio_worker::AudioStreamChannelAssociation& association, float gain) {
  for (auto& route : pending_)
    if (SameRouteLocked(route, association)) {
      route.set_gain(gain);
      return true;
    }
  return false;
}

// Returns a copy, so the caller can walk it without the mutex while other threads change the list.
std::vector<audio_worker::AudioStreamChannelAssociation> MeshChannels::Pending() const {
  std::lock_guard hold(mutex_);
  return pending_;
}

// Replaces the whole list: a route that waited before stays only if the given list holds it.
void MeshChannels::SetPending(std::vector<audio_worker::AudioStreamChannelAssociation> pending) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  pending_ = std::move(pending);
}

// An empty `configured` drops every waiting route. Matching ignores the gain, so a kept route
// holds its present level and not the one in `configured`.
void MeshChannels::KeepPendingOf(const std::vector<audio_worker::AudioStreamChannelAssociation>& configured) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  std::erase_if(pending_, [&](const audio_worker::AudioStreamChannelAssociation& route) {
    return std::none_of(configured.begin(), configured.end(),
                        [&](const audio_worker::AudioStreamChannelAssociation& kept) { return SameRouteLocked(route, kept); });
  });
}

// Matches on the destination's session id alone; the source and its core play no part.
std::size_t MeshChannels::DropPendingInto(std::uint32_t outbound_session) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  return std::erase_if(pending_, [outbound_session](const audio_worker::AudioStreamChannelAssociation& route) {
    return route.destination_channel().session_id() == outbound_session;
  });
}

// An empty set drops all waiting routes. With 5 and 6 running, a route into 9 goes and one into 5
// stays.
std::size_t MeshChannels::KeepPendingInto(const std::set<std::uint32_t>& running) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  return std::erase_if(pending_, [&running](const audio_worker::AudioStreamChannelAssociation& route) {
    return !running.contains(route.destination_channel().session_id());
  });
}

void MeshChannels::AddPendingListen(const PendingListen& listen) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  // All fields are compared, so one key may wait for several channels, and one channel may be
  // waited for by several keys.
  if (std::find(pending_listens_.begin(), pending_listens_.end(), listen) == pending_listens_.end())
    pending_listens_.push_back(listen);
}

bool MeshChannels::RemovePendingListen(const PendingListen& listen) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  return std::erase(pending_listens_, listen) != 0;
}

std::vector<MeshChannels::PendingListen> MeshChannels::PendingListens() const {
  std::lock_guard hold(mutex_);
  return pending_listens_;
}

std::vector<MeshChannels::PendingListen> MeshChannels::PendingListensOf(std::int32_t panel_id,
                                                                        std::uint32_t key_position) const {
  std::lock_guard hold(mutex_);
  std::vector<PendingListen> of;
  for (const auto& listen : pending_listens_)
    if (listen.panel_id == panel_id && listen.key_position == key_position) of.push_back(listen);
  return of;
}

// Covers every key position of the panel.
std::size_t MeshChannels::DropPendingListensOf(std::int32_t panel_id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  return std::erase_if(pending_listens_, [panel_id](const PendingListen& listen) { return listen.panel_id == panel_id; });
}

std::size_t MeshChannels::KeepPendingListensOf(const std::set<std::int32_t>& running) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  return std::erase_if(pending_listens_,
                       [&running](const PendingListen& listen) { return !running.contains(listen.panel_id); });
}

// Afterwards ToLocal refuses remote channels until both SetSelf, with a non-zero id, and SetOpener
// have been called again.
void MeshChannels::Reset() {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard hold(mutex_);
  self_core_ = 0;
  opener_ = {};
  bound_.clear();
  entities_.clear();
  pending_.clear();
  pending_listens_.clear();
}
