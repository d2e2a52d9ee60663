#pragma once

// Which core this engine is right now. Every engine of a mesh is one Raft
// member, named by its Raft server id (its instance id). An engine in no
// failover group is a core by itself, of its own instance id; the primary and
// the standby of a failover group are the two instances of one logical core,
// and which of them serves it moves with a fail-over. The view is derived from
// the replicated mesh state and kept as one process-wide value that any
// thread may read; the pure functions below work for any instance.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "mesh_state.pb.h"

class MeshIdentity {
 public:
  enum class Role : int { kAlone = 0, kActive = 1, kStandby = 2, kFenced = 3 };

  struct View {
    std::int32_t instance_id = 0;
    // Its own id when alone, the group's core when active or fenced, 0 when standby.
    std::int32_t core_id = 0;
    Role role = Role::kAlone;
    std::optional<audio_worker::FailoverGroup> group;
  };

  static MeshIdentity& Instance();

  // The instance that serves a core: the core's active instance when the
  // state names one, else the core id itself (a core's id is its primary's).
  static std::int32_t ActiveInstance(const audio_worker::MeshState& state, std::int32_t core_id);
  // The core that instance witnesses: a named witness the lowest of its
  // groups; an engine outside every group the lowest group when that names no
  // witness of its own; none otherwise.
  static std::optional<std::int32_t> WitnessedCore(const audio_worker::MeshState& state, std::int32_t instance_id);
  static View Derive(const audio_worker::MeshState& state, std::int32_t instance_id, bool fenced);
  // The readiness that instance last reported for the core, as far as it
  // still holds. A report made before the core last moved (at an older
  // failover epoch) came from an instance that has served or failed since,
  // so it is given back not ready, with kReadinessOutdated as its reason;
  // the instance's next report replaces it. None when it never reported.
  // Every reader of a readiness (the leader's hand-over, a switch by hand,
  // the failover status) takes it from here.
  static std::optional<audio_worker::StandbyReadiness> ReadinessOf(const audio_worker::MeshState& state,
                                                                   std::int32_t core_id, std::int32_t instance_id);
  static constexpr const char* kReadinessOutdated = "it hasn't reported since the core last moved";
  static std::int32_t LogicalCoreOf(const View& view);
  static const char* RoleName(Role role);
  // Whether a caller of that certificate URI may act for the address as a
  // failover group's virtual IP: the first group whose virtual IP (before any
  // "/prefix") is the address decides, by whether the URI the mesh lists for
  // its active instance is the caller's.
  static bool ActsForVirtualIp(const audio_worker::MeshState& state, const std::string& address,
                               const std::string& caller_uri);

  // Keeps the state and derives this instance's view with the current fence.
  void Update(const audio_worker::MeshState& state, std::int32_t instance_id);
  void SetFenced(bool fenced);
  // A group member that starts without its mesh state holds its core back:
  // it shows as fenced though the state it knows names no group.
  void SetHeldBack(bool held_back);
  View Current() const;
  std::int32_t CoreId() const;
  std::int32_t LogicalCoreId() const;
  // The group's virtual IP while this engine is active and the address is on
  // one of its interfaces (this probes the interfaces: not for hot paths).
  std::optional<std::string> HeldVirtualIp() const;
  // The held virtual IP when there is one, else the fallback.
  std::string AdvertisedAddress(const std::string& fallback) const;

 private:
  MeshIdentity() = default;
  View DeriveLocked(std::int32_t instance_id) const;

  mutable std::mutex mutex_;
  View view_;
  std::atomic<bool> fenced_{false};
  std::atomic<bool> held_back_{false};
  // The failover groups and the cores' active instances of the last state.
  audio_worker::MeshState state_;
};
