#include "mesh/raft/RaftAdapter.h"

#include <algorithm>
#include <cstring>
#include <iterator>

extern "C" {
#include <raft.h>
}

#include "mesh/raft/RaftStoreTypes.h"
#include "logging/Log.h"

using raft_store::GetLe;
using raft_store::PutLe;

namespace {

// The adapter's own messages, by their first byte.
constexpr char kJoinMessage = 'J';
constexpr char kForwardMessage = 'F';
constexpr char kRemovedMessage = 'R';
constexpr const char* kAccepted = "1";
constexpr const char* kRefused = "0";

std::string ForwardReply(int code, std::uint64_t index) {
  std::string out;
  PutLe(out, static_cast<std::uint32_t>(code), 4);
  PutLe(out, index, 8);
  return out;
}

// A forwarded proposal refused before it was appended: "not a leader" as
// every core reads it, and a byte after it that says nothing was appended (a
// core that reads only the first twelve bytes sees what it always saw).
constexpr char kNothingAppended = 'N';
// How long an add waits for the promoted server to store the configuration
// that gives it its vote: the caller's own wait for the add.
constexpr std::uint64_t kVoteWaitMs = 5000;

std::string RefusedNotLeaderReply() { return ForwardReply(RaftAdapter::kNotLeader, 0) + kNothingAppended; }

}  // namespace

// The library's callbacks, which find the adapter through their data fields.
struct RaftAdapterCallbacks {
  static int Apply(raft_fsm* fsm, const raft_buffer* buf, void** result) {
    auto* self = static_cast<RaftAdapter*>(fsm->data);
    *result = nullptr;
    // The library counts an entry as applied once this returns.
    const std::uint64_t index = self->raft_->last_applied + 1;
    self->CheckConfiguration();
    const std::string data(static_cast<const char*>(buf->base), buf->len);
    self->machine_->Commit(index, data);
    // A new member record changes the saved cluster as well.
    if (!data.empty() && data[0] == IntrameshStateMachine::kAuxCommand && self->seen_configuration_index_ > 0 &&
        self->hooks_.configuration_committed) {
      self->hooks_.configuration_committed(self->seen_configuration_index_, self->CurrentMembers());
    }
    return 0;
  }

  static int Snapshot(raft_fsm* fsm, raft_buffer* bufs[], unsigned* n_bufs) {
    auto* self = static_cast<RaftAdapter*>(fsm->data);
    const std::string payload = self->machine_->Snapshot(self->raft_->last_applied);
    auto* buffers = static_cast<raft_buffer*>(raft_malloc(sizeof(raft_buffer)));
    if (buffers == nullptr) return RAFT_NOMEM;
    buffers[0].len = payload.size();
    buffers[0].base = raft_malloc(payload.size());
    if (buffers[0].base == nullptr) {
      raft_free(buffers);
      return RAFT_NOMEM;
    }
    std::memcpy(buffers[0].base, payload.data(), payload.size());
    *bufs = buffers;
    *n_bufs = 1;
    return 0;
  }

  static int Restore(raft_fsm* fsm, raft_buffer* buf) {
    auto* self = static_cast<RaftAdapter*>(fsm->data);
    if (!self->machine_->Restore(std::string(static_cast<const char*>(buf->base), buf->len))) return RAFT_MALFORMED;
    raft_free(buf->base);
    return 0;
  }
};

struct RaftAdapter::Pending {
  union {
    struct raft_apply apply;
    struct raft_change change;
    struct raft_transfer transfer;
  };
  RaftAdapter* adapter = nullptr;
  Done done;
  // A round of proposals: one answer per entry, and the term they were made in.
  std::vector<Done> round;
  std::uint64_t term = 0;
  Pending() { std::memset(&transfer, 0, sizeof transfer); }
};

RaftAdapter::RaftAdapter(std::shared_ptr<IntrameshStateMachine> machine, Hooks hooks)
    : machine_(std::move(machine)), hooks_(std::move(hooks)), fsm_(std::make_unique<raft_fsm>()) {
  std::memset(fsm_.get(), 0, sizeof(raft_fsm));
  fsm_->version = 1;
  fsm_->data = this;
  fsm_->apply = &RaftAdapterCallbacks::Apply;
  fsm_->snapshot = &RaftAdapterCallbacks::Snapshot;
  fsm_->restore = &RaftAdapterCallbacks::Restore;
}

