/*
 * Keeps one core's exports, imports and audio encryption in the replicated state equal to what was
 * last asked for. The setters store the wanted values under the mutex and wake one thread, whose
 * pass reads the state, hands it to the handlers and then lets Reconcile propose what differs. A
 * proposal does not count as done: only a later pass that finds the values in the state reports
 * agreement. Handlers and Raft calls run with the mutex released, so a handler may call the
 * setters.
 */
#include "mesh/raft/MeshPublisher.h"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <utility>

#include "mesh/MeshIdentity.h"
#include "mesh/MeshOrder.h"
#include "mesh/raft/RaftWorker.h"
#include "config/delta/ProtoEquals.h"
#include "logging/Log.h"
#include "mesh/raft/mesh_plan.h"
#include "mesh_state.pb.h"

using audio_worker::MeshExport;
using audio_worker::MeshImport;

namespace {

// Compares by position, so both lists must be in the same order. The wanted lists go through the
// same Canonicalize that the store uses on the lists it keeps; without it, a mere reordering would
// be proposed again and again.
template <typename List, typename Published>
bool SameList(const List& wanted, const Published& published) {
  if (static_cast<int>(wanted.size()) != published.size()) return false;
  int i = 0;
  for (const auto& item : wanted) {
    if (proto_equals::DeterministicBytes(item) != proto_equals::DeterministicBytes(published.Get(i++))) return false;
  }
  return true;
}

template <typename T>
bool SameVector(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (proto_equals::DeterministicBytes(a[i]) != proto_equals::DeterministicBytes(b[i])) return false;
  return true;
}

}  // namespace

MeshPublisher::MeshPublisher(std::shared_ptr<RaftWorker> raft) : raft_(std::move(raft)) {}

MeshPublisher::~MeshPublisher() { Stop(); }

// Each start begins afresh: the first pass runs at once, the handler is handed the whole state
// again, and no hold from an earlier run applies.
void MeshPublisher::Start() {
  std::lock_guard hold(mutex_);
  if (running_) return;
  running_ = true;
  state_changed_ = true;
  poked_ = true;
  in_sync_ = false;
  next_attempt_ = {};
  handed_ = {};
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // Refused by the host: stopped, as before, for its starter to say so.
    running_ = false;
    throw;
  }
}

