/*
 * Works out which member a channel stands for and turns a user's fader volumes into dB trims. Of
 * looks in two tables guarded by mutex_, channel bindings first and entity users second, and
 * builds a key from the entity when both miss. TrimsOf reads the volumes from the key state store
 * and passes them through VolumeToTrimDb; Level adds such a trim to a listening level.
 */
#include "partylines/MemberGains.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "config/Gain.h"
#include "partylines/KeyStateStore.h"

namespace {
// The quietest level a route plays at.
constexpr int kFloorDb = static_cast<int>(orvex::gain::kMinDb);
// Member volumes up to this point of the fader attenuate; above it they boost.
constexpr double kUnityVolume = 0.75;
// dB per unit of fader travel above unity.
constexpr double kBoostDbPerUnit = 48.0;
}  // namespace

MemberGains& MemberGains::Instance() {
  static MemberGains instance;
  return instance;
}

MemberIdentity MemberGains::Of(const AudioChannelKey& key) const {
  std::lock_guard hold(mutex_);
  if (const auto it = channels_.find(key); it != channels_.end()) return it->second;
  // Reached only when the channel has no identity of its own, as a channel binding wins over the
  // entity's user.
  if (const auto it = entity_users_.find(key.key); it != entity_users_.end()) {
    return {member_gains::UserKey(it->second), it->second};
  }
  return {member_gains::EntityMemberKey(key.key), {}};
}

std::string MemberGains::UserOf(const AudioChannelKey& key) const {
  std::lock_guard hold(mutex_);
  const auto it = entity_users_.find(key.key);
  return it == entity_users_.end() ? std::string{} : it->second;
}

std::map<std::string, int> MemberGains::TrimsOf(const std::string& user) const {
  std::map<std::string, int> trims;
  if (user.empty()) return trims;
  for (const auto& [member, volume] : key_states::Store::Instance().MemberVolumesOf(user)) {
    if (!std::isfinite(volume)) continue;
    const int trim = member_gains::VolumeToTrimDb(volume);
    // The test is on the rounded value: a volume of 0.745 gives -0.48 dB, rounds to 0 and is left
    // out just like 0.75.
    if (trim != 0) trims[member] = trim;
  }
  return trims;
}

void MemberGains::BindChannel(const AudioChannelKey& key, MemberIdentity identity) {
  std::lock_guard hold(mutex_);
  channels_[key] = std::move(identity);
}

void MemberGains::UnbindChannel(const AudioChannelKey& key) {
  std::lock_guard hold(mutex_);
  channels_.erase(key);
}

void MemberGains::BindUser(EntityKey entity, std::string user) {
  std::lock_guard hold(mutex_);
  if (user.empty()) {
    entity_users_.erase(entity);
  } else {
    entity_users_[entity] = std::move(user);
  }
}

bool MemberGains::ReplaceUsers(std::map<EntityKey, std::string> users) {
  std::lock_guard hold(mutex_);
  // Compared and replaced under one lock, so the result tells of exactly this change.
  if (users == entity_users_) return false;
  entity_users_ = std::move(users);
  return true;
}

void MemberGains::UnbindUser(EntityKey entity) {
  std::lock_guard hold(mutex_);
  entity_users_.erase(entity);
}

void MemberGains::Reset() {
  std::lock_guard hold(mutex_);
  channels_.clear();
  entity_users_.clear();
}

namespace member_gains {

int Level(int level_db, int trim_db) {
  if (trim_db == 0) return level_db;
  // Checked before adding, so that a boost cannot lift a floored level: -72 with a trim of +12
  // stays -72 and does not become -60.
  if (level_db <= kFloorDb || trim_db <= kFloorDb) return kFloorDb;
  return orvex::gain::boundDb(std::int64_t{level_db} + trim_db);  // added in 64 bits: never wraps
}

int BoundLevel(std::int64_t level_db) { return orvex::gain::boundDb(level_db); }

std::string UserKey(const std::string& user) { return "u:" + user; }

std::string EntityMemberKey(EntityKey entity) {
  return "e:" + std::to_string(EntityKeyType(entity)) + ":" + std::to_string(EntityKeySession(entity));
}

// Core 3 reporting u:desk gives m:3:u:desk, which no local u: or e: key can equal.
std::string RemoteKey(int core_id, const std::string& key) { return "m:" + std::to_string(core_id) + ":" + key; }

int VolumeToTrimDb(double volume) {
  if (!std::isfinite(volume)) return 0;
  const double v = std::clamp(volume, 0.0, 1.0);
  if (v == 0.0) return kFloorDb;
  // A volume of 0.375 gives (1 - 0.5) * -72 = -36, and 1.0 gives 0.25 * 48 = +12.
  const double db = v <= kUnityVolume ? (1.0 - v / kUnityVolume) * kFloorDb : (v - kUnityVolume) * kBoostDbPerUnit;
  return static_cast<int>(std::round(db));  // std::round rounds half away from zero
}

}  // namespace member_gains