RaftAdapter::~RaftAdapter() = default;

raft_fsm* RaftAdapter::Fsm() { return fsm_.get(); }

void RaftAdapter::SetSnapshotPolicy(unsigned threshold, unsigned trailing) {
  snapshot_threshold_ = threshold;
  snapshot_trailing_ = trailing;
  if (raft_ != nullptr) {
    raft_set_snapshot_threshold(raft_, threshold);
    raft_set_snapshot_trailing(raft_, trailing);
  }
}

void RaftAdapter::SetOwnAux(std::string aux) { own_aux_ = std::move(aux); }

void RaftAdapter::Attach(raft* r) {
  raft_ = r;
  attached_at_ = r->io->time(r->io);
  seen_configuration_index_ = 0;
  raft_set_snapshot_threshold(r, snapshot_threshold_);
  raft_set_snapshot_trailing(r, snapshot_trailing_);
  Poll();
}

void RaftAdapter::Detach() {
  if (adding_) FinishAdd(kCancelled);
  raft_ = nullptr;
  std::vector<Proposal> proposals;
  proposals.swap(proposals_);
  for (Proposal& proposal : proposals) proposal.done(kCancelled, 0);
  std::map<std::uint64_t, Awaited> awaited;
  awaited.swap(awaited_);
  for (auto& [index, waiting] : awaited) waiting.done(kCancelled, 0);
  own_aux_pending_ = false;
  std::lock_guard lock(view_lock_);
  view_ = std::make_shared<const View>();
}

bool RaftAdapter::IsLeader() const { return raft_ != nullptr && raft_state(raft_) == RAFT_LEADER; }

std::vector<RaftAdapter::Member> RaftAdapter::CurrentMembers() const {
  std::vector<Member> members;
  if (raft_ == nullptr) return members;
  const auto aux = machine_->AuxRecords();
  for (unsigned i = 0; i < raft_->configuration.n; ++i) {
    const raft_server& server = raft_->configuration.servers[i];
    Member member{server.id, server.address != nullptr ? server.address : "", server.role == RAFT_VOTER, {}};
    const auto found = aux.find(static_cast<std::int32_t>(server.id));
    if (found != aux.end()) member.aux = found->second;
    members.push_back(std::move(member));
  }
  return members;
}

void RaftAdapter::CheckConfiguration() {
  if (raft_ == nullptr) return;
  // A committed configuration lies at or below the commit index. After a
  // snapshot installed through the library's in-memory transport the index
  // has been seen unset (heap garbage): an index beyond what was committed is
  // not taken for a configuration, or it would become the state's applied
  // index.
  if (raft_->configuration_uncommitted_index == 0 && raft_->configuration_index > seen_configuration_index_ &&
      raft_->configuration_index <= raft_->commit_index) {
    seen_configuration_index_ = raft_->configuration_index;
    std::set<std::int32_t> ids;
    for (unsigned i = 0; i < raft_->configuration.n; ++i) {
      ids.insert(static_cast<std::int32_t>(raft_->configuration.servers[i].id));
    }
    machine_->CommitConfig(raft_->configuration_index, ids);
    if (hooks_.configuration_committed) hooks_.configuration_committed(raft_->configuration_index, CurrentMembers());
  }
  bool member = false;
  for (unsigned i = 0; i < raft_->configuration.n; ++i) member |= raft_->configuration.servers[i].id == raft_->id;
  if (was_member_ && !member && raft_->configuration.n > 0) {
    LOG(WARNING) << "RaftWorker: removed from the cluster";
    if (hooks_.removed) hooks_.removed();
  }
  was_member_ = member;
}

void RaftAdapter::Poll() {
  if (raft_ == nullptr) return;
  AnswerApplied();
  CheckConfiguration();
  FinishPromotion();
  if (IsLeader() && !own_aux_.empty() && !own_aux_pending_ &&
      machine_->AuxOf(static_cast<std::int32_t>(raft_->id)) != own_aux_) {
    own_aux_pending_ = true;
    Apply(IntrameshStateMachine::AuxCommand(static_cast<std::int32_t>(raft_->id), own_aux_),
          [this](int, std::uint64_t) { own_aux_pending_ = false; });
  }
  SubmitProposals();
  if (raft_ != nullptr) Publish();
}

