#pragma once

// The replicated key states of hardware panels: which talk and listen keys
// of which panel are latched, kept so that a standby engine can take them
// over. Process-wide; every operation takes the store's own mutex.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>

namespace key_states {

class Store {
 public:
  static Store& Instance();

  // Records a latched hardware key (talk or listen) and its level.
  void SetHardware(std::int32_t panel_id, std::uint32_t key_position, bool talk, bool active);
  // Keeps only the given key positions of the panel (none for an empty set).
  void RetainHardware(std::int32_t panel_id, const std::set<std::uint32_t>& positions);
  // Forgets every hardware key.
  void ForgetHardware();
  // The panel's recorded positions.
  std::set<std::uint32_t> HardwareKeys(std::int32_t panel_id) const;
  // Counts every change, for the replication to notice.
  std::uint64_t changes() const;

 private:
  struct Key {
    bool talk = false;
    bool listen = false;
  };
  mutable std::mutex mutex_;
  std::map<std::int32_t, std::map<std::uint32_t, Key>> hardware_;
  std::uint64_t changes_ = 0;
};

}  // namespace key_states
