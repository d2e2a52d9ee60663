#pragma once

// This engine's copy of the replicated mesh state. The Raft state machine hands
// it every committed entry and membership change in log order; every member
// applies them by the same deterministic rules, so all members hold the same
// state after the same index. The state is kept in "mesh_state.bin" (the
// heading "ORVXMST1", the state's length and CRC-32, then its deterministic
// bytes; a file of the bytes alone, the older form, still loads, and the
// Raft node builds its state again from the log, as it can't be checked) and
// rewritten after every change, or,
// while saves are held, by a writer thread of its own once SaveHeld says
// there are changes: it takes the state's bytes itself (the Raft node holds
// saves while it runs, so that neither a commit's answer nor the next round
// waits for the file or its bytes; the log, not this file, keeps what was
// committed, and entries past the file's applied index are applied again at
// the next start). While held, committed entries alone rewrite the file only
// once the entries it lacks weigh as much as the file (at least
// kRewriteAfterBytes), and then at most once every kWritePause, so that a
// change costs its entry, not a write of a state that grows with the plant's
// users and roles, a stream of heavy changes shares one write a second, and
// a start applies again about a file's worth of entries. Any other change (a
// membership, a snapshot, a join, the state known again) and a missing file
// are written at the next SaveHeld without the pause; the end of the hold
// writes what is unwritten before it returns. A write that fails is tried
// again every SaveRetryInterval, whatever the entries since weigh.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mesh/MeshStateChanges.h"

namespace google::protobuf {
template <typename Element>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace audio_worker {
class FailoverActivate;
class MeshCoreState;
class MeshEntry;
class MeshExport;
class MeshImport;
class MeshState;
class ReportStandby;
class SetClientRouting;
class FailoverGroup;
class SetFailoverGroup;
class SetMemberIdentity;
class SetPanelCredentials;
class SetPanelSessions;
}  // namespace audio_worker

class MeshStateStore {
 public:
  static constexpr std::uint32_t kEntryMagic = 0x4D455348;

  // An empty path keeps the state in memory only.
  explicit MeshStateStore(std::string path);
  ~MeshStateStore();

  // Replaces the state by the file's; true when it was read and parsed. A
  // file that is there but damaged leaves the state empty, and LoadFault
  // says what is wrong with it.
  bool Load();
  const std::string& LoadFault() const { return load_fault_; }
  // Whether Load read the older form: bytes without length or checksum, so a
  // file cut after a whole field reads as a shorter state with its applied
  // index whole.
  bool LoadedOlderForm() const;
  // Empties what Load read, writing nothing: the state built again instead.
  void ForgetLoaded();
  // Moves the damaged file to a sibling (".damaged", or ".damaged-2" and on
  // while those are taken), byte for byte; that path, or empty when it
  // could not be moved.
  std::string SetAsideDamaged();
  // While the state is not known (its file was damaged, and the mesh has not
  // given it back yet) nothing is written to the file: a state rebuilt part
  // way is never read back as a whole one.
  void SetKnown(bool known);
  bool Known() const;
  std::uint64_t AppliedIndex() const;
  audio_worker::MeshState Get() const;
  // The state as it is now, shared and never changed: each change is made on
  // a copy of its own while a reader still holds the one before.
  using Snapshot = std::shared_ptr<const audio_worker::MeshState>;
  Snapshot Shared() const;
  // Where a reader's last state stood: the store's run of states (a new one
  // begins whenever the state is replaced whole) and the applied index.
  struct Mark {
    std::uint64_t run = 0;
    std::uint64_t index = 0;
  };
  // The state now, its mark, and what changed in it since the mark given.
  struct View {
    Snapshot state;
    Mark mark;
    MeshStateChanges changes;
  };
  View SharedSince(const Mark& since) const;
  audio_worker::MeshCoreState GetCore(std::int32_t core_id) const;
  // The core URI the member announced ("urn:orvex:core:" and its core id), or empty.
  std::string CoreUriOf(std::int32_t instance_id) const;