bool RaftAdapter::QuorumContact(const View& view, std::uint64_t max_age_ms) {
  if (view.members.size() <= 1) return true;
  std::size_t voters = 0;
  bool self_votes = false;
  for (const Member& member : view.members) {
    if (!member.voter) continue;
    ++voters;
    self_votes = self_votes || member.id == view.id;
  }
  if (view.attached && view.role == kLeader && view.leader_id == view.id) {
    std::size_t count = self_votes ? 1 : 0;
    for (const Member& member : view.members) {
      if (!member.voter || member.id == view.id) continue;
      const auto age = view.response_age_ms.find(member.id);
      if (age != view.response_age_ms.end() && age->second <= max_age_ms) ++count;
    }
    return 2 * count > voters;
  }
  if (!view.attached || view.leader_id == 0) return false;
  return view.leader_id == view.id ? view.role == kLeader : view.leader_alive;
}

void RaftAdapter::Publish() {
  View view;
  view.attached = true;
  view.id = raft_->id;
  view.role = raft_state(raft_);
  view.term = raft_->current_term;
  const char* address = nullptr;
  raft_id leader = 0;
  raft_leader(raft_, &leader, &address);
  view.leader_id = leader;
  const std::uint64_t now = raft_->io->time(raft_->io);
  view.members = CurrentMembers();
  if (view.role == RAFT_LEADER) {
    view.leader_alive = true;
    for (const Member& member : view.members) {
      if (member.id == raft_->id) continue;
      // A peer not heard from yet counts from the moment this run began.
      const auto heard = last_heard_.find(member.id);
      view.response_age_ms[member.id] = now - (heard != last_heard_.end() ? heard->second : attached_at_);
    }
  } else if (view.role == RAFT_FOLLOWER && leader != 0) {
    view.leader_alive = now - raft_->election_timer_start < raft_->election_timeout;
  }
  view.configuration_index = raft_->configuration_index;
  view.commit_index = raft_->commit_index;
  view.last_applied = raft_->last_applied;
  view.last_index = raft_last_index(raft_);
  const auto same = [](const Member& a, const Member& b) {
    return a.id == b.id && a.address == b.address && a.voter == b.voter && a.aux == b.aux;
  };
  bool members_changed = false;
  {
    std::lock_guard lock(view_lock_);
    const View& last = *view_;
    members_changed = !std::equal(view.members.begin(), view.members.end(), last.members.begin(), last.members.end(), same);
  }
  // Never reset, not even by a Detach, so that a version names one list.
  if (members_changed) ++members_version_;
  view.members_version = members_version_;
  {
    // Built outside the lock, so that a reader never waits for it.
    auto published = std::make_shared<const View>(std::move(view));
    std::lock_guard lock(view_lock_);
    view_ = std::move(published);
  }
  // A member record applied this round reached the machine before the view:
  // whoever read the members when the machine told its change may have read
  // the old ones, so the new ones are told again.
  if (members_changed && hooks_.members_changed) hooks_.members_changed();
}

RaftAdapter::View RaftAdapter::view() const { return *SharedView(); }

RaftAdapter::ViewPtr RaftAdapter::SharedView() const {
  std::lock_guard lock(view_lock_);
  return view_;
}

void RaftAdapter::NoteResponse(std::uint64_t from) {
  if (raft_ != nullptr && hooks_.now_ms) last_heard_[from] = hooks_.now_ms();
}

void RaftAdapter::Apply(std::string command, Done done) {
  if (raft_ == nullptr) return done(kCancelled, 0);
  proposals_.push_back({std::move(command), std::move(done)});
}

