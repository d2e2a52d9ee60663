#pragma once

// The failover watch of every member: its thread ticks every 200 ms while the
// Raft node runs. The active of a failover group fences itself when it loses
// the mesh majority and starts again when it is back, takes its core over
// when the mesh has just named it and watches the group's virtual IP; the
// other instance demotes itself, copies what the active publishes (its
// recordings and transcript files on worker threads, one per kind at a time)
// and reports whether it could take over; the Raft leader hands a silent
// active's core to its ready standby. Every member announces which core URI
// it presents, writes the role files a VRRP daemon reads and tells the engine
// whether it serves. The local-address test tells whether this engine holds
// its group's virtual IP.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mesh/MeshIdentity.h"
#include "failover/VirtualIpWatch.h"
#include "partylines/key_states.h"

class RaftWorker;
struct RaftMember;

namespace audio_worker {
class CoreKeyStates;
class CoreRuntime;
class CoreSecurity;
class FailoverGroup;
class GetFullConfigurationResponse;
class MeshEntry;
class MeshState;
class SetCoreSecurity;
}  // namespace audio_worker

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace transcript_replication {
struct FollowState;
struct Sink;
}  // namespace transcript_replication

class FailoverMonitor {
 public:
  // What the monitor reads of the Raft node and proposes to it.
  class Node {
   public:
    virtual ~Node() = default;
    virtual bool IsRunning() const = 0;
    virtual std::int32_t ServerId() const = 0;
    virtual bool IsLeader() const = 0;
    virtual audio_worker::MeshState GetMeshState() const = 0;
    // The same state shared rather than copied, for the reads of every tick.
    virtual std::shared_ptr<const audio_worker::MeshState> SharedMeshState() const;
    virtual bool ProposeMeshEntry(const audio_worker::MeshEntry& entry) = 0;
    // Whether a majority answered within the age (the leader) or a leader is known (a follower).
    virtual bool HasQuorumContact(std::uint64_t max_age_ms) const = 0;
    // The leader's milliseconds since each other member last answered; empty elsewhere.
    virtual std::map<std::int32_t, std::uint64_t> PeerResponseAgesMs() const = 0;
    // Whether this node has applied everything the leader it follows has committed.
    virtual bool AppliedLeaderCommit() const = 0;
    virtual std::vector<RaftMember> GetMembers() const = 0;
  };

