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
  if (!key.talk && !key.listen) {
    hardware_[panel_id].erase(key_position);
    if (hardware_[panel_id].empty()) hardware_.erase(panel_id);
  }
  ++changes_;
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

}  // namespace key_states
