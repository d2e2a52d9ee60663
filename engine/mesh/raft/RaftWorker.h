#pragma once

// This engine's node of the Raft cluster that joins cores into one mesh. The
// engine creates it stopped; the intramesh node starts and stops it. While it
// runs, one loop thread drives the consensus library with the engine's own
// storage and peer transport; queries read the view the loop publishes, and
// calls that change something are handed to the loop. Every mesh change goes
// through ProposeMeshEntry or CommitMeshEntry; every member applies it to its
// MeshStateStore in log order.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mesh/raft/MeshStateStore.h"
#include "mesh/raft/RaftMember.h"

namespace audio_worker {
class MeshEntry;
class MeshState;
}  // namespace audio_worker

class RaftWorker {
 public:
  struct Options {
    std::int32_t port = 0;
    std::int32_t raft_server_id = 0;
    std::string endpoint;
    std::string aux;
    std::string data_dir;
    std::string cert_file;
    std::string key_file;
    std::string ca_file;
  };

  // Results of AddServer and RemoveServer.
  enum MemberChangeResult : int { Done = 0, NotLeader = 1, Busy = 2, Failed = 3 };

  struct SavedCluster {
    bool found = false;
    std::uint64_t members = 0;
    bool includes_self = false;
    // A file of the folder that is there but damaged ("<path> <reason>"):
    // the node is not started on it.
    std::string damage;
  };

  // Timings of a run; tests of a single machine may shorten them.
  struct Timing {
    unsigned election_timeout_ms = 1000;
    unsigned heartbeat_ms = 200;
    unsigned snapshot_threshold = 1000;
    unsigned snapshot_trailing = 1000;
  };

  RaftWorker();
  ~RaftWorker();
  RaftWorker(const RaftWorker&) = delete;
  RaftWorker& operator=(const RaftWorker&) = delete;

  bool Start(const Options& options);
  // Why the last Start failed where a reason is known beyond its log (the
  // host refused the node a thread, a new folder's first cluster could not
  // be stored); empty after a start that succeeded.
  std::string LastStartProblem() const;
  // Why the Raft port may not start, naming the file; empty when it may. A
  // port whose certificate, key and CA are all named serves TLS or nothing:
  // while one of them cannot be read it does not start, rather than serve
  // plaintext that verifies no peer. Naming none of them is a plaintext port.
  static std::string TlsRefusal(const Options& options);
  void Stop();
  void SetOptions(const Options& options);
  void SetTiming(const Timing& timing);
  // Stops the node, clears its folder and starts it again when it ran, all
  // under the lock of Start and Stop: a start or another reset waits for it,
  // rather than run on a folder this one clears or find the node running.
  bool ResetToSingleNode();
  // Removes the saved cluster of dir; false (logged) when the folder could not
  // be cleared, which then stays whole.
  static bool ClearSavedState(const std::string& dir);
  static SavedCluster ReadSavedCluster(const std::string& dir, int server_id, const std::string& endpoint);