  struct Hooks {
    // "urn:orvex:core:" and this engine's core identifier; empty: nothing announced.
    std::function<std::string()> core_uri;
    // Required where used: the core's configuration becomes this engine's
    // stored one; its entities are started; every running entity is stopped
    // (another_follows: a restore comes next); the stored configuration is
    // saved on changes or not; it is emptied.
    std::function<void(const audio_worker::GetFullConfigurationResponse&)> adopt_configuration;
    std::function<void()> restore_configuration;
    std::function<bool(bool another_follows)> teardown_running;
    std::function<void(bool on)> set_configuration_saving;
    std::function<void()> clear_stored_configuration;
    // Whether this engine runs no configured entity of its own (required by the readiness).
    std::function<bool()> running_configuration_is_empty;
    // Where the role files go; empty: none are written.
    std::string role_file_folder;
    // Why this engine can serve no core (a mesh witness runs no audio), empty
    // when it can: a group that names it anyway gets no take-over, demotion
    // or fence from it, only its verdict that it can't stand by, and its
    // alarm while the mesh names it the active.
    std::string serves_no_core;
    // Starts the stored outbound streams that send from the address and don't run; how many.
    std::function<int(const std::string& address)> start_streams_from;
    // Replaces AddressIsLocal when set.
    std::function<bool(const std::string& address)> address_is_local;
    // Whether the speech model is installed here; unset: models aren't checked.
    std::function<bool(const std::string& model_id)> speech_model_present;
    // Starts copying the speech model from the core; an error text, empty
    // when the copy started or one already runs.
    std::function<std::string(std::int32_t core_id, const std::string& model_id)> fetch_speech_model;
    // Adopts the key states, refreshes the party lines and re-applies hardware keys.
    std::function<void(const audio_worker::CoreKeyStates&)> take_over_key_states;
    // Adopts the key states only (a standby following the active).
    std::function<void(const audio_worker::CoreKeyStates&)> stage_key_states;
    // The intramesh audio encryption this engine's settings ask for; unset: not compared.
    std::function<audio_worker::MeshAudioEncryption()> intramesh_audio_encryption;
    // Automation triggers held while the engine is torn down, resumed after it.
    std::function<void()> suspend_automation;
    std::function<void()> resume_automation;
    // Whether this engine serves its core (scheduled events run only then).
    std::function<void(bool serving)> set_serving;
    // True while a take-over, or a start again after a fence, puts a core's
    // configuration and runtime on this engine; false once that is over,
    // done or not (the health service answers NOT_SERVING meanwhile).
    std::function<void(bool restoring)> set_restoring;
    // A channel to a peer's gRPC endpoint over mutual TLS with this core's certificate.
    std::function<std::shared_ptr<grpc::Channel>(const std::string& endpoint)> peer_channel;
    // This engine's video recordings folder; unset: video recordings aren't copied.
    std::function<std::filesystem::path()> video_recordings_folder;
    // This engine's transcripts folder; unset: transcript files aren't copied.
    std::function<std::filesystem::path()> transcripts_root;
    // Where the followed transcript journal goes; none: it isn't followed.
    std::shared_ptr<transcript_replication::Sink> transcript_sink;
    // The security and runtime copies. This engine's security digests to
    // publish (core, epoch and instance left for the monitor to fill in).
    std::function<audio_worker::SetCoreSecurity()> security_publication;
    // Why the settings held here (the witness part for a witness) aren't the
    // published ones; empty when they are.
    std::function<std::string(const audio_worker::CoreSecurity& published, bool for_witness)> security_lag;
    // Fetches and applies the active's settings from its endpoint; an error
    // text, empty on success. on_context sees the call's context while it runs.
    std::function<std::string(const std::string& endpoint, std::int32_t core, std::int32_t instance,
                              const audio_worker::CoreSecurity& published, bool for_witness,
                              const std::function<void(grpc::ClientContext*)>& on_context)>
        fetch_security;
    // Renews this core's certificate from the copied local CA when needed.
    std::function<void(bool for_witness)> renew_certificate;
    // This engine's runtime state at the present time.
    std::function<audio_worker::CoreRuntime()> capture_runtime;
    // This engine's key states (levels, presses, volumes) as the store holds them.
    std::function<audio_worker::CoreKeyStates()> capture_key_states;
    // Hands a copied runtime's scheduled events to the event scheduler, held.
    std::function<void(const audio_worker::CoreRuntime&)> stage_runtime;
    // Puts a copied runtime's recordings, players and party-line members back on this engine.
    std::function<void(const audio_worker::CoreRuntime&)> resume_runtime;
    // Stages the active's configuration here without running it (its panel
    // media profiles and, when it manages them, panel users and roles).
    std::function<void(const audio_worker::GetFullConfigurationResponse&)> stage_configuration;

    // The members a running engine must set and left empty here: the mesh
    // identity, peer channels and security copy always, and everything of
    // a take-over and of the copies a standby keeps on an engine that can
    // take a core over (normal mode; a witness only votes and copies the
    // witness part of the security settings).
    std::vector<std::string> Unset(bool takes_over) const;
  };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Sleeps of the take-over's waits.
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  FailoverMonitor(std::shared_ptr<RaftWorker> raft, Hooks hooks, Clock clock = {});
  FailoverMonitor(std::shared_ptr<Node> node, Hooks hooks, Clock clock, Sleep sleep);
  ~FailoverMonitor();
  FailoverMonitor(const FailoverMonitor&) = delete;
  FailoverMonitor& operator=(const FailoverMonitor&) = delete;

  // Starts the thread once; serving is false on an engine that starts as a standby.
  void Start(bool serving);
  // Why a member of a failover group starts without serving its core: the
  // group it was in when it last knew (from the marker it keeps beside the
  // role files) and why the mesh cannot tell it now.
  struct HoldBack {
    std::int32_t core = 0;
    std::string why;
  };
  // Starts the thread once on an engine that started nothing of its core:
  // fenced until its mesh node runs and holds the mesh state as the leader
  // committed it (what was saved may predate a take-over), which then says
  // whether it serves the core, stands by, or is a core by itself again.
  void StartHeldBack(const HoldBack& hold);
  // Where the host refuses either start its thread, the engine is left
  // fenced (its running configuration torn down, its stored one kept) with
  // the ALARM "redundancy/fenced" saying why, and a standby tells the mesh
  // it isn't ready: an engine nothing watches for must not serve a core
  // the mesh may have given to its other instance.
  // The core of the failover group the marker in the role files' folder
  // names; none without one (an engine never in a group, or since out of it).
  static std::optional<std::int32_t> MarkedGroupCore(const std::filesystem::path& folder);
  static constexpr char kGroupMarkFile[] = "group";
  // Ends and joins the thread; safe to call more than once, from two threads
  // at once, and from a hook on the monitor's own thread (which then ends
  // after its tick and is joined by the next Stop or the destructor).
  void Stop();
  // This engine's current configuration, published as its core's copy while
  // it serves the core of its failover group.
  // The revision is held as given and serialized only when it is published
  // (a change costs the monitor nothing until then).
  void SetConfiguration(std::shared_ptr<const audio_worker::GetFullConfigurationResponse> configuration);
  void SetConfiguration(const audio_worker::GetFullConfigurationResponse& configuration);

