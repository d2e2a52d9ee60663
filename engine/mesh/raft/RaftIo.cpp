/*
 * Puts the C raft library's I/O interface on top of the data folder's state, log and snapshot
 * files, and turns raft messages into bytes and back. The library calls plain functions that find
 * the RaftIo object through io->impl, and their completions go out through hooks_.defer, not from
 * inside the call. Term and vote are only marked unsaved when set; SaveState stores them before a
 * message leaves or an entry is taken. Appends wait in held_ until Flush passes them to the sync
 * thread through to_sync_, or writes them on the spot, and their results return through synced_.
 * Drain is the barrier that truncation, snapshots and closing need, since the log must have no
 * write under way then.
 */
#include "mesh/raft/RaftIo.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

extern "C" {
#include <raft.h>
}

#include "logging/Log.h"

#include "mesh/raft/SealedFile.h"
#include "mesh/raft/WriteFileAtomically.h"
#include "mesh/raft/file_state_mgr.h"

using raft_store::cluster_config;
using raft_store::GetLe;
using raft_store::log_entry;
using raft_store::PutLe;
using raft_store::srv_config;

namespace {

std::string SnapshotPath(const raft_store::file_state_mgr& state) { return state.folder() + "/snapshot.bin"; }

// Servers of the library's configuration as the files keep them: a voter
// plain, a standby as a learner, a spare as a new joiner.
cluster_config ToClusterConfig(const raft_configuration& configuration,
                               const std::function<std::string(std::uint64_t)>& aux_of) {
  cluster_config config;
  for (unsigned i = 0; i < configuration.n; ++i) {
    const raft_server& server = configuration.servers[i];
    srv_config entry;
    entry.id = static_cast<std::int32_t>(server.id);
    entry.endpoint = server.address != nullptr ? server.address : "";
    // The library's configuration has no field for aux, so it is looked up by server id; without
    // the hook it is saved empty.
    entry.aux = aux_of ? aux_of(server.id) : std::string();
    entry.learner = server.role == RAFT_STANDBY;
    entry.new_joiner = server.role == RAFT_SPARE;
    config.servers.push_back(std::move(entry));
  }
  return config;
}

// Initialises out itself, and on failure has already closed it, so the caller closes it only after
// a true result. Should both flags be set, learner wins over new_joiner. The aux text has no place
// in the library's form and is dropped.
bool ToRaftConfiguration(const cluster_config& config, raft_configuration& out) {
  raft_configuration_init(&out);
  for (const srv_config& server : config.servers) {
    const int role = server.learner ? RAFT_STANDBY : server.new_joiner ? RAFT_SPARE : RAFT_VOTER;
    if (raft_configuration_add(&out, static_cast<raft_id>(server.id), server.endpoint.c_str(), role) != 0) {
      raft_configuration_close(&out);
      return false;
    }
  }
  return true;
}

// The snapshot of the folder in the library's form, or none (status stays 0
// when there is no readable snapshot, RAFT_NOMEM when memory ran out).
raft_snapshot* LoadSnapshot(const raft_store::file_state_mgr& state, int& status) {
  std::string bytes;
  if (!raft_store::ReadFile(SnapshotPath(state), bytes)) return nullptr;
  const auto file = RaftIo::DecodeSnapshotFile(bytes);
  if (!file) return nullptr;
  auto* snapshot = static_cast<raft_snapshot*>(raft_calloc(1, sizeof(raft_snapshot)));
  auto* buffers = static_cast<raft_buffer*>(raft_malloc(sizeof(raft_buffer)));
  // At least one byte is asked for, because an allocation of zero bytes may return null and would
  // then be taken for a lack of memory.
  void* data = raft_malloc(file->data.empty() ? 1 : file->data.size());
  // The configuration is converted last, and only when all three allocations succeeded, so the
  // failure path has just these three blocks to free, and raft_free accepts those that are null.
  if (snapshot == nullptr || buffers == nullptr || data == nullptr ||
      !ToRaftConfiguration(file->configuration, snapshot->configuration)) {
    raft_free(snapshot);
    raft_free(buffers);
    raft_free(data);
    status = RAFT_NOMEM;
    return nullptr;
  }
  // From here the blocks belong to the returned snapshot and pass to whoever receives it; the data
  // is always a single buffer.
  std::memcpy(data, file->data.data(), file->data.size());
  buffers[0].base = data;
  buffers[0].len = file->data.size();
  snapshot->index = file->index;
  snapshot->term = file->term;
  snapshot->configuration_index = file->configuration_index;
  snapshot->bufs = buffers;
  snapshot->n_bufs = 1;
  return snapshot;
}

// A little-endian reader over received bytes.
struct Reader {
  // Held by reference, so the bytes must outlive the reader. Once a read fails, ok stays false and
  // later reads give zero or empty text, which lets a caller read a run of fields and test ok once
  // at the end.
  const std::string& bytes;
  std::size_t at = 0;
  bool ok = true;
  std::uint64_t Get(int width) {
    // at never passes the size, so the subtraction cannot wrap, while at + width could. With 10
    // bytes and at 8, Get(4) sees 2 < 4, fails and leaves at where it was.
    if (!ok || bytes.size() - at < static_cast<std::size_t>(width)) {
      ok = false;
      return 0;
    }
    const std::uint64_t value = GetLe(bytes.data() + at, width);
    at += static_cast<std::size_t>(width);
    return value;
  }
  // The length usually comes from the message itself, as in Take(Get(4)). It is compared with what
  // is left before anything is copied, so an absurd length costs no memory; if the inner Get
  // fails, ok is already false and this returns empty.
  std::string Take(std::size_t length) {
    if (!ok || bytes.size() - at < length) {
      ok = false;
      return {};
    }
    std::string out = bytes.substr(at, length);
    at += length;
    return out;
  }
};

}  // namespace