  // One committed log entry; true when the state changed.
  bool ApplyEntry(std::uint64_t index, const std::string& bytes);
  // One committed membership change (the instance ids of the new
  // configuration); true when a core, a route, the preferred core or the
  // core URI of an instance that left went.
  bool ApplyMembership(std::uint64_t index, const std::set<std::int32_t>& members);
  // Empties the state before this engine joins another mesh.
  void DiscardForJoin();
  // While held, changes are written by SaveHeld rather than at once, on the
  // writer thread that the hold starts (std::system_error, nothing held, when
  // the host refuses it). Ending the hold writes what is still unwritten
  // before it returns.
  void HoldSaves(bool hold);
  // Tells the writer thread the state changed since its last write.
  void SaveHeld();
  // This store writes its file no more: a new run's store takes the file
  // over (or its folder was cleared). Its writer ends without writing again;
  // what it could not write the log still holds. Answers why its last write
  // failed, empty when none did; the condition it raised is left for the
  // caller (TakeOverSaveFault, or cleared when no store takes the file over).
  std::string Retire();
  // The reason a retired store of this file could not write it: the
  // condition stays raised as this store's, and this store writes the file
  // at once, and again every SaveRetryInterval, until a write succeeds and
  // clears it. Nothing when the reason is empty.
  void TakeOverSaveFault(const std::string& fault);
  // The shortest time between two writes of held saves that committed
  // entries made due: each write syncs the file and its folder on the disk
  // the log syncs on, and under a stream of commits those syncs held up the
  // log's own. A write of another change (a membership, a snapshot, a join,
  // the state known again, a missing file) does not wait for it.
  static constexpr std::chrono::milliseconds kWritePause{1000};
  std::chrono::milliseconds WritePause() const;
  // The pause between two writes of committed entries (tests give a short one).
  void SetWritePause(std::chrono::milliseconds pause);
  // Raised (ALARM) while the state's file cannot be written (a full disk, a
  // folder that can't be written): the detail names the file and the
  // system's reason. The write is tried again every SaveRetryInterval, with
  // no new change needed; the first that succeeds clears it.
  static constexpr char kSaveFailedCondition[] = "raft/mesh_state_save_failed";
  static constexpr std::chrono::milliseconds kSaveRetryInterval{2000};
  std::chrono::milliseconds SaveRetryInterval() const;
  // The wait before a failed write is tried again (tests give a short one).
  void SetSaveRetryInterval(std::chrono::milliseconds interval);
  // The least weight of committed entries a held rewrite waits for.
  static constexpr std::uint64_t kRewriteAfterBytes = 64 * 1024;
  // The data of a Raft snapshot.
  std::string Serialize() const;
  // Installs a snapshot at the index; false when the bytes do not parse.
  bool Restore(std::uint64_t index, const std::string& bytes);

  // The bytes a proposal appends to the log: the entry with the magic set and
  // its lists in canonical order.
  static std::string EncodeEntry(audio_worker::MeshEntry entry);
  // Whether the bytes are an acceptable mesh entry (parsed, magic, an operation).
  static bool DecodeEntry(const std::string& bytes, audio_worker::MeshEntry& entry);
  static void Canonicalize(google::protobuf::RepeatedPtrField<audio_worker::MeshExport>& exports);
  static void Canonicalize(google::protobuf::RepeatedPtrField<audio_worker::MeshImport>& imports);
  // The file's bytes for a state's deterministic bytes, and what is wrong
  // with a file's bytes (empty when nothing; the state then parsed).
  static constexpr char kFileMagic[] = "ORVXMST1";
  static std::string FileBytes(const std::string& state_bytes);
  static std::string FileFault(const std::string& bytes, audio_worker::MeshState& state);
  // The key of a revocation that holds on one core only: "<core id>:<user id>".
  static std::string CoreRevocationKey(std::int32_t core_id, const std::string& user_id);

  // Why a failover group can't be kept beside the state's others: an
  // instance of it (primary, standby or witness) is already in another
  // core's group, or it replaces its core's group without the standby that
  // serves the core now. Empty when it can. The administration service answers
  // with it, and every member refuses such a group when it applies it, so
  // two groups committed at once from two cores never share an instance.
  static std::string FailoverGroupClash(const audio_worker::MeshState& state, const audio_worker::FailoverGroup& group);
  // Why the group cannot be one by itself, whatever the mesh holds: its core
  // is not its primary, its standby is no other core, its hold is shorter
  // than kShortestHoldMs (but 0, the default), or its virtual IP is no
  // dotted IPv4 address with an optional prefix length of 0 to 32. Empty when
  // it can. The administration service answers with it before it commits a
  // group; the members apply a committed group's instances check only.
  static std::string FailoverGroupFault(const audio_worker::FailoverGroup& group);
  // The shortest hold a group may have. The active fences once it has heard
  // no majority for half the hold, and the leader's heartbeats, which the
  // members answer, are 200 ms apart: half a shorter hold passes between two
  // answers of a healthy mesh, and the active fences and starts again over
  // and over. A group committed otherwise (by an older core) is held to it
  // where the hold is used (FailoverMonitor::HoldOf).
  static constexpr std::uint32_t kShortestHoldMs = 600;
  // How long an ended session key stays refused and a revocation is kept, in seconds.
  static constexpr std::uint64_t kSessionMemorySeconds = 604800;