void RaftAdapter::SubmitProposals() {
  while (!proposals_.empty()) {
    if (raft_ == nullptr) break;
    if (RoundsInFlight() >= kRoundsInFlight) break;
    std::size_t count = 0;
    std::size_t bytes = 0;
    while (count < proposals_.size() && count < kRoundEntries &&
           (count == 0 || bytes + proposals_[count].command.size() <= kRoundBytes)) {
      bytes += proposals_[count].command.size();
      ++count;
    }
    std::vector<Proposal> round(std::make_move_iterator(proposals_.begin()),
                                std::make_move_iterator(proposals_.begin() + static_cast<std::ptrdiff_t>(count)));
    proposals_.erase(proposals_.begin(), proposals_.begin() + static_cast<std::ptrdiff_t>(count));
    std::vector<raft_buffer> buffers(count);
    bool allocated = true;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& command = round[i].command;
      buffers[i].len = command.size();
      buffers[i].base = raft_malloc(command.empty() ? 1 : command.size());
      allocated &= buffers[i].base != nullptr;
      if (buffers[i].base != nullptr && !command.empty()) std::memcpy(buffers[i].base, command.data(), command.size());
    }
    auto* pending = new Pending;
    pending->adapter = this;
    pending->term = raft_->current_term;
    for (Proposal& proposal : round) pending->round.push_back(std::move(proposal.done));
    pending->apply.data = pending;
    const int rv = !allocated ? RAFT_NOMEM
                              : raft_apply(raft_, &pending->apply, buffers.data(), static_cast<unsigned>(count),
                                           [](struct raft_apply* request, int status, void*) {
                                             auto* pending = static_cast<Pending*>(request->data);
                                             RaftAdapter* self = pending->adapter;
                                             std::vector<Done> answers = std::move(pending->round);
                                             const std::uint64_t term = pending->term;
                                             const std::uint64_t first = request->index;
                                             delete pending;
                                             for (std::size_t i = 0; i < answers.size(); ++i) {
                                               if (status != 0) {
                                                 answers[i](CodeOf(status), 0);
                                               } else if (i == 0) {
                                                 // The library answers once the round's first entry is applied.
                                                 answers[i](kOk, first);
                                               } else {
                                                 self->Answer(first + i, term, std::move(answers[i]));
                                               }
                                             }
                                           });
    if (rv == 0) {
      rounds_.push_back(raft_last_index(raft_));
    } else {
      for (raft_buffer& buffer : buffers) raft_free(buffer.base);
      std::vector<Done> answers = std::move(pending->round);
      delete pending;
      // Refused at once: nothing of the round was appended.
      const int code = rv == RAFT_NOTLEADER ? kNoLeader : CodeOf(rv);
      for (Done& answer : answers) answer(code, 0);
    }
  }
  if (raft_ == nullptr) {
    std::vector<Proposal> proposals;
    proposals.swap(proposals_);
    for (Proposal& proposal : proposals) proposal.done(kCancelled, 0);
  }
}

std::size_t RaftAdapter::RoundsInFlight() {
  if (!IsLeader() || raft_->current_term != rounds_term_) {
    rounds_.clear();
    rounds_term_ = IsLeader() ? raft_->current_term : 0;
  }
  while (!rounds_.empty() && rounds_.front() <= raft_->commit_index) rounds_.pop_front();
  return rounds_.size();
}

void RaftAdapter::Answer(std::uint64_t index, std::uint64_t term, Done done) {
  if (raft_ == nullptr) return done(kCancelled, 0);
  awaited_.emplace(index, Awaited{term, std::move(done)});
  AnswerApplied();
}

void RaftAdapter::AnswerApplied() {
  while (!awaited_.empty()) {
    auto first = awaited_.begin();
    // Entries of this leader's own term at or below the applied index are its
    // own; once it no longer leads in that term, what lies there is unknown.
    const bool same_leader = IsLeader() && raft_->current_term == first->second.term;
    if (same_leader && first->first > raft_->last_applied) return;
    Done done = std::move(first->second.done);
    const std::uint64_t index = first->first;
    awaited_.erase(first);
    if (same_leader) {
      done(kOk, index);
    } else {
      done(kNotLeader, 0);
    }
  }
}

