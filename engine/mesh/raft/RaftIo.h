#pragma once

// The engine's storage and network back end of the consensus library (its
// `struct raft_io`): term and vote in "state.bin", the log in "log.bin",
// snapshots in "snapshot.bin", all synced before the library hears they are
// stored; messages go out through the send hook as bytes and come in through
// Receive. Completions are handed back through the defer hook, so the library
// never sees a callback inside its own call. Runs on the Raft loop thread.
//
// Appends are held until Flush, which the loop calls after each round of its
// work: it hands them to the io's sync thread, which writes every append
// handed to it since its last sync to "log.bin" in one write and one sync,
// after the round's messages went out, while the loop goes on. A leader takes
// its followers' answers during its own sync (two of them commit an entry
// without it) and sends the next round; a follower takes the next entries,
// and its sync thread starts their sync as soon as the last one ends. A
// follower's lone append while the sync thread rests (a quiet mesh, one
// change at a time) is written on the loop instead, so that its answer leaves
// without a hop to the sync thread and back. The library hears an append is stored only after its sync: the sync thread
// wakes the loop, whose next Flush hands the library the completions in
// order. Any other change of the log first waits until every handed append is
// written (Drain), so the file sees every change in order.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mesh/raft/RaftStoreTypes.h"

struct raft_io;
struct raft_message;
struct raft_snapshot;

namespace raft_store {
class file_state_mgr;
}

class RaftIo {
 public:
  struct Hooks {
    // A library message for a peer, as bytes.
    std::function<void(std::uint64_t to, const std::string& address, std::string bytes)> send;
    // Runs the completion after the current step of the loop.
    std::function<void(std::function<void()>)> defer;
    // From the sync thread: a step of the loop soon (appends were synced).
    std::function<void()> wake;
    std::function<std::uint64_t()> now_ms;
    // The member record of a server, for the snapshot descriptor.
    std::function<std::string(std::uint64_t id)> aux_of;
    // The index of the last entry of the library's log: an append's entries
    // end there. Without it they follow the last entry of the log file.
    std::function<std::uint64_t()> last_index;
  };

  // The snapshot file: its descriptor and the snapshot's data.
  struct SnapshotFile {
    std::uint64_t index = 0;
    std::uint64_t term = 0;
    std::uint64_t configuration_index = 0;
    raft_store::cluster_config configuration;
    std::string data;
  };

  RaftIo(std::shared_ptr<raft_store::file_state_mgr> state, Hooks hooks);
  ~RaftIo();
  RaftIo(const RaftIo&) = delete;
  RaftIo& operator=(const RaftIo&) = delete;

  raft_io* io() { return io_.get(); }
  // A message from a peer (its id and address) for the library.
  void Receive(std::uint64_t from, const std::string& address, const std::string& bytes);
  // The highest commit index a leader announced to this server.
  std::uint64_t leader_commit() const { return leader_commit_; }
  // Runs the library's tick.
  void Tick();
  // Hands the held appends to the sync thread, and defers the completions of
  // what it synced since, in order. When allowed, one held append while the
  // thread rests is written at once, as Drain does.
  void Flush(bool may_write_here = false);
  // Waits until every append handed to the sync thread is written, then
  // writes the held ones with one sync; all completions are deferred in order.
  void Drain();
  bool HasHeldAppends() const { return !held_.empty(); }
  // Writes the term and vote the library set since the last write, in one
  // synced write. The library sets the term and then the vote, each of which
  // must be stored before anything that says it leaves this server: it is
  // written before the next message goes out, before the log changes, at the
  // end of each round (Flush) and at the close. False while they could not be
  // written (a full or read-only disk): what would say them is then not done
  // (a message is not sent, an append or a cut of the log fails), since after
  // a restart this server would not know the vote it gave and could give
  // another in the same term. The next call tries again.
  bool SaveState();
  unsigned tick_ms() const { return tick_ms_; }
  bool started() const { return started_ && !closed_; }
  // Whether the folder holds nothing yet (a server to bootstrap).
  bool Pristine() const;
  // Why the last bootstrap could not store its first term or entry (which
  // file, and the system's reason); empty after one that did.
  const std::string& BootstrapProblem() const { return bootstrap_problem_; }

  // The heading of "snapshot.bin", sealed (SealedFile) around its descriptor
  // and data: a byte the disk changed in the mesh state, which would still
  // parse, is found. A file of an earlier engine holds the descriptor and
  // data alone, and still loads.
  static constexpr char kSnapshotHeading[] = "ORVXSNP1";
  static std::string EncodeSnapshotFile(const SnapshotFile& file);
  // None for a file that is cut short, undecodable, or whose seal does not
  // match (`fault`, when given, then says what is wrong with a sealed one).
  static std::optional<SnapshotFile> DecodeSnapshotFile(const std::string& bytes, std::string* fault = nullptr);
  // The library's message as bytes, and back (false for bytes that do not parse).
  static std::string EncodeMessage(const raft_message& message);
  static bool DecodeMessage(const std::string& bytes, raft_message& message);

 private:
  friend struct RaftIoCallbacks;

  std::shared_ptr<raft_store::file_state_mgr> state_;
  Hooks hooks_;
  std::string bootstrap_problem_;
  std::unique_ptr<raft_io> io_;
  std::uint64_t id_ = 0;
  std::string address_;
  std::uint64_t term_ = 0;
  std::int32_t vote_ = -1;
  // The term or vote changed since "state.bin" was written.
  bool state_unsaved_ = false;
  // The last write of them failed (logged once until one succeeds).
  bool state_save_failing_ = false;
  unsigned tick_ms_ = 0;
  void (*tick_cb_)(raft_io*) = nullptr;
  void (*recv_cb_)(raft_io*, raft_message*) = nullptr;
  bool started_ = false;
  bool closed_ = false;
  std::uint64_t leader_commit_ = 0;
  // Appends the library asked for and the file has not seen yet, in order.
  struct HeldAppend {
    std::vector<raft_store::log_entry> entries;
    std::function<void(int status)> done;
    // The index the library gave the first entry; 0: after the log's end.
    std::uint64_t first = 0;
  };
  std::vector<HeldAppend> held_;
  std::mt19937 random_{std::random_device{}()};

  // The sync thread: appends handed to it, those it wrote with their status,
  // and whether it is writing.
  void SyncLoop();
  void CollectSynced();
  // The appends with one write and one sync; the status of their completions.
  int WriteSynced(std::vector<HeldAppend>& appends);
  std::mutex sync_lock_;
  std::condition_variable sync_wake_;
  std::condition_variable sync_idle_;
  std::deque<HeldAppend> to_sync_;
  std::deque<std::pair<std::function<void(int status)>, int>> synced_;
  bool syncing_ = false;
  bool sync_stop_ = false;
  std::thread sync_thread_;
  // The host refused the sync thread at the last flush (loop thread only).
  bool sync_refused_ = false;
};
