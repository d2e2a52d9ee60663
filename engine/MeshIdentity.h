#pragma once

// This engine's identity in the mesh as other devices should see it. Until the
// failover subsystem exists no engine holds a virtual IP, so the advertised
// address is always the caller's own (the interface it announces from); the
// failover monitor sets the held address once it moves one to this engine.

#include <mutex>
#include <optional>
#include <string>

class MeshIdentity {
 public:
  static MeshIdentity& Instance();

  // The virtual IP address this engine holds, when it holds one; else fallback.
  std::string AdvertisedAddress(const std::string& fallback) const;
  // The virtual IP this engine now holds (nothing when it holds none).
  void SetHeldVirtualIp(std::optional<std::string> address);

 private:
  MeshIdentity() = default;

  mutable std::mutex mutex_;
  std::optional<std::string> virtual_ip_;
};