struct RaftIoCallbacks {
  static RaftIo* Self(raft_io* io) { return static_cast<RaftIo*>(io->impl); }

  static int Init(raft_io* io, raft_id id, const char* address) {
    Self(io)->id_ = id;
    Self(io)->address_ = address != nullptr ? address : "";
    return 0;
  }

  // Drain comes first so that the appends already taken are written and their completions deferred
  // ahead of the close callback. Clearing the two callbacks then makes Tick and Receive do
  // nothing, and closed_ makes Send answer RAFT_CANCELED.
  static void Close(raft_io* io, raft_io_close_cb cb) {
    RaftIo* self = Self(io);
    self->Drain();
    (void)self->SaveState();
    self->closed_ = true;
    self->tick_cb_ = nullptr;
    self->recv_cb_ = nullptr;
    if (cb != nullptr) self->hooks_.defer([io, cb] { cb(io); });
  }

  static int Load(raft_io* io, raft_term* term, raft_id* voted_for, raft_snapshot** snapshot,
                  raft_index* start_index, raft_entry* entries[], size_t* n_entries) {
    RaftIo* self = Self(io);
    const auto state = self->state_->read_state();
    // The state file marks "no vote" with -1 and the library with 0, so a saved {term 5, vote -1}
    // is reported as term 5, voted_for 0. SetVote converts the other way.
    self->term_ = state ? state->term : 0;
    self->vote_ = state ? state->voted_for : -1;
    *term = self->term_;
    *voted_for = self->vote_ > 0 ? static_cast<raft_id>(self->vote_) : 0;

    int status = 0;
    *snapshot = LoadSnapshot(*self->state_, status);
    // Only a lack of memory ends the load here. A folder without a snapshot leaves the pointer
    // null and status 0, and loading goes on with the log.
    if (status == RAFT_NOMEM) return status;

    const auto log = self->state_->load_log_store();
    const std::uint64_t first = log->start_index();
    const std::uint64_t next = log->next_slot();
    *start_index = first;
    *entries = nullptr;
    *n_entries = 0;
    // The range runs from first up to but not including next: first 11 and next 14 mean entries
    // 11, 12 and 13, and equal values mean an empty log.
    if (next > first) {
      const auto held = log->log_entries(first, next);
      std::size_t total = 0;
      for (const log_entry& entry : held) total += entry.data.size();
      auto* array = static_cast<raft_entry*>(raft_calloc(held.size(), sizeof(raft_entry)));
      // The data of all entries shares one block, and each entry's batch field points to its start
      // so that the library can tell they belong together. Sizes 3, 0 and 5 give a block of 8
      // bytes with the entries at offsets 0, 3 and 3.
      auto* batch = static_cast<char*>(raft_malloc(total == 0 ? 1 : total));
      if (array == nullptr || batch == nullptr) {
        raft_free(array);
        raft_free(batch);
        return RAFT_NOMEM;
      }
      std::size_t at = 0;
      for (std::size_t i = 0; i < held.size(); ++i) {
        array[i].term = held[i].term;
        array[i].type = held[i].type;
        array[i].buf.base = batch + at;
        array[i].buf.len = held[i].data.size();
        array[i].batch = batch;
        std::memcpy(batch + at, held[i].data.data(), held[i].data.size());
        at += held[i].data.size();
      }
      *entries = array;
      *n_entries = held.size();
    } else if (*snapshot != nullptr) {
      *start_index = (*snapshot)->index + 1;
      // The store numbers what it appends from its own start: an empty log
      // whose start was not kept (the record of its compaction lost with the
      // power, or an earlier engine's rewrite) begins where the library
      // will append, after the snapshot, not at 1.
      if (log->start_index() < *start_index) log->compact((*snapshot)->index);
    }
    return 0;
  }