  // Whether the address (an optional "/" and prefix length is ignored) is on
  // one of this host's interfaces that are up (the IPv4 loopback interface
  // not counted).
  static bool AddressIsLocal(const std::string& address);

  // Why this engine couldn't take the core over now; empty when it could.
  static std::string NotReadyReason(const audio_worker::MeshState& state, std::int32_t core_id,
                                    bool running_configuration_empty,
                                    const std::function<bool(const std::string&)>& speech_model_present,
                                    const std::string& security_lag,
                                    std::optional<audio_worker::MeshAudioEncryption> local_audio_encryption);
  // Whether an audio file a player would read is at the path: anything there
  // counts, a folder too, but a link only when what it names is there, as
  // the player reads through it (a link into a share not mounted here is a
  // missing file, which the standby fetches over the link).
  static bool AudioFilePresent(const std::filesystem::path& path);
  // The configuration's video files this engine lacks, each once.
  static std::vector<std::string> MissingVideoFiles(const audio_worker::GetFullConfigurationResponse& configuration);
  // The speech models the configuration's transcribers and party lines use, each once.
  static std::vector<std::string> SpeechModelsNeeded(const audio_worker::GetFullConfigurationResponse& configuration);

  // The group's hold in ms: 2000 for 0, and at least the shortest a group
  // may be given (MeshStateStore::kShortestHoldMs) for one committed otherwise.
  static std::uint32_t HoldOf(const audio_worker::FailoverGroup& group);

  // One tick, for tests that drive the monitor without its thread.
  void TickForTesting() { Tick(); }
  bool StoppingForTesting() const { return stopping_.load(); }

 private:
  void Run();
  // Starts the thread under mutex_; the host's refusal, empty when it started.
  std::string LaunchLocked();
  void StartHeldBackLocked(const HoldBack& hold, std::string& refused);
  // This engine as its refused thread leaves it (above); held_back when it
  // is already fenced with nothing of its core started.
  void Unwatched(const std::string& refusal, bool held_back);
  // Stops the copies' workers; on the monitor thread or once it was joined.
  void StopCopies();
  void Tick();
  bool IsLocal(const std::string& address) const;
  void NoteServing(bool on);
  // The role, and the group's core beside it (0: in no group, the marker goes).
  void WriteRoleFile(MeshIdentity::Role role, std::int32_t group_core);
  // A write in the role files' folder failed (the first of a run: an ERROR
  // and the condition "redundancy/role_files"), or they are all written
  // again (after a failed run: a WARNING, and the condition cleared).
  void RoleFilesFailed(const std::string& what);
  void RoleFilesWritten();
  void WatchVirtualIp(const audio_worker::FailoverGroup& group);
  // The virtual IP is the serving active's to wait for: an engine that stands
  // by or left its group forgets its last look and drops the alarm.
  void StopWatchingVirtualIp();
  void LeaderDuties(const audio_worker::MeshState& state, std::int32_t self);
  void WitnessDuties(const audio_worker::MeshState& state, std::int32_t self);
  void Fence(const audio_worker::FailoverGroup& group);
  void Unfence(const audio_worker::FailoverGroup& group, bool still_active);
  void TakeOver(const audio_worker::FailoverGroup& group, const audio_worker::MeshState& state, bool planned,
                std::int32_t previous);
  void Demote(const audio_worker::FailoverGroup& group);
  // The replicated runtime at take-over: its scheduled events, which without
  // a virtual IP stay behind (noted).
  void TakeOverRuntime(const audio_worker::FailoverGroup& group);
  // Runs the work between set_restoring(true) and set_restoring(false),
  // the latter however the work ends; what names it in the log.
  void WhileRestoring(const std::string& what, const std::function<void()>& work);
  void FinishRecordings(const audio_worker::GetFullConfigurationResponse& configuration);
  void AdoptKeyStates(std::int32_t core);
  // The key states of the core to the standby's store, when new (or forced).
  void StageKeyStates(const audio_worker::MeshState& state, std::int32_t core, bool force);
  void ReportReadiness(const audio_worker::MeshState& state, const audio_worker::FailoverGroup& group,
                       std::int32_t instance_id);
  // A group names this engine, which can serve no core (Hooks::serves_no_core).
  void ServeNoCore(const audio_worker::MeshState& state, const audio_worker::FailoverGroup& group, bool named_active);
  // Proposes this member's core URI until the mesh state shows it, at most every 5 s.
  void PublishIdentity(const audio_worker::MeshState& state, std::int32_t self);
  // Proposes the configuration copy when the mesh holds another, at most every second.
  void PublishConfiguration(const audio_worker::MeshState& state, std::int32_t core, std::int32_t self);
  std::chrono::steady_clock::time_point Now() const;

