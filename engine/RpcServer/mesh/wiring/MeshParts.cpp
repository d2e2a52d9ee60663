/*
 * Builds the mesh objects of one engine, connects them with callbacks and takes them apart again
 * in the destructor. State flows from the Raft node to the publisher, whose state handler
 * refreshes this core's identity, then calls the panel's handler, then the router. Configuration
 * flows the other way: each revision becomes the exports the publisher should offer, the routes
 * the router wants and the configuration of the failover monitor. Callbacks reach the router,
 * publisher and membership through weak pointers, because several are stored in process-wide
 * singletons or in objects that refer to each other. The constructor sets up the core of this, and
 * the line, text, RMK and failover parts are added by their own Start methods.
 */
#include "RpcServer/mesh/wiring/MeshParts.h"

#include <grpcpp/grpcpp.h>

#include "AES67Worker.h"
#include "common/EntityKey.h"
#include "failover/FailoverMonitor.h"
#include "mesh/MeshChannels.h"
#include "mesh/MeshIdentity.h"
#include "mesh/relays/MeshPartyLines.h"
#include "mesh/raft/MeshPublisher.h"
#include "mesh/peer_calls/MeshRmk.h"
#include "mesh/peer_calls/MeshText.h"
#include "mesh/router/MeshRouter.h"
#include "mesh/MeshShares.h"
#include "partylines/PartyLineManager.h"
#include "mesh/raft/RaftWorker.h"
#include "failover/runtime/RuntimeReplication.h"
#include "failover/replication/SecurityReplication.h"
#include "RpcServer/configuration/ConfigChangePublisher.h"
#include "RpcServer/mesh/IntermeshConfigurationService.h"
#include "RpcServer/mesh/IntermeshMembership.h"
#include "RpcServer/mesh/IntrameshNode.h"
#include "auth/CertificateStore.h"
#include "auth/GrpcAuth.h"
#include "logging/Log.h"
#include "logging/WiringReport.h"
#include "scheduler/EventConfig.h"
#include "scheduler/EventManager.h"
#include "SpeechToText/TranscriptWriter.h"
#include "video/recordings/VideoRecordings.h"
#include "partyline.pb.h"
#include "system.pb.h"
#include "web_user.pb.h"
#include "mesh_state.pb.h"

namespace {

// The intramesh audio encryption the mesh settings ask for.
std::function<audio_worker::MeshAudioEncryption()> AudioEncryptionSource(const orvex::EngineConfigs& settings) {
  // The setting is read on each call and not captured as a value, so a change of the mesh settings
  // shows at the next call without handing out a new source.
  return [intramesh = settings.intramesh] {
    return intramesh.read()->data.audio_encryption_mlkem ? audio_worker::MESH_AUDIO_ENCRYPTION_MLKEM
                                                         : audio_worker::MESH_AUDIO_ENCRYPTION_NONE;
  };
}

// The configuration subscriber of the mesh publisher.
constexpr std::uint64_t kExportsSubscriber = 0x4D455348;

// What a peer relay reads of the mesh, from what every relay reads.
template <typename Hooks>
Hooks RelayHooks(MeshPullSet::Mesh mesh) {
  // Four of the five sources are moved over; shared_lines stays behind, as the text and RMK relays
  // configured through here are not given it.
  Hooks hooks;
  hooks.core_id = std::move(mesh.core_id);
  hooks.running = std::move(mesh.running);
  // The peer calls read the state once per call: a copy then.
  hooks.mesh_state = [source = std::move(mesh.mesh_state)] { return *source(); };
  hooks.channel = std::move(mesh.channel);
  return hooks;
}

}  // namespace

// The last full configuration of this engine, for the exports to be rebuilt
// when a shared line's capacity changes.
struct MeshParts::LastConfiguration {
  // Guards both fields. The feed, the capacity hook and the start and stop of the monitor meet
  // here from different callers.
  std::mutex mutex;
  // Null until the first configuration has been fed; every reader checks for that.
  ConfigChangePublisher::Snapshot revision;
  // The running failover monitor, which publishes it while this core is active.
  FailoverMonitor* monitor = nullptr;
};