  // Starts no timer or thread: it keeps the callbacks, and the owner of this object drives the
  // library through Tick and Receive.
  static int Start(raft_io* io, unsigned msecs, raft_io_tick_cb tick, raft_io_recv_cb recv) {
    RaftIo* self = Self(io);
    self->tick_ms_ = msecs;
    self->tick_cb_ = tick;
    self->recv_cb_ = recv;
    self->started_ = true;
    return 0;
  }

  // Makes the folder of a first server: term 1 with no vote in the state file, then the
  // configuration as the first log entry. A folder that has any history is refused, since a second
  // bootstrap would begin another cluster over it. On a failed write, bootstrap_problem_ keeps the
  // text that says which file could not be written.
  static int Bootstrap(raft_io* io, const raft_configuration* conf) {
    RaftIo* self = Self(io);
    if (!self->Pristine()) return RAFT_CANTBOOTSTRAP;
    raft_buffer encoded;
    // The library allocates the encoded bytes; they are copied into the entry and freed at once,
    // before any of the returns below.
    if (raft_configuration_encode(conf, &encoded) != 0) return RAFT_NOMEM;
    log_entry entry;
    entry.term = 1;
    entry.type = raft_store::kChangeEntry;
    entry.data.assign(static_cast<const char*>(encoded.base), encoded.len);
    raft_free(encoded.base);
    // The term first: a folder whose term could not be stored stays new.
    self->bootstrap_problem_.clear();
    std::string error;
    if (!self->state_->save_state(raft_store::srv_state{1, -1}, &error)) {
      self->bootstrap_problem_ = error.empty() ? "could not write " + self->state_->folder() + "/state.bin" : error;
      return RAFT_IOERR;
    }
    self->term_ = 1;
    self->vote_ = -1;
    const auto log = self->state_->load_log_store();
    if (!log->append_synced({entry})) {
      self->bootstrap_problem_ = "could not write " + log->path();
      return RAFT_IOERR;
    }
    return 0;
  }

  // Replacing the configuration outside the log is not supported, so the call is refused whatever
  // it is given.
  static int Recover(raft_io*, const raft_configuration*) { return RAFT_INVALID; }

  // A new term and the vote in it come one after the other (a candidate's
  // own vote, a voter's for a candidate of a higher term): stored together by
  // SaveState before anything that says them goes out, one synced write
  // where there were two, each held on the loop on a busy disk.
  static int SetTerm(raft_io* io, raft_term term) {
    RaftIo* self = Self(io);
    self->term_ = term;
    // A vote belongs to one term, so a new term starts without one. Keeping the old vote would
    // deny this server its vote in the new term.
    self->vote_ = -1;
    self->state_unsaved_ = true;
    return 0;
  }

  static int SetVote(raft_io* io, raft_id server_id) {
    RaftIo* self = Self(io);
    self->vote_ = server_id == 0 ? -1 : static_cast<std::int32_t>(server_id);
    self->state_unsaved_ = true;
    return 0;
  }

  // The state is stored first because a message may tell others of a term or vote that this server
  // must still know after a restart. If it cannot be stored, nothing is sent.
  static int Send(raft_io* io, raft_io_send* req, const raft_message* message, raft_io_send_cb cb) {
    RaftIo* self = Self(io);
    if (self->closed_) return RAFT_CANCELED;
    if (!self->SaveState()) return RAFT_IOERR;
    std::string bytes = RaftIo::EncodeMessage(*message);
    if (self->hooks_.send) {
      self->hooks_.send(message->server_id, message->server_address != nullptr ? message->server_address : "",
                        std::move(bytes));
    }
    // Status 0 means the bytes were handed on, not that they arrived; raft itself repeats what
    // gets lost.
    if (cb != nullptr) self->hooks_.defer([req, cb] { cb(req, 0); });
    return 0;
  }

