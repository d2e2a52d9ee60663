#include "mesh/raft/MeshStateStore.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <tuple>
#include <utility>

#include "mesh/MeshOrder.h"
#include "mesh/MeshShares.h"
#include "mesh/raft/SealedFile.h"
#include "mesh/raft/WriteFileAtomically.h"
#include "config/Ipv4Addr.h"
#include "config/delta/ProtoEquals.h"
#include "events/SystemEventManager.h"
#include "logging/Log.h"
#include "mesh_state.pb.h"

using audio_worker::MeshCoreState;
using audio_worker::MeshEntry;
using audio_worker::MeshState;
using proto_equals::DeterministicBytes;

namespace {

// The damaged files kept beside the state file at most (the last is reused).
constexpr int kSetAsideCopies = 9;

template <typename T>
bool SameItems(const google::protobuf::RepeatedPtrField<T>& a, const google::protobuf::RepeatedPtrField<T>& b) {
  if (a.size() != b.size()) return false;
  for (int i = 0; i < a.size(); ++i) {
    if (DeterministicBytes(a.Get(i)) != DeterministicBytes(b.Get(i))) return false;
  }
  return true;
}

bool SameMessage(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return DeterministicBytes(a) == DeterministicBytes(b);
}

// The core's entry, created empty (id and serving instance the core) when absent.
MeshCoreState& CoreLocked(MeshState& state, std::int32_t core_id) {
  MeshCoreState& core = (*state.mutable_cores())[core_id];
  if (core.core_id() == 0) {
    core.set_core_id(core_id);
    core.set_active_instance_id(core_id);
  }
  return core;
}

// Revision rule of the runtime and the key states: content changes raise the
// core's revision by one; what the proposer sent as revision is never kept.
template <typename T>
bool ReviseLocked(const T& proposed, bool has_current, const T& current_message, T* target) {
  T next = proposed;
  next.set_revision(0);
  T current = has_current ? current_message : T{};
  const std::uint64_t revision = current.revision();
  current.set_revision(0);
  if (revision != 0 && SameMessage(next, current)) return false;
  next.set_revision(revision + 1);
  *target = std::move(next);
  return true;
}

}  // namespace

MeshStateStore::MeshStateStore(std::string path)
    : path_(std::move(path)), state_(std::make_shared<audio_worker::MeshState>()) {
  BeginRunLocked();
}

MeshStateStore::~MeshStateStore() { StopWriter(); }

bool MeshStateStore::Load() {
  std::lock_guard lock(mutex_);
  ReplaceLocked(std::make_shared<MeshState>());
  BeginRunLocked();
  load_fault_.clear();
  loaded_older_form_ = false;
  if (path_.empty()) return false;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return false;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  load_fault_ = FileFault(bytes, *state_);
  if (!load_fault_.empty()) state_->Clear();
  file_bytes_ = load_fault_.empty() ? bytes.size() : 0;
  entry_bytes_unwritten_ = 0;
  loaded_older_form_ = load_fault_.empty() && !raft_store::SealedFile::Open(kFileMagic, bytes).sealed;
  BeginRunLocked();
  return load_fault_.empty();
}

bool MeshStateStore::LoadedOlderForm() const {
  std::lock_guard lock(mutex_);
  return loaded_older_form_;
}

void MeshStateStore::ForgetLoaded() {
  std::lock_guard lock(mutex_);
  ReplaceLocked(std::make_shared<MeshState>());
  BeginRunLocked();
  loaded_older_form_ = false;
}

std::string MeshStateStore::SetAsideDamaged() {
  std::lock_guard lock(mutex_);
  std::error_code error;
  for (int copy = 1; copy <= kSetAsideCopies; ++copy) {
    const std::string aside = path_ + ".damaged" + (copy == 1 ? std::string() : "-" + std::to_string(copy));
    if (copy < kSetAsideCopies && std::filesystem::exists(aside, error)) continue;
    std::filesystem::rename(path_, aside, error);
    return error ? std::string() : aside;
  }
  return {};
}

void MeshStateStore::SetKnown(bool known) {
  std::lock_guard lock(mutex_);
  known_ = known;
  // What was held back while the state was not known is written whole.
  if (known_ && unsaved_) whole_due_ = true;
  if (known_ && unsaved_ && !hold_saves_) SaveLocked();
}

bool MeshStateStore::Known() const {
  std::lock_guard lock(mutex_);
  return known_;
}

std::string MeshStateStore::FileBytes(const std::string& state_bytes) {
  return raft_store::SealedFile::Seal(kFileMagic, state_bytes);
}