// All handlers are installed before the node is started near the end, because a successful start
// runs the started callback at once and the publisher is started only from there. Without audio
// there is no router and no party line manager: weak_router is then empty, each lock() on it gives
// null and the router steps are skipped.
MeshParts::MeshParts(const orvex::EngineConfigs& settings, std::shared_ptr<RaftWorker> raft,
                     std::shared_ptr<ConfigurationManager> configuration, std::shared_ptr<AES67Worker> audio)
    : raft_(std::move(raft)), settings_(settings) {
  // The order follows the dependencies: the node takes the membership, and the service takes both.
  membership_ = std::make_shared<IntermeshMembership>(settings, raft_, std::move(configuration));
  node_ = std::make_shared<IntrameshNode>(settings, raft_, membership_);
  service_ = std::make_unique<IntermeshConfigurationService>(raft_, membership_, node_, settings.intramesh);
  publisher_ = std::make_shared<MeshPublisher>(raft_);
  if (audio) {
    router_ = std::make_shared<MeshRouter>(raft_, audio);
    router_->SetPartyLineManager(audio->GetPartyLineManager());
    router_->SetFreeRunningTest([system = settings.system] { return system.read()->data.base.ignore_master_clock; });
  }
  // The publisher's handlers refer to the router and the router's imports handler refers to the
  // publisher. Strong pointers in both directions would keep the two alive forever.
  const std::weak_ptr<MeshRouter> weak_router = router_;
  last_configuration_ = std::make_shared<LastConfiguration>();

  publisher_->SetAudioEncryptionSource(AudioEncryptionSource(settings));
  const std::weak_ptr<MeshPublisher> weak_publisher = publisher_;
  // One publisher pass: line slots first, then the router, then the party lines are reconciled
  // with the result.
  publisher_->SetTickHandler([weak_router] {
    MeshPartyLines::Instance().UpdateSlots();
    if (const auto router = weak_router.lock()) router->Tick();
    MeshPartyLines::Instance().Reconcile();
  });
  // Party lines shared by their mesh line uuid: every membership change
  // pokes the publisher, whose next pass gives slots and receives parts.
  party_lines_ = audio ? audio->GetPartyLineManager() : nullptr;
  if (party_lines_) {
    MeshPartyLines::Hooks hooks;
    hooks.core_id = [] { return MeshIdentity::Instance().CoreId(); };
    hooks.mesh_state = [raft = raft_] { return raft->MeshStateSnapshot(); };
    hooks.open_receive = [weak_router](const MeshEntity& entity, std::string* error) -> std::optional<std::uint32_t> {
      if (const auto router = weak_router.lock()) return router->Open(entity, error);
      return std::nullopt;
    };
    // The name keeps these entities apart from those the configuration feed hands over as
    // "routes".
    hooks.set_wanted = [weak_router](std::set<MeshEntity> entities) {
      if (const auto router = weak_router.lock()) router->SetWanted("partylines", std::move(entities));
    };
    hooks.mark_dirty = [weak_publisher] {
      if (const auto publisher = weak_publisher.lock()) publisher->Poke();
    };
    hooks.is_shared = [](std::uint32_t line) { return MeshShares::Instance().IsShared(kEntityTypePartyLine, line); };
    hooks.remote_members = [](std::uint32_t line) {
      const auto members = MeshLineMembers::Current();
      return members ? members->Remote(line) : MeshLineMembers::Members{};
    };
    hooks.capacity_changed = [weak_publisher, last = last_configuration_] {
      ConfigChangePublisher::Snapshot revision;
      {
        // The lock covers only the copy of the pointer. The exports are computed after it is
        // released, from a revision the copy keeps alive, so a feed arriving meanwhile does not
        // wait for them.
        std::lock_guard hold(last->mutex);
        revision = last->revision;
      }
      if (!revision) return;
      if (const auto publisher = weak_publisher.lock())
        publisher->SetDesiredExports(MeshShares::ExportsFrom(revision->configuration()));
    };
    orvex::WiringReport::Log("MeshPartyLines::Hooks", hooks.Unset());
    MeshPartyLines::Instance().Configure(party_lines_, std::move(hooks));
    // Registered after Configure, so that a member change finds the hooks in place. The line
    // number is ignored: a change on any line marks the whole set dirty. The returned subscription
    // is kept for the destructor.
    members_subscription_ =
        party_lines_->RegisterAllPartyLineMembersSubscriber([](std::uint32_t) { MeshPartyLines::Instance().MarkDirty(); });
  }
  if (router_) {
    router_->SetImportsHandler([weak_publisher](std::vector<audio_worker::MeshImport> imports) {
      if (const auto publisher = weak_publisher.lock()) publisher->SetDesiredImports(std::move(imports));
    });
  }
  // The opener stays while the mesh is switched off: the router then refuses
  // every remote channel with "the intramesh is not running on this core", as
  // an empty opener would. This engine keeps its own core id meanwhile (its
  // Raft server id does not change), so a channel naming it stays local.
  MeshChannels::Instance().SetOpener(
      [weak_router](const MeshEntity& entity, std::string* error) -> std::optional<std::uint32_t> {
        if (const auto router = weak_router.lock()) return router->Open(entity, error);
        if (error != nullptr) *error = "the core is stopping";
        return std::nullopt;
      });
  raft_->SetMeshStateChangedHandler([weak_publisher] {
    if (const auto publisher = weak_publisher.lock()) publisher->NotifyStateChanged();
  });
  node_->SetOnStarted([weak_publisher] {
    if (const auto publisher = weak_publisher.lock()) publisher->Start();
  });
  // Runs with the node's lock held, so nothing called from here may call back into a node method
  // that takes that lock. The publisher stops first, so its passes end before the router's and the
  // party lines' streams are stopped.
  node_->SetOnStopped([weak_publisher, weak_router] {
    if (const auto publisher = weak_publisher.lock()) publisher->Stop();
    if (const auto router = weak_router.lock()) router->StopAll();
    MeshPartyLines::Instance().StopAll();
  });
  node_->StartIfEnabled();
  // Sets the identity from the state the node holds now, whether or not it was started, so the
  // core id is known without waiting for a first state change.
  MeshIdentity::Instance().Update(raft_->GetMeshState(), raft_->ServerId());
  MeshChannels::Instance().SetSelf(MeshIdentity::Instance().CoreId());
  SetPanelStateHandler({});
}

