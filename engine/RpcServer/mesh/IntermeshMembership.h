#pragma once

// Which engines (cores) form this engine's Raft cluster. Devices handed to Add
// are asked for their Raft identity over a peer gRPC call and then added by
// the Raft node, or, when they already belong to a bigger cluster, asked to
// take this lone core in; devices still waiting are kept in the stored
// configuration ("intermeshDevices") so that adding resumes after a restart.
// A thread retries all of this every 500 ms, removes members (this core and
// the leader included), publishes this core's member record while it leads,
// watches whether the other members can be reached and raises the mesh's
// conditions and notes. It also describes this core to other cores and opens
// gRPC channels to them (those operations take none of its locks).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mesh/raft/RaftMember.h"
#include "config/EngineConfigs.h"
#include "config/IntermeshDeviceConfig.h"

class ConfigurationManager;
class RaftWorker;
namespace audio_worker {
class GetRaftIdentityResponse;
class MeshState;
}  // namespace audio_worker
namespace grpc {
class Channel;
}  // namespace grpc

class IntermeshMembership {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Clock = std::function<SteadyTime()>;

  struct Pending {
    IntermeshDeviceConfig device;
    SteadyTime next_try{};
  };
  // What another core reports of itself.
  struct Identity {
    std::int32_t raft_server_id = 0;
    std::string raft_endpoint;
    std::int32_t leader_id = 0;
    std::vector<std::int32_t> member_ids;
    bool reachability_known = false;
    std::set<std::int32_t> reachable_member_ids;
    // The engine only votes (its intramesh setting "witness").
    bool witness = false;
  };
  struct DeviceStatus {
    IntermeshDeviceConfig device;
    bool member = false;
    bool connected = false;
  };
  struct Snapshot {
    std::uint64_t version = 0;
    std::int32_t leader_id = 0;
    std::uint64_t term = 0;
    std::vector<DeviceStatus> devices;
  };

  IntermeshMembership(orvex::EngineConfigs configs, std::shared_ptr<RaftWorker> raft,
                      std::shared_ptr<ConfigurationManager> configuration);
  ~IntermeshMembership();
  IntermeshMembership(const IntermeshMembership&) = delete;
  IntermeshMembership& operator=(const IntermeshMembership&) = delete;

  // Where the host refuses the membership its thread, the engine goes on
  // without it: an ERROR and the ALARM kThreadCondition say so, and the next
  // Add, Remove or Reset starts it again.
  void Start();
  void Stop();
  static constexpr char kThreadCondition[] = "intermesh/membership";
  // One outcome per device: 0 done, 1 refused. A core whose certificate
  // cannot carry it in the mesh (CertificateRefusal) refuses every device and
  // says why in error.
  std::vector<int> Add(const std::vector<IntermeshDeviceConfig>& devices, const std::string& local_device_name,
                       std::string* error = nullptr);
  // Why no device could be the one described, empty when one could: a name
  // longer than a core's device_name may be, a gRPC endpoint longer than a
  // host name with brackets and a port, or audio settings no device takes.
  // Every path a device comes by is judged here: the device API (also how
  // another core hands over its own record) and the stored pending adds.
  static std::string DeviceProblem(const IntermeshDeviceConfig& device);
  // The most devices one add names, and the most waiting to be added: each
  // waiting device is looked up in turn on the membership's thread (3 s for
  // one that never answers), and each named in an add on the caller's, so
  // more would hold either for hours. Devices past them are refused, a
  // stored list's last ones kept untried.
  static constexpr std::size_t kMostWaiting = 64;
  // Why the Raft endpoint a device reports (its identity) is none the Raft
  // node can add it at, empty when it is one: not a host:port, or a host that
  // stands for every address of that core (0.0.0.0, ::), which each core
  // that dials it reaches itself at. The identity it comes in and a stored
  // pending add are judged here.
  static std::string RaftEndpointProblem(const std::string& endpoint);
  // The longest gRPC endpoint of a device: a host name's 255 bytes, brackets,
  // ':' and a port.
  static constexpr std::size_t kMaxEndpointBytes = 263;
  // Why this core may not go by the name, empty when it may: another device
  // of the mesh (a member but this core, or a device waiting to be added)
  // goes by it, and devices are found by their names. Its current name is
  // always its own.
  std::string NameTaken(const std::string& name) const;
  // One outcome per name: 0 done, 1 nothing known under that name.
  std::vector<int> Remove(const std::vector<std::string>& names);
  // Makes this core a cluster of its own and forgets all membership work.
  bool Reset();
  Snapshot GetSnapshot() const;
  // Until the snapshot version differs from version, the time-out passed or
  // the membership is not running.
  void WaitForChange(std::uint64_t version, std::uint32_t timeout_ms);