std::string MeshStateStore::FileFault(const std::string& bytes, MeshState& state) {
  state.Clear();
  if (bytes.empty()) return "is empty";
  const raft_store::SealedFile::Opened opened = raft_store::SealedFile::Open(kFileMagic, bytes);
  if (!opened.sealed) {
    // The older form: the state's bytes alone, which only parsing checks.
    if (!state.ParseFromString(bytes)) return "has no heading \"" + std::string(kFileMagic) + "\" and does not parse as a mesh state";
    return "";
  }
  if (!opened.fault.empty()) return opened.fault;
  if (!state.ParseFromArray(opened.body.data(), static_cast<int>(opened.body.size()))) {
    state.Clear();
    return "does not parse as a mesh state";
  }
  return "";
}

std::uint64_t MeshStateStore::AppliedIndex() const {
  std::lock_guard lock(mutex_);
  return state_->applied_index();
}

MeshState MeshStateStore::Get() const {
  std::lock_guard lock(mutex_);
  return *state_;
}

MeshStateStore::Snapshot MeshStateStore::Shared() const {
  std::lock_guard lock(mutex_);
  return SharedLocked();
}

MeshStateStore::Snapshot MeshStateStore::SharedLocked() const {
  // Each reader's hold is counted apart from the store's own; its end is
  // released to the next change, which then may reuse the state in place.
  readers_->fetch_add(1, std::memory_order_relaxed);
  return Snapshot(state_.get(), [state = state_, readers = readers_](const MeshState*) {
    readers->fetch_sub(1, std::memory_order_release);
  });
}

void MeshStateStore::ReplaceLocked(std::shared_ptr<MeshState> state) {
  state_ = std::move(state);
  readers_ = std::make_shared<std::atomic<long>>(0);
  DropSpareLocked();
}

void MeshStateStore::DropSpareLocked() {
  spare_.reset();
  spare_readers_.reset();
  spare_behind_.clear();
}

void MeshStateStore::DetachLocked() {
  // Readers take the state only under the lock, so their count cannot grow
  // meanwhile; a reader that let go since costs at most one copy. What
  // comes next is no entry the spare could be given again.
  DropSpareLocked();
  if (readers_->load(std::memory_order_acquire) > 0) ReplaceLocked(std::make_shared<MeshState>(*state_));
}

void MeshStateStore::DetachForEntryLocked() {
  if (readers_->load(std::memory_order_acquire) == 0) return;
  if (spare_ && spare_readers_->load(std::memory_order_acquire) == 0) {
    // The spare is nobody's: it takes the entries it missed and becomes the
    // state, and the state the readers hold becomes the spare.
    std::swap(state_, spare_);
    std::swap(readers_, spare_readers_);
    replaying_ = true;
    for (const Behind& missed : spare_behind_) {
      MeshEntry entry;
      if (DecodeEntry(missed.bytes, entry)) ApplyLocked(entry);
      state_->set_applied_index(missed.index);
    }
    replaying_ = false;
    spare_behind_.clear();
    return;
  }
  // Both copies are held (or there is no spare yet): one copy, and the state
  // the readers hold is kept as the spare of the next change.
  std::shared_ptr<MeshState> held = state_;
  std::shared_ptr<std::atomic<long>> held_readers = readers_;
  ReplaceLocked(std::make_shared<MeshState>(*state_));
  spare_ = std::move(held);
  spare_readers_ = std::move(held_readers);
}

void MeshStateStore::BeginRunLocked() {
  // Runs of every store of the process differ, so a mark from another store
  // (or an engine's earlier mesh) never matches.
  static std::atomic<std::uint64_t> runs{0};
  run_ = ++runs;
  changes_from_ = state_->applied_index();
  changes_.clear();
}

MeshStateStore::View MeshStateStore::SharedSince(const Mark& since) const {
  std::lock_guard lock(mutex_);
  View view{SharedLocked(), {run_, state_->applied_index()}, {}};
  if (since.run != run_ || since.index < changes_from_ || since.index > state_->applied_index()) return view;
  view.changes.everything = false;
  auto first = changes_.end();
  while (first != changes_.begin() && std::prev(first)->index > since.index) --first;
  for (auto it = first; it != changes_.end(); ++it) view.changes.Add(it->changes);
  return view;
}

std::string MeshStateStore::CoreUriOf(std::int32_t instance_id) const {
  std::lock_guard lock(mutex_);
  const auto found = state_->member_core_uris().find(instance_id);
  return found != state_->member_core_uris().end() ? found->second : std::string();
}

