#pragma once

// The mesh objects of the RPC thread, without the generated API: the
// membership, the intramesh node that starts and stops the Raft node, the
// publisher of this core's share, the router of the streams between cores,
// the party lines shared by their mesh line uuid, the member lists and
// transcripts pulled from other cores, and the mesh administration service,
// with the callbacks that join them. Destroying the parts undoes the wiring
// (callbacks emptied, relays and membership stopped, the publisher stopped,
// the shared lines forgotten, the router's streams stopped) in reverse order.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "failover/FailoverMonitor.h"
#include "mesh/MeshIdentity.h"
#include "mesh/MeshStateChanges.h"
#include "mesh/relays/MeshLineMembers.h"
#include "mesh/relays/MeshTranscripts.h"
#include "config/EngineConfigs.h"

class AES67Worker;
class ConfigurationManager;
class IntermeshMembership;
class IntrameshNode;
class MeshPublisher;
class MeshRouter;
class PartyLineManager;
class RaftWorker;

namespace audio_worker {
class DeliverPeerRmkRequest;
class DeliverPeerTextRequest;
class MeshState;
class RemoteMicKillResponse;
}  // namespace audio_worker

namespace grpc {
class Channel;
class Service;
}  // namespace grpc

namespace transcript_replication {
struct Sink;
}  // namespace transcript_replication

namespace runtime_replication {
struct Sources;
}  // namespace runtime_replication

class MeshParts {
 public:
  // Builds the membership, the node, the service and the publisher, installs
  // their callbacks and starts Raft when the settings enable it.
  MeshParts(const orvex::EngineConfigs& settings, std::shared_ptr<RaftWorker> raft,
            std::shared_ptr<ConfigurationManager> configuration, std::shared_ptr<AES67Worker> audio);
  ~MeshParts();
  MeshParts(const MeshParts&) = delete;
  MeshParts& operator=(const MeshParts&) = delete;

  grpc::Service* service() const { return service_.get(); }
  // A channel to the instance that serves a logical core, for the relays and
  // the transcribers' model fetches; "the mesh is not running" once the
  // membership is gone.
  std::function<std::shared_ptr<grpc::Channel>(int core_id, std::string* error)> PeerChannelSource() const;
  // Normal mode: every new configuration revision gives the publisher this
  // core's exports and the router the remote entities its routes need.
  void FeedExportsFromConfiguration();
  // Once the stored configuration is back (normal mode) or at once (witness).
  void StartMembership();
  // Also given every mesh state, after the mesh identity took it.
  void SetPanelStateHandler(
      std::function<void(const audio_worker::MeshState&, const MeshStateChanges&)> handler);
  // The transcripts and member lists of the shared lines on the other cores:
  // the transcripts go to the party-line transcription (nothing is pulled
  // while it is empty), this core's members come from local.
  void StartLineRelays(MeshTranscripts::Transcriptions transcriptions, MeshLineMembers::Source local);
  // The panel texts and remote mic kills to and from the other cores: each
  // arrives at this core's panels through its delivery (0 or an empty answer
  // once the panels are gone).
  using TextDelivery = std::function<std::uint32_t(const audio_worker::DeliverPeerTextRequest&)>;
  using KillDelivery =
      std::function<audio_worker::RemoteMicKillResponse(const audio_worker::DeliverPeerRmkRequest&)>;
  void StartTextRelay(TextDelivery deliver);
  // The failover monitor: started once the stored configuration is back
  // (normal mode) or at once (witness), stopped when the listener has shut
  // down. The engine's hooks come from the RPC thread; the mesh adds this
  // core's URI, its peer channels, its security copies and its intramesh
  // audio encryption. With a transcript sink (normal mode) a standby copies
  // the active's recordings and transcript files into this engine's folders
  // and hands its followed transcripts to the sink. The runtime is published
  // and staged when its sources are given (normal mode).
  void StartFailoverMonitor(bool serving, FailoverMonitor::Hooks hooks = {},
                            std::shared_ptr<const runtime_replication::Sources> runtime = nullptr,
                            std::optional<FailoverMonitor::HoldBack> hold = std::nullopt);
  // Whether this engine, at its start, must leave its core unserved: it was
  // in a failover group (its saved mesh state or its marker says so) and
  // would serve the core, but its mesh node does not run, has not got the
  // mesh state back, or has not applied what the leader committed (caught_up,
  // asked before saved was read), so that it cannot know whether its standby
  // serves the core meanwhile. A standby starts nothing of the core anyway.
  std::optional<FailoverMonitor::HoldBack> HoldBackAtStart(const std::string& role_folder,
                                                           const MeshIdentity::View& saved, bool caught_up) const;
  void StopFailoverMonitor();
  const std::shared_ptr<IntrameshNode>& node() const { return node_; }
  void StartRmkRelay(KillDelivery kill);

 private:
  struct LastConfiguration;
  // What every relay reads of the mesh.
  MeshPullSet::Mesh Sources() const;
  // The gRPC port, as it runs, serves TLS and asks for client certificates.
  std::function<bool()> MutualTls() const;
  std::shared_ptr<RaftWorker> raft_;
  orvex::EngineConfigs settings_;
  std::shared_ptr<IntermeshMembership> membership_;
  std::shared_ptr<IntrameshNode> node_;
  std::unique_ptr<grpc::Service> service_;
  std::shared_ptr<MeshPublisher> publisher_;
  std::shared_ptr<MeshRouter> router_;
  std::shared_ptr<PartyLineManager> party_lines_;
  std::uint64_t members_subscription_ = 0;
  std::shared_ptr<LastConfiguration> last_configuration_;
  std::shared_ptr<MeshTranscripts> transcripts_;
  std::shared_ptr<MeshLineMembers> line_members_;
  std::unique_ptr<FailoverMonitor> monitor_;
  bool feeding_ = false;
  bool text_relay_ = false;
  bool rmk_relay_ = false;
};