  // Copies the entries and queues them; nothing reaches the log file until Flush or Drain runs.
  // The request's callback travels with the batch and is called with the status of that write.
  static int Append(raft_io* io, raft_io_append* req, const raft_entry entries[], unsigned n, raft_io_append_cb cb) {
    RaftIo* self = Self(io);
    if (!self->SaveState()) return RAFT_IOERR;
    std::vector<log_entry> batch;
    batch.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      log_entry entry;
      entry.term = entries[i].term;
      entry.type = static_cast<std::uint8_t>(entries[i].type);
      entry.data.assign(static_cast<const char*>(entries[i].buf.base), entries[i].buf.len);
      batch.push_back(std::move(entry));
    }
    // Where the library put them, which is not where the log file's end is
    // once an append failed: a leader takes the failed entries back and gives
    // their indexes to the next ones, a follower keeps them.
    const std::uint64_t last = self->hooks_.last_index ? self->hooks_.last_index() : 0;
    // The library's last index already counts these entries: last 12 with n 3 gives first 10. A
    // first of 0 means the place is unknown, and WriteSynced then appends at the end of the log.
    const std::uint64_t first = last >= n && n > 0 ? last - n + 1 : 0;
    // Synced to the storage device (by Flush) before the library hears of it.
    self->held_.push_back({std::move(batch),
                           [req, cb](int status) {
                             if (cb != nullptr) cb(req, status);
                           },
                           first});
    return 0;
  }

  static int Truncate(raft_io* io, raft_index index) {
    if (!Self(io)->SaveState()) return RAFT_IOERR;
    // Appends still queued must reach the log before the cut. Written afterwards, they would bring
    // back entries the library has just removed, and the sync thread could be writing the file
    // while it is cut.
    Self(io)->Drain();
    Self(io)->state_->load_log_store()->truncate(index);
    return 0;
  }

  // A failed snapshot write is reported through the callback's status, while the return value
  // reports only that the request was not taken because term and vote could not be stored.
  static int SnapshotPut(raft_io* io, unsigned trailing, raft_io_snapshot_put* req, const raft_snapshot* snapshot,
                         raft_io_snapshot_put_cb cb) {
    RaftIo* self = Self(io);
    RaftIo::SnapshotFile file;
    file.index = snapshot->index;
    file.term = snapshot->term;
    file.configuration_index = snapshot->configuration_index;
    file.configuration = ToClusterConfig(snapshot->configuration, self->hooks_.aux_of);
    for (unsigned i = 0; i < snapshot->n_bufs; ++i) {
      file.data.append(static_cast<const char*>(snapshot->bufs[i].base), snapshot->bufs[i].len);
    }
    const std::string bytes = RaftIo::EncodeSnapshotFile(file);
    if (!self->SaveState()) return RAFT_IOERR;
    self->Drain();
    // The snapshot must be in place before the log is shortened. The other way round, a stop
    // between the two steps would leave the dropped entries in no file.
    const bool written = raft_store::WriteFileAtomically(SnapshotPath(*self->state_), bytes.data(), bytes.size());
    const auto log = self->state_->load_log_store();
    if (written) {
      if (trailing == 0) {
        // An installed snapshot replaces the whole log.
        log->discard_all();
        log->compact(snapshot->index);
      } else if (snapshot->index > trailing) {
        // Keeps the last trailing entries for followers that are slightly behind. Index 100 with
        // trailing 20 compacts up to 80, so the log begins at 81; index 15 with trailing 20 leaves
        // the log as it is, and the test also keeps the unsigned subtraction from wrapping.
        log->compact(snapshot->index - trailing);
      }
    }
    const int status = written ? 0 : RAFT_IOERR;
    if (cb != nullptr) self->hooks_.defer([req, cb, status] { cb(req, status); });
    return 0;
  }

  // The file is read during the call and only the result is deferred. A null snapshot comes with
  // RAFT_NOTFOUND or RAFT_NOMEM; otherwise the callback's receiver owns the snapshot.
  static int SnapshotGet(raft_io* io, raft_io_snapshot_get* req, raft_io_snapshot_get_cb cb) {
    RaftIo* self = Self(io);
    int status = 0;
    raft_snapshot* snapshot = LoadSnapshot(*self->state_, status);
    if (snapshot == nullptr && status == 0) status = RAFT_NOTFOUND;
    self->hooks_.defer([req, cb, snapshot, status] { cb(req, snapshot, status); });
    return 0;
  }

  static raft_time Time(raft_io* io) { return Self(io)->hooks_.now_ms(); }

  static int Random(raft_io* io, int min, int max) {
    // Both ends are included in the range.
    return std::uniform_int_distribution<int>(min, max)(Self(io)->random_);
  }
};

RaftIo::RaftIo(std::shared_ptr<raft_store::file_state_mgr> state, Hooks hooks)
    : state_(std::move(state)), hooks_(std::move(hooks)), io_(std::make_unique<raft_io>()) {
  // Zeroed first, so that members not set below are null rather than leftover memory.
  std::memset(io_.get(), 0, sizeof(raft_io));
  io_->version = 1;
  // The library keeps this raw pointer and each callback casts it back, so the object must stay at
  // its address for as long as io_ is in use.
  io_->impl = this;
  io_->init = &RaftIoCallbacks::Init;
  io_->close = &RaftIoCallbacks::Close;
  io_->load = &RaftIoCallbacks::Load;
  io_->start = &RaftIoCallbacks::Start;
  io_->bootstrap = &RaftIoCallbacks::Bootstrap;
  io_->recover = &RaftIoCallbacks::Recover;
  io_->set_term = &RaftIoCallbacks::SetTerm;
  io_->set_vote = &RaftIoCallbacks::SetVote;
  io_->send = &RaftIoCallbacks::Send;
  io_->append = &RaftIoCallbacks::Append;
  io_->truncate = &RaftIoCallbacks::Truncate;
  io_->snapshot_put = &RaftIoCallbacks::SnapshotPut;
  io_->snapshot_get = &RaftIoCallbacks::SnapshotGet;
  io_->time = &RaftIoCallbacks::Time;
  io_->random = &RaftIoCallbacks::Random;
}

