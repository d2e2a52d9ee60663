#pragma once

// The replicated key states: which talk and listen keys of which hardware
// panel are latched, and for browser panel users, per user, role and key, the
// talk latch, the listening flag and the listen volume, with each user's
// member volumes; kept so that a reconnecting browser and a standby engine
// can take them over. Process-wide; every operation takes the store's own
// mutex. Capture and Adopt turn the whole content into the replicated
// CoreKeyStates message and back (key_states.h has the rest of the
// replication: canonical form, publisher, follower, hardware re-apply).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace audio_worker {
class CoreKeyStates;
}  // namespace audio_worker

namespace key_states {

// The default volume of a browser key (no stored volume).
inline constexpr double kDefaultVolume = 1.0;

// What one user may make the store hold of member volumes, whichever way
// they arrive (a panel's frame, the replicated key states): a member key of
// 1 to kMaxMemberKeyBytes bytes, and at most kMaxMemberVolumesPerUser keys
// with a volume other than unity. A volume set back to unity frees its key.
inline constexpr std::size_t kMaxMemberKeyBytes = 512;
inline constexpr std::size_t kMaxMemberVolumesPerUser = 1024;
bool ValidMemberKey(const std::string& member_key);
// The volumes of the map the store keeps for one user: valid keys with a
// finite volume, clamped to 0..1, unity left out, the first
// kMaxMemberVolumesPerUser in key order.
std::map<std::string, double> AcceptedMemberVolumes(const std::map<std::string, double>& volumes);
// One member volume as the store keeps it: clamped to 0..1; none for an
// invalid key, a volume that is not finite, or unity.
std::optional<double> AcceptedMemberVolume(const std::string& member_key, double volume);
// The member key that names the renamed user where member_key named it
// before: from and to are the user's member keys (member_gains::UserKey) under
// the old and the new name, the key either that one or the user's as a member
// of another core ("m:" core ":" key). None for a key of anybody else, or when
// the new key would be no valid one.
std::optional<std::string> RenamedMemberKey(const std::string& member_key, const std::string& from,
                                            const std::string& to);
// The part of member_key before the user's own member key when it names that
// user ("" for the key itself, "m:" core ":" as a member of another core);
// none for a key of anybody else.
std::optional<std::string> MemberKeyPrefixOf(const std::string& member_key, const std::string& user_key);

// What setting a member volume did.
enum class MemberChange { Unchanged, Changed, Refused };

// How a browser key press was meant: no boolean "latched", "latched": false,
// "latched": true.
enum class Press { Unspecified = 0, Momentary = 1, Latched = 2 };

// What a key of a role can do.
struct KeyAbility {
  bool talk = false;
  bool listen = false;
};

// The shape of a role's keys as they are now: whether the role defines its
// own keys, and what each key can do.
struct RoleShape {
  bool roleKeys = false;
  std::map<std::uint32_t, KeyAbility> keys;
};

// The stored state of one browser key of a user and role.
struct StoredKey {
  bool talkLatched = false;
  bool listening = false;
  std::optional<double> volume;
  friend bool operator==(const StoredKey&, const StoredKey&) = default;
};
using StoredKeys = std::map<std::uint32_t, StoredKey>;

// The stored state of one hardware panel key; a level of 0 dB is no level.
struct HardwareKey {
  bool talkLatched = false;
  bool listening = false;
  std::int32_t dbLevel = 0;
  friend bool operator==(const HardwareKey&, const HardwareKey&) = default;
};
using HardwareStates = std::map<std::pair<std::int32_t, std::uint32_t>, HardwareKey>;

class Store {
 public:
  static Store& Instance();

  // Records a hardware key's talk (talk true) or listen activation; a
  // momentary start (active and momentary) is not recorded, a stop always.
  void HardwareActivation(std::int32_t panel_id, std::uint32_t key_position, bool talk, bool active, bool momentary);
  // Records the level of a hardware key (0 dB removes the level).
  void HardwareLevel(std::int32_t panel_id, std::uint32_t key_position, std::int32_t level_db);
  // The recorded level of a key; 0 when none.
  std::int32_t HardwareLevel(std::int32_t panel_id, std::uint32_t key_position) const;
  // Keeps only the given key positions of the panel (none for an empty set).
  void RetainHardware(std::int32_t panel_id, const std::set<std::uint32_t>& positions);
  // Forgets every hardware key.
  void ForgetHardware();
  // The panel's recorded positions.
  std::set<std::uint32_t> HardwareKeys(std::int32_t panel_id) const;
  // Every hardware entry by (panel id, key position).
  HardwareStates Hardware() const;
  // Raised by every change of content and by every Clear and Adopt.
  std::uint64_t Generation() const;

  // The whole content as the replicated message (revision 0), in map order.
  audio_worker::CoreKeyStates Capture() const;
  // Replaces the whole content with the message's, skipping malformed
  // entries and bringing values into range.
  void Adopt(const audio_worker::CoreKeyStates& states);
  // Empties everything.
  void Clear();

