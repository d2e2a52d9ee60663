#pragma once

// Keeps the AES67 streams between this core and the other cores of the mesh
// in line with the replicated state: a receive (inbound stream) for every
// remote entity something here needs, published as this core's imports; a
// send (outbound stream) for each of this core's exports that another core
// imports; receives reopened under their session when their plan changes,
// with the routes that hang on them; receives closed when nobody has wanted
// them for 10 s. No thread of its own: the mesh publisher's thread applies
// states and ticks, services open receives on their own threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/AudioChannelKey.h"
#include "mesh/MeshEntity.h"
#include "mesh/raft/RaftMember.h"
#include "config/InboundAudioStreamConfig.h"
#include "config/OutboundAudioStreamConfig.h"
#include "mesh/raft/mesh_plan.h"
#include "mesh_state.pb.h"

class AES67Worker;
class PartyLineManager;
class RaftWorker;

namespace audio_worker {
class GetFullConfigurationResponse;
class AudioStreamChannelAssociation;
}  // namespace audio_worker

class MeshRouter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // One configured route of an outbound stream from a local channel.
  struct Route {
    std::uint32_t outbound_session = 0;
    AudioChannelKey source;
    std::int32_t destination_channel = 0;
    float gain = 0;
  };
  // One listen source of a panel key.
  struct PanelListen {
    std::int32_t panel_id = 0;
    std::uint32_t key_position = 0;
    AudioChannelKey source;
  };
  struct Receive {
    std::uint32_t session = 0;
    std::uint32_t port = 0;  // 0 for a multicast receive
    std::optional<MeshReceive> stream;
    std::chrono::steady_clock::time_point last_used{};
  };
  struct Send {
    std::uint32_t session = 0;
    MeshSend plan;
    bool attached = false;
    std::vector<bool> routed;
    std::vector<std::string> slot_owners;
  };

  static constexpr std::uint32_t kFirstSendSession = 0x70000000;
  static constexpr std::uint32_t kFirstReceiveSession = 0x71000000;
  static constexpr std::chrono::seconds kUnusedHold{10};
  // How long after an Apply whose receive or send did not start a Tick plans
  // again from the mesh state: a quiet mesh brings no new state to do it.
  static constexpr std::chrono::seconds kStartRetry{5};

  // What the router reads of the Raft node.
  struct MeshSource {
    std::function<bool()> running;
    std::function<audio_worker::MeshState()> state;
    std::function<std::vector<RaftMember>()> members;
  };
  // What the router does with the audio engine.
  struct Audio {
    std::function<bool(const InboundAudioStreamConfig&)> start_inbound;
    std::function<bool(const std::string& address, std::uint32_t port)> stop_inbound;
    std::function<bool(const OutboundAudioStreamConfig&)> start_outbound;
    std::function<bool(std::uint32_t session)> stop_outbound;
    std::function<void(std::uint32_t session)> mark_inbound;
    std::function<void(std::uint32_t session)> mark_outbound;
    std::function<bool(AudioChannelKey source, AudioChannelKey destination, float gain_db)> add_route;
    // A panel key's listen source that waited for the mesh; false when the panel or key is gone.
    std::function<bool(std::int32_t panel_id, std::uint32_t key_position, AudioChannelKey source)> add_panel_listen;
    // Every panel key's listen sources, and one taken off its key.
    std::function<std::vector<PanelListen>()> panel_listens;
    std::function<bool(std::int32_t panel_id, std::uint32_t key_position, AudioChannelKey source)> remove_panel_listen;
    // The sessions of the running outbound streams.
    std::function<std::set<std::uint32_t>()> outbound_sessions;
    // The sessions of the running inbound streams.
    std::function<std::set<std::uint32_t>()> inbound_sessions;
    // The sessions of the inbound streams whose channels some outbound stream
    // mixes now (a client's route, a browser panel key's listen, any other).
    std::function<std::set<std::uint32_t>()> routed_inbound_sessions;
    // The configured routes of the outbound streams that are not infrastructure
    // (those only panel keys or party lines hold are left out).
    std::function<std::vector<Route>()> configured_routes;
  };

  MeshRouter(std::shared_ptr<RaftWorker> raft, std::shared_ptr<AES67Worker> aes67);
  MeshRouter(MeshSource source, Audio audio);
  ~MeshRouter();
  MeshRouter(const MeshRouter&) = delete;
  MeshRouter& operator=(const MeshRouter&) = delete;

  void SetImportsHandler(std::function<void(std::vector<audio_worker::MeshImport>)> handler);
  void SetPartyLineManager(std::shared_ptr<PartyLineManager> party_lines);
  // True while this engine's media clock is its own (free-running, on no
  // grandmaster): receives then measure each sender's clock instead of taking
  // its timestamps as the common PTP time. Unset: the common time is assumed.
  void SetFreeRunningTest(std::function<bool()> test);
  // Tests: the steady clock of the 10 s hold.
  void SetClock(Clock clock);

  // The local session of the entity's receive, opened when needed; none with
  // the reason when it cannot be.
  std::optional<std::uint32_t> Open(const MeshEntity& entity, std::string* error);
  void SetWanted(const std::string& consumer, std::set<MeshEntity> entities);
  // The remote entities a configuration's routes and panel keys need.
  static std::set<MeshEntity> WantedRoutes(const audio_worker::GetFullConfigurationResponse& configuration);
  void Apply(const audio_worker::MeshState& state);
  // Closes what is unwanted, follows the party lines' slot owners and, once
  // kStartRetry has passed since an Apply left a stream not started, applies
  // the current mesh state again; pending routes are tried again as often.
  void Tick();
  void StopAll();

  // "core 2 ENTITYTYPE_PARTYLINE 7 part 1".
  static std::string Describe(const MeshEntity& entity);

  // Tests and status: copies of the tables.
  std::map<MeshEntity, Receive> Receives() const;
  std::map<std::pair<std::int32_t, MeshEntity>, Send> Sends() const;

 private:
  std::chrono::steady_clock::time_point NowLocked() const;
  bool StartReceiveLocked(std::uint32_t session, const MeshReceive& plan);
  std::optional<MeshReceive> StartOnFreePortLocked(std::uint32_t session, const MeshReceive& plan,
                                                   const audio_worker::MeshState& state,
                                                   const mesh_plan::Transports& transports, const MeshTransport& own,
                                                   std::uint32_t& port);
  bool StartSendLocked(Send& send);
  void AttachSendLocked(Send& send);
  void StopReceiveLocked(const Receive& receive);
  void StopSendLocked(Send& send);
  std::uint32_t FreeReceiveSessionLocked() const;
  std::uint32_t FreeSendSessionLocked() const;
  void CloseUnwantedLocked();
  void PublishImportsLocked();
  // StopAll's part under the mutex: every receive and send stopped and forgotten.
  void StopAllLocked();
  void RetryPendingRoutes();
  bool RunningLocked() const;

  const MeshSource source_;
  const Audio audio_;
  mutable std::mutex mutex_;
  std::map<MeshEntity, Receive> receives_;
  std::map<std::pair<std::int32_t, MeshEntity>, Send> sends_;
  std::map<std::string, std::set<MeshEntity>> wanted_;
  std::shared_ptr<PartyLineManager> party_lines_;
  std::function<void(std::vector<audio_worker::MeshImport>)> imports_handler_;
  std::function<bool()> free_running_;
  Clock clock_;
  // When the last Apply left a receive or a send not started: when to try again.
  std::optional<std::chrono::steady_clock::time_point> retry_at_;
  // When the pending routes were last tried.
  std::chrono::steady_clock::time_point pending_tried_{};
};
