#pragma once

// The local entities (API EntityType, id) this core shares with the other
// cores of a mesh. Process-wide, created on first use, guarded by its own
// mutex. The stored configuration saves the set; services mark and unmark
// the entities they add and remove.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace audio_worker {
class FullConfigurationRequest;
class GetFullConfigurationResponse;
class MeshExport;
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
  // Moves each time the set changes, by whichever path (an API call, a
  // configuration apply, the restore, a teardown): for those who show what
  // is shared, such as the browser panels' party-line lists.
  std::uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

  // The entities a configuration shares, in (type, id) order: the tones,
  // inbound streams, input device streams, audio-file players and party lines
  // marked intramesh_global.
  static std::vector<std::pair<std::int32_t, std::uint32_t>> SharedIn(
      const audio_worker::FullConfigurationRequest& configuration);
  static std::vector<std::pair<std::int32_t, std::uint32_t>> SharedIn(
      const audio_worker::GetFullConfigurationResponse& configuration);
  // This core's exports for a configuration, in canonical order, without
  // multicast ports: one per shared entity with channels, and one per
  // eight-channel part of each shared party line that has a mesh line id.
  static std::vector<audio_worker::MeshExport> ExportsFrom(
      const audio_worker::GetFullConfigurationResponse& configuration);
  // Whether one mesh stream can carry the export's channels: a party-line
  // part at most eight (its slots), any other entity at most as many as an
  // audio stream has. Exports past that are kept out of the mesh state, so
  // no core opens, joins or routes channels that no core can send.
  static bool Streamable(const audio_worker::MeshExport& item);
  // Whether a core shares entities of this type with the mesh at all: the
  // types ExportsFrom makes exports of.
  static bool ExportedType(std::int32_t entity_type);
  // Why no core can ever send this channel of another core (empty when one
  // may): a negative channel, a core numbered below 1, or an entity of a type
  // no core exports. A route or a panel key's listen channel naming such a
  // channel would wait for the mesh for good.
  static std::string NeverSentProblem(std::int32_t core_id, std::int32_t entity_type, std::int32_t channel_index);

 private:
  mutable std::mutex mutex_;
  std::set<std::pair<std::int32_t, std::uint32_t>> shared_;
  std::atomic<std::uint64_t> generation_{0};
};
