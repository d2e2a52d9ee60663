#pragma once

// The process-wide set of local entities shared with the mesh, each named by
// its EntityType number and session id. Filled as entities are added with
// their mesh flag; read when this core's exports are built. Internally locked.

#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

class MeshShares {
 public:
  static MeshShares& Instance();

  // Adds the pair when shared is true, removes it otherwise.
  void Set(std::uint32_t entity_type, std::uint32_t session_id, bool shared);
  bool IsShared(std::uint32_t entity_type, std::uint32_t session_id) const;

 private:
  MeshShares() = default;
  mutable std::mutex mutex_;
  std::set<std::pair<std::uint32_t, std::uint32_t>> shared_;
};
