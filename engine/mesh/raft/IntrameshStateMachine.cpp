/*
 * Applies committed log entries, membership changes and snapshots to the mesh state store and to a
 * table of aux texts kept by server id. The store's applied index is the one measure of progress,
 * so an aux command is also passed to the store, as an empty entry at its index. The mutex guards
 * just the aux table and is released before the change callback runs, so the callback may read the
 * aux records.
 */
#include "mesh/raft/IntrameshStateMachine.h"

#include "mesh/raft/MeshStateStore.h"
#include "mesh/raft/RaftStoreTypes.h"
#include "logging/Log.h"

using raft_store::GetLe;
using raft_store::PutLe;

IntrameshStateMachine::IntrameshStateMachine(std::shared_ptr<MeshStateStore> store, std::function<void()> changed)
    : store_(std::move(store)), changed_(std::move(changed)) {}

void IntrameshStateMachine::Changed() const {
  if (!changed_) return;
  try {
    changed_();
  } catch (const std::exception& error) {
    LOG(ERROR) << "RaftWorker: the mesh state handler failed: " << error.what();
  }
}

std::uint64_t IntrameshStateMachine::Commit(std::uint64_t index, const std::string& data) {
  // Entries that carry no mesh change (configurations, barriers, member
  // records) still count as processed, so that the store follows the log
  // index by index, also right after this server joined a mesh.
  for (std::uint64_t skipped = store_->AppliedIndex() + 1; skipped < index; ++skipped) {
    // With the store at 5 and an entry arriving at 8, indexes 6 and 7 are applied empty first.
    store_->ApplyEntry(skipped, {});
  }
  // One tag byte and four id bytes make the shortest aux command; its text may be empty. Anything
  // shorter falls through to the mesh path with its tag kept.
  if (!data.empty() && data[0] == kAuxCommand && data.size() >= 5) {
    const auto id = static_cast<std::int32_t>(GetLe(data.data() + 1, 4));
    {
      std::lock_guard lock(lock_);
      aux_[id] = data.substr(5);
    }
    store_->ApplyEntry(index, {});
    Changed();
    return index;
  }
  // Data without the mesh tag is passed on whole; the store still counts its index when it does
  // not decode as an entry.
  const std::string bytes = !data.empty() && data[0] == kMeshCommand ? data.substr(1) : data;
  store_->ApplyEntry(index, bytes);
  Changed();
  return index;
}

void IntrameshStateMachine::CommitConfig(std::uint64_t index, const std::set<std::int32_t>& ids) {
  // Member records of servers that left stay in the table: listings take
  // only the servers of the current configuration.
  store_->ApplyMembership(index, ids);
  Changed();
}

std::string IntrameshStateMachine::Snapshot(std::uint64_t index) const {
  Payload payload;
  payload.index = index;
  payload.aux = AuxRecords();
  payload.state = store_->Serialize();
  return EncodePayload(payload);
}

bool IntrameshStateMachine::Restore(const std::string& bytes) {
  auto payload = DecodePayload(bytes);
  if (!payload) {
    LOG(ERROR) << "RaftWorker: could not read a mesh state snapshot";
    return false;
  }
  // A store already at or past the snapshot's index keeps its state, which would otherwise go
  // backwards, while the aux table is replaced either way. If the store refuses the bytes, the aux
  // table stays as it was.
  if (store_->AppliedIndex() < payload->index && !store_->Restore(payload->index, payload->state)) return false;
  {
    std::lock_guard lock(lock_);
    aux_ = std::move(payload->aux);
  }
  LOG(INFO) << "RaftWorker: applied a mesh state snapshot at index " << payload->index;
  Changed();
  return true;
}

bool IntrameshStateMachine::DiscardForJoin() {
  store_->DiscardForJoin();
  {
    std::lock_guard lock(lock_);
    aux_.clear();
  }
  Changed();
  return true;
}

std::uint64_t IntrameshStateMachine::last_commit_index() const { return store_->AppliedIndex(); }

std::map<std::int32_t, std::string> IntrameshStateMachine::AuxRecords() const {
  std::lock_guard lock(lock_);
  return aux_;
}

std::optional<std::string> IntrameshStateMachine::AuxOf(std::int32_t id) const {
  std::lock_guard lock(lock_);
  const auto found = aux_.find(id);
  if (found == aux_.end()) return std::nullopt;
  return found->second;
}

std::string IntrameshStateMachine::MeshCommand(const std::string& entry_bytes) {
  return std::string(1, kMeshCommand) + entry_bytes;
}

std::string IntrameshStateMachine::AuxCommand(std::int32_t id, const std::string& aux) {
  std::string out(1, kAuxCommand);
  PutLe(out, static_cast<std::uint32_t>(id), 4);
  return out + aux;
}

// The layout is 8 bytes of index, 4 of record count, then for each record 4 of id, 4 of length and
// the text. The state takes the rest and needs no length. With no records and an empty state that
// makes 12 bytes, the least DecodePayload accepts.
std::string IntrameshStateMachine::EncodePayload(const Payload& payload) {
  std::string out;
  PutLe(out, payload.index, 8);
  PutLe(out, payload.aux.size(), 4);
  for (const auto& [id, aux] : payload.aux) {
    PutLe(out, static_cast<std::uint32_t>(id), 4);
    PutLe(out, aux.size(), 4);
    out += aux;
  }
  return out + payload.state;
}

std::optional<IntrameshStateMachine::Payload> IntrameshStateMachine::DecodePayload(const std::string& bytes) {
  Payload payload;
  if (bytes.size() < 12) return std::nullopt;
  payload.index = GetLe(bytes.data(), 8);
  const std::uint64_t count = GetLe(bytes.data() + 8, 4);
  std::size_t at = 12;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The position never passes the end, so the subtraction cannot wrap. With 20 bytes and a count
    // of 1, 8 bytes are left at position 12: the record's head fits, and only a length of 0 passes
    // the next check.
    if (bytes.size() - at < 8) return std::nullopt;
    const auto id = static_cast<std::int32_t>(GetLe(bytes.data() + at, 4));
    const std::size_t length = GetLe(bytes.data() + at + 4, 4);
    at += 8;
    if (bytes.size() - at < length) return std::nullopt;
    payload.aux[id] = bytes.substr(at, length);
    at += length;
  }
  payload.state = bytes.substr(at);
  return payload;
}