// The thread is moved out under the lock, so only one caller joins it; a second caller returns at
// once. The join needs the mutex released, because Run takes it to see that it should end. A pass
// under way is finished first.
void MeshPublisher::Stop() {
  std::thread thread;
  {
    std::lock_guard hold(mutex_);
    if (!running_) return;
    running_ = false;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

// The caller holds the mutex and notifies after releasing it. The flag stays set until a pass
// takes it, so a wake that comes during a pass is not lost.
void MeshPublisher::WakeLocked(bool clear_hold) {
  poked_ = true;
  if (clear_hold) {
    next_attempt_ = {};
    ++hold_clears_;
  }
}

void MeshPublisher::SetDesiredExports(std::vector<MeshExport> exports) {
  SetDesiredExports("config", std::move(exports));
}

void MeshPublisher::SetDesiredExports(const std::string& source, std::vector<MeshExport> exports) {
  {
    std::lock_guard hold(mutex_);
    const auto found = desired_exports_.find(source);
    // Order counts here: the same exports in another order are stored and cost a pass, though
    // Reconcile sorts its joined copy before comparing.
    if (found != desired_exports_.end() && SameVector(found->second, exports)) return;
    desired_exports_[source] = std::move(exports);
    WakeLocked(true);
  }
  wake_.notify_all();
}

void MeshPublisher::SetDesiredImports(std::vector<MeshImport> imports) {
  google::protobuf::RepeatedPtrField<MeshImport> ordered(imports.begin(), imports.end());
  mesh_order::Canonicalize(ordered);
  std::vector<MeshImport> list(ordered.begin(), ordered.end());
  {
    std::lock_guard hold(mutex_);
    // Unset is not the same as empty. A first call with an empty list is stored and can clear the
    // published imports, while unset imports leave them alone.
    if (desired_imports_ && SameVector(*desired_imports_, list)) return;
    desired_imports_ = std::move(list);
    WakeLocked(true);
  }
  wake_.notify_all();
}

void MeshPublisher::SetStateHandler(StateHandler handler) {
  {
    std::lock_guard hold(mutex_);
    state_handler_ = std::move(handler);
    handed_ = {};
    // A pass still running the old handler sees that the generation moved and leaves the mark
    // alone, so the new handler is not taken to have seen that state.
    ++handler_generation_;
    state_changed_ = true;
  }
  wake_.notify_all();
}

void MeshPublisher::SetTickHandler(std::function<void()> handler) {
  std::lock_guard hold(mutex_);
  tick_handler_ = std::move(handler);
}

void MeshPublisher::SetAudioEncryptionSource(std::function<audio_worker::MeshAudioEncryption()> source) {
  {
    std::lock_guard hold(mutex_);
    encryption_source_ = std::move(source);
    WakeLocked(true);
  }
  wake_.notify_all();
}

void MeshPublisher::Poke() {
  {
    std::lock_guard hold(mutex_);
    WakeLocked(true);
  }
  wake_.notify_all();
}

void MeshPublisher::NotifyStateChanged() {
  {
    std::lock_guard hold(mutex_);
    // The hold is left as it is: a changed state brings a pass at once, but no earlier proposal.
    state_changed_ = true;
  }
  wake_.notify_all();
}

bool MeshPublisher::InSync() const {
  std::lock_guard hold(mutex_);
  return in_sync_;
}

void MeshPublisher::SetClock(Clock clock) {
  std::lock_guard hold(mutex_);
  clock_ = std::move(clock);
}

void MeshPublisher::Run() {
  pthread_setname_np(pthread_self(), "mesh-publisher");
  for (;;) {
    bool state_changed = false;
    StateHandler state_handler;
    MeshStateStore::Mark handed;
    std::uint64_t generation = 0;
    std::function<void()> tick_handler;
    {
      std::unique_lock hold(mutex_);
      // After agreement the thread sleeps up to 10 seconds, otherwise up to 1, and that shorter
      // wait is what retries an open difference.
      const auto deadline = std::chrono::steady_clock::now() + (in_sync_ ? kInSyncPass : kOutOfSyncPass);
      wake_.wait_until(hold, deadline, [this] { return !running_ || poked_ || state_changed_; });
      if (!running_) return;
      // Both flags are cleared before the state is read, so a change that arrives during the pass
      // sets them again and brings another pass.
      state_changed = std::exchange(state_changed_, false);
      poked_ = false;
      state_handler = state_handler_;
      handed = handed_;
      generation = handler_generation_;
      tick_handler = tick_handler_;
    }
    // Shared, not copied: the state is let go before the pass waits again.
    MeshStateStore::View view;
    if (raft_) view = raft_->MeshStateSince(handed);
    if (!view.state) view.state = std::make_shared<const audio_worker::MeshState>();
    // A handler that failed is handed everything again with the next state.
    bool handed_now = false;
    try {
      if (state_changed && state_handler) {
        state_handler(*view.state, view.changes);
        // Set before the tick handler runs, so an exception there does not cause the state to be
        // handed over again.
        handed_now = true;
      }
      if (tick_handler) tick_handler();
    } catch (const std::exception& error) {
      LOG(ERROR) << "MeshPublisher: mesh state handler failed: " << error.what();
    }
    const bool in_sync = Reconcile(*view.state);
    view.state.reset();
    std::lock_guard hold(mutex_);
    in_sync_ = in_sync;
    if (handed_now && generation == handler_generation_) handed_ = view.mark;
    if (state_changed && state_handler && !handed_now && generation == handler_generation_) handed_ = {};
  }
}

bool MeshPublisher::Reconcile(const audio_worker::MeshState& state) {
  if (!raft_ || !raft_->IsRunning()) return false;
  std::function<audio_worker::MeshAudioEncryption()> encryption_source;
  std::optional<std::vector<MeshExport>> exports;
  std::optional<std::vector<MeshImport>> imports;
  std::chrono::steady_clock::time_point next_attempt;
  std::uint64_t hold_clears = 0;
  Clock clock;
  {
    std::lock_guard hold(mutex_);
    clock = clock_;
    encryption_source = encryption_source_;
    // Until the source "config" has set its list, even an empty one, no exports are compared.
    // Proposing the other sources alone would replace the published list without its configured
    // part.
    if (desired_exports_.contains("config")) {
      google::protobuf::RepeatedPtrField<MeshExport> joined;
      for (const auto& [source, list] : desired_exports_)
        for (const MeshExport& item : list) *joined.Add() = item;
      mesh_order::Canonicalize(joined);
      exports.emplace(joined.begin(), joined.end());
    }
    imports = desired_imports_;
    next_attempt = next_attempt_;
    hold_clears = hold_clears_;
  }

  const std::int32_t core = MeshIdentity::Instance().CoreId();
  // The store takes no share for a core id below 1, so with 0 there is nothing to propose and the
  // pass counts as agreed.
  if (core == 0) return true;
  const std::int32_t instance = raft_->ServerId();
  const auto found = state.cores().find(core);
  const audio_worker::MeshCoreState published =
      found != state.cores().end() ? found->second : audio_worker::MeshCoreState{};

  bool exports_differ = false;
  if (exports) {
    const auto transports = mesh_plan::TransportsFor(state, raft_->GetMembers());
    const auto transport = transports.find(core);
    // This may change the wanted exports, so it comes before the comparison; the list compared is
    // then also the list proposed.
    mesh_plan::AssignMulticastPorts(*exports, published,
                                    transport == transports.end() ? nullptr : &transport->second);
    exports_differ = !SameList(*exports, published.exports());
  }
  const bool imports_differ = imports && !SameList(*imports, published.imports());
  const audio_worker::MeshAudioEncryption encryption =
      encryption_source ? encryption_source() : audio_worker::MESH_AUDIO_ENCRYPTION_NONE;
  const bool encryption_differs = published.audio_encryption() != encryption;
  if (!exports_differ && !imports_differ && !encryption_differs) return true;

  const auto now = clock ? clock() : std::chrono::steady_clock::now();
  // A batch sent at 10.0 s sets the next attempt to 11.0 s. A pass at 10.3 s still sees the
  // difference but stops here, which gives the entries time to be committed.
  if (now < next_attempt) return false;

  // Every entry names this core, its epoch as published and this instance.
  bool accepted = true;
  const auto propose = [&](const audio_worker::MeshEntry& entry, auto* op) {
    op->set_core_id(core);
    // The store ignores an entry with an epoch older than the core's, so a failover committed in
    // between is not overwritten by this share.
    op->set_epoch(published.failover_epoch());
    op->set_instance_id(instance);
    // The call stands before the &&, so one refused entry does not keep the later ones from being
    // proposed.
    accepted = raft_->ProposeMeshEntry(entry) && accepted;
  };
  if (exports_differ) {
    audio_worker::MeshEntry entry;
    auto* op = entry.mutable_set_core_exports();
    // The entry carries the whole list, not the difference, because the store replaces what it
    // has.
    for (const MeshExport& item : *exports) *op->add_exports() = item;
    propose(entry, op);
    LOG(INFO) << "MeshPublisher: proposed " << exports->size() << " export(s) for core " << core;
  }
  if (imports_differ) {
    audio_worker::MeshEntry entry;
    auto* op = entry.mutable_set_core_imports();
    for (const MeshImport& item : *imports) *op->add_imports() = item;
    propose(entry, op);
    LOG(INFO) << "MeshPublisher: proposed " << imports->size() << " import(s) for core " << core;
  }
  if (encryption_differs) {
    audio_worker::MeshEntry entry;
    auto* op = entry.mutable_set_core_audio_encryption();
    op->set_audio_encryption(encryption);
    propose(entry, op);
    LOG(INFO) << "MeshPublisher: proposed intramesh audio encryption "
              << audio_worker::MeshAudioEncryption_Name(encryption) << " for core " << core;
  }
  if (!accepted) LOG(WARNING) << "MeshPublisher: the mesh did not accept the proposal (no leader?); retrying";
  // The hold follows a refused batch too, so without a leader there is about one try a second
  // unless a setter or Poke clears it.
  std::lock_guard hold(mutex_);
  // A wanted list or source that changed meanwhile is proposed at once.
  if (hold_clears_ == hold_clears) next_attempt_ = now + kProposalHold;
  return false;
}