  bool IsRunning() const;
  // How many times the node has started: a new run (a restart by new
  // settings, a reset) is told from the one seen before by it.
  std::uint64_t Starts() const { return starts_.load(); }
  // Unix milliseconds of the last successful start (by new settings or a
  // reset alike); 0 before the first.
  std::int64_t StartedAtUnixMs() const { return started_at_ms_.load(); }
  // This node's server id while it runs; 0 when stopped.
  std::int32_t ServerId() const;
  bool IsLeader() const;
  std::int32_t GetLeaderId() const;
  std::uint64_t GetTerm() const;
  void GetLeader(int& id, std::string& grpc_endpoint, std::string& name) const;
  std::vector<RaftMember> GetMembers() const;
  // The same members, shared: read once per change of the membership, not
  // per query (nullptr when stopped).
  std::shared_ptr<const std::vector<RaftMember>> Members() const;
  std::vector<IntermeshDeviceConfig> GetMemberDevices() const;
  std::vector<RaftServerEntry> GetServerConfigAll() const;
  std::map<std::int32_t, std::int64_t> PeerResponseAges() const;
  std::map<std::int32_t, std::uint64_t> PeerResponseAgesMs() const;
  bool HasQuorumContact(std::uint64_t max_age_ms) const;
  // Whether this node applied every entry the leader told it was committed
  // (the leader itself, or a node alone, always has once its mesh state is
  // known).
  bool AppliedLeaderCommit() const;
  int AddServer(std::int32_t id, const std::string& endpoint, const std::string& aux);
  int RemoveServer(std::int32_t id);
  // A member's new record: the leader commits any member's (without waiting);
  // a follower hands its own to the leader and answers whether it committed.
  bool UpdateAux(std::int32_t id, const std::string& aux);
  // Whether this node's applied state holds the record as the member's.
  bool HoldsAux(std::int32_t id, const std::string& aux) const;
  void YieldLeadership();
  // The largest change the mesh takes, as its log entry's bytes: one that
  // every peer channel carries with room to spare (RaftPeerTransport::
  // kMaxMessageBytes), so that no entry the log holds can keep the followers
  // from hearing the rest of it. A larger one is refused before it is logged.
  static constexpr std::size_t kMaxEntryBytes = 16u << 20;
  bool ProposeMeshEntry(const audio_worker::MeshEntry& entry);
  std::optional<std::uint64_t> CommitMeshEntry(const audio_worker::MeshEntry& entry, std::string* error);
  // Whether this node's mesh state has applied the entry at the index,
  // waiting for it at most limit: a follower hears of a commit the leader
  // answered a little after the leader applied it.
  bool WaitForApplied(std::uint64_t index, std::chrono::milliseconds limit) const;
  // The index a change was committed at, or nothing and why not.
  using CommitAnswer = std::function<void(std::optional<std::uint64_t> index, const std::string& error)>;
  // CommitMeshEntry without a thread waiting for it: answer is called exactly
  // once, on the Raft loop once the entry is committed and applied (or the
  // node knows it will not be), at once on this thread when the node cannot
  // take it, and as stopped when the node drops it unanswered.
  void CommitMeshEntryAsync(const audio_worker::MeshEntry& entry, CommitAnswer answer);
  // The mesh state; an empty one while it is not known.
  audio_worker::MeshState GetMeshState() const;
  // The same state shared rather than copied, for readers that only look at
  // it; never null.
  std::shared_ptr<const audio_worker::MeshState> MeshStateSnapshot() const;
  // The same, with what changed in it since a mark an earlier answer gave
  // (everything while the state is not known).
  MeshStateStore::View MeshStateSince(const MeshStateStore::Mark& since) const;
  void SetMeshStateChangedHandler(std::function<void()> handler);
  // Whether this node holds the mesh state: false from a start whose
  // "mesh_state.bin" was damaged (or missing beside a log that holds
  // entries) until the node applied what the mesh committed; meanwhile
  // GetMeshState answers an empty state, the handler is not told of one
  // rebuilt part way, and the file is not written.
  bool MeshStateKnown() const { return mesh_state_known_.load(); }
  // The ALARM raised while a damaged "mesh_state.bin" is fetched again; once
  // the state is back, a WARNING naming the damaged file's kept copy, for the
  // rest of the engine's run or until the Raft folder is cleared.
  static constexpr char kMeshStateCondition[] = "raft/damaged_mesh_state";

  // Whether the current or last run uses mutual TLS on the Raft port.
  bool tls() const { return tls_.load(); }
  // Set once this server was removed from the cluster; cleared by ResetToSingleNode.
  bool removed() const { return removed_.load(); }
  // The committed index of this node's log, for tests and the status.
  std::uint64_t CommitIndex() const;

 private:
  struct Run;

  std::shared_ptr<Run> CurrentRun() const;
  // Start and Stop with lifecycle_lock_ held.
  bool StartLocked(const Options& options);
  void StopLocked();
  void OnMeshStateChanged();

  mutable std::mutex lifecycle_lock_;
  mutable std::mutex pointer_lock_;
  Options options_;
  Timing timing_;
  std::shared_ptr<Run> run_;
  std::shared_ptr<MeshStateStore> store_;
  std::atomic<bool> tls_{false};
  std::atomic<std::uint64_t> starts_{0};
  std::atomic<std::int64_t> started_at_ms_{0};
  // Under lifecycle_lock_.
  std::string start_problem_;
  std::atomic<bool> removed_{false};
  std::atomic<bool> mesh_state_known_{true};
  std::mutex handler_lock_;
  std::function<void()> handler_;
};