  // This core as the cluster sees it.
  std::string SelfName() const;
  std::string SelfGrpcEndpoint() const;
  std::string SelfAux() const;
  // The name the cluster holds for this core when the settings' device_name
  // is another member's; empty otherwise.
  std::string HeldName() const;
  // Republishes this core's member record; only the leader can change it.
  bool PublishSelf();
  void FillIdentity(audio_worker::GetRaftIdentityResponse& response) const;
  // The identity the core at the endpoint reports within the deadline; a
  // quiet look-up writes no line when none came.
  std::optional<Identity> LookUp(const std::string& endpoint,
                                 std::chrono::milliseconds deadline = kLookUpDeadline, bool quiet = false) const;
  // LookUp of every endpoint at once, all within the one deadline: what each
  // reported, or none.
  std::map<std::string, std::optional<Identity>> LookUpAll(const std::vector<std::string>& endpoints,
                                                           std::chrono::milliseconds deadline = kLookUpDeadline) const;
  std::shared_ptr<grpc::Channel> PeerChannel(const std::string& endpoint) const;
  // The gRPC endpoint of the instance serving a logical core; empty when none.
  static std::string ActiveEndpoint(const audio_worker::MeshState& state, const std::vector<RaftMember>& members,
                                    std::int32_t core_id);
  std::shared_ptr<grpc::Channel> ActivePeerChannel(std::int32_t core_id, std::string* error) const;
  // Why this core's certificate cannot carry it in the mesh, or empty. Over
  // mutual TLS a peer admits a core only by the core URI its certificate
  // names ("urn:orvex:core:" and this core's id), so a certificate without
  // it never forms a mesh; a Raft port without TLS needs none.
  std::string CertificateRefusal() const;
  static constexpr char kCertificateCondition[] = "intermesh/certificate";

  // Start again after a start the host refused its thread.
  void StartIfRefused();
  // One pass of the membership thread.
  void Tick();
  // Tests: the steady clock of every interval (the thread's 500 ms pause excepted).
  void SetClock(Clock clock);

 private:
  // Between two ticks, counted from the end of the last.
  static constexpr std::chrono::milliseconds kTickPause{500};
  // A device that gave no identity is asked again after this.
  static constexpr std::chrono::seconds kRetryUnknown{5};
  static constexpr std::chrono::seconds kRetryFailedAdd{5};
  static constexpr std::chrono::seconds kRetryBusyAdd{1};
  // A follower whose own record the leader did not take asks again after this.
  static constexpr std::chrono::seconds kRetryOwnRecord{2};
  // An accepted addition that has not shown up among the members by then frees its slot.
  static constexpr std::chrono::seconds kAddingDeadline{15};
  static constexpr std::chrono::seconds kLeaderAskPause{5};
  // A member last found reachable this recently counts as connected.
  static constexpr std::chrono::seconds kConnectedAge{3};
  // Peer answers counted as contact by the leader.
  static constexpr std::int64_t kPeerAnswerAgeMs = 3000;
  static constexpr std::chrono::seconds kLeaderViewAge{3};
  static constexpr std::chrono::seconds kLeaderPoll{1};
  static constexpr std::chrono::seconds kProbePause{1};
  static constexpr std::chrono::milliseconds kProbeConnect{500};
  // How long a probed member's engine has to answer for itself.
  static constexpr std::chrono::milliseconds kProbeAnswer{1000};
  // A member unreachable this long is warned of, and alarmed at from the second.
  static constexpr std::chrono::seconds kUnreachableWarning{5};
  static constexpr std::chrono::seconds kUnreachableAlarm{30};
  static constexpr std::chrono::seconds kQuorumAlarm{5};
  static constexpr std::chrono::seconds kRemovedCheck{10};
  static constexpr std::chrono::milliseconds kLookUpDeadline{3000};
  static constexpr std::chrono::seconds kRemoveDeadline{5};
  static constexpr std::chrono::seconds kAddDeadline{10};

