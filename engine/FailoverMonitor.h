#pragma once

// The failover watch of every member: its thread ticks every 200 ms while the
// Raft node runs and announces into the mesh which core URI this member
// presents (so other cores know its certificate); and the local-address test,
// which the identity uses to tell whether this engine holds its group's
// virtual IP. The duties towards a failover group come with their hooks: the
// active publishes its configuration copy; a standby copies the active's
// recordings and transcript files and follows its transcript journal on
// worker threads, one per kind at a time, and at take-over keeps what it
// copied of the recordings the old active was still writing.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class RaftWorker;

namespace audio_worker {
class CoreRuntime;
class CoreSecurity;
class FailoverGroup;
class GetFullConfigurationResponse;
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
  struct Hooks {
    // "urn:orvex:core:" and this engine's core identifier; empty: nothing announced.
    std::function<std::string()> core_uri;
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
    // Hands a copied runtime's scheduled events to the event scheduler, held.
    std::function<void(const audio_worker::CoreRuntime&)> stage_runtime;
    // Stages the active's configuration here without running it (its panel
    // media profiles and, when it manages them, panel users and roles).
    std::function<void(const audio_worker::GetFullConfigurationResponse&)> stage_configuration;
  };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  FailoverMonitor(std::shared_ptr<RaftWorker> raft, Hooks hooks, Clock clock = {});
  ~FailoverMonitor();
  FailoverMonitor(const FailoverMonitor&) = delete;
  FailoverMonitor& operator=(const FailoverMonitor&) = delete;

  // Starts the thread once; serving is false on an engine that starts as a standby.
  void Start(bool serving);
  // Ends and joins the thread; safe to call more than once.
  void Stop();
  // This engine's current configuration, published as its core's copy while
  // it serves the core of its failover group.
  void SetConfiguration(const audio_worker::GetFullConfigurationResponse& configuration);

  // Whether the address (an optional "/" and prefix length is ignored) is on
  // one of this host's interfaces: an IPv6 address when a socket can bind to
  // it, an IPv4 one when an interface that is up and not loopback carries it.
  static bool AddressIsLocal(const std::string& address);

 private:
  void Run();
  void Tick();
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
    // Joins a finished worker, then runs work on a new thread.
    void Launch(std::function<void()> work);
  };
  // The standby's copies, run while the group names this instance its
  // standby and the active has an endpoint; at take-over they stop and the
  // copies of recordings still being written become final files.
  void StandbyDuties(const audio_worker::MeshState& state, const audio_worker::FailoverGroup& group);
  void LeaveStandby(const audio_worker::MeshState* taken_over, std::int32_t core);
  // At most every 3 s: the recordings and transcript files of the active.
  void SyncRecordings(const audio_worker::MeshState& state, const audio_worker::FailoverGroup& group,
                      const std::string& endpoint);
  // Every 0.4 s (2 s after a failed pass): the active's transcript journal.
  void FollowTranscripts(const audio_worker::FailoverGroup& group, const std::string& endpoint);
  void CopyRecordings(const std::string& endpoint, std::int32_t core, std::vector<std::filesystem::path> roots,
                      std::filesystem::path video_folder, std::filesystem::path transcripts_folder);
  void FollowPass(const std::string& endpoint, std::int32_t core);

  const std::shared_ptr<RaftWorker> raft_;
  const Hooks hooks_;
  const Clock clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  bool serving_ = true;
  std::chrono::steady_clock::time_point identity_not_before_{};
  std::chrono::steady_clock::time_point configuration_not_before_{};
  // The deterministic serialization of the last configuration given (under the mutex).
  std::string configuration_bytes_;
  std::thread thread_;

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
  void StageRuntime(const audio_worker::MeshState& state, const audio_worker::FailoverGroup& group);
  void SyncSecurity(const audio_worker::MeshState& state, const audio_worker::FailoverGroup& group, std::int32_t self,
                    bool for_witness);
  // The witness's copy of the security settings of the core it witnesses.
  void WitnessSecurity(const audio_worker::MeshState& state, std::int32_t self);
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

 public:
  // The configuration's video files this engine's library lacks, in order, once each.
  static std::vector<std::string> MissingVideoFiles(const audio_worker::GetFullConfigurationResponse& configuration);

 private:
  // The active's configuration staged once per revision; its audio and video
  // files this engine lacks fetched at most every 10 s on a worker.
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
  struct StagedConfiguration {
    std::int32_t core = 0;
    std::uint64_t revision = 0;
  };
  std::optional<StagedConfiguration> staged_configuration_;
  std::chrono::steady_clock::time_point files_not_before_{};
  WorkerSlot files_;
};