// Installs the whole chain of steps for a new state, not just the panel's part. The constructor
// calls it with an empty handler, which leaves the identity and router steps working until the
// panel's handler is given in a later call.
void MeshParts::SetPanelStateHandler(
    std::function<void(const audio_worker::MeshState&, const MeshStateChanges&)> handler) {
  // The identity is current before anything else looks at a new state; the
  // panel's users and sessions come before the router.
  const std::weak_ptr<MeshRouter> weak_router = router_;
  // The Raft node is held strongly here, while the router may be gone by the time a state arrives
  // and is then skipped.
  publisher_->SetStateHandler([raft = raft_, weak_router,
                               handler = std::move(handler)](const audio_worker::MeshState& state,
                                                             const MeshStateChanges& changes) {
    MeshIdentity::Instance().Update(state, raft->ServerId());
    MeshChannels::Instance().SetSelf(MeshIdentity::Instance().CoreId());
    if (handler) handler(state, changes);
    if (const auto router = weak_router.lock()) router->Apply(state);
  });
}

// Takes the sources of work away before the objects they feed: first the configuration feed and
// the failover monitor, then the relays, the membership, the publisher and at last the streams.
// The Raft node itself is not stopped here.
MeshParts::~MeshParts() {
  // Only when FeedExportsFromConfiguration subscribed; the flags for the RMK and text relays guard
  // their singletons in the same way.
  if (feeding_) ConfigChangePublisher::Instance().Unsubscribe(kExportsSubscriber);
  StopFailoverMonitor();
  if (rmk_relay_) MeshRmk::Instance().Reset();
  // The process-wide references go before the member's own, so no new caller finds the line
  // members through Current() while they are released.
  MeshLineMembers::SetLocalSource({});
  MeshLineMembers::SetCurrent({});
  line_members_.reset();
  if (text_relay_) MeshText::Instance().Reset();
  transcripts_.reset();
  membership_->Stop();
  // With its callbacks emptied, a later start or stop of the node no longer reaches these parts.
  // The steps of the stopped callback are therefore done directly below.
  node_->SetOnStarted({});
  node_->SetOnStopped({});
  publisher_->Stop();
  // Ends the member notifications before MeshPartyLines is reset, since each of them calls
  // MarkDirty on it.
  if (party_lines_) party_lines_->UnregisterAllPartyLineMembersSubscriber(members_subscription_);
  MeshPartyLines::Instance().StopAll();
  MeshPartyLines::Instance().Reset();
  // The opener lives in a singleton that outlasts this object. Until it is cleared, a call that
  // finds the router gone gets "the core is stopping".
  MeshChannels::Instance().SetOpener({});
  if (router_) router_->StopAll();
  raft_->SetMeshStateChangedHandler({});
}