void RaftAdapter::Propose(std::string command, Done done) {
  if (raft_ == nullptr) return done(kCancelled, 0);
  if (IsLeader()) return Apply(std::move(command), std::move(done));
  const ViewPtr shared = SharedView();
  const View& current = *shared;
  if (current.leader_id == 0 || !current.leader_alive || !hooks_.send) return done(kNoLeader, 0);
  std::string address;
  for (const Member& member : current.members) {
    if (member.id == current.leader_id) address = member.address;
  }
  hooks_.send(current.leader_id, address, ForwardBody(command),
              [done = std::move(done)](std::optional<std::string> reply) {
                if (!reply || reply->size() < 12) return done(kTimeout, 0);
                const auto code = static_cast<std::int32_t>(GetLe(reply->data(), 4));
                if (code == kNotLeader && reply->size() > 12 && (*reply)[12] == kNothingAppended) {
                  return done(kNoLeader, 0);
                }
                done(code, GetLe(reply->data() + 4, 8));
              });
}

void RaftAdapter::Change(int kind, std::uint64_t id, const std::string& address, Done done) {
  if (raft_ == nullptr) return done(kCancelled, 0);
  auto* pending = new Pending;
  pending->adapter = this;
  pending->done = std::move(done);
  pending->change.data = pending;
  const auto finished = [](struct raft_change* request, int status) {
    auto* pending = static_cast<Pending*>(request->data);
    Done callback = std::move(pending->done);
    delete pending;
    callback(status == 0 ? kOk : CodeOf(status), 0);
  };
  int rv = RAFT_INVALID;
  switch (kind) {
    case kAddChange:
      rv = raft_add(raft_, &pending->change, id, address.c_str(), finished);
      break;
    case kPromoteChange:
      rv = raft_assign(raft_, &pending->change, id, RAFT_VOTER, finished);
      break;
    case kRemoveChange:
      rv = raft_remove(raft_, &pending->change, id, finished);
      break;
  }
  if (rv != 0) {
    Done callback = std::move(pending->done);
    delete pending;
    callback(CodeOf(rv), 0);
  }
}

void RaftAdapter::FinishAdd(int code) {
  if (!adding_) return;
  Done done = std::move(adding_->done);
  adding_.reset();
  if (done) done(code, 0);
}

// The promotion commits once a majority of the new configuration stored it,
// which need not include the promoted server. Until that server stores it, it
// takes itself for a server without a vote and refuses every vote asked of
// it: should the leader go then (a mesh of three that just took its third
// core), the other two never choose a leader, each waiting for the other. So
// the add is answered done only once the promoted server answered the entry,
// or once this server stops leading (the next leader has it to send). Without
// that answer within the add's own wait it is answered as timed out (the
// change stands; said as a WARNING), and asking the add again waits for the
// server's answer once more.
void RaftAdapter::Promote(std::uint64_t id) {
  Change(kPromoteChange, id, {}, [this, id](int code, std::uint64_t) {
    if (!adding_ || adding_->id != id) return;
    if (code != kOk || raft_ == nullptr) return FinishAdd(code);
    adding_->vote_index = raft_->configuration_index;
    adding_->vote_committed_at = raft_->io->time(raft_->io);
    FinishPromotion();
  });
}

void RaftAdapter::FinishPromotion() {
  if (!adding_ || adding_->vote_index == 0 || raft_ == nullptr) return;
  if (!IsLeader()) return FinishAdd(kOk);
  for (unsigned i = 0; i < raft_->configuration.n; ++i) {
    if (raft_->configuration.servers[i].id != adding_->id) continue;
    if (raft_->leader_state.progress[i].match_index >= adding_->vote_index) return FinishAdd(kOk);
  }
  if (raft_->io->time(raft_->io) - adding_->vote_committed_at < kVoteWaitMs) return;
  LOG(WARNING) << "RaftWorker: server " << adding_->id << " was given its vote at index " << adding_->vote_index
               << " but has not stored it after " << kVoteWaitMs
               << " ms; until it does it gives no vote, and should this leader go, a mesh that needs its vote "
                  "chooses no other; the add is answered as timed out, and asked again it waits for that server";
  FinishAdd(kTimeout);
}

// The index of the configuration that the voter id has not stored yet, as
// this leader's progress shows it, or 0 when it holds it (or this server does
// not lead).
std::uint64_t RaftAdapter::VoteNotStored(std::uint64_t id) const {
  if (!IsLeader()) return 0;
  for (unsigned i = 0; i < raft_->configuration.n; ++i) {
    if (raft_->configuration.servers[i].id != id || raft_->configuration.servers[i].role != RAFT_VOTER) continue;
    if (id == raft_->id) return 0;
    return raft_->leader_state.progress[i].match_index < raft_->configuration_index ? raft_->configuration_index : 0;
  }
  return 0;
}

