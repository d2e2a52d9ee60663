/*
 * Keeps three tables under one mutex: hardware key states by panel and position, talk latches by
 * user, and member volumes by user. An entry that holds nothing is removed instead of being kept
 * blank, so a key or user that is present has state to report. Writes advance one shared counter,
 * which a reader can compare with the value it saw last. The two Apply functions run an operation
 * first and write to the store only once it has succeeded.
 */
#include "KeyStateStore.h"

namespace key_states {

Store& Store::Instance() {
  static Store store;
  return store;
}

// Creates the key if it has no entry, so clearing a flag of an unknown key makes a blank one until
// DropIfEmpty removes it. The counter advances even when the flag already had this value.
void Store::SetHardware(std::int32_t panel_id, std::uint32_t key_position, bool talk, bool active) {
  std::lock_guard hold(mutex_);
  Key& key = hardware_[panel_id][key_position];
  (talk ? key.talk : key.listen) = active;
  // A key with only talk set and level 0 disappears when talk is cleared; at level -6 it would
  // stay.
  DropIfEmpty(panel_id, key_position);
  ++changes_;
}

void Store::SetHardwareLevel(std::int32_t panel_id, std::uint32_t key_position, std::int32_t level_db) {
  std::lock_guard hold(mutex_);
  hardware_[panel_id][key_position].level_db = level_db;
  DropIfEmpty(panel_id, key_position);
  ++changes_;
}

std::int32_t Store::HardwareLevel(std::int32_t panel_id, std::uint32_t key_position) const {
  std::lock_guard hold(mutex_);
  const auto panel = hardware_.find(panel_id);
  if (panel == hardware_.end()) return 0;
  const auto key = panel->second.find(key_position);
  return key == panel->second.end() ? 0 : key->second.level_db;
}

// The caller must hold mutex_: it is not recursive, so it can't be taken again here.
void Store::DropIfEmpty(std::int32_t panel_id, std::uint32_t key_position) {
  auto& keys = hardware_[panel_id];
  if (const auto it = keys.find(key_position); it != keys.end() && Empty(it->second)) keys.erase(it);
  // Also removes the empty map that operator[] above makes for an unknown panel. The reference
  // keys is invalid after this erase.
  if (keys.empty()) hardware_.erase(panel_id);
}

void Store::RetainHardware(std::int32_t panel_id, const std::set<std::uint32_t>& positions) {
  std::lock_guard hold(mutex_);
  const auto it = hardware_.find(panel_id);
  if (it == hardware_.end()) return;
  // Erasing can only shrink the map, so a differing size is proof that a key was dropped.
  const std::size_t before = it->second.size();
  std::erase_if(it->second, [&](const auto& entry) { return !positions.contains(entry.first); });
  const bool changed = it->second.size() != before;
  if (it->second.empty()) hardware_.erase(it);
  if (changed) ++changes_;
}

void Store::ForgetHardware() {
  std::lock_guard hold(mutex_);
  if (hardware_.empty()) return;
  hardware_.clear();
  ++changes_;
}

std::set<std::uint32_t> Store::HardwareKeys(std::int32_t panel_id) const {
  std::lock_guard hold(mutex_);
  std::set<std::uint32_t> positions;
  if (const auto it = hardware_.find(panel_id); it != hardware_.end()) {
    for (const auto& [position, key] : it->second) positions.insert(position);
  }
  return positions;
}

std::uint64_t Store::changes() const {
  std::lock_guard hold(mutex_);
  return changes_;
}

bool ApplyHardwareActivation(Store& store, std::int32_t panel_id, std::uint32_t key_position, bool talk, bool active,
                             bool momentary, const std::function<bool()>& operation) {
  if (!operation) return false;
  if (!operation()) return false;
  // The operation ran without the store's mutex held here. With momentary set, a press returns
  // true unrecorded, while the release still clears the flag.
  if (!(active && momentary)) store.SetHardware(panel_id, key_position, talk, active);
  return true;
}

bool ApplyHardwareLevel(Store& store, std::int32_t panel_id, std::uint32_t key_position, std::int32_t level_db,
                        const std::function<bool()>& operation) {
  if (!operation || !operation()) return false;
  store.SetHardwareLevel(panel_id, key_position, level_db);
  return true;
}

void Store::SetUserTalkLatch(const std::string& user, std::uint32_t role_id, std::uint32_t key_id, bool latched) {
  std::lock_guard hold(mutex_);
  auto& latches = user_talk_[user];
  if (latched) {
    latches.insert({role_id, key_id});
  } else {
    latches.erase({role_id, key_id});
  }
  // A user without latches has no entry, which also undoes the one operator[] made when an unknown
  // latch is cleared.
  if (latches.empty()) user_talk_.erase(user);
  ++changes_;
}

std::set<std::pair<std::uint32_t, std::uint32_t>> Store::UserTalkLatches(const std::string& user) const {
  std::lock_guard hold(mutex_);
  const auto found = user_talk_.find(user);
  return found == user_talk_.end() ? std::set<std::pair<std::uint32_t, std::uint32_t>>{} : found->second;
}

void Store::SetMemberVolumes(const std::string& user, std::map<std::string, double> volumes) {
  std::lock_guard hold(mutex_);
  if (volumes.empty()) {
    member_volumes_.erase(user);
  } else {
    member_volumes_[user] = std::move(volumes);
  }
  ++changes_;
}

std::map<std::string, double> Store::MemberVolumesOf(const std::string& user) const {
  std::lock_guard hold(mutex_);
  const auto found = member_volumes_.find(user);
  return found == member_volumes_.end() ? std::map<std::string, double>{} : found->second;
}

void Store::ForgetUser(const std::string& user) {
  std::lock_guard hold(mutex_);
  // Adding the two erase counts makes both erases run, where a logical or would skip the second;
  // the counter moves once for both.
  if (user_talk_.erase(user) + member_volumes_.erase(user) > 0) ++changes_;
}

void Store::ForgetTalk(const std::string& user, const std::set<std::pair<std::uint32_t, std::uint32_t>>& keep) {
  std::lock_guard hold(mutex_);
  const auto found = user_talk_.find(user);
  if (found == user_talk_.end()) return;
  std::set<std::pair<std::uint32_t, std::uint32_t>> kept;
  for (const auto& latch : found->second)
    if (keep.count(latch)) kept.insert(latch);
  // kept is a subset of the stored latches, so equal sizes mean nothing was cleared. With latches
  // (1,2) and (1,3) and keep (1,3) and (2,5), kept is (1,3) alone: one against two, a change. The
  // pair (2,5) is not added.
  if (kept.size() == found->second.size()) return;
  if (kept.empty()) {
    user_talk_.erase(found);
  } else {
    found->second = std::move(kept);
  }
  ++changes_;
}

void Store::RenameUser(const std::string& old_name, const std::string& new_name) {
  if (old_name == new_name || new_name.empty()) return;
  std::lock_guard hold(mutex_);
  bool changed = false;
  // extract gives an empty node when the old name has no entry. Otherwise its latches replace
  // those already under the new name; they are not merged.
  if (auto node = user_talk_.extract(old_name)) {
    node.key() = new_name;
    user_talk_.insert_or_assign(new_name, std::move(node.mapped()));
    changed = true;
  }
  if (auto node = member_volumes_.extract(old_name)) {
    member_volumes_.insert_or_assign(new_name, std::move(node.mapped()));
    changed = true;
  }
  if (changed) ++changes_;
}

}  // namespace key_states