void MeshParts::FeedExportsFromConfiguration() {
  const std::weak_ptr<MeshPublisher> weak_publisher = publisher_;
  const std::weak_ptr<MeshRouter> weak_router = router_;
  // Used both as the subscriber and for the revision that Subscribe returns, so the two paths
  // cannot drift apart.
  const auto feed = [weak_publisher, weak_router, last = last_configuration_](const ConfigChangePublisher::Snapshot& revision) {
    if (!revision) return;
    {
      // The monitor is called with the lock held: StopFailoverMonitor clears the pointer under the
      // same lock, so the monitor cannot be stopped in the middle of this call. The pointer given
      // to it shares ownership of the whole revision while pointing at the configuration inside,
      // which avoids a copy.
      std::lock_guard hold(last->mutex);
      last->revision = revision;
      if (last->monitor != nullptr)
        last->monitor->SetConfiguration(
            std::shared_ptr<const audio_worker::GetFullConfigurationResponse>(revision, &revision->configuration()));
    }
    if (const auto publisher = weak_publisher.lock())
      publisher->SetDesiredExports(MeshShares::ExportsFrom(revision->configuration()));
    if (const auto router = weak_router.lock()) router->SetWanted("routes", MeshRouter::WantedRoutes(revision->configuration()));
  };
  // Subscribing also returns the current revision, which is fed right away; otherwise exports and
  // routes would wait for the next change. A null revision is ignored by feed.
  feed(ConfigChangePublisher::Instance().Subscribe(kExportsSubscriber, feed));
  feeding_ = true;
}

void MeshParts::StartMembership() { membership_->Start(); }

std::function<std::shared_ptr<grpc::Channel>(int, std::string*)> MeshParts::PeerChannelSource() const {
  // Holds the membership weakly, since relays keep this function for as long as they like. The
  // error text is written only when the caller passed a place for it.
  return [weak = std::weak_ptr<IntermeshMembership>(membership_)](int core_id,
                                                                 std::string* error) -> std::shared_ptr<grpc::Channel> {
    if (const auto membership = weak.lock()) return membership->ActivePeerChannel(core_id, error);
    if (error != nullptr) *error = "the mesh is not running";
    return nullptr;
  };
}

MeshPullSet::Mesh MeshParts::Sources() const {
  // Each source asks the live objects when called, so one set stays valid across restarts of the
  // node. mesh_state hands out a shared snapshot; RelayHooks turns it into a copy for the relays
  // that need one.
  return {.core_id = [] { return MeshIdentity::Instance().CoreId(); },
          .running = [raft = raft_] { return raft->IsRunning(); },
          .mesh_state = [raft = raft_] { return raft->MeshStateSnapshot(); },
          .channel = PeerChannelSource(),
          .shared_lines = [] { return MeshPartyLines::Instance().SharedLines(); }};
}

std::function<bool()> MeshParts::MutualTls() const {
  // What the port serves now, as the security share judges it: certificates
  // installed or generated since are taken at the next start, and until then
  // no peer could present one to this port, so the callers it takes are not
  // refused for want of one.
  return [] { return orvex::GrpcAuth::Instance().client_certificates(); };
}

void MeshParts::StartLineRelays(MeshTranscripts::Transcriptions transcriptions, MeshLineMembers::Source local) {
  MeshPullSet::Mesh mesh = Sources();
  // The sources are passed without a move here, because the line members' hooks take them over two
  // steps later.
  transcripts_ = std::make_shared<MeshTranscripts>(std::move(transcriptions), mesh);
  MeshLineMembers::Hooks hooks;
  // Fills just the part of the hooks inherited from MeshPullSet::Mesh; the fields that belong to
  // the line members are set one by one after it.
  static_cast<MeshPullSet::Mesh&>(hooks) = std::move(mesh);
  // Looks the name up in the current member list at each call, so a renamed core shows its new
  // name. A core that is not a member gives an empty name.
  hooks.core_name = [raft = raft_](std::int32_t core) {
    for (const auto& member : raft->GetMembers())
      if (member.id == core) return member.name;
    return std::string();
  };
  hooks.changed = [] { MeshPartyLines::Instance().MarkDirty(); };
  orvex::WiringReport::Log("MeshLineMembers::Hooks", hooks.Unset());
  line_members_ = std::make_shared<MeshLineMembers>(std::move(hooks));
  MeshLineMembers::SetCurrent(line_members_);
  MeshLineMembers::SetLocalSource(std::move(local));
}