  // A worker thread of one kind of copy, with what a stop needs to cancel
  // the call in flight.
  struct WorkerSlot {
    std::thread thread;
    std::atomic<bool> running{false};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    grpc::ClientContext* context = nullptr;
    // Keeps the call's context (null once it returned); cancels it when stopping.
    void OnContext(grpc::ClientContext* context);
    // Stops the worker, cancels its call and joins it.
    void Stop();
    // Joins a finished worker, then runs work on a new thread. A thread the
    // host refuses leaves the slot free for the next period (told once while
    // refused); a failure that leaves the work is logged and frees it too.
    void Launch(const char* kind, std::function<void()> work);
    // Monitor thread only: the host refused the last start.
    bool refused = false;
  };
  // The standby's copies, run while the group names this instance its
  // standby and the active has an endpoint; they stop when it leaves standby
  // (a take-over then keeps the copies of recordings still being written).
  void StandbyDuties(const audio_worker::MeshState& state, const audio_worker::FailoverGroup& group);
  void LeaveStandby();
  // At most every 3 s: the recordings and transcript files of the active.
  void SyncRecordings(const audio_worker::MeshState& state, const audio_worker::FailoverGroup& group,
                      const std::string& endpoint);
  // Every 0.4 s (2 s after a failed pass): the active's transcript journal.
  void FollowTranscripts(const audio_worker::FailoverGroup& group, const std::string& endpoint);
  void CopyRecordings(const std::string& endpoint, std::int32_t core, std::vector<std::filesystem::path> roots,
                      std::filesystem::path video_folder, std::filesystem::path transcripts_folder);
  void FollowPass(const std::string& endpoint, std::int32_t core);

  const std::shared_ptr<Node> raft_;
  const Hooks hooks_;
  const Clock clock_;
  const Sleep sleep_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  // Set by Stop, cleared by a start: a take-over's waits (up to the group's
  // hold, which its field lets be weeks long) end on it.
  std::atomic<bool> stopping_{false};
  // Set by Start before the thread runs, then the monitor thread's alone.
  bool serving_ = true;

  // The tick's state; only the monitor thread uses it.
  bool fenced_ = false;
  // Fenced from the start without the mesh state, until the node holds it.
  bool held_back_ = false;
  // The last tick found this engine in a failover group.
  bool in_group_ = false;
  bool quorum_lost_ = false;
  std::chrono::steady_clock::time_point quorum_lost_since_{};
  // The core this engine served as its group's active at the last tick its
  // mesh node ran (0: none), and the window it fences after without a majority.
  std::int32_t served_core_ = 0;
  std::uint32_t served_window_ms_ = 0;
  bool quorum_contact_ = false;
  std::chrono::steady_clock::time_point quorum_contact_since_{};
  std::optional<bool> last_serving_signal_;
  std::optional<MeshIdentity::Role> last_role_;
  std::int32_t last_group_core_ = 0;
  // What the last failed write in the role files' folder could not do; empty
  // while they are written (RoleFilesFailed, RoleFilesWritten).
  std::string role_files_fault_;
  VirtualIpWatch vip_watch_;
  std::string vip_watched_;  // the address vip_watch_ and "redundancy/vip" are of
  std::chrono::steady_clock::time_point vip_not_before_{};
  key_states::Follower key_state_follower_;
  key_states::Publisher key_state_publisher_{400};
  // Since when this engine leads the mesh; unset while it doesn't.
  std::optional<std::chrono::steady_clock::time_point> leader_since_;
  // Per core, no activation proposal before this time.
  std::map<std::int32_t, std::chrono::steady_clock::time_point> next_activation_;
  std::chrono::steady_clock::time_point readiness_not_before_{};
  std::chrono::steady_clock::time_point identity_not_before_{};
  std::chrono::steady_clock::time_point configuration_not_before_{};
  // The deterministic serialization of the last configuration given (under
  // the mutex), or that configuration still to be serialized (then set).
  std::string configuration_bytes_;
  std::shared_ptr<const audio_worker::GetFullConfigurationResponse> configuration_unserialized_;
  std::thread thread_;
  // Held by the Stop that joins the thread (and by Start), so that one joins.
  std::mutex stop_mutex_;
  // The monitor thread's id while it runs (under the mutex).
  std::thread::id run_thread_;

