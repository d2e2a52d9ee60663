#pragma once

// Channels of other cores of the mesh. An AudioChannel message names another
// core's channel when its core_id is neither 0 nor this core's id; this core
// hears such a channel through one inbound stream per remote entity, which the
// mesh router opens and binds here, and channel i of the entity is channel i
// of that stream. Routes into outbound streams from remote channels that
// cannot be made yet wait here as pending routes (they are saved with the
// configuration), and so do the listen channels of panel keys on channels of
// cores the mesh does not know yet (a restore runs before the mesh is up):
// listed with their key, saved with it, and given to the key once the
// mesh router can receive them. Process-wide; one mutex, released before the opener runs
// (the opener takes the router's lock, and the router calls in here under it).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/AudioChannelKey.h"
#include "mesh/MeshEntity.h"

namespace google::protobuf {
class Message;
}
namespace audio_worker {
class AudioChannel;
class AudioStreamChannelAssociation;
}  // namespace audio_worker

class MeshChannels {
 public:
  // A panel key's listen channel on another core, waiting for the mesh.
  struct PendingListen {
    std::int32_t panel_id = 0;
    std::uint32_t key_position = 0;
    // The channel by its mesh name (core, API entity type, session, index).
    std::int32_t core_id = 0;
    std::uint32_t entity_type = 0;
    std::uint32_t session_id = 0;
    std::int32_t channel_index = 0;
    bool operator==(const PendingListen&) const = default;
  };

  using Opener = std::function<std::optional<std::uint32_t>(const MeshEntity&, std::string* error)>;

  static MeshChannels& Instance();

  // This core's id in the mesh; 0 while no mesh runs here or this engine serves no core.
  std::int32_t Self() const;
  void SetSelf(std::int32_t core_id);
  void SetOpener(Opener opener);

  bool IsRemote(const audio_worker::AudioChannel& channel) const;
  // True when any AudioChannel in the message (nested and repeated fields
  // included) names another core; channels of the excepted type (0: none) do not count.
  bool ContainsRemote(const google::protobuf::Message& message) const;
  bool ContainsRemoteExcept(const google::protobuf::Message& message, std::int32_t except_type) const;
  // The core_id of the first AudioChannel in the message that names another
  // core, in field order; nothing when none does.
  std::optional<std::int32_t> RemoteCoreIn(const google::protobuf::Message& message,
                                           std::int32_t except_type = 0) const;
  // The engine key of a channel; another core's through its receive, opened
  // when needed (false with the reason when it cannot be).
  bool ToLocal(const audio_worker::AudioChannel& channel, AudioChannelKey* key, std::string* error);
  // As ToLocal, but never opens a receive.
  bool FindLocal(const audio_worker::AudioChannel& channel, AudioChannelKey* key) const;
  std::optional<std::uint32_t> LocalSessionFor(const MeshEntity& entity) const;
  // A channel of a mesh receive shown under the remote channel's name.
  void ToMesh(audio_worker::AudioChannel* channel) const;

  void Bind(const MeshEntity& entity, std::uint32_t session);
  void Unbind(const MeshEntity& entity);
  std::optional<MeshEntity> EntityFor(std::uint32_t session) const;

  // The same route (source and destination channels, a channel of this core
  // named by core_id 0 or by this core's id) keeps one entry, with the last gain.
  void AddPending(const audio_worker::AudioStreamChannelAssociation& association);
  bool RemovePending(const audio_worker::AudioStreamChannelAssociation& association);
  // Takes the association's gain into the same pending route; false when no
  // such route waits (nothing is added).
  bool SetPendingGain(const audio_worker::AudioStreamChannelAssociation& association);
  std::vector<audio_worker::AudioStreamChannelAssociation> Pending() const;
  void SetPending(std::vector<audio_worker::AudioStreamChannelAssociation> pending);
  // Drops the pending routes that are none of `configured`, keeping the order of the others.
  void KeepPendingOf(const std::vector<audio_worker::AudioStreamChannelAssociation>& configured);
  // Drops the pending routes into an outbound stream that a client removed:
  // they are not configuration any more, and a later stream under the same
  // id is another stream. The number dropped.
  std::size_t DropPendingInto(std::uint32_t outbound_session);
  // After a teardown: drops the pending routes into every outbound stream
  // that is not among `running`. The number dropped.
  std::size_t KeepPendingInto(const std::set<std::uint32_t>& running);

  // The same listen channel of a key waits once, in the order added.
  void AddPendingListen(const PendingListen& listen);
  bool RemovePendingListen(const PendingListen& listen);
  std::vector<PendingListen> PendingListens() const;
  // Those of one panel key, in the order added.
  std::vector<PendingListen> PendingListensOf(std::int32_t panel_id, std::uint32_t key_position) const;
  // A panel removed or defined again: its waiting listen channels are not
  // configuration any more. The number dropped.
  std::size_t DropPendingListensOf(std::int32_t panel_id);
  // After a teardown: drops those of every panel that is not among `running`.
  std::size_t KeepPendingListensOf(const std::set<std::int32_t>& running);

  void Reset();

 private:
  // The waiting route the association names takes the level; false when
  // none waits. Under mutex_.
  bool SetPendingGainLocked(const audio_worker::AudioStreamChannelAssociation& association, float gain);
  static AudioChannelKey OwnKey(const audio_worker::AudioChannel& channel);
  static MeshEntity EntityOf(const audio_worker::AudioChannel& channel);
  bool RemoteLocked(const audio_worker::AudioChannel& channel) const;
  // Two names of one channel: core_id 0 and this core's id are the same
  // core, so a waiting route named either way is one route. Under mutex_.
  bool SameChannelLocked(const audio_worker::AudioChannel& a, const audio_worker::AudioChannel& b) const;
  bool SameRouteLocked(const audio_worker::AudioStreamChannelAssociation& a,
                       const audio_worker::AudioStreamChannelAssociation& b) const;

  mutable std::mutex mutex_;
  std::int32_t self_core_ = 0;
  Opener opener_;
  std::map<MeshEntity, std::uint32_t> bound_;
  std::map<std::uint32_t, MeshEntity> entities_;
  std::vector<audio_worker::AudioStreamChannelAssociation> pending_;
  std::vector<PendingListen> pending_listens_;
};
