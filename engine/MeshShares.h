#pragma once

// The local entities (API EntityType, id) this core shares with the other
// cores of a mesh. Process-wide, created on first use, guarded by its own
// mutex. The stored configuration saves the set; services mark and unmark
// the entities they add and remove.

#include <cstdint>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace audio_worker {
class FullConfigurationRequest;
}

class MeshShares {
 public:
  static MeshShares& Instance();

  bool IsShared(std::int32_t entity_type, std::uint32_t id) const;
  // Adds the pair when shared is true, removes it otherwise.
  void Set(std::int32_t entity_type, std::uint32_t id, bool shared);
  // The shared pairs in (type, id) order.
  std::vector<std::pair<std::int32_t, std::uint32_t>> All() const;
  // Replaces the whole set.
  void Replace(const std::vector<std::pair<std::int32_t, std::uint32_t>>& shared);

  // The entities a configuration shares: the tones, inbound streams, party
  // lines and audio-file players marked intramesh_global.
  static std::vector<std::pair<std::int32_t, std::uint32_t>> SharedIn(
      const audio_worker::FullConfigurationRequest& configuration);

 private:
  mutable std::mutex mutex_;
  std::set<std::pair<std::int32_t, std::uint32_t>> shared_;
};
