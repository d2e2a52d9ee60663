#pragma once

// The local entities (entity type, id) this core shares with the mesh: the
// party-line service marks shared lines here, and the mesh publisher reads
// the set. Process-wide, guarded by its own mutex.

#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

class MeshShares {
 public:
  static MeshShares& Instance();

  bool IsShared(std::uint32_t entity_type, std::uint32_t id) const;
  void Set(std::uint32_t entity_type, std::uint32_t id, bool shared);
  std::set<std::pair<std::uint32_t, std::uint32_t>> All() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::pair<std::uint32_t, std::uint32_t>> shared_;
};
