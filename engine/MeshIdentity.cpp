#include "MeshIdentity.h"

#include <utility>

MeshIdentity& MeshIdentity::Instance() {
  static MeshIdentity* const identity = new MeshIdentity;
  return *identity;
}

std::string MeshIdentity::AdvertisedAddress(const std::string& fallback) const {
  std::lock_guard hold(mutex_);
  return virtual_ip_ && !virtual_ip_->empty() ? *virtual_ip_ : fallback;
}

void MeshIdentity::SetHeldVirtualIp(std::optional<std::string> address) {
  std::lock_guard hold(mutex_);
  virtual_ip_ = std::move(address);
}
