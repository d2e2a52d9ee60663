#include "MeshShares.h"

MeshShares& MeshShares::Instance() {
  static MeshShares instance;
  return instance;
}

void MeshShares::Set(std::uint32_t entity_type, std::uint32_t session_id, bool shared) {
  std::lock_guard hold(mutex_);
  if (shared) {
    shared_.emplace(entity_type, session_id);
  } else {
    shared_.erase({entity_type, session_id});
  }
}

bool MeshShares::IsShared(std::uint32_t entity_type, std::uint32_t session_id) const {
  std::lock_guard hold(mutex_);
  return shared_.contains({entity_type, session_id});
}