MeshCoreState MeshStateStore::GetCore(std::int32_t core_id) const {
  std::lock_guard lock(mutex_);
  const auto found = state_->cores().find(core_id);
  if (found != state_->cores().end()) return found->second;
  MeshCoreState empty;
  empty.set_core_id(core_id);
  empty.set_active_instance_id(core_id);
  return empty;
}

bool MeshStateStore::SkipLocked(std::uint64_t index) {
  if (state_->applied_index() >= index) return true;
  if (discarded_for_join_ && index != state_->applied_index() + 1) {
    LOG(WARNING) << "MeshStateStore: ignored entry " << index << " from before joining the mesh";
    return true;
  }
  return false;
}

bool MeshStateStore::ApplyEntry(std::uint64_t index, const std::string& bytes) {
  std::lock_guard lock(mutex_);
  if (SkipLocked(index)) return false;
  DetachForEntryLocked();
  MeshEntry entry;
  entry_changes_.reset();
  const bool changed = DecodeEntry(bytes, entry) && ApplyLocked(entry);
  state_->set_applied_index(index);
  discarded_for_join_ = false;
  if (spare_) {
    // A spare that fell too far behind is let go rather than brought up to date.
    if (spare_behind_.size() < kSpareBehind)
      spare_behind_.push_back({index, bytes});
    else
      DropSpareLocked();
  }
  if (entry_changes_) {
    changes_.push_back({index, std::move(*entry_changes_)});
    if (changes_.size() > kChangeRecords) {
      changes_from_ = changes_.front().index;
      changes_.pop_front();
    }
  }
  if (hold_saves_ && known_ && !path_.empty()) {
    // The running node's log holds the entry (synced before it was
    // answered): the file follows once the entries it lacks weigh as much
    // as the state it holds (SaveHeld).
    entry_bytes_unwritten_ += bytes.size();
    unsaved_ = true;
  } else {
    SaveLocked();
  }
  return changed;
}

bool MeshStateStore::ApplyLocked(const MeshEntry& entry) {
  switch (entry.op_case()) {
    case MeshEntry::kSetCoreExports:
    case MeshEntry::kSetCoreImports:
    case MeshEntry::kSetCoreConfiguration:
    case MeshEntry::kSetCoreSecurity:
    case MeshEntry::kSetCoreRuntime:
    case MeshEntry::kSetCoreKeyStates:
    case MeshEntry::kSetCoreAudioEncryption:
      return ApplyCoreShare(entry);
    case MeshEntry::kSetFailoverGroup:
      return ApplySetFailoverGroup(entry.set_failover_group());
    case MeshEntry::kRemoveFailoverGroup:
      return ApplyRemoveFailoverGroup(entry.remove_failover_group().core_id());
    case MeshEntry::kFailoverActivate:
      return ApplyFailoverActivate(entry.failover_activate());
    case MeshEntry::kReportStandby:
      return ApplyReportStandby(entry.report_standby());
    case MeshEntry::kSetMemberIdentity:
      return ApplySetMemberIdentity(entry.set_member_identity());
    case MeshEntry::kWebUsersSeed:
    case MeshEntry::kWebUserSetPassword:
    case MeshEntry::kWebUserCreate:
    case MeshEntry::kWebUserReset:
    case MeshEntry::kWebUserDelete:
    case MeshEntry::kWebUserUpdate:
    case MeshEntry::kWebRolesSet:
    case MeshEntry::kWebRolesRemove:
      return ApplyWebUsers(entry);
    case MeshEntry::kSetClientRouting:
      return ApplyClientRouting(entry.set_client_routing());
    case MeshEntry::kSetPanelCredentials:
      return ApplyPanelCredentials(entry.set_panel_credentials());
    case MeshEntry::kSetPanelSessions:
      return ApplyPanelSessions(entry.set_panel_sessions());
    default:
      return false;
  }
}

bool MeshStateStore::WriterLocked(const MeshCoreState& core, std::int32_t instance_id, std::uint64_t epoch,
                                  const char* label) {
  const std::int32_t writer = instance_id != 0 ? instance_id : core.core_id();
  if (writer != core.active_instance_id()) {
    if (!replaying_)
      LOG(WARNING) << "MeshStateStore: ignored " << label << " for core " << core.core_id() << " from instance "
                   << writer << ", which doesn't serve it (instance " << core.active_instance_id() << " does)";
    return false;
  }
  if (epoch < core.failover_epoch()) {
    if (!replaying_)
      LOG(WARNING) << "MeshStateStore: ignored " << label << " for core " << core.core_id() << " from stale epoch "
                   << epoch;
    return false;
  }
  return true;
}