  void Run();
  SteadyTime Now() const;
  std::int32_t OwnId() const;
  // The intramesh setting raft_endpoint as host:port, empty when unset.
  std::string OwnRaftEndpoint() const;
  // Whether the device took this core in; error (when given and empty)
  // takes why not.
  bool AskToBeAdded(const IntermeshDeviceConfig& device, std::string* error = nullptr);
  // Hands a device waiting to be added to the leader, which alone adds
  // members; whether the leader took it.
  bool HandToLeader(const RaftMember& leader, const IntermeshDeviceConfig& device);
  // Asks the leader to take the member out of the cluster (the leader itself:
  // to leave it), at most once every 5 s per member.
  void AskLeaderToRemove(const RaftMember& leader, const RaftMember& member);
  bool Resolve(IntermeshDeviceConfig& device, const Identity& identity);
  // Why the device cannot wait to be added, empty when it can: the list
  // holds kMostWaiting others. A device of a name waiting already replaces it.
  std::string WaitingRefusalLocked(const std::string& name) const;
  // The endpoints an add of these devices looks up, in their order.
  std::vector<std::string> AddLookUps(const std::vector<IntermeshDeviceConfig>& devices) const;
  // Puts the device in the waiting list, or says why not (WaitingRefusalLocked).
  std::string QueueLocked(const IntermeshDeviceConfig& device, SteadyTime next_try);
  void SavePendingLocked();
  void UpdateSnapshot();
  void TryRemovals();
  void TryAdds();
  // The watch duties of each tick.
  std::optional<std::set<std::int32_t>> RaftReachable();
  void Probe();
  bool ProbeTcp(const std::string& endpoint) const;
  // Whether the member answers as itself: its Raft port takes a connection
  // and its engine reports the member's Raft id within kProbeAnswer.
  bool Answers(const RaftMember& member) const;
  void CheckRemovedWhileAway();
  void RaiseEvents();
  // On the first tick of a new run of the Raft node: what the watch found in
  // the last run (who was unreachable since when, the leaderless time, who
  // reported the cluster without this core) is forgotten, so the new run's
  // conditions count from its own start.
  void WatchNewRun();

  orvex::EngineConfigs configs_;
  const std::shared_ptr<RaftWorker> raft_;
  const std::shared_ptr<ConfigurationManager> configuration_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Clock clock_;
  std::vector<Pending> pending_;
  // The stored devices a start does not try (no device could take them): the
  // stored list keeps them after the waiting ones, to be fixed by hand or
  // replaced by an add of the same name, until a remove names them or the
  // membership is reset.
  std::vector<IntermeshDeviceConfig> not_tried_;
  std::set<std::int32_t> removals_;
  std::map<std::int32_t, SteadyTime> leader_asked_at_;
  // The conflict conditions that stand (by condition id) until a remove of
  // their device's name, a reset, or a later resolve that finds none.
  struct Problem {
    std::string title;
    std::string text;
  };
  std::map<std::string, Problem> problems_;
  std::int32_t adding_id_ = 0;
  SteadyTime adding_deadline_{};
  std::map<std::int32_t, SteadyTime> last_contact_;
  std::map<std::int32_t, SteadyTime> unreachable_since_;
  bool leaderless_ = false;
  SteadyTime leaderless_since_{};
  SteadyTime next_removed_check_{};
  std::string removed_by_;
  // The member count before the cluster removed this core; 0 when it was
  // not removed, or it was reset or joined again since.
  std::size_t alone_after_ = 0;
  std::int32_t noted_leader_ = 0;
  std::map<std::int32_t, std::string> known_members_;
  Snapshot snapshot_;
  bool running_ = false;
  // The host refused the thread at the last Start.
  bool thread_refused_ = false;
  std::thread thread_;
  // Set from a send of this core's changed record until its applied state
  // holds it; read by the tick.
  std::atomic<bool> own_record_pending_{false};
  // One send of this core's record at a time (a moved rpc_port's and the
  // tick's retry of an earlier one), each with the record as it is then: a
  // retry read before the move can no longer land after the move's record.
  std::mutex own_record_mutex_;

  // Used by the membership thread alone.
  std::uint64_t watched_run_ = 0;
  std::map<std::int32_t, SteadyTime> next_probe_;
  SteadyTime next_own_record_{};
  // The device_name of the settings another member goes by, logged once.
  std::string held_back_name_;
  SteadyTime leader_poll_due_{};
  SteadyTime leader_report_at_{};
  bool leader_report_valid_ = false;
  std::int32_t leader_report_leader_ = 0;
  std::set<std::int32_t> leader_report_reachable_;

  // The last certificate judged by CertificateRefusal, by path, size and
  // change time, and its verdict: a tick reads the file only when it changed.
  struct CertificateVerdict {
    std::string path;
    std::string core_uri;
    std::uintmax_t size = 0;
    std::int64_t changed_ns = -1;
    std::string refusal;
  };
  mutable std::mutex certificate_mutex_;
  mutable CertificateVerdict certificate_verdict_;
};
