#pragma once

// This engine's identity in the mesh as other devices should see it. Until the
// failover subsystem exists no engine holds a virtual IP, so the advertised
// address is always the caller's own (the interface it announces from); the
// failover monitor sets the held address once it moves one to this engine.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace audio_worker {
class MeshState;
}

class MeshIdentity {
 public:
  static MeshIdentity& Instance();

  // The virtual IP address this engine holds, when it holds one; else fallback.
  std::string AdvertisedAddress(const std::string& fallback) const;
  // The virtual IP this engine now holds (nothing when it holds none).
  void SetHeldVirtualIp(std::optional<std::string> address);

  // The Raft id of the instance that serves a logical core: the core's
  // active instance in the state when it names one, else the core id itself.
  static std::int32_t ActiveInstance(const audio_worker::MeshState& state, std::int32_t core_id);
  // Takes the newest replicated state and this engine's Raft server id.
  void Update(const audio_worker::MeshState& state, std::int32_t own_id);
  // The core whose share this engine publishes; 0 publishes nothing. Until
  // failover groups are served, every engine publishes its own Raft id.
  std::int32_t CoreId() const;

 private:
  MeshIdentity() = default;

  mutable std::mutex mutex_;
  std::optional<std::string> virtual_ip_;
  std::int32_t own_id_ = 0;
};
