/*
 * Moves a core's key states between the in-memory store, a protobuf message and the mesh state. On
 * the sending side Capture turns the store's maps into a message, and Publisher::Next compares it
 * with the mesh's copy and wraps it in a mesh entry when it is due. On the receiving side
 * Follower::Next picks the message out of the mesh, Adopt replaces the store's maps with it, and
 * ReapplyHardware pushes its hardware part to callbacks. None of these steps calls the next, so
 * the caller carries the message between them. The store's maps are guarded by its mutex, while
 * the publisher and follower keep only what they last proposed or saw.
 */
#include "partylines/key_states.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "config/Gain.h"
#include "config/delta/ProtoEquals.h"

namespace key_states {

namespace {

// Bytes of the canonical copy with no revision.
std::string Bytes(const audio_worker::CoreKeyStates& states) {
  audio_worker::CoreKeyStates copy = states;
  // A capture leaves the revision at 0 while a replicated message carries its own, so without this
  // equal content would never compare equal.
  copy.set_revision(0);
  Canonicalize(copy);
  return proto_equals::DeterministicBytes(copy);
}

template <typename List, typename Less>
void SortList(List& list, Less less) {
  std::sort(list.begin(), list.end(), less);
}

}  // namespace

audio_worker::CoreKeyStates Store::Capture() const {
  // Held for the whole walk, so that the message shows one moment of all three maps.
  std::lock_guard hold(mutex_);
  audio_worker::CoreKeyStates states;
  for (const auto& [user, roles] : user_keys_) {
    for (const auto& [role, keys] : roles) {
      auto& entry = *states.add_users();
      entry.set_user_id(user);
      entry.set_role_id(role);
      for (const auto& [id, key] : keys) {
        auto& stored = *entry.add_keys();
        stored.set_key_id(id);
        stored.set_talk_latched(key.talkLatched);
        stored.set_listening(key.listening);
        // The flag tells an unset volume from a stored 0.0, since both are written as 0.0 below.
        stored.set_has_volume(key.volume.has_value());
        stored.set_volume(key.volume.value_or(0.0));
      }
    }
  }
  for (const auto& [panel, keys] : hardware_) {
    for (const auto& [position, key] : keys) {
      auto& entry = *states.add_hardware();
      entry.set_panel_id(panel);
      entry.set_key_position(position);
      entry.set_talk_latched(key.talkLatched);
      entry.set_listening(key.listening);
      // A level of 0 dB is sent as absent, and Adopt reads an absent level back as 0.
      entry.set_has_db_level(key.dbLevel != 0);
      entry.set_db_level(key.dbLevel);
    }
  }
  for (const auto& [user, volumes] : member_volumes_) {
    auto& entry = *states.add_member_gains();
    entry.set_user_id(user);
    for (const auto& [member, volume] : volumes) {
      auto& gain = *entry.add_gains();
      gain.set_member_key(member);
      gain.set_volume(volume);
    }
  }
  return states;
}

void Store::Adopt(const audio_worker::CoreKeyStates& states) {
  // The new maps are built from the message before the lock is taken, so other users of the store
  // wait only for the exchange at the end.
  std::map<std::string, std::map<std::uint32_t, StoredKeys>> users;
  for (const auto& entry : states.users()) {
    if (entry.user_id().empty() || entry.keys_size() == 0) continue;
    for (const auto& stored : entry.keys()) {
      StoredKey key;
      key.talkLatched = stored.talk_latched();
      key.listening = stored.listening();
      if (stored.has_volume()) {
        // A volume of 1.5 becomes 1.0 and one that is not finite becomes the default; the default
        // itself is left unset, so it does not keep a key in the store.
        const double volume = std::isfinite(stored.volume()) ? std::clamp(stored.volume(), 0.0, 1.0) : kDefaultVolume;
        if (volume != kDefaultVolume) key.volume = volume;
      }
      // Skipped before the maps are indexed, because indexing would create an empty user and role.
      if (!key.talkLatched && !key.listening && !key.volume) continue;
      users[entry.user_id()][entry.role_id()][stored.key_id()] = key;
    }
  }
  std::map<std::int32_t, std::map<std::uint32_t, HardwareKey>> hardware;
  for (const auto& entry : states.hardware()) {
    HardwareKey key;
    key.talkLatched = entry.talk_latched();
    key.listening = entry.listening();
    key.dbLevel = entry.has_db_level() ? orvex::gain::boundDb(entry.db_level()) : 0;
    if (Empty(key)) continue;
    hardware[entry.panel_id()][entry.key_position()] = key;
  }
  std::map<std::string, std::map<std::string, double>> volumes;
  for (const auto& entry : states.member_gains()) {
    if (entry.user_id().empty()) continue;
    std::map<std::string, double> offered;
    // A gain that is skipped (no valid key, not finite, unity) leaves an
    // earlier one of its member as it was; a later one taken overwrites it.
    for (const auto& gain : entry.gains())
      if (const auto volume = AcceptedMemberVolume(gain.member_key(), gain.volume()))
        offered[gain.member_key()] = *volume;
    std::map<std::string, double> accepted = AcceptedMemberVolumes(offered);
    if (accepted.empty()) continue;
    // A user may come in several entries, which merge here. Once the user holds
    // kMaxMemberVolumesPerUser members, a new member is dropped but one already kept still takes
    // the later volume.
    auto& kept = volumes[entry.user_id()];
    for (auto& [member, volume] : accepted)
      if (kept.size() < kMaxMemberVolumesPerUser || kept.contains(member)) kept[member] = volume;
  }
  std::lock_guard hold(mutex_);
  user_keys_ = std::move(users);
  hardware_ = std::move(hardware);
  member_volumes_ = std::move(volumes);
  // Counts every adoption, even one that brings the same content.
  ++changes_;
}

void Canonicalize(audio_worker::CoreKeyStates& states) {
  for (auto& entry : *states.mutable_users())
    SortList(*entry.mutable_keys(), [](const auto& a, const auto& b) { return a.key_id() < b.key_id(); });
  SortList(*states.mutable_users(), [](const auto& a, const auto& b) {
    return a.user_id() != b.user_id() ? a.user_id() < b.user_id() : a.role_id() < b.role_id();
  });
  SortList(*states.mutable_hardware(), [](const auto& a, const auto& b) {
    return a.panel_id() != b.panel_id() ? a.panel_id() < b.panel_id() : a.key_position() < b.key_position();
  });
  for (auto& entry : *states.mutable_member_gains())
    SortList(*entry.mutable_gains(), [](const auto& a, const auto& b) { return a.member_key() < b.member_key(); });
  SortList(*states.mutable_member_gains(), [](const auto& a, const auto& b) { return a.user_id() < b.user_id(); });
}

bool Same(const audio_worker::CoreKeyStates& a, const audio_worker::CoreKeyStates& b) { return Bytes(a) == Bytes(b); }

int ReapplyHardware(const audio_worker::CoreKeyStates& states, const HardwareSink& sink) {
  int applied = 0;
  for (const auto& entry : states.hardware()) {
    // Each accepted callback counts, so one entry can add up to 3. Nothing is switched off here: a
    // key that is neither listening nor latched gets no activation call.
    if (entry.has_db_level() && sink.level && sink.level(entry.panel_id(), entry.key_position(), entry.db_level()))
      ++applied;
    if (entry.listening() && sink.activation && sink.activation(entry.panel_id(), entry.key_position(), false))
      ++applied;
    if (entry.talk_latched() && sink.activation && sink.activation(entry.panel_id(), entry.key_position(), true))
      ++applied;
  }
  return applied;
}

std::optional<audio_worker::MeshEntry> Publisher::Next(const audio_worker::MeshState& mesh, std::int32_t core_id,
                                                       std::int32_t instance_id,
                                                       const audio_worker::CoreKeyStates& current, TimePoint now) {
  if (now < not_before_) return std::nullopt;
  audio_worker::CoreKeyStates replicated;
  std::uint64_t epoch = 0;
  if (const auto core = mesh.cores().find(core_id); core != mesh.cores().end()) {
    replicated = core->second.key_states();
    epoch = core->second.failover_epoch();
  }
  // Revision 0 stands for a mesh that holds no states yet. An empty capture is then not worth
  // proposing, but against a nonzero revision it is proposed if the contents differ, so that
  // cleared keys are replicated too.
  if (replicated.revision() != 0 && Same(replicated, current)) return std::nullopt;
  if (replicated.revision() == 0 && current.users_size() == 0 && current.hardware_size() == 0 &&
      current.member_gains_size() == 0)
    return std::nullopt;
  // Covers the time until the mesh shows the last proposal: the same content 1 s later is held
  // back, after 3 s it is proposed again, and different content waits only for the period.
  if (last_proposed_ && Same(*last_proposed_, current) && now - last_proposed_at_ < kRepeatGuard) return std::nullopt;
  not_before_ = now + std::chrono::milliseconds(period_);
  last_proposed_ = current;
  last_proposed_at_ = now;
  audio_worker::MeshEntry entry;
  auto& set = *entry.mutable_set_core_key_states();
  set.set_core_id(core_id);
  set.set_instance_id(instance_id);
  set.set_epoch(epoch);
  auto& states = *set.mutable_key_states();
  states = current;
  states.set_revision(0);
  Canonicalize(states);
  return entry;
}

void Publisher::Reset() {
  // With the times and the last proposal gone, neither the period nor the repeat guard holds back
  // the next call.
  not_before_ = {};
  last_proposed_at_ = {};
  last_proposed_.reset();
}

std::optional<audio_worker::CoreKeyStates> Follower::Next(const audio_worker::MeshState& mesh, std::int32_t core_id,
                                                          bool force) {
  audio_worker::CoreKeyStates states;
  if (const auto core = mesh.cores().find(core_id); core != mesh.cores().end()) states = core->second.key_states();
  // A core the mesh lacks counts as revision 0 with empty states, handed out once. The test is for
  // a difference, not an increase: after core 1 at revision 5, both core 2 at revision 5 and core
  // 1 at revision 4 are new.
  const std::pair<std::int32_t, std::uint64_t> seen{core_id, states.revision()};
  if (!force && last_seen_ == seen) return std::nullopt;
  last_seen_ = seen;
  return states;
}

}  // namespace key_states
