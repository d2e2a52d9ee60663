/*
 * Holds the virtual IP and own id behind one mutex, and works out which instance serves a core
 * from the state passed in.
 */
#include "MeshIdentity.h"

#include <utility>

#include "mesh_state.pb.h"

// The object is never deleted, so it stays usable while other statics are destroyed at exit.
MeshIdentity& MeshIdentity::Instance() {
  static MeshIdentity* const identity = new MeshIdentity;
  return *identity;
}

std::string MeshIdentity::AdvertisedAddress(const std::string& fallback) const {
  std::lock_guard hold(mutex_);
  // A held address that is empty counts as none.
  return virtual_ip_ && !virtual_ip_->empty() ? *virtual_ip_ : fallback;
}

void MeshIdentity::SetHeldVirtualIp(std::optional<std::string> address) {
  std::lock_guard hold(mutex_);
  virtual_ip_ = std::move(address);
}

// Core 3 with active instance 7 gives 7; with 0, or without a record, it gives 3.
std::int32_t MeshIdentity::ActiveInstance(const audio_worker::MeshState& state, std::int32_t core_id) {
  const auto found = state.cores().find(core_id);
  if (found != state.cores().end() && found->second.active_instance_id() != 0) return found->second.active_instance_id();
  return core_id;
}

void MeshIdentity::Update(const audio_worker::MeshState& /*state*/, std::int32_t own_id) {
  std::lock_guard hold(mutex_);
  own_id_ = own_id;
}

std::int32_t MeshIdentity::CoreId() const {
  std::lock_guard hold(mutex_);
  return own_id_;
}
