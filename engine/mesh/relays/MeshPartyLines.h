#pragma once

// Party lines shared across the cores of a mesh by their mesh line uuid. Each
// core gives its local talkers member slots and exports the line in 8-channel
// parts (the mesh router sends each part, channel n carrying only the voice
// of slot n's owner); this relay receives the parts other cores export for a
// uuid one of this core's shared lines carries, joins every received channel
// as a talker of the local line and binds it to the identity of the member
// on that slot, so each listener applies its own member trims and nobody
// hears their own voice back. One process-wide object, configured by the RPC
// thread and driven by the mesh publisher's thread (UpdateSlots, then the
// router's tick, then Reconcile).
//
// Locks: the main mutex is held across calls into the party-line manager,
// the router's open, the member gains and the remote member lists, never
// across set_wanted and capacity_changed; MarkDirty takes only its own mutex.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/AudioChannelKey.h"
#include "mesh/MeshEntity.h"

class PartyLineManager;

namespace audio_worker {
class MeshLineMember;
class MeshState;
}  // namespace audio_worker

class MeshPartyLines {
 public:
  // What the relay calls; each may be unset (the step that needs it is skipped).
  struct Hooks {
    std::function<std::int32_t()> core_id;
    // The mesh state, shared (read once per pass; never null when set).
    std::function<std::shared_ptr<const audio_worker::MeshState>()> mesh_state;
    std::function<std::optional<std::uint32_t>(const MeshEntity&, std::string*)> open_receive;
    std::function<void(std::set<MeshEntity>)> set_wanted;
    std::function<void()> mark_dirty;
    std::function<bool(std::uint32_t)> is_shared;
    std::function<std::vector<audio_worker::MeshLineMember>(std::uint32_t)> remote_members;
    std::function<void()> capacity_changed;
    // The members the running engine leaves empty: all eight are needed.
    std::vector<std::string> Unset() const;
  };
  // One remote part received on one local line.
  struct Joined {
    std::uint32_t session = 0;
    std::uint32_t count = 0;  // channels 0 .. count - 1 are joined as talkers
  };

  static MeshPartyLines& Instance();

  void Configure(std::shared_ptr<PartyLineManager> manager, Hooks hooks);
  // The shared lines: line id to mesh line uuid.
  std::map<std::uint32_t, std::string> SharedLines() const;
  // The lowest shared line carrying the uuid; none for an empty uuid.
  std::optional<std::uint32_t> LineWithUuid(const std::string& uuid) const;
  // Every shared line carrying the uuid, ascending; none for an empty uuid.
  // Lines of one core with the same uuid are all that one mesh line.
  std::vector<std::uint32_t> LinesWithUuid(const std::string& uuid) const;
  // Pokes the publisher (a membership changed somewhere).
  void MarkDirty();
  // Refreshes the slot table from the local members of every shared line;
  // true when some line's capacity changed.
  bool UpdateSlots();
  // Brings the received parts and their slot talkers in line with the mesh.
  void Reconcile();
  // Forgets every received part, unbinding its channels' identities.
  void StopAll();
  // StopAll, then forgets the manager and every hook.
  void Reset();
  // Tests: the received parts.
  std::map<std::pair<std::uint32_t, MeshEntity>, Joined> JoinedParts() const;

  // The talker key of channel of a mesh receive session.
  static AudioChannelKey SlotTalker(std::uint32_t session, std::uint32_t channel);

 private:
  using Key = std::pair<std::uint32_t, MeshEntity>;

  MeshPartyLines() = default;
  std::map<std::uint32_t, std::string> SharedLinesLocked() const;
  std::vector<AudioChannelKey> TalkerKeysLocked(std::uint32_t line) const;
  void LeaveLocked(const Key& key, const Joined& joined, std::uint32_t from);
  void UnbindAllLocked();

  mutable std::mutex mutex_;
  std::shared_ptr<PartyLineManager> manager_;
  Hooks hooks_;
  std::map<Key, Joined> joined_;
  std::mutex dirty_mutex_;
  std::function<void()> mark_dirty_;
};