bool MeshStateStore::ApplyCoreShare(const MeshEntry& entry) {
  // Every share operation names its core, writer and epoch the same way.
  std::int32_t core_id = 0;
  std::int32_t instance_id = 0;
  std::uint64_t epoch = 0;
  const char* label = "";
  switch (entry.op_case()) {
    case MeshEntry::kSetCoreExports:
      std::tie(core_id, instance_id, epoch, label) = std::make_tuple(
          entry.set_core_exports().core_id(), entry.set_core_exports().instance_id(), entry.set_core_exports().epoch(),
          "exports");
      break;
    case MeshEntry::kSetCoreImports:
      std::tie(core_id, instance_id, epoch, label) = std::make_tuple(
          entry.set_core_imports().core_id(), entry.set_core_imports().instance_id(), entry.set_core_imports().epoch(),
          "imports");
      break;
    case MeshEntry::kSetCoreConfiguration: {
      const auto& op = entry.set_core_configuration();
      std::tie(core_id, instance_id, epoch, label) =
          std::make_tuple(op.core_id(), op.instance_id(), op.epoch(), "configuration");
      break;
    }
    case MeshEntry::kSetCoreSecurity: {
      const auto& op = entry.set_core_security();
      std::tie(core_id, instance_id, epoch, label) =
          std::make_tuple(op.core_id(), op.instance_id(), op.epoch(), "security");
      break;
    }
    case MeshEntry::kSetCoreRuntime: {
      const auto& op = entry.set_core_runtime();
      std::tie(core_id, instance_id, epoch, label) =
          std::make_tuple(op.core_id(), op.instance_id(), op.epoch(), "runtime");
      break;
    }
    case MeshEntry::kSetCoreKeyStates: {
      const auto& op = entry.set_core_key_states();
      std::tie(core_id, instance_id, epoch, label) =
          std::make_tuple(op.core_id(), op.instance_id(), op.epoch(), "key states");
      break;
    }
    case MeshEntry::kSetCoreAudioEncryption: {
      const auto& op = entry.set_core_audio_encryption();
      std::tie(core_id, instance_id, epoch, label) =
          std::make_tuple(op.core_id(), op.instance_id(), op.epoch(), "audio encryption");
      break;
    }
    default:
      return false;
  }
  if (core_id < 1) return false;
  MeshCoreState& core = CoreLocked(*state_, core_id);
  if (!WriterLocked(core, instance_id, epoch, label)) return false;

  switch (entry.op_case()) {
    case MeshEntry::kSetCoreExports: {
      google::protobuf::RepeatedPtrField<audio_worker::MeshExport> exports;
      for (const auto& item : entry.set_core_exports().exports()) {
        if (MeshShares::Streamable(item)) {
          *exports.Add() = item;
          continue;
        }
        // Said once, when the entry is applied, not again when a spare
        // state is given the entry.
        if (!replaying_)
          LOG(WARNING) << "MeshStateStore: core " << core_id << "'s export of entity type " << item.entity_type()
                       << " session " << item.session_id() << " part " << item.part() << " has "
                       << item.channel_count() << " channels, more than its stream carries; it is left out";
      }
      Canonicalize(exports);
      if (SameItems(exports, core.exports())) return false;
      *core.mutable_exports() = std::move(exports);
      return true;
    }
    case MeshEntry::kSetCoreImports: {
      auto imports = entry.set_core_imports().imports();
      Canonicalize(imports);
      if (SameItems(imports, core.imports())) return false;
      *core.mutable_imports() = std::move(imports);
      return true;
    }
    case MeshEntry::kSetCoreConfiguration: {
      const std::string& configuration = entry.set_core_configuration().configuration();
      if (configuration == core.configuration()) return false;
      core.set_configuration(configuration);
      core.set_configuration_revision(core.configuration_revision() + 1);
      return true;
    }
    case MeshEntry::kSetCoreSecurity: {
      const auto& op = entry.set_core_security();
      auto* security = core.mutable_security();
      if (security->digest() == op.digest() && security->witness_digest() == op.witness_digest() &&
          security->refusal() == op.refusal()) {
        return false;
      }
      security->set_digest(op.digest());
      security->set_witness_digest(op.witness_digest());
      security->set_refusal(op.refusal());
      security->set_revision(security->revision() + 1);
      return true;
    }
    case MeshEntry::kSetCoreRuntime:
      return ReviseLocked(entry.set_core_runtime().runtime(), core.has_runtime(), core.runtime(),
                          core.mutable_runtime());
    case MeshEntry::kSetCoreKeyStates:
      return ReviseLocked(entry.set_core_key_states().key_states(), core.has_key_states(), core.key_states(),
                          core.mutable_key_states());
    case MeshEntry::kSetCoreAudioEncryption: {
      const auto encryption = entry.set_core_audio_encryption().audio_encryption();
      if (encryption == core.audio_encryption()) return false;
      core.set_audio_encryption(encryption);
      return true;
    }
    default:
      return false;
  }
}

