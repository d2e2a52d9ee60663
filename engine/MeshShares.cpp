#include "MeshShares.h"

MeshShares& MeshShares::Instance() {
  static MeshShares instance;
  return instance;
}

bool MeshShares::IsShared(std::int32_t entity_type, std::uint32_t id) const {
  std::lock_guard hold(mutex_);
  return shared_.contains({entity_type, id});
}

void MeshShares::Set(std::int32_t entity_type, std::uint32_t id, bool shared) {
  std::lock_guard hold(mutex_);
  if (shared) {
    shared_.insert({entity_type, id});
  } else {
    shared_.erase({entity_type, id});
  }
}

std::vector<std::pair<std::int32_t, std::uint32_t>> MeshShares::All() const {
  std::lock_guard hold(mutex_);
  return {shared_.begin(), shared_.end()};
}