void RaftAdapter::AddServer(std::uint64_t id, const std::string& address, const std::string& aux, Done done) {
  if (!IsLeader()) return done(kNotLeader, 0);
  if (adding_) return done(kServerBeingAdded, 0);
  if (raft_->configuration_uncommitted_index != 0) return done(kConfigNotCommitted, 0);
  // A server in the configuration without a vote was left there by an add
  // whose promotion gave up (the library stops promoting a server that does
  // not catch up within its rounds, as on a loaded host): it gets nothing
  // replicated as such, so it is invited again and promoted, not refused as
  // one that exists.
  bool spare = false;
  for (const Member& member : CurrentMembers()) {
    if (member.id != id) continue;
    if (member.voter) {
      // A voter whose add was answered as timed out, its vote not stored
      // yet: the add asked again waits for it as the first did.
      const std::uint64_t vote_index = VoteNotStored(id);
      if (vote_index == 0) return done(kServerExists, 0);
      adding_ = Adding{id, address, aux, std::move(done), vote_index, raft_->io->time(raft_->io)};
      return FinishPromotion();
    }
    spare = true;
  }
  adding_ = Adding{id, address, aux, std::move(done)};
  std::string body(1, kJoinMessage);
  PutLe(body, raft_->id, 8);
  PutLe(body, raft_->current_term, 8);
  const auto members = CurrentMembers();
  PutLe(body, members.size(), 4);
  for (const Member& member : members) {
    PutLe(body, member.id, 8);
    PutLe(body, member.address.size(), 4);
    body += member.address;
  }
  if (!hooks_.send) return FinishAdd(kFailed);
  hooks_.send(id, address, std::move(body), [this, id, spare](std::optional<std::string> reply) {
    if (!adding_ || adding_->id != id) return;
    if (!reply) return FinishAdd(kTimeout);
    if (*reply != kAccepted) return FinishAdd(kFailed);
    Apply(IntrameshStateMachine::AuxCommand(static_cast<std::int32_t>(id), adding_->aux),
          [this, id, spare](int code, std::uint64_t) {
            if (!adding_ || adding_->id != id) return;
            if (code != kOk) return FinishAdd(code);
            if (spare) return Promote(id);
            Change(kAddChange, id, adding_->address, [this, id](int code, std::uint64_t) {
              if (!adding_ || adding_->id != id) return;
              if (code != kOk) return FinishAdd(code);
              Promote(id);
            });
          });
  });
}

void RaftAdapter::RemoveServer(std::uint64_t id, Done done) {
  if (!IsLeader()) return done(kNotLeader, 0);
  if (id == raft_->id) return done(kCannotRemoveLeader, 0);
  std::string address;
  bool found = false;
  for (const Member& member : CurrentMembers()) {
    if (member.id == id) {
      address = member.address;
      found = true;
    }
  }
  if (!found) return done(kServerNotFound, 0);
  Change(kRemoveChange, id, {}, [this, id, address, done = std::move(done)](int code, std::uint64_t) {
    if (code == kOk && hooks_.send) {
      hooks_.send(id, address, std::string(1, kRemovedMessage), [](std::optional<std::string>) {});
    }
    done(code, 0);
  });
}

void RaftAdapter::UpdateAux(std::uint64_t id, const std::string& aux, Done done) {
  if (raft_ == nullptr) return done(kCancelled, 0);
  bool found = false;
  for (const Member& member : CurrentMembers()) found |= member.id == id;
  if (!found) return done(kServerNotFound, 0);
  // The node's own newest record is the one the leader keeps in place, not
  // the one it started with (which would undo every later change).
  if (id == raft_->id) own_aux_ = aux;
  if (machine_->AuxOf(static_cast<std::int32_t>(id)) == aux) return done(kOk, 0);
  if (IsLeader()) return Apply(IntrameshStateMachine::AuxCommand(static_cast<std::int32_t>(id), aux), std::move(done));
  // A follower describes only itself, through the leader (which takes from a
  // follower no other member's record).
  if (id != raft_->id) return done(kNotLeader, 0);
  Propose(IntrameshStateMachine::AuxCommand(static_cast<std::int32_t>(id), aux), std::move(done));
}

