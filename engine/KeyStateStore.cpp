#include "KeyStateStore.h"

namespace key_states {

Store& Store::Instance() {
  static Store store;
  return store;
}

void Store::SetHardware(std::int32_t panel_id, std::uint32_t key_position, bool talk, bool active) {
  std::lock_guard hold(mutex_);
  Key& key = hardware_[panel_id][key_position];
  (talk ? key.talk : key.listen) = active;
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

void Store::DropIfEmpty(std::int32_t panel_id, std::uint32_t key_position) {
  auto& keys = hardware_[panel_id];
  if (const auto it = keys.find(key_position); it != keys.end() && Empty(it->second)) keys.erase(it);
  if (keys.empty()) hardware_.erase(panel_id);
}

void Store::RetainHardware(std::int32_t panel_id, const std::set<std::uint32_t>& positions) {
  std::lock_guard hold(mutex_);
  const auto it = hardware_.find(panel_id);
  if (it == hardware_.end()) return;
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
  if (!(active && momentary)) store.SetHardware(panel_id, key_position, talk, active);
  return true;
}

bool ApplyHardwareLevel(Store& store, std::int32_t panel_id, std::uint32_t key_position, std::int32_t level_db,
                        const std::function<bool()>& operation) {
  if (!operation || !operation()) return false;
  store.SetHardwareLevel(panel_id, key_position, level_db);
  return true;
}

}  // namespace key_states