void MeshParts::StartTextRelay(TextDelivery deliver) {
  auto hooks = RelayHooks<MeshText::Hooks>(Sources());
  // Read for each call, like the audio encryption: switching the setting affects the next text
  // without configuring the relay again.
  hooks.seal = [intramesh = settings_.intramesh] { return intramesh.read()->data.audio_encryption_mlkem; };
  hooks.mutual_tls = MutualTls();
  hooks.deliver = std::move(deliver);
  // Has to come before the move below, which empties the hooks and would make all of them look
  // unset.
  orvex::WiringReport::Log("MeshText::Hooks", hooks.Unset());
  MeshText::Instance().Configure(std::move(hooks));
  text_relay_ = true;
}

void MeshParts::StartRmkRelay(KillDelivery kill) {
  auto hooks = RelayHooks<MeshRmk::Hooks>(Sources());
  hooks.mutual_tls = MutualTls();
  hooks.kill = std::move(kill);
  orvex::WiringReport::Log("MeshRmk::Hooks", hooks.Unset());
  MeshRmk::Instance().Configure(std::move(hooks));
  // Tells the destructor that the singleton was configured from here and has to be reset.
  rmk_relay_ = true;
}

void MeshParts::StartFailoverMonitor(bool serving, FailoverMonitor::Hooks hooks,
                                     std::shared_ptr<const runtime_replication::Sources> runtime,
                                     std::optional<FailoverMonitor::HoldBack> hold) {
  // One monitor per object: the pointer also stays set after StopFailoverMonitor, so a later call
  // does nothing.
  if (monitor_) return;
  // A core with id "abc" gets "urn:orvex:core:abc"; without an id the result is empty, not a bare
  // prefix.
  hooks.core_uri = [] {
    const std::string& id = orvex::GrpcAuth::Instance().core_id();
    return id.empty() ? std::string() : "urn:orvex:core:" + id;
  };
  hooks.peer_channel = [weak = std::weak_ptr<IntermeshMembership>(membership_)](const std::string& endpoint) {
    const auto membership = weak.lock();
    return membership ? membership->PeerChannel(endpoint) : nullptr;
  };
  // Only an engine that can take a core over (normal mode) keeps copies.
  if (hooks.transcript_sink) {
    hooks.video_recordings_folder = [] { return orvex::video::VideoRecordings::Instance().folder(); };
    hooks.transcripts_root = [] { return orvex::stt::TranscriptWriter::TranscriptsRoot(); };
    hooks.intramesh_audio_encryption = AudioEncryptionSource(settings_);
  }
  // The security settings: published as the active, copied as the standby or witness.
  hooks.security_publication = [] {
    // Only the two digests and the refusal are published. The record itself is obtained over a
    // peer channel by the fetch hook below.
    const audio_worker::CoreSecurity record = SecurityReplication::Instance().Publication();
    audio_worker::SetCoreSecurity publication;
    publication.set_digest(record.digest());
    publication.set_witness_digest(record.witness_digest());
    publication.set_refusal(record.refusal());
    return publication;
  };
  hooks.security_lag = [](const audio_worker::CoreSecurity& published, bool for_witness) {
    return SecurityReplication::Instance().Lag(published, for_witness);
  };
  hooks.fetch_security = [weak = std::weak_ptr<IntermeshMembership>(membership_)](
                             const std::string& endpoint, std::int32_t core, std::int32_t instance,
                             const audio_worker::CoreSecurity& published, bool for_witness,
                             const std::function<void(grpc::ClientContext*)>& on_context) -> std::string {
    // The result is an error text: with the membership gone or no channel to the endpoint, the
    // fetch ends here and says so.
    const auto membership = weak.lock();
    const auto channel = membership ? membership->PeerChannel(endpoint) : nullptr;
    if (!channel) return "no channel to " + endpoint;
    const auto stub = audio_worker::IntermeshConfigurationService::NewStub(channel);
    return SecurityReplication::Instance().Fetch(*stub, core, instance, published, for_witness, on_context);
  };
  hooks.renew_certificate = [](bool for_witness) {
    // A witness returns before any certificate is issued. For the others a failed renewal is
    // logged and not passed on to the monitor.
    if (for_witness) return;
    if (const std::string error = orvex::CertificateStore::Instance().IssueFromLocalCaIfNeeded(); !error.empty())
      LOG(WARNING) << "could not renew this core's certificate from the copied CA: " << error;
  };
  if (runtime) {
    // The callbacks share ownership of the runtime sources, so these live as long as the monitor's
    // hooks do.
    hooks.capture_runtime = [runtime] {
      return runtime_replication::Capture(*runtime, runtime_replication::NowUnixMs());
    };
    hooks.resume_runtime = [runtime](const audio_worker::CoreRuntime& copied) {
      runtime_replication::Resume(copied, *runtime, runtime_replication::NowUnixMs());
    };
    if (runtime->event_manager)
      hooks.stage_runtime = [events = runtime->event_manager](const audio_worker::CoreRuntime& copied) {
        events->StageReplicated(runtime_replication::EventsOf(copied));
      };
  }
  // An engine given the runtime's sources (normal mode) can take a core over.
  orvex::WiringReport::Log("FailoverMonitor::Hooks", hooks.Unset(runtime != nullptr));
  monitor_ = std::make_unique<FailoverMonitor>(raft_, std::move(hooks));
  {
    // Publishes the monitor and hands it the stored revision under one lock, so no revision is
    // missed: one fed earlier is passed on here, one fed later finds the pointer set. This happens
    // before the start, so the monitor begins with the configuration if there is one.
    std::lock_guard hold(last_configuration_->mutex);
    last_configuration_->monitor = monitor_.get();
    if (const auto& revision = last_configuration_->revision)
      monitor_->SetConfiguration(
          std::shared_ptr<const audio_worker::GetFullConfigurationResponse>(revision, &revision->configuration()));
  }
  // A hold-back takes precedence: serving is then not used at all.
  if (hold) {
    monitor_->StartHeldBack(*hold);
  } else {
    monitor_->Start(serving);
  }
}