void RaftAdapter::YieldLeadership() {
  if (!IsLeader()) return;
  auto* pending = new Pending;
  pending->adapter = this;
  pending->transfer.data = pending;
  if (raft_transfer(raft_, &pending->transfer, 0,
                    [](struct raft_transfer* request) { delete static_cast<Pending*>(request->data); }) != 0) {
    delete pending;
  }
}

void RaftAdapter::HandlePeerMessage(std::uint64_t from, std::string body, std::function<void(std::string)> reply) {
  if (raft_ == nullptr || body.empty()) return reply(kRefused);
  const char kind = body[0];
  body.erase(0, 1);
  if (kind == kJoinMessage) return HandleJoin(from, body, std::move(reply));
  bool member = false;
  for (const Member& m : CurrentMembers()) member |= m.id == from;
  if (kind == kForwardMessage) {
    if (!member) {
      LOG(WARNING) << "RaftWorker: refused a forwarded proposal from server " << from << ", which is not a member";
      return reply(ForwardReply(kFailed, 0));
    }
    if (!IsLeader()) return reply(RefusedNotLeaderReply());
    return Apply(std::move(body), [reply = std::move(reply)](int code, std::uint64_t index) {
      reply(code == kNoLeader ? RefusedNotLeaderReply() : ForwardReply(code, index));
    });
  }
  if (kind == kRemovedMessage) {
    // Only the leader removes a server, so only its notice counts (the
    // transport has tied the sender's id to the connection).
    raft_id leader = 0;
    const char* leader_address = nullptr;
    raft_leader(raft_, &leader, &leader_address);
    if (!member || leader == 0 || from != leader) {
      LOG(WARNING) << "RaftWorker: ignored a removal notice from server " << from
                   << ", which does not lead the cluster";
      return reply(kRefused);
    }
    LOG(WARNING) << "RaftWorker: removed from the cluster";
    if (hooks_.removed) hooks_.removed();
    return reply(kAccepted);
  }
  reply(kRefused);
}

namespace {

// An invitation's bytes after its kind: leader, term, then each member's id
// and address.
std::optional<RaftAdapter::Invitation> ReadInvitation(const std::string& body) {
  if (body.size() < 20) return std::nullopt;
  RaftAdapter::Invitation invitation;
  invitation.leader = GetLe(body.data(), 8);
  invitation.term = GetLe(body.data() + 8, 8);
  const std::uint64_t count = GetLe(body.data() + 16, 4);
  std::size_t at = 20;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (body.size() - at < 12) return std::nullopt;
    const std::uint64_t id = GetLe(body.data() + at, 8);
    const std::size_t length = GetLe(body.data() + at + 8, 4);
    at += 12;
    if (body.size() - at < length) return std::nullopt;
    invitation.members[id] = body.substr(at, length);
    at += length;
  }
  return invitation;
}

}  // namespace

std::optional<RaftAdapter::Invitation> RaftAdapter::InvitationIn(const std::string& body) {
  if (body.empty() || body[0] != kJoinMessage) return std::nullopt;
  return ReadInvitation(body.substr(1));
}

std::string RaftAdapter::InvitationAnswer(bool accepted) { return accepted ? kAccepted : kRefused; }

bool RaftAdapter::InvitationAccepted(const std::string& answer) { return answer == kAccepted; }