  // Standby duties; the times, memo and flag below are the monitor thread's.
  bool standing_by_ = false;
  std::chrono::steady_clock::time_point recordings_not_before_{};
  std::chrono::steady_clock::time_point transcripts_not_before_{};
  WorkerSlot recordings_;
  WorkerSlot transcripts_;
  std::atomic<bool> follow_failed_{false};
  // Written by the worker of their kind only.
  std::string last_recording_error_;
  std::string last_transcript_copy_error_;
  std::string last_follow_error_;
  std::shared_ptr<transcript_replication::FollowState> follow_state_;

  // Security and runtime: the active publishes its digests (every 2 s) and
  // runtime (every second) while the mesh holds others; a standby stages each
  // runtime revision once and checks its security settings every 2 s (at
  // once on a new revision), fetching them at most every 5 s on a worker.
  void PublishSecurity(const audio_worker::MeshState& state, std::int32_t core, std::int32_t self);
  void PublishRuntime(const audio_worker::MeshState& state, std::int32_t core, std::int32_t self);
  // On every tick, as the publisher's 400 ms period and repeat guard allow:
  // this engine's key states, when the mesh holds others.
  void PublishKeyStates(const audio_worker::MeshState& state, std::int32_t core, std::int32_t self);
  void StageRuntime(const audio_worker::MeshState& state, const audio_worker::FailoverGroup& group);
  void SyncSecurity(const audio_worker::MeshState& state, const audio_worker::FailoverGroup& group, std::int32_t self,
                    bool for_witness);
  // The witness's copy of the security settings of the core it witnesses.
  void WitnessSecurity(const audio_worker::MeshState& state, std::int32_t self);
  // Drops the result of the last security check and its condition, once.
  void ForgetSecurityCheck();
  // The runtime a standby stages: without a virtual IP, no scheduled events.
  static audio_worker::CoreRuntime RuntimeToStage(const audio_worker::CoreRuntime& runtime,
                                                  const audio_worker::FailoverGroup& group);
  struct StagedRuntime {
    std::int32_t core = 0;
    std::uint64_t revision = 0;
    bool virtual_ip = false;
  };
  struct SecurityChecked {
    std::int32_t core = 0;
    std::uint64_t revision = 0;
  };
  std::chrono::steady_clock::time_point security_publication_not_before_{};
  std::chrono::steady_clock::time_point runtime_publication_not_before_{};
  std::chrono::steady_clock::time_point security_check_not_before_{};
  std::chrono::steady_clock::time_point security_fetch_not_before_{};
  std::chrono::steady_clock::time_point renewal_not_before_{};
  std::optional<StagedRuntime> staged_runtime_;
  std::optional<SecurityChecked> security_checked_;
  // The last lag of the security settings held here; empty when current.
  std::string security_lag_;
  WorkerSlot security_;

  // The active's configuration staged once per revision; its audio and video
  // files and speech models this engine lacks fetched at most every 10 s on a worker.
  void StageStandby(const audio_worker::MeshState& state, const audio_worker::FailoverGroup& group);
  void FetchMissingFiles(const audio_worker::MeshState& state, const audio_worker::FailoverGroup& group,
                         const std::string& endpoint);
  struct WantedFile {
    // An audio file's location, or a video library name.
    std::string path;
    std::string video_file_name;
    std::filesystem::path local_path;
  };
  void FetchFiles(const std::string& endpoint, std::int32_t core, const std::vector<WantedFile>& wanted);
  // Starts copying each speech model from the core, logging how that went.
  void FetchModels(std::int32_t core, const std::vector<std::string>& models);
  struct StagedConfiguration {
    std::int32_t core = 0;
    std::uint64_t revision = 0;
  };
  std::optional<StagedConfiguration> staged_configuration_;
  std::chrono::steady_clock::time_point files_not_before_{};
  WorkerSlot files_;
};