  // Browser panel users. Each returns whether the store changed; an empty
  // user records nothing.
  // A talk change: recorded when on with a latched press, or off with a
  // press that is not momentary.
  bool Talk(const std::string& user, std::uint32_t role_id, std::uint32_t key_id, bool on, Press press);
  // The listening flag, unless the press is momentary.
  bool Listen(const std::string& user, std::uint32_t role_id, std::uint32_t key_id, bool on, Press press);
  // A key volume clamped to 0..1 (a non-finite value counts as 1; 1 is no
  // stored volume).
  bool Volume(const std::string& user, std::uint32_t role_id, std::uint32_t key_id, double volume);
  // A member volume clamped to 0..1; 0.75 (unity) removes the entry.
  // Refused for an empty user, an invalid member key, or a new key of a user
  // who already holds kMaxMemberVolumesPerUser.
  MemberChange MemberVolume(const std::string& user, const std::string& member_key, double volume);
  // The stored keys of a user and role; empty when nothing is stored.
  StoredKeys Stored(const std::string& user, std::uint32_t role_id) const;
  // Every role of the user with stored keys.
  std::map<std::uint32_t, StoredKeys> StoredRoles(const std::string& user) const;
  // Every (user, role) with stored keys.
  std::vector<std::pair<std::string, std::uint32_t>> UserRoles() const;
  void ForgetRole(const std::string& user, std::uint32_t role_id);
  // Drops the role's keys not in abilities; a kept key loses its talk latch
  // when it cannot talk and its listening flag and volume when it cannot
  // listen.
  void RetainKeys(const std::string& user, std::uint32_t role_id, const std::map<std::uint32_t, KeyAbility>& abilities);

  // The talk latches of a user's keys (role id, key id) and their member
  // volumes (member key to 0..1).
  void SetUserTalkLatch(const std::string& user, std::uint32_t role_id, std::uint32_t key_id, bool latched);
  std::set<std::pair<std::uint32_t, std::uint32_t>> UserTalkLatches(const std::string& user) const;
  // Replaces the user's member volumes with those of the map that the store
  // accepts (valid keys, not unity, the first kMaxMemberVolumesPerUser).
  void SetMemberVolumes(const std::string& user, std::map<std::string, double> volumes);
  std::map<std::string, double> MemberVolumesOf(const std::string& user) const;
  // Drops everything stored for the user.
  void ForgetUser(const std::string& user);
  // The account is deleted: drops everything stored for the user and the
  // member volumes every user gave it (here or as a member of another core),
  // so that a new account of that name starts at unity for everybody. A
  // sign-out or password reset keeps those: it is the same person.
  void ForgetDeletedUser(const std::string& user);
  // Clears the user's talk latches except those in keep; the (role id, key
  // id) of each it cleared.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ForgetTalk(
      const std::string& user, const std::set<std::pair<std::uint32_t, std::uint32_t>>& keep);
  // Moves everything of the old name to the new one, and the member volumes
  // every user gave the old name (RenamedMemberKey); nothing when the names
  // are equal or the new one is empty.
  void RenameUser(const std::string& old_name, const std::string& new_name);
  // RenameUser for every old name (key) at once: all of them are taken out
  // before any is put under its new name, so that names swapped (a to b, b
  // to a) or moved along a chain (a to b, b to c) each reach their own
  // person's new name instead of the one moved there first.
  void RenameUsers(const std::map<std::string, std::string>& renames);

 private:
  static bool Empty(const HardwareKey& key) { return !key.talkLatched && !key.listening && key.dbLevel == 0; }
  // Stores the hardware key (dropping it and its panel when left empty); true
  // when it changed.
  bool PutHardwareLocked(std::int32_t panel_id, std::uint32_t key_position, const HardwareKey& key);
  // Stores the key (dropping it, its role and its user when left empty);
  // true when it changed.
  bool PutLocked(const std::string& user, std::uint32_t role_id, std::uint32_t key_id, const StoredKey& key);
  StoredKey GetLocked(const std::string& user, std::uint32_t role_id, std::uint32_t key_id) const;
  mutable std::mutex mutex_;
  std::map<std::int32_t, std::map<std::uint32_t, HardwareKey>> hardware_;
  std::map<std::string, std::map<std::uint32_t, StoredKeys>> user_keys_;
  std::map<std::string, std::map<std::string, double>> member_volumes_;
  std::uint64_t changes_ = 0;
};

// The press a browser key message means ("latched" true, false, or absent or
// not a boolean).
template <typename Json>
Press PressOf(const Json& message) {
  const auto found = message.find("latched");
  if (found == message.end() || !found->is_boolean()) return Press::Unspecified;
  return found->template get<bool>() ? Press::Latched : Press::Momentary;
}

// Drops or trims the stored keys of every (user, role) by the role's shape
// today (no shape: the role is gone; a shape without role keys: nothing).
void PruneRoles(Store& store, const std::function<std::optional<RoleShape>(const std::string&, std::uint32_t)>& shape);
// The same for these (user, role) pairs only.
void PruneRoles(Store& store, const std::vector<std::pair<std::string, std::uint32_t>>& userRoles,
                const std::function<std::optional<RoleShape>(const std::string&, std::uint32_t)>& shape);

}  // namespace key_states