std::string MeshStateStore::FailoverGroupClash(const MeshState& state, const audio_worker::FailoverGroup& group) {
  // A group that replaces the core's own may not leave out the standby that
  // serves the core now: no instance of the new group would then serve it,
  // and the old standby would serve a core of its own beside it.
  if (const auto core = state.cores().find(group.core_id()); core != state.cores().end()) {
    const std::int32_t active = core->second.active_instance_id();
    if (active != 0 && active != group.core_id() && active != group.standby_instance_id())
      return "the standby serves core " + std::to_string(group.core_id()) + " now; switch back to the primary first";
  }
  const auto in_group = [&](std::int32_t id) {
    return id != 0 && (id == group.primary_instance_id() || id == group.witness_instance_id() ||
                       id == group.standby_instance_id());
  };
  for (const auto& [other_core, other] : state.failover_groups()) {
    if (other_core == group.core_id()) continue;
    for (const std::int32_t id : {other.primary_instance_id(), other.standby_instance_id(), other.witness_instance_id()})
      if (in_group(id))
        return "core " + std::to_string(id) + " is already in core " + std::to_string(other_core) + "'s failover group";
  }
  return {};
}

std::string MeshStateStore::FailoverGroupFault(const audio_worker::FailoverGroup& group) {
  const std::int32_t core = group.core_id();
  if (core < 1 || core != group.primary_instance_id())
    return "core_id must be the primary's Raft server id (primary_instance_id)";
  if (group.standby_instance_id() < 1 || group.standby_instance_id() == core) return "the standby must be another core";
  if (group.hold_ms() != 0 && group.hold_ms() < kShortestHoldMs)
    return "hold_ms " + std::to_string(group.hold_ms()) + " is shorter than the " + std::to_string(kShortestHoldMs) +
           " ms a failover group's hold may be (0 for the default, 2000)";
  // Dotted IPv4 text only: an IPv4-mapped IPv6 address would parse as IPv4
  // but is no address the VRRP daemon or the interfaces take.
  const std::string& ip = group.virtual_ip();
  if (ip.empty()) return {};
  const std::size_t slash = ip.find('/');
  if (!orvex::Ipv4Addr::parse(ip.substr(0, slash))) return "virtual_ip must be an IPv4 address, optionally with /prefix";
  if (slash == std::string::npos) return {};
  const std::string_view prefix = std::string_view(ip).substr(slash + 1);
  const bool digits = !prefix.empty() && prefix.size() <= 2 &&
                      std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoi(std::string(prefix)) > 32)
    return "virtual_ip's prefix length must be a number from 0 to 32, not \"" + std::string(prefix.substr(0, 16)) +
           (prefix.size() > 16 ? "...\"" : "\"");
  return {};
}

bool MeshStateStore::ApplySetFailoverGroup(const audio_worker::SetFailoverGroup& op) {
  const audio_worker::FailoverGroup& group = op.group();
  // The instances only: a committed group's virtual IP was judged by the core
  // that committed it (FailoverGroupFault), and a member that left out a group
  // another member's older version took, or that a snapshot brings, would
  // hold another mesh state than they.
  const bool valid = group.core_id() >= 1 && group.primary_instance_id() == group.core_id() &&
                     group.standby_instance_id() >= 1 && group.standby_instance_id() != group.core_id();
  if (!valid) {
    if (!replaying_)
      LOG(WARNING) << "MeshStateStore: ignored an invalid failover group for core " << group.core_id();
    return false;
  }
  if (const std::string clash = FailoverGroupClash(*state_, group); !clash.empty()) {
    if (!replaying_) LOG(WARNING) << "MeshStateStore: ignored core " << group.core_id() << "'s failover group: " << clash;
    return false;
  }
  CoreLocked(*state_, group.core_id());
  auto& stored = (*state_->mutable_failover_groups())[group.core_id()];
  if (SameMessage(stored, group)) return false;
  // A standby the new group leaves out stands by for nothing now: its verdict
  // goes, as when the group is removed, and is not shown for a group that
  // names it later until it reports for that one.
  if (const std::int32_t old_standby = stored.standby_instance_id();
      old_standby != 0 && old_standby != group.standby_instance_id())
    state_->mutable_standby_readiness()->erase(old_standby);
  stored = group;
  return true;
}