// Decides whether this engine must wait before it serves its core, and why; no value means it need
// not be held back. The checks run in order and the first that applies gives the reason. For
// example, a saved active of core 3 whose Raft node runs with a known state, but with caught_up
// false, is held back for core 3 because a take-over may have happened since.
std::optional<FailoverMonitor::HoldBack> MeshParts::HoldBackAtStart(const std::string& role_folder,
                                                                    const MeshIdentity::View& saved,
                                                                    bool caught_up) const {
  if (saved.role == MeshIdentity::Role::kStandby) return std::nullopt;
  // The saved group decides if there is one; otherwise the mark left in the role folder does. With
  // neither, the engine belongs to no group and has nothing to wait for.
  const std::optional<std::int32_t> core =
      saved.group ? std::optional<std::int32_t>(saved.group->core_id()) : FailoverMonitor::MarkedGroupCore(role_folder);
  if (!core) return std::nullopt;
  // Checked before the state, and the reason is completed by WhyNotRunning, whose words are made
  // to follow "the mesh node ".
  if (!raft_->IsRunning()) return FailoverMonitor::HoldBack{*core, "its mesh node " + node_->WhyNotRunning()};
  if (!raft_->MeshStateKnown())
    return FailoverMonitor::HoldBack{*core, "its saved mesh state is damaged and is being fetched from the mesh again"};
  // What it saved names the active as it was when this engine stopped: the
  // standby may have taken the core over since.
  if (!caught_up)
    return FailoverMonitor::HoldBack{
        *core, "it has not heard the mesh's leader since it started, and its saved mesh state may be older than a "
               "take-over of the core"};
  return std::nullopt;
}

void MeshParts::StopFailoverMonitor() {
  {
    // The pointer is cleared first, and the lock released before Stop: once it is null no feed can
    // reach the monitor, and Stop does not block a feed while it runs. The destructor calls this
    // too, so it must also work when no monitor was ever made.
    std::lock_guard hold(last_configuration_->mutex);
    last_configuration_->monitor = nullptr;
  }
  if (monitor_) monitor_->Stop();
}