RaftIo::~RaftIo() {
  {
    // The flag is set under the lock so that the sync thread cannot test it, miss the change and
    // then sleep through the notify. Appends still in held_ are not written here; Close is what
    // drains them.
    std::lock_guard lock(sync_lock_);
    sync_stop_ = true;
  }
  sync_wake_.notify_all();
  // The sync thread writes what it was handed before it ends.
  if (sync_thread_.joinable()) sync_thread_.join();
}

// True only for a folder with no history. The start index is checked as well as the next one
// because a compacted log can be empty and still stand for many entries.
bool RaftIo::Pristine() const {
  const auto log = state_->load_log_store();
  const auto state = state_->read_state();
  return log->next_slot() == 1 && log->start_index() == 1 && (!state || state->term == 0) &&
         !std::filesystem::exists(SnapshotPath(*state_));
}

// Stores term and vote if they changed since the last store. SetTerm(7), SetVote(2) and then Send
// cost a single write of {7, 2}. After a failure state_unsaved_ stays set, so the next caller
// tries again, and state_save_failing_ limits the log to one error for each run of failures.
bool RaftIo::SaveState() {
  if (!state_unsaved_) return true;
  if (!state_->save_state(raft_store::srv_state{term_, vote_})) {
    if (!state_save_failing_) {
      LOG(ERROR) << "RaftWorker: could not store term " << term_ << " and vote " << vote_ << " in " << state_->folder()
                 << "/state.bin (is the disk full or read-only?); this server sends nothing and stores no entry until "
                    "it can";
    }
    state_save_failing_ = true;
    return false;
  }
  if (state_save_failing_) LOG(WARNING) << "RaftWorker: term " << term_ << " and its vote are stored again";
  state_save_failing_ = false;
  state_unsaved_ = false;
  return true;
}

// Moves the held appends towards the disk, if possible without making the caller wait for the
// sync. Finished batches are collected first, so a call with nothing held still delivers their
// completions.
void RaftIo::Flush(bool may_write_here) {
  // Appends held were taken while the term and vote were stored.
  (void)SaveState();
  CollectSynced();
  if (held_.empty()) return;
  // Both conditions matter, because SyncLoop empties to_sync_ before it writes. Nothing but Flush
  // adds to that queue, so an idle thread is still idle after the lock is released, and writing
  // here cannot overtake an earlier append.
  bool idle = false;
  {
    std::lock_guard lock(sync_lock_);
    idle = to_sync_.empty() && !syncing_;
  }
  // One append while the sync thread rests: written here, without a hop
  // there and back.
  if (may_write_here && idle && held_.size() == 1) return Drain();
  std::string refused;
  {
    std::lock_guard lock(sync_lock_);
    // The thread is created only when there is first work for it. The constructor of std::thread
    // throws system_error when the host will not give one.
    if (!sync_thread_.joinable()) {
      try {
        sync_thread_ = std::thread([this] { SyncLoop(); });
      } catch (const std::system_error& error) {
        refused = error.what();
      }
    }
    // On a refusal held_ is left untouched, because the Drain below has to write exactly these
    // appends.
    if (refused.empty())
      for (HeldAppend& append : held_) to_sync_.push_back(std::move(append));
  }
  if (!refused.empty()) {
    // Where the host limits threads the appends are written here, as a lone
    // one is, until a later flush gets the sync thread; said once a refusal.
    LOG_IF(WARNING, !sync_refused_) << "RaftWorker: the host refused the Raft log's sync thread (" << refused
                                    << "); the log is written on the Raft loop until it can start";
    sync_refused_ = true;
    return Drain();
  }
  if (std::exchange(sync_refused_, false)) LOG(INFO) << "RaftWorker: the Raft log's sync thread started";
  held_.clear();
  sync_wake_.notify_one();
}

// On return no append is waiting or being written: each one taken so far has been tried and its
// completion deferred, whether it succeeded or not. This blocks the caller for as long as the disk
// takes.
void RaftIo::Drain() {
  {
    std::unique_lock lock(sync_lock_);
    sync_idle_.wait(lock, [this] { return to_sync_.empty() && !syncing_; });
  }
  // Results of the sync thread are deferred before the appends written below, which keeps
  // completions in the order the library made its requests.
  CollectSynced();
  if (held_.empty()) return;
  std::vector<HeldAppend> held;
  held.swap(held_);
  const int status = WriteSynced(held);
  for (HeldAppend& append : held) {
    hooks_.defer([done = std::move(append.done), status] { done(status); });
  }
}