bool MeshStateStore::ApplyRemoveFailoverGroup(std::int32_t core_id) {
  auto& groups = *state_->mutable_failover_groups();
  const auto group = groups.find(core_id);
  if (group == groups.end()) return false;
  auto& cores = *state_->mutable_cores();
  const auto core = cores.find(core_id);
  if (core != cores.end() && core->second.active_instance_id() != 0 &&
      core->second.active_instance_id() != core_id) {
    if (!replaying_)
      LOG(WARNING) << "MeshStateStore: core " << core_id << "'s group can't go while its standby serves it";
    return false;
  }
  const std::int32_t standby = group->second.standby_instance_id();
  groups.erase(group);
  state_->mutable_standby_readiness()->erase(standby);
  if (core != cores.end()) {
    core->second.clear_configuration();
    core->second.clear_security();
  }
  return true;
}

bool MeshStateStore::ApplyFailoverActivate(const audio_worker::FailoverActivate& op) {
  const auto group = state_->failover_groups().find(op.core_id());
  if (group == state_->failover_groups().end()) return false;
  if (op.instance_id() != group->second.primary_instance_id() &&
      op.instance_id() != group->second.standby_instance_id()) {
    return false;
  }
  MeshCoreState& core = CoreLocked(*state_, op.core_id());
  if (op.epoch() != core.failover_epoch() + 1) {
    if (!replaying_)
      LOG(INFO) << "MeshStateStore: ignored a failover of core " << op.core_id() << " made at an older epoch";
    return false;
  }
  if (!replaying_)
    LOG(WARNING) << "MeshStateStore: core " << op.core_id() << " is now served by instance " << op.instance_id()
                 << " (epoch " << op.epoch() << ")";
  core.set_previous_instance_id(core.active_instance_id());
  core.set_activation_planned(op.planned());
  core.set_active_instance_id(op.instance_id());
  core.set_failover_epoch(op.epoch());
  return true;
}

bool MeshStateStore::ApplyReportStandby(const audio_worker::ReportStandby& op) {
  if (!op.has_readiness() || op.readiness().instance_id() < 1) return false;
  auto& stored = (*state_->mutable_standby_readiness())[op.readiness().instance_id()];
  if (SameMessage(stored, op.readiness())) return false;
  stored = op.readiness();
  return true;
}

bool MeshStateStore::ApplySetMemberIdentity(const audio_worker::SetMemberIdentity& op) {
  if (op.instance_id() < 1 || op.core_uri().empty()) return false;
  auto& stored = (*state_->mutable_member_core_uris())[op.instance_id()];
  if (stored == op.core_uri()) return false;
  stored = op.core_uri();
  return true;
}

