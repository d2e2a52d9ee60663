#pragma once

// The replicated key states of hardware panels: which talk and listen keys
// of which panel are latched, kept so that a standby engine can take them
// over. Process-wide; every operation takes the store's own mutex.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace key_states {

class Store {
 public:
  static Store& Instance();

  // Records a latched hardware key (talk or listen) and its level.
  void SetHardware(std::int32_t panel_id, std::uint32_t key_position, bool talk, bool active);
  // Records the level of a hardware key (0 dB counts as no level).
  void SetHardwareLevel(std::int32_t panel_id, std::uint32_t key_position, std::int32_t level_db);
  // The recorded level of a key; 0 when none.
  std::int32_t HardwareLevel(std::int32_t panel_id, std::uint32_t key_position) const;
  // Keeps only the given key positions of the panel (none for an empty set).
  void RetainHardware(std::int32_t panel_id, const std::set<std::uint32_t>& positions);
  // Forgets every hardware key.
  void ForgetHardware();
  // The panel's recorded positions.
  std::set<std::uint32_t> HardwareKeys(std::int32_t panel_id) const;
  // Counts every change, for the replication to notice.
  std::uint64_t changes() const;

  // Browser panel users: the talk latches of their keys (role id, key id)
  // and their member volumes (member key to 0..1).
  void SetUserTalkLatch(const std::string& user, std::uint32_t role_id, std::uint32_t key_id, bool latched);
  std::set<std::pair<std::uint32_t, std::uint32_t>> UserTalkLatches(const std::string& user) const;
  void SetMemberVolumes(const std::string& user, std::map<std::string, double> volumes);
  std::map<std::string, double> MemberVolumesOf(const std::string& user) const;
  // Drops everything stored for the user.
  void ForgetUser(const std::string& user);
  // Clears the user's talk latches except those in keep.
  void ForgetTalk(const std::string& user, const std::set<std::pair<std::uint32_t, std::uint32_t>>& keep);
  // Moves everything of the old name to the new one; nothing when the names
  // are equal or the new one is empty.
  void RenameUser(const std::string& old_name, const std::string& new_name);

 private:
  struct Key {
    bool talk = false;
    bool listen = false;
    std::int32_t level_db = 0;
  };
  static bool Empty(const Key& key) { return !key.talk && !key.listen && key.level_db == 0; }
  void DropIfEmpty(std::int32_t panel_id, std::uint32_t key_position);
  mutable std::mutex mutex_;
  std::map<std::int32_t, std::map<std::uint32_t, Key>> hardware_;
  std::map<std::string, std::set<std::pair<std::uint32_t, std::uint32_t>>> user_talk_;
  std::map<std::string, std::map<std::string, double>> member_volumes_;
  std::uint64_t changes_ = 0;
};

// Runs a key request and, when it succeeds, records the key's talk (talk
// true) or listen flag as active; a momentary press (active and momentary)
// is not recorded, its release is. False at once without an operation.
bool ApplyHardwareActivation(Store& store, std::int32_t panel_id, std::uint32_t key_position, bool talk, bool active,
                             bool momentary, const std::function<bool()>& operation);
// Runs a key level change and, when it succeeds, records the level.
bool ApplyHardwareLevel(Store& store, std::int32_t panel_id, std::uint32_t key_position, std::int32_t level_db,
                        const std::function<bool()>& operation);

}  // namespace key_states