// Runs on the sync thread, or on the caller of Drain once that thread is idle, so two writes never
// overlap. The one status covers the whole list: if any of its writes fails, every append in it is
// reported as failed.
int RaftIo::WriteSynced(std::vector<HeldAppend>& appends) {
  const auto log = state_->load_log_store();
  int status = 0;
  // Appends that follow one another go in one write and one sync.
  std::vector<log_entry> run;
  std::uint64_t run_first = 0;
  const auto write = [&] {
    if (run.empty()) return;
    const bool stored = run_first == 0 ? log->append_synced(run) : log->append_synced_at(run_first, run);
    if (!stored) status = RAFT_IOERR;
    run.clear();
  };
  for (HeldAppend& append : appends) {
    // A run of first 5 with two entries is followed by an append whose first is 7, and both go in
    // one write. An append at 6 does not match 5 + 2, so the run is written and a new one starts
    // at 6. Appends without a known place (0) join only one another.
    const bool follows = run_first == 0 ? append.first == 0 : append.first == run_first + run.size();
    if (!run.empty() && !follows) write();
    if (run.empty()) run_first = append.first;
    for (log_entry& entry : append.entries) run.push_back(std::move(entry));
  }
  write();
  return status;
}

// Takes the results out under the lock and defers them after releasing it, so the hook is not
// called with sync_lock_ held. The sync thread itself calls no completion.
void RaftIo::CollectSynced() {
  std::deque<std::pair<std::function<void(int)>, int>> synced;
  {
    std::lock_guard lock(sync_lock_);
    synced.swap(synced_);
  }
  for (auto& [done, status] : synced) hooks_.defer([done = std::move(done), status] { done(status); });
}

void RaftIo::SyncLoop() {
  pthread_setname_np(pthread_self(), "raft-sync");
  std::unique_lock lock(sync_lock_);
  while (true) {
    sync_wake_.wait(lock, [this] { return sync_stop_ || !to_sync_.empty(); });
    // Reached with an empty queue only when stopping, so whatever was handed over before the stop
    // is still written.
    if (to_sync_.empty()) return;
    std::vector<HeldAppend> batch(std::make_move_iterator(to_sync_.begin()), std::make_move_iterator(to_sync_.end()));
    to_sync_.clear();
    // Set before the lock is released: the queue is empty by now, and without this flag Drain
    // would take the unfinished write for an idle thread.
    syncing_ = true;
    lock.unlock();
    const int status = WriteSynced(batch);
    lock.lock();
    // The results are stored under the same lock that clears syncing_, so a Drain that wakes up
    // finds them when it collects.
    for (HeldAppend& append : batch) synced_.emplace_back(std::move(append.done), status);
    syncing_ = false;
    sync_idle_.notify_all();
    lock.unlock();
    // Called without the lock, so the hook may lead straight to Flush, which takes the same lock.
    if (hooks_.wake) hooks_.wake();
    lock.lock();
  }
}

void RaftIo::Tick() {
  if (started() && tick_cb_ != nullptr) tick_cb_(io_.get());
}

// Bytes that do not decode are dropped without an answer. The sender's id and address come from
// the caller, not from the message, and the address is only lent to the library for the length of
// the call.
void RaftIo::Receive(std::uint64_t from, const std::string& address, const std::string& bytes) {
  if (!started() || recv_cb_ == nullptr) return;
  raft_message message;
  // Cleared so that fields the decoder does not set reach the library as zero.
  std::memset(&message, 0, sizeof message);
  if (!DecodeMessage(bytes, message)) return;
  message.server_id = from;
  message.server_address = address.c_str();
  if (message.type == RAFT_IO_APPEND_ENTRIES)
    leader_commit_ = std::max<std::uint64_t>(leader_commit_, message.append_entries.leader_commit);
  recv_cb_(io_.get(), &message);
}

// The body is the descriptor's length in 8 bytes, the descriptor (index, term, configuration
// index, configuration) and then the data up to the end. A configuration of 40 bytes makes a
// descriptor of 64, with the data starting at offset 72 of the body.
std::string RaftIo::EncodeSnapshotFile(const SnapshotFile& file) {
  std::string descriptor;
  PutLe(descriptor, file.index, 8);
  PutLe(descriptor, file.term, 8);
  PutLe(descriptor, file.configuration_index, 8);
  descriptor += file.configuration.serialize();
  std::string body;
  PutLe(body, descriptor.size(), 8);
  body += descriptor;
  body += file.data;
  return raft_store::SealedFile::Seal(kSnapshotHeading, body);
}