bool MeshStateStore::ApplyMembership(std::uint64_t index, const std::set<std::int32_t>& members) {
  std::lock_guard lock(mutex_);
  if (SkipLocked(index)) return false;
  DetachLocked();
  bool changed = false;
  auto& cores = *state_->mutable_cores();
  for (auto it = cores.begin(); it != cores.end();) {
    if (!members.contains(it->second.active_instance_id())) {
      LOG(INFO) << "MeshStateStore: core " << it->first << " left the mesh; dropping its state";
      it = cores.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  auto* routing = state_->mutable_client_routing();
  auto& routes = *routing->mutable_routes();
  for (auto it = routes.begin(); it != routes.end();) {
    if (!members.contains(it->first)) {
      it = routes.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (routing->preferred_core_id() != 0 && !members.contains(routing->preferred_core_id())) {
    routing->set_preferred_core_id(0);
    changed = true;
  }
  // The core URI an instance announced goes with it: the Raft port judges a
  // member's certificate by it, and a machine that takes a removed core's
  // Raft server id (of another core identifier) would otherwise never be
  // heard. A member added again announces its URI again.
  auto& uris = *state_->mutable_member_core_uris();
  for (auto it = uris.begin(); it != uris.end();) {
    if (!members.contains(it->first)) {
      it = uris.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  state_->set_applied_index(index);
  discarded_for_join_ = false;
  SaveLocked();
  return changed;
}

void MeshStateStore::DiscardForJoin() {
  std::lock_guard lock(mutex_);
  LOG(INFO) << "MeshStateStore: joining another mesh; discarding this core's own state up to index "
            << state_->applied_index();
  ReplaceLocked(std::make_shared<MeshState>());
  BeginRunLocked();
  discarded_for_join_ = true;
  SaveLocked();
}

std::string MeshStateStore::Serialize() const {
  std::lock_guard lock(mutex_);
  return DeterministicBytes(*state_);
}

bool MeshStateStore::Restore(std::uint64_t index, const std::string& bytes) {
  MeshState parsed;
  if (!parsed.ParseFromString(bytes)) {
    LOG(ERROR) << "MeshStateStore: could not parse a snapshot at index " << index;
    return false;
  }
  parsed.set_applied_index(index);
  std::lock_guard lock(mutex_);
  ReplaceLocked(std::make_shared<MeshState>(std::move(parsed)));
  BeginRunLocked();
  discarded_for_join_ = false;
  SaveLocked();
  return true;
}

void MeshStateStore::HoldSaves(bool hold) {
  if (!hold) {
    StopWriter();
  } else {
    // Started with the hold, not at the first change it writes: a thread the
    // host refuses then stops the start of the Raft node, rather than a
    // committed change's write on its loop.
    std::lock_guard lock(write_lock_);
    if (!writer_.joinable()) {
      write_stop_ = false;
      writer_ = std::thread([this] { WriterLoop(); });
    }
  }
  std::lock_guard lock(mutex_);
  hold_saves_ = hold;
  if (!hold && unsaved_) SaveLocked();
}

bool MeshStateStore::RewriteDueLocked() const {
  return whole_due_ || file_bytes_ == 0 ||
         entry_bytes_unwritten_ >= std::max<std::uint64_t>(file_bytes_, kRewriteAfterBytes);
}

void MeshStateStore::SaveHeld() {
  bool whole = false;
  {
    std::lock_guard lock(mutex_);
    if (!unsaved_ || path_.empty() || retired_ || !RewriteDueLocked()) return;
    whole = whole_due_ || file_bytes_ == 0;
    unsaved_ = false;
    whole_due_ = false;
  }
  std::lock_guard lock(write_lock_);
  DueLocked(false, whole);
}

void MeshStateStore::WriterLoop() {
  pthread_setname_np(pthread_self(), "mesh-state-save");
  std::unique_lock lock(write_lock_);
  while (true) {
    write_wake_.wait(lock, [this] { return write_due_ || write_stop_; });
    if (!write_due_) return;
    // Committed entries in quick succession share one write: the state as
    // it is when the pause ends. Another change and a stop write at once.
    // After a failed write the next try waits the retry interval, new
    // changes or not.
    write_wake_.wait_until(lock, last_write_ + (retry_ ? SaveRetryInterval() : WritePause()),
                           [this] { return write_stop_ || (write_whole_ && !retry_); });
    if (retire_requested_) return;
    write_due_ = false;
    retry_ = false;
    write_whole_ = false;
    lock.unlock();
    std::string bytes;
    bool write = false;
    {
      std::lock_guard state_lock(mutex_);
      if (!known_) {
        // The first write after the state is known again takes this change.
        unsaved_ = true;
        whole_due_ = true;
      } else {
        bytes = DeterministicBytes(*state_);
        NoteWrittenLocked(bytes);
        write = true;
      }
    }
    const bool written = !write || WriteStateFile(bytes);
    if (!written) {
      // Left for the end of a hold when the writer stops now, and written
      // whole whatever the entries since weigh.
      std::lock_guard state_lock(mutex_);
      unsaved_ = true;
      whole_due_ = true;
    }
    lock.lock();
    last_write_ = std::chrono::steady_clock::now();
    if (!written && !write_stop_) {
      write_due_ = true;
      retry_ = true;
    }
  }
}

std::string MeshStateStore::Retire() {
  {
    std::lock_guard lock(mutex_);
    retired_ = true;
  }
  {
    std::lock_guard lock(write_lock_);
    retire_requested_ = true;
    write_due_ = false;
    write_stop_ = true;
  }
  write_wake_.notify_one();
  // A write under way ends first; none follows it.
  if (writer_.joinable()) writer_.join();
  std::lock_guard lock(save_fault_mutex_);
  return std::exchange(save_fault_, {});
}

void MeshStateStore::TakeOverSaveFault(const std::string& fault) {
  if (fault.empty() || path_.empty()) return;
  {
    std::lock_guard lock(save_fault_mutex_);
    save_fault_ = fault;
  }
  std::lock_guard lock(mutex_);
  unsaved_ = true;
  whole_due_ = true;
  if (!hold_saves_) return SaveLocked();
  std::lock_guard write(write_lock_);
  DueLocked(false, true);
}

void MeshStateStore::StopWriter() {
  {
    std::lock_guard lock(write_lock_);
    if (!writer_.joinable()) return;
    write_stop_ = true;
  }
  write_wake_.notify_one();
  // The writer writes what is due before it ends.
  writer_.join();
}

void MeshStateStore::SaveLocked() {
  if (path_.empty() || retired_) return;
  if (hold_saves_ || !known_) {
    unsaved_ = true;
    whole_due_ = true;
    return;
  }
  unsaved_ = false;
  whole_due_ = false;
  const std::string bytes = DeterministicBytes(*state_);
  NoteWrittenLocked(bytes);
  if (WriteStateFile(bytes)) return;
  // Tried again by the writer, without waiting for the next change.
  unsaved_ = true;
  whole_due_ = true;
  std::lock_guard lock(write_lock_);
  DueLocked(true, true);
}

// The state's bytes to the file: a ".tmp" sibling moved over it.
// The state holds password hashes and reset tokens: written as every file of
// the Raft folder is, the owner's alone from its first byte, and synced.
// A write that fails raises the condition (logged once per reason); the
// first that succeeds clears it.
bool MeshStateStore::WriteStateFile(const std::string& state_bytes) {
  const std::string bytes = FileBytes(state_bytes);
  std::string error;
  const bool written = raft_store::WriteFileAtomically(path_, bytes.data(), bytes.size(), 0, &error);
  std::lock_guard lock(save_fault_mutex_);
  if (written) {
    if (!save_fault_.empty()) {
      LOG(INFO) << "MeshStateStore: the mesh state is saved to " << path_ << " again";
      SystemEventManager::Instance().Clear(kSaveFailedCondition);
      save_fault_.clear();
    }
    return true;
  }
  if (error.empty()) error = "the write failed";
  if (error != save_fault_) {
    LOG(ERROR) << "MeshStateStore: could not save the mesh state to " << path_ << ": " << error;
    SystemEventManager::Instance().Raise(
        kSaveFailedCondition, SystemEventManager::Severity::kAlarm, SystemEventManager::Category::kIntermesh,
        "The mesh state could not be saved",
        path_ + ": " + error + "; the mesh state is kept in memory and written again every " +
            std::to_string(SaveRetryInterval().count()) + " ms until it can be (the Raft log keeps what was committed)");
    save_fault_ = error;
  }
  return false;
}

std::chrono::milliseconds MeshStateStore::SaveRetryInterval() const {
  return std::chrono::milliseconds(retry_interval_ms_.load());
}

void MeshStateStore::SetSaveRetryInterval(std::chrono::milliseconds interval) {
  retry_interval_ms_.store(interval.count());
  write_wake_.notify_all();
}

std::chrono::milliseconds MeshStateStore::WritePause() const {
  return std::chrono::milliseconds(write_pause_ms_.load());
}

void MeshStateStore::SetWritePause(std::chrono::milliseconds pause) {
  write_pause_ms_.store(pause.count());
  write_wake_.notify_all();
}

void MeshStateStore::DueLocked(bool retry, bool whole) {
  // A retry waits its interval from the write that failed.
  if (retry) last_write_ = std::chrono::steady_clock::now();
  retry_ = retry_ || retry;
  // A write already due takes this change too (the writer serializes the
  // state when its pause ends): the writer is woken only when one becomes
  // due, or when one due after the pause is now due at once.
  const bool became_due = !std::exchange(write_due_, true);
  const bool became_whole = whole && !std::exchange(write_whole_, true);
  const bool wake = became_due || became_whole;
  if (!writer_.joinable()) {
    write_stop_ = false;
    writer_ = std::thread([this] { WriterLoop(); });
  }
  if (wake) write_wake_.notify_one();
}

void MeshStateStore::NoteWrittenLocked(const std::string& state_bytes) {
  // The heading's few bytes beside the state's: never 0 once written.
  file_bytes_ = state_bytes.size() + sizeof kFileMagic;
  entry_bytes_unwritten_ = 0;
}

std::string MeshStateStore::EncodeEntry(MeshEntry entry) {
  entry.set_magic(kEntryMagic);
  if (entry.has_set_core_exports()) Canonicalize(*entry.mutable_set_core_exports()->mutable_exports());
  if (entry.has_set_core_imports()) Canonicalize(*entry.mutable_set_core_imports()->mutable_imports());
  return DeterministicBytes(entry);
}

bool MeshStateStore::DecodeEntry(const std::string& bytes, MeshEntry& entry) {
  return entry.ParseFromString(bytes) && entry.magic() == kEntryMagic && entry.op_case() != MeshEntry::OP_NOT_SET;
}

void MeshStateStore::Canonicalize(google::protobuf::RepeatedPtrField<audio_worker::MeshExport>& exports) {
  mesh_order::Canonicalize(exports);
}

void MeshStateStore::Canonicalize(google::protobuf::RepeatedPtrField<audio_worker::MeshImport>& imports) {
  mesh_order::Canonicalize(imports);
}