 private:
  bool SkipLocked(std::uint64_t index);
  // Makes the state this store's own before it changes.
  void DetachLocked();
  // The same before a committed entry: while readers hold the state, the
  // spare, when nobody holds it, is brought up to date instead of a copy.
  void DetachForEntryLocked();
  void DropSpareLocked();
  Snapshot SharedLocked() const;
  void ReplaceLocked(std::shared_ptr<audio_worker::MeshState> state);
  // The state was replaced whole: what readers held before tells nothing.
  void BeginRunLocked();
  bool ApplyLocked(const audio_worker::MeshEntry& entry);
  void SaveLocked();
  bool WriterLocked(const audio_worker::MeshCoreState& core, std::int32_t instance_id, std::uint64_t epoch,
                    const char* label);
  bool ApplyCoreShare(const audio_worker::MeshEntry& entry);
  bool ApplySetFailoverGroup(const audio_worker::SetFailoverGroup& op);
  bool ApplyRemoveFailoverGroup(std::int32_t core_id);
  bool ApplyFailoverActivate(const audio_worker::FailoverActivate& op);
  bool ApplyReportStandby(const audio_worker::ReportStandby& op);
  bool ApplySetMemberIdentity(const audio_worker::SetMemberIdentity& op);
  // The browser-panel users, credentials, sessions and client routing
  // (MeshStateWebOps.cpp).
  bool ApplyWebUsers(const audio_worker::MeshEntry& entry);
  bool ApplyClientRouting(const audio_worker::SetClientRouting& op);
  bool ApplyPanelCredentials(const audio_worker::SetPanelCredentials& op);
  bool ApplyPanelSessions(const audio_worker::SetPanelSessions& op);
  // Writes the state's bytes to the file; false when it could not, with
  // the condition raised.
  bool WriteStateFile(const std::string& state_bytes);

  const std::string path_;
  mutable std::mutex mutex_;
  // Never null; shared with the readers of Shared() until it next changes.
  std::shared_ptr<audio_worker::MeshState> state_;
  // How many readers hold state_ now.
  std::shared_ptr<std::atomic<long>> readers_ = std::make_shared<std::atomic<long>>(0);
  // The state a reader held when the last copy was made, and the entries
  // applied since: the next change made while readers hold state_ applies
  // those to the spare again rather than copying a state that grows with the
  // plant's users and roles. Only committed entries are given again; any
  // other change lets the spare go.
  struct Behind {
    std::uint64_t index = 0;
    std::string bytes;
  };
  static constexpr std::size_t kSpareBehind = 256;
  std::shared_ptr<audio_worker::MeshState> spare_;
  std::shared_ptr<std::atomic<long>> spare_readers_;
  std::vector<Behind> spare_behind_;
  // While the spare is given its entries again: their logs were written once.
  bool replaying_ = false;
  bool discarded_for_join_ = false;
  // What each applied entry of the current run named of the panel's users
  // and roles, the latest kChangeRecords of them; complete above changes_from_.
  struct Change {
    std::uint64_t index = 0;
    MeshStateChanges changes;
  };
  static constexpr std::size_t kChangeRecords = 4096;
  std::uint64_t run_ = 0;
  std::uint64_t changes_from_ = 0;
  std::deque<Change> changes_;
  // What the entry being applied names (set by ApplyWebUsers).
  std::optional<MeshStateChanges> entry_changes_;
  bool known_ = true;
  std::string load_fault_;
  bool loaded_older_form_ = false;
  bool hold_saves_ = false;
  // Retire: no write is made or made due again.
  bool retired_ = false;
  bool unsaved_ = false;
  // While held: a change other than committed entries waits for its write.
  bool whole_due_ = false;
  // The size of the file as last written or loaded (0: none), and the bytes
  // of the entries applied since, which the file lacks and the log holds.
  std::uint64_t file_bytes_ = 0;
  std::uint64_t entry_bytes_unwritten_ = 0;
  bool RewriteDueLocked() const;
  void NoteWrittenLocked(const std::string& state_bytes);

  // The writer thread of held saves: whether changes wait for their write.
  void WriterLoop();
  void StopWriter();
  std::mutex write_lock_;
  std::condition_variable write_wake_;
  bool write_due_ = false;
  bool write_stop_ = false;
  // Retire: the writer ends without another write.
  bool retire_requested_ = false;
  // The write due is the retry of a failed one.
  bool retry_ = false;
  // The write due is of a change other than committed entries: no pause.
  bool write_whole_ = false;
  // When the last write was tried.
  std::chrono::steady_clock::time_point last_write_{};
  std::thread writer_;
  // Makes a write due under write_lock_, starting the writer when needed.
  void DueLocked(bool retry, bool whole);
  std::atomic<std::int64_t> retry_interval_ms_{kSaveRetryInterval.count()};
  std::atomic<std::int64_t> write_pause_ms_{kWritePause.count()};
  // Why the last write failed; empty while writes succeed.
  std::mutex save_fault_mutex_;
  std::string save_fault_;
};