// fault receives only what is wrong with the seal. When the seal holds but the content does not
// decode, the result is empty and so is fault, which is how SnapshotFault tells the two cases
// apart.
std::optional<RaftIo::SnapshotFile> RaftIo::DecodeSnapshotFile(const std::string& file_bytes, std::string* fault) {
  const raft_store::SealedFile::Opened opened = raft_store::SealedFile::Open(kSnapshotHeading, file_bytes);
  if (fault != nullptr) *fault = opened.fault;
  if (!opened.fault.empty()) return std::nullopt;
  const std::string_view bytes = opened.body;
  if (bytes.size() < 8) return std::nullopt;
  const std::uint64_t length = GetLe(bytes.data(), 8);
  // 24 is the size of the three fixed numbers, so the length - 24 below cannot wrap. The stored
  // length is compared with the bytes left rather than added to 8, which could overflow.
  if (length < 24 || bytes.size() - 8 < length) return std::nullopt;
  SnapshotFile file;
  file.index = GetLe(bytes.data() + 8, 8);
  file.term = GetLe(bytes.data() + 16, 8);
  file.configuration_index = GetLe(bytes.data() + 24, 8);
  // The configuration starts after the length and the three numbers, 8 + 24 = 32. With length 64
  // it takes 40 bytes, and the data follows at 8 + 64 = 72.
  auto configuration = cluster_config::deserialize(std::string(bytes.substr(32, length - 24)));
  if (!configuration) return std::nullopt;
  file.configuration = std::move(*configuration);
  file.data = std::string(bytes.substr(8 + length));
  return file;
}

// Writes a 2-byte type and then fixed-width little-endian fields. DecodeMessage reads the same
// fields in the same order and widths, so the two must change together, and servers that talk to
// each other must agree on the form. Another type yields the two type bytes alone, which
// DecodeMessage refuses.
std::string RaftIo::EncodeMessage(const raft_message& message) {
  std::string out;
  PutLe(out, message.type, 2);
  switch (message.type) {
    case RAFT_IO_REQUEST_VOTE: {
      const auto& m = message.request_vote;
      PutLe(out, m.term, 8);
      PutLe(out, m.candidate_id, 8);
      PutLe(out, m.last_log_index, 8);
      PutLe(out, m.last_log_term, 8);
      out.push_back(m.disrupt_leader ? 1 : 0);
      out.push_back(m.pre_vote ? 1 : 0);
      break;
    }
    case RAFT_IO_REQUEST_VOTE_RESULT: {
      const auto& m = message.request_vote_result;
      PutLe(out, m.term, 8);
      out.push_back(m.vote_granted ? 1 : 0);
      out.push_back(static_cast<char>(m.pre_vote));
      break;
    }
    case RAFT_IO_APPEND_ENTRIES: {
      const auto& m = message.append_entries;
      PutLe(out, m.term, 8);
      PutLe(out, m.prev_log_index, 8);
      PutLe(out, m.prev_log_term, 8);
      PutLe(out, m.leader_commit, 8);
      PutLe(out, m.n_entries, 4);
      for (unsigned i = 0; i < m.n_entries; ++i) {
        PutLe(out, m.entries[i].term, 8);
        PutLe(out, m.entries[i].type, 1);
        PutLe(out, m.entries[i].buf.len, 4);
        out.append(static_cast<const char*>(m.entries[i].buf.base), m.entries[i].buf.len);
      }
      break;
    }
    case RAFT_IO_APPEND_ENTRIES_RESULT: {
      const auto& m = message.append_entries_result;
      PutLe(out, m.term, 8);
      PutLe(out, m.rejected, 8);
      PutLe(out, m.last_log_index, 8);
      break;
    }
    case RAFT_IO_INSTALL_SNAPSHOT: {
      const auto& m = message.install_snapshot;
      PutLe(out, m.term, 8);
      PutLe(out, m.last_index, 8);
      PutLe(out, m.last_term, 8);
      PutLe(out, m.conf_index, 8);
      PutLe(out, m.conf.n, 4);
      for (unsigned i = 0; i < m.conf.n; ++i) {
        const std::string address = m.conf.servers[i].address != nullptr ? m.conf.servers[i].address : "";
        PutLe(out, m.conf.servers[i].id, 8);
        PutLe(out, static_cast<std::uint32_t>(m.conf.servers[i].role), 1);
        PutLe(out, address.size(), 4);
        out += address;
      }
      // The snapshot's length takes 8 bytes, where entries and addresses have 4, so its data is
      // not bound to 4 GiB.
      PutLe(out, m.data.len, 8);
      out.append(static_cast<const char*>(m.data.base), m.data.len);
      break;
    }
    case RAFT_IO_TIMEOUT_NOW: {
      const auto& m = message.timeout_now;
      PutLe(out, m.term, 8);
      PutLe(out, m.last_log_index, 8);
      PutLe(out, m.last_log_term, 8);
      break;
    }
    default:
      break;
  }
  return out;
}

