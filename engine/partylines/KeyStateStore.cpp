/*
 * Keeps latches, listening flags and volumes in three nested maps behind one mutex, with a counter
 * that lets a reader notice changes. A setter copies the current entry, alters one field and hands
 * the copy to PutLocked or PutHardwareLocked, which compare it with what is stored, drop it when
 * it holds only defaults and raise the counter. Those helpers and GetLocked expect mutex_ to be
 * held already; the mutex is not recursive, so code holding it must not call a public method that
 * locks. Readers return copies, which stay valid after the lock is released.
 */
#include "partylines/KeyStateStore.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "config/Gain.h"
#include "partylines/MemberGains.h"

namespace key_states {

Store& Store::Instance() {
  // Built on the first call; the language makes that initialisation happen once even when several
  // threads arrive together.
  static Store store;
  return store;
}

bool Store::PutHardwareLocked(std::int32_t panel_id, std::uint32_t key_position, const HardwareKey& key) {
  auto panel = hardware_.find(panel_id);
  HardwareKey before;
  if (panel != hardware_.end())
    if (const auto found = panel->second.find(key_position); found != panel->second.end()) before = found->second;
  // An absent key compares as a default one, so clearing something never recorded ends here. This
  // also protects the branch below: an empty key that gets past this line differs from a stored
  // one, so panel cannot be end() when it is dereferenced.
  if (before == key) return false;
  if (Empty(key)) {
    panel->second.erase(key_position);
    // Empty panels are removed too, which lets ForgetHardware take an empty outer map to mean that
    // there is nothing to forget.
    if (panel->second.empty()) hardware_.erase(panel);
  } else {
    hardware_[panel_id][key_position] = key;
  }
  ++changes_;
  return true;
}

void Store::HardwareActivation(std::int32_t panel_id, std::uint32_t key_position, bool talk, bool active,
                               bool momentary) {
  // Only a momentary start is skipped. A momentary stop goes on and clears the flag, so a latch
  // recorded earlier does not outlive the key being switched off.
  if (active && momentary) return;
  std::lock_guard hold(mutex_);
  // Starts from the stored entry so that changing one flag keeps the other flag and the level; an
  // unknown key starts from defaults.
  HardwareKey key;
  if (const auto panel = hardware_.find(panel_id); panel != hardware_.end())
    if (const auto found = panel->second.find(key_position); found != panel->second.end()) key = found->second;
  (talk ? key.talkLatched : key.listening) = active;
  PutHardwareLocked(panel_id, key_position, key);
}

void Store::HardwareLevel(std::int32_t panel_id, std::uint32_t key_position, std::int32_t level_db) {
  std::lock_guard hold(mutex_);
  HardwareKey key;
  if (const auto panel = hardware_.find(panel_id); panel != hardware_.end())
    if (const auto found = panel->second.find(key_position); found != panel->second.end()) key = found->second;
  // The level the key plays at: a panel bounds a requested level, so the
  // record (and what the mesh replicates of it) keeps the bounded one.
  key.dbLevel = orvex::gain::boundDb(level_db);
  PutHardwareLocked(panel_id, key_position, key);
}

std::int32_t Store::HardwareLevel(std::int32_t panel_id, std::uint32_t key_position) const {
  std::lock_guard hold(mutex_);
  const auto panel = hardware_.find(panel_id);
  if (panel == hardware_.end()) return 0;
  const auto key = panel->second.find(key_position);
  return key == panel->second.end() ? 0 : key->second.dbLevel;
}

void Store::RetainHardware(std::int32_t panel_id, const std::set<std::uint32_t>& positions) {
  std::lock_guard hold(mutex_);
  const auto it = hardware_.find(panel_id);
  if (it == hardware_.end()) return;
  const std::size_t before = it->second.size();
  // The count is compared before and after because the counter must rise only when a position was
  // really dropped. With 1, 2 and 5 stored and {2, 5} given, key 1 goes and the counter rises
  // once.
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

HardwareStates Store::Hardware() const {
  std::lock_guard hold(mutex_);
  HardwareStates all;
  for (const auto& [panel, keys] : hardware_)
    for (const auto& [position, key] : keys) all.emplace(std::pair{panel, position}, key);
  return all;
}

std::uint64_t Store::Generation() const {
  std::lock_guard hold(mutex_);
  // Only a comparison of two readings means anything: an unequal pair shows that the store was
  // written in between. One call may change many entries and still raise it once, as Clear does,
  // or raise it once per key, as RetainKeys does.
  return changes_;
}

void Store::Clear() {
  std::lock_guard hold(mutex_);
  user_keys_.clear();
  hardware_.clear();
  member_volumes_.clear();
  ++changes_;
}

namespace {
// 0.75 has an exact binary form, so the equality tests against it are reliable. It differs from
// the unity of key volumes, which is 1.0: the two scales must not be mixed.
constexpr double kUnityMemberVolume = 0.75;
// The finite test comes first because std::clamp would pass a NaN through. Infinity, of either
// sign, becomes 1.0 as well rather than a bound.
double ClampVolume(double volume) { return std::isfinite(volume) ? std::clamp(volume, 0.0, 1.0) : 1.0; }
bool EmptyKey(const StoredKey& key) { return !key.talkLatched && !key.listening && !key.volume; }
}  // namespace

// Looks up with find at each level, since operator[] would leave empty users and roles behind. A
// missing level gives a default StoredKey, which callers cannot tell from an absent key and need
// not.
StoredKey Store::GetLocked(const std::string& user, std::uint32_t role_id, std::uint32_t key_id) const {
  const auto roles = user_keys_.find(user);
  if (roles == user_keys_.end()) return {};
  const auto keys = roles->second.find(role_id);
  if (keys == roles->second.end()) return {};
  const auto key = keys->second.find(key_id);
  return key == keys->second.end() ? StoredKey{} : key->second;
}

bool Store::PutLocked(const std::string& user, std::uint32_t role_id, std::uint32_t key_id, const StoredKey& key) {
  // As an absent key reads as a default one, an empty key that passes this test has a stored entry
  // to remove. The operator[] calls below therefore find existing maps and create none.
  if (user.empty() || GetLocked(user, role_id, key_id) == key) return false;
  if (EmptyKey(key)) {
    auto& roles = user_keys_[user];
    auto& keys = roles[role_id];
    keys.erase(key_id);
    // Cleans up from the inside out: the role goes once its last key is gone, then the user once
    // its last role is gone. UserRoles relies on this to list only pairs that hold keys.
    if (keys.empty()) roles.erase(role_id);
    if (roles.empty()) user_keys_.erase(user);
  } else {
    user_keys_[user][role_id][key_id] = key;
  }
  ++changes_;
  return true;
}

bool Store::Talk(const std::string& user, std::uint32_t role_id, std::uint32_t key_id, bool on, Press press) {
  // Switching on needs an explicit latch, while switching off is refused only for a momentary
  // press. So on with Unspecified is ignored, off with Unspecified clears the latch, and off with
  // Momentary, the release of a held key, leaves a stored latch as it was.
  if (on ? press != Press::Latched : press == Press::Momentary) return false;
  std::lock_guard hold(mutex_);
  StoredKey key = GetLocked(user, role_id, key_id);
  key.talkLatched = on;
  return PutLocked(user, role_id, key_id, key);
}

bool Store::Listen(const std::string& user, std::uint32_t role_id, std::uint32_t key_id, bool on, Press press) {
  // Unlike Talk, an Unspecified press is recorded in both directions.
  if (press == Press::Momentary) return false;
  std::lock_guard hold(mutex_);
  StoredKey key = GetLocked(user, role_id, key_id);
  key.listening = on;
  return PutLocked(user, role_id, key_id, key);
}

bool Store::Volume(const std::string& user, std::uint32_t role_id, std::uint32_t key_id, double volume) {
  const double clamped = ClampVolume(volume);
  std::lock_guard hold(mutex_);
  StoredKey key = GetLocked(user, role_id, key_id);
  // Full volume is stored as no volume, so that a key with nothing else set becomes empty and is
  // dropped. A request of 1.7 clamps to 1.0 and clears the volume; 0.4 is kept as 0.4.
  key.volume = clamped == 1.0 ? std::nullopt : std::optional<double>(clamped);
  return PutLocked(user, role_id, key_id, key);
}

bool ValidMemberKey(const std::string& member_key) {
  // The limit counts bytes, not characters, so a name in multi-byte UTF-8 reaches it sooner.
  return !member_key.empty() && member_key.size() <= kMaxMemberKeyBytes;
}

std::optional<double> AcceptedMemberVolume(const std::string& member_key, double volume) {
  if (!ValidMemberKey(member_key) || !std::isfinite(volume)) return std::nullopt;
  const double clamped = std::clamp(volume, 0.0, 1.0);
  if (clamped == kUnityMemberVolume) return std::nullopt;
  return clamped;
}

std::map<std::string, double> AcceptedMemberVolumes(const std::map<std::string, double>& volumes) {
  std::map<std::string, double> accepted;
  for (const auto& [member, volume] : volumes) {
    // Counts the accepted entries, not those looked at, so invalid or unity entries use up none of
    // the limit.
    if (accepted.size() == kMaxMemberVolumesPerUser) break;
    if (const auto kept = AcceptedMemberVolume(member, volume)) accepted.emplace(member, *kept);
  }
  return accepted;
}

MemberChange Store::MemberVolume(const std::string& user, const std::string& member_key, double volume) {
  if (user.empty() || !ValidMemberKey(member_key)) return MemberChange::Refused;
  // A non-finite volume counts as unity and so removes the entry, where AcceptedMemberVolume
  // simply yields none.
  const double clamped = std::isfinite(volume) ? std::clamp(volume, 0.0, 1.0) : kUnityMemberVolume;
  std::lock_guard hold(mutex_);
  bool changed = false;
  if (clamped == kUnityMemberVolume) {
    const auto found = member_volumes_.find(user);
    // Uses find so that resetting a user who has no volumes does not create an empty map for them.
    if (found == member_volumes_.end()) return MemberChange::Unchanged;
    changed = found->second.erase(member_key) > 0;
    if (found->second.empty()) member_volumes_.erase(found);
  } else {
    auto& volumes = member_volumes_[user];
    const auto at = volumes.find(member_key);
    // An existing member is looked for before the limit is tested, so a user with a full map can
    // still adjust the volumes they have. Only a new key is refused, and then the map is full, so
    // operator[] has not left an empty one behind.
    if (at != volumes.end()) {
      changed = at->second != clamped;
      at->second = clamped;
    } else if (volumes.size() >= kMaxMemberVolumesPerUser) {
      return MemberChange::Refused;
    } else {
      volumes.emplace(member_key, clamped);
      changed = true;
    }
  }
  if (!changed) return MemberChange::Unchanged;
  ++changes_;
  return MemberChange::Changed;
}

StoredKeys Store::Stored(const std::string& user, std::uint32_t role_id) const {
  std::lock_guard hold(mutex_);
  const auto roles = user_keys_.find(user);
  if (roles == user_keys_.end()) return {};
  const auto keys = roles->second.find(role_id);
  return keys == roles->second.end() ? StoredKeys{} : keys->second;
}

std::map<std::uint32_t, StoredKeys> Store::StoredRoles(const std::string& user) const {
  std::lock_guard hold(mutex_);
  const auto roles = user_keys_.find(user);
  return roles == user_keys_.end() ? std::map<std::uint32_t, StoredKeys>{} : roles->second;
}

std::vector<std::pair<std::string, std::uint32_t>> Store::UserRoles() const {
  std::lock_guard hold(mutex_);
  std::vector<std::pair<std::string, std::uint32_t>> pairs;
  for (const auto& [user, roles] : user_keys_)
    for (const auto& [role, keys] : roles) pairs.emplace_back(user, role);
  return pairs;
}

void Store::ForgetRole(const std::string& user, std::uint32_t role_id) {
  std::lock_guard hold(mutex_);
  const auto roles = user_keys_.find(user);
  // The erase happens within the condition; the counter and the user entry are touched only when a
  // role was really removed.
  if (roles == user_keys_.end() || roles->second.erase(role_id) == 0) return;
  if (roles->second.empty()) user_keys_.erase(roles);
  ++changes_;
}

void Store::RetainKeys(const std::string& user, std::uint32_t role_id,
                       const std::map<std::uint32_t, KeyAbility>& abilities) {
  std::lock_guard hold(mutex_);
  // Works on a copy because PutLocked may erase keys, the role and even the user, which would
  // invalidate an iteration over the live maps.
  const StoredKeys before = [&] {
    const auto roles = user_keys_.find(user);
    if (roles == user_keys_.end()) return StoredKeys{};
    const auto keys = roles->second.find(role_id);
    return keys == roles->second.end() ? StoredKeys{} : keys->second;
  }();
  for (const auto& [id, stored] : before) {
    // A key without an ability keeps this default value, and PutLocked treats storing it as
    // removal. A key stored as latched and listening at 0.5 whose ability is talk only is kept as
    // latched alone.
    StoredKey kept;
    if (const auto ability = abilities.find(id); ability != abilities.end()) {
      kept = stored;
      if (!ability->second.talk) kept.talkLatched = false;
      if (!ability->second.listen) {
        kept.listening = false;
        kept.volume.reset();
      }
    }
    PutLocked(user, role_id, id, kept);
  }
}

void PruneRoles(Store& store, const std::function<std::optional<RoleShape>(const std::string&, std::uint32_t)>& shape) {
  PruneRoles(store, store.UserRoles(), shape);
}

void PruneRoles(Store& store, const std::vector<std::pair<std::string, std::uint32_t>>& userRoles,
                const std::function<std::optional<RoleShape>(const std::string&, std::uint32_t)>& shape) {
  if (!shape) return;
  for (const auto& [user, role] : userRoles) {
    // Runs without the store's mutex held, over a list of pairs taken beforehand, so the callback
    // may itself call the store. A pair that has vanished meanwhile does no harm: ForgetRole and
    // RetainKeys then find nothing to change.
    const std::optional<RoleShape> now = shape(user, role);
    if (!now) {
      store.ForgetRole(user, role);
    } else if (now->roleKeys) {
      store.RetainKeys(user, role, now->keys);
    }
  }
}

void Store::SetUserTalkLatch(const std::string& user, std::uint32_t role_id, std::uint32_t key_id, bool latched) {
  // Latched is the one press that Talk accepts both for on and for off, so the request is never
  // filtered out.
  Talk(user, role_id, key_id, latched, Press::Latched);
}

std::set<std::pair<std::uint32_t, std::uint32_t>> Store::UserTalkLatches(const std::string& user) const {
  std::lock_guard hold(mutex_);
  std::set<std::pair<std::uint32_t, std::uint32_t>> latches;
  if (const auto roles = user_keys_.find(user); roles != user_keys_.end())
    for (const auto& [role, keys] : roles->second)
      for (const auto& [id, key] : keys)
        if (key.talkLatched) latches.insert({role, id});
  return latches;
}

void Store::SetMemberVolumes(const std::string& user, std::map<std::string, double> volumes) {
  // Filtering needs no shared state, so it is done before the lock is taken.
  std::map<std::string, double> accepted = AcceptedMemberVolumes(volumes);
  std::lock_guard hold(mutex_);
  if (accepted.empty()) {
    member_volumes_.erase(user);
  } else {
    member_volumes_[user] = std::move(accepted);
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
  // Adds the two results instead of using ||, which would skip the second erase whenever the first
  // one removed something.
  if (user_keys_.erase(user) + member_volumes_.erase(user) > 0) ++changes_;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> Store::ForgetTalk(
    const std::string& user, const std::set<std::pair<std::uint32_t, std::uint32_t>>& keep) {
  std::lock_guard hold(mutex_);
  const auto roles = user_keys_.find(user);
  if (roles == user_keys_.end()) return {};
  // The latches are collected first and cleared afterwards, since PutLocked can erase the very
  // maps being walked. A key that held only its latch disappears; one with a listening flag or
  // volume keeps those.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cleared;
  for (const auto& [role, keys] : roles->second)
    for (const auto& [id, key] : keys)
      if (key.talkLatched && !keep.count({role, id})) cleared.emplace_back(role, id);
  for (const auto& [role, id] : cleared) {
    StoredKey key = GetLocked(user, role, id);
    key.talkLatched = false;
    PutLocked(user, role, id, key);
  }
  return cleared;
}

void Store::RenameUser(const std::string& old_name, const std::string& new_name) {
  RenameUsers({{old_name, new_name}});
}

void Store::RenameUsers(const std::map<std::string, std::string>& renames) {
  std::vector<std::pair<std::string, std::string>> moves;
  for (const auto& [from, to] : renames)
    if (from != to && !to.empty()) moves.emplace_back(from, to);
  if (moves.empty()) return;
  std::lock_guard hold(mutex_);
  bool changed = false;
  const auto moveAll = [&moves, &changed](auto& table) {
    // Values wait here under their new names until every old name has been extracted. With a to b
    // and b to a, both nodes are out before either is inserted, so neither overwrites the other. A
    // target name that is not itself being renamed loses its former entry.
    std::vector<std::pair<std::string, typename std::decay_t<decltype(table)>::mapped_type>> taken;
    for (const auto& [from, to] : moves)
      if (auto node = table.extract(from)) taken.emplace_back(to, std::move(node.mapped()));
    for (auto& [to, value] : taken) table.insert_or_assign(to, std::move(value));
    changed = changed || !taken.empty();
  };
  moveAll(user_keys_);
  moveAll(member_volumes_);
  // The volumes other listeners gave a renamed user are the same person's:
  // they follow it to its new name (replacing any set for that name), or the
  // renamed user would be heard at the default volume again.
  std::vector<std::pair<std::string, std::string>> members;
  for (const auto& [from, to] : moves) members.emplace_back(member_gains::UserKey(from), member_gains::UserKey(to));
  for (auto& [listener, volumes] : member_volumes_) {
    // Renamed entries are set aside until the walk ends; inserted at once, they could be met again
    // and renamed a second time along a chain. Each insertion follows an erase, so a listener
    // never ends up with more volumes than before.
    std::vector<std::pair<std::string, double>> moved;
    for (auto it = volumes.begin(); it != volumes.end();) {
      std::optional<std::string> renamed;
      for (const auto& [from, to] : members)
        if ((renamed = RenamedMemberKey(it->first, from, to))) break;
      if (!renamed) {
        ++it;
        continue;
      }
      moved.emplace_back(std::move(*renamed), it->second);
      it = volumes.erase(it);
    }
    for (auto& [key, volume] : moved) volumes.insert_or_assign(std::move(key), volume);
    changed = changed || !moved.empty();
  }
  if (changed) ++changes_;
}

void Store::ForgetDeletedUser(const std::string& user) {
  std::lock_guard hold(mutex_);
  // The sum makes both erases run. The user's own volumes go here, and the loop below then deals
  // with what other listeners hold.
  bool changed = user_keys_.erase(user) + member_volumes_.erase(user) > 0;
  const std::string named = member_gains::UserKey(user);
  for (auto listener = member_volumes_.begin(); listener != member_volumes_.end();) {
    // The erase stands left of || so that it runs for every listener; with changed first, the loop
    // would stop erasing after the first hit.
    changed = std::erase_if(listener->second, [&named](const auto& volume) {
                return MemberKeyPrefixOf(volume.first, named).has_value();
              }) > 0 || changed;
    // Listeners left without volumes are dropped, and the iterator is taken from erase because the
    // old one is no longer valid.
    listener = listener->second.empty() ? member_volumes_.erase(listener) : std::next(listener);
  }
  if (changed) ++changes_;
}

std::optional<std::string> MemberKeyPrefixOf(const std::string& member_key, const std::string& user_key) {
  if (member_key == user_key) return std::string();
  if (!member_key.starts_with("m:")) return std::nullopt;
  // The user as a member on another core: "m:" core ":" and its key there.
  const std::size_t colon = member_key.find(':', 2);
  // The search starts after "m:", so the first colon found ends the core and the user's key may
  // contain colons itself. For "m:core7:" followed by the user's key, the colon is at index 7 and
  // the returned prefix is "m:core7:". The whole remainder must match, so a longer name with the
  // same beginning is not taken for this user.
  if (colon == std::string::npos || std::string_view(member_key).substr(colon + 1) != user_key) return std::nullopt;
  return member_key.substr(0, colon + 1);
}

std::optional<std::string> RenamedMemberKey(const std::string& member_key, const std::string& from,
                                            const std::string& to) {
  const std::optional<std::string> prefix = MemberKeyPrefixOf(member_key, from);
  if (!prefix) return std::nullopt;
  std::string renamed = *prefix + to;
  // A longer name can push the key past the byte limit, most easily behind a core prefix. None is
  // returned then, and RenameUsers leaves the entry under its old key.
  if (!ValidMemberKey(renamed)) return std::nullopt;
  return renamed;
}

}  // namespace key_states