void RaftAdapter::HandleJoin(std::uint64_t from, const std::string& body, std::function<void(std::string)> reply) {
  const auto invitation = ReadInvitation(body);
  if (!invitation) {
    LOG(WARNING) << "[NuRaft] receive an invalid JoinClusterRequest as the log entry value doesn't meet the requirements";
    return reply(kRefused);
  }
  const std::uint64_t leader = invitation->leader;
  const std::uint64_t term = invitation->term;
  std::map<std::uint64_t, std::string> theirs = invitation->members;
  theirs.erase(raft_->id);
  if (leader != from) return reply(kRefused);
  if (raft_->configuration.n >= 2) {
    std::map<std::uint64_t, std::string> ours;
    for (const Member& member : CurrentMembers()) {
      if (member.id != raft_->id) ours[member.id] = member.address;
    }
    if (ours == theirs) {
      LOG(INFO) << "[NuRaft] this server is already in the cluster and request is from the same cluster, accepting";
      return reply(kAccepted);
    }
    LOG(INFO) << "[NuRaft] this server is already in a cluster and request is from a different cluster, rejecting";
    return reply(kRefused);
  }
  if (adding_) {
    if (leader < raft_->id) {
      LOG(WARNING) << "[NuRaft] Race condition detected: I (id " << raft_->id << ") am adding server " << adding_->id
                   << ", but detected incoming join request from lower ID " << leader
                   << ". Yielding (cancelling my operation) to join them.";
      FinishAdd(kCancelled);
    } else {
      LOG(WARNING) << "[NuRaft] Race condition detected: I (id " << raft_->id << ") am adding server " << adding_->id
                   << ", and detected incoming join request from higher ID " << leader
                   << ". Rejecting them so they can yield and join me.";
      return reply(kRefused);
    }
  }
  LOG(INFO) << "[NuRaft] got join cluster req from leader " << leader;
  const std::uint64_t last = raft_last_index(raft_);
  if (last == 0 && machine_->last_commit_index() == 0) return reply(kAccepted);
  // A server that ran on its own holds a log of its own from index 1; the
  // leader's log must replace it whole.
  const auto kept = [leader, last] {
    LOG(WARNING) << "[NuRaft] joining leader " << leader << ": could not discard this server's own log up to "
                 << last << "; keeping it";
  };
  if (!hooks_.restart_empty) {
    kept();
    return reply(kRefused);
  }
  // Answered once the log is gone: the state goes with it, and only then,
  // as a log that could not be emptied keeps this server what it was.
  hooks_.restart_empty(term, [this, leader, last, kept, reply = std::move(reply)](bool emptied) {
    if (!emptied) {
      kept();
      return reply(kRefused);
    }
    machine_->DiscardForJoin();
    LOG(INFO) << "[NuRaft] joining leader " << leader << ": discarded this server's own log up to " << last
              << " and its state";
    reply(kAccepted);
  });
}

std::string RaftAdapter::ForwardBody(const std::string& command) { return std::string(1, kForwardMessage) + command; }

std::optional<std::string> RaftAdapter::ForwardedCommand(const std::string& body) {
  if (body.empty() || body[0] != kForwardMessage) return std::nullopt;
  return body.substr(1);
}

std::string RaftAdapter::ForwardRefused() { return ForwardReply(kFailed, 0); }

int RaftAdapter::CodeOf(int raft_error) {
  switch (raft_error) {
    case 0:
      return kOk;
    case RAFT_NOTLEADER:
    case RAFT_LEADERSHIPLOST:
      return kNotLeader;
    case RAFT_CANTCHANGE:
      return kConfigNotCommitted;
    case RAFT_DUPLICATEID:
    case RAFT_DUPLICATEADDRESS:
      return kServerExists;
    case RAFT_BADID:
      return kServerNotFound;
    case RAFT_SHUTDOWN:
    case RAFT_CANCELED:
      return kCancelled;
    case RAFT_NOCONNECTION:
      return kTimeout;
    default:
      return kFailed;
  }
}

std::string RaftAdapter::CodeText(int code) {
  switch (code) {
    case 0: return "Ok.";
    case -1: return "Request cancelled.";
    case -2: return "Request timeout.";
    case -3: return "This node is not a leader.";
    case -4: return "Invalid request.";
    case -5: return "Server already exists in the cluster.";
    case -6: return "Previous configuration change has not been committed yet.";
    case -7: return "Other server is being added.";
    case -8: return "Cannot find server.";
    case -9: return "Cannot remove leader.";
    case -10: return "Server is leaving.";
    case -11: return "The current term does not match the expected term.";
    case -12: return "This node is not a leader.";
    case -10000: return "Operation is in progress and the result does not exist yet.";
    case -32768: return "Failed.";
    default: return "Unknown (" + std::to_string(code) + ").";
  }
}