// After true, the entries, configuration or snapshot data allocated here belong to the message's
// receiver. After false, whatever was allocated on the way has been freed, so the caller just
// drops the message.
bool RaftIo::DecodeMessage(const std::string& bytes, raft_message& message) {
  Reader in{bytes};
  message.type = static_cast<unsigned short>(in.Get(2));
  switch (message.type) {
    case RAFT_IO_REQUEST_VOTE: {
      auto& m = message.request_vote;
      m.term = in.Get(8);
      m.candidate_id = in.Get(8);
      m.last_log_index = in.Get(8);
      m.last_log_term = in.Get(8);
      m.disrupt_leader = in.Get(1) != 0;
      m.pre_vote = in.Get(1) != 0;
      return in.ok;
    }
    case RAFT_IO_REQUEST_VOTE_RESULT: {
      auto& m = message.request_vote_result;
      m.term = in.Get(8);
      m.vote_granted = in.Get(1) != 0;
      const auto pre_vote = in.Get(1);
      // A byte that is neither true nor false is read as unknown, so the library sees no value
      // outside its three.
      m.pre_vote = pre_vote == raft_tribool_true    ? raft_tribool_true
                   : pre_vote == raft_tribool_false ? raft_tribool_false
                                                    : raft_tribool_unknown;
      return in.ok;
    }
    case RAFT_IO_APPEND_ENTRIES: {
      auto& m = message.append_entries;
      m.term = in.Get(8);
      m.prev_log_index = in.Get(8);
      m.prev_log_term = in.Get(8);
      m.leader_commit = in.Get(8);
      const std::uint64_t count = in.Get(4);
      // Each entry takes at least 13 bytes (8 term, 1 type, 4 length), so a count above the
      // message's whole size cannot be right and is refused before any work is done for it.
      if (!in.ok || count > bytes.size()) return false;
      // The entries are read aside first: only when all have proved complete is their total size
      // known and memory taken from the library's allocator.
      std::vector<std::tuple<std::uint64_t, unsigned short, std::string>> held;
      std::size_t total = 0;
      for (std::uint64_t i = 0; i < count && in.ok; ++i) {
        const std::uint64_t term = in.Get(8);
        const auto type = static_cast<unsigned short>(in.Get(1));
        std::string data = in.Take(in.Get(4));
        total += data.size();
        held.emplace_back(term, type, std::move(data));
      }
      if (!in.ok) return false;
      m.entries = nullptr;
      m.n_entries = 0;
      // No entries is a valid message, the leader's heartbeat, and needs no allocation.
      if (count == 0) return true;
      auto* array = static_cast<raft_entry*>(raft_calloc(count, sizeof(raft_entry)));
      auto* batch = static_cast<char*>(raft_malloc(total == 0 ? 1 : total));
      if (array == nullptr || batch == nullptr) {
        raft_free(array);
        raft_free(batch);
        return false;
      }
      std::size_t at = 0;
      for (std::size_t i = 0; i < held.size(); ++i) {
        const auto& [term, type, data] = held[i];
        array[i].term = term;
        array[i].type = type;
        array[i].buf.base = batch + at;
        array[i].buf.len = data.size();
        array[i].batch = batch;
        std::memcpy(batch + at, data.data(), data.size());
        at += data.size();
      }
      m.entries = array;
      m.n_entries = static_cast<unsigned>(count);
      return true;
    }
    case RAFT_IO_APPEND_ENTRIES_RESULT: {
      auto& m = message.append_entries_result;
      m.term = in.Get(8);
      m.rejected = in.Get(8);
      m.last_log_index = in.Get(8);
      return in.ok;
    }
    case RAFT_IO_INSTALL_SNAPSHOT: {
      auto& m = message.install_snapshot;
      m.term = in.Get(8);
      m.last_index = in.Get(8);
      m.last_term = in.Get(8);
      m.conf_index = in.Get(8);
      const std::uint64_t count = in.Get(4);
      if (!in.ok || count > bytes.size()) return false;
      // Once initialised, the configuration holds memory of its own, so each failure below closes
      // it before returning.
      raft_configuration_init(&m.conf);
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t id = in.Get(8);
        const int role = static_cast<int>(in.Get(1));
        const std::string address = in.Take(in.Get(4));
        if (!in.ok || raft_configuration_add(&m.conf, id, address.c_str(), role) != 0) {
          raft_configuration_close(&m.conf);
          return false;
        }
      }
      const std::string data = in.Take(in.Get(8));
      if (!in.ok) {
        raft_configuration_close(&m.conf);
        return false;
      }
      m.data.base = raft_malloc(data.empty() ? 1 : data.size());
      if (m.data.base == nullptr) {
        raft_configuration_close(&m.conf);
        return false;
      }
      std::memcpy(m.data.base, data.data(), data.size());
      m.data.len = data.size();
      return true;
    }
    case RAFT_IO_TIMEOUT_NOW: {
      auto& m = message.timeout_now;
      m.term = in.Get(8);
      m.last_log_index = in.Get(8);
      m.last_log_term = in.Get(8);
      return in.ok;
    }
    default:
      return false;
  }
}
