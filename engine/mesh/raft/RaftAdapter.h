#pragma once

// The one seam to the C consensus library. It drives a `struct raft` that
// someone else owns (the engine's loop or a test cluster) and offers the calls
// the Raft node needs: proposals with a result, adding and removing servers,
// member records, leadership transfer, and a published view for queries.
// Everything but View() runs on the thread that drives the raft instance.
//
// A leader hands the library its proposals in rounds, each as soon as it is
// polled, pipelined behind the uncommitted ones; while kRoundsInFlight rounds
// of its term are uncommitted the next proposals wait, and go together once
// the first commits (or fail once the leader stops leading).
//
// Beside the library's own messages the adapter exchanges a few of its own
// with peers (Send and HandlePeerMessage): the invitation a leader sends a
// server before adding it, proposals forwarded from a follower to the leader,
// and the notice to a removed server.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mesh/raft/IntrameshStateMachine.h"

struct raft;
struct raft_fsm;

class RaftAdapter {
 public:
  // A leader's rounds in flight at once: a round goes out as soon as its
  // proposals reach the loop, without waiting for the commit of the one
  // before (appends are pipelined to the followers, whose syncs follow one
  // another), and only past this many does what arrives wait and go with the
  // next, so that a busy mesh still makes full rounds (one message to each
  // follower and one sync each).
  static constexpr std::size_t kRoundsInFlight = 2;

  // Result codes, numbered as the node reports them.
  enum Code : int {
    kOk = 0,
    kCancelled = -1,
    kTimeout = -2,
    kNotLeader = -3,
    kInvalid = -4,
    kServerExists = -5,
    kConfigNotCommitted = -6,
    kServerBeingAdded = -7,
    kServerNotFound = -8,
    kCannotRemoveLeader = -9,
    // A proposal that reached no leader and so was never appended (no live
    // leader known here, or the one it was forwarded to no longer led): it
    // may be proposed again. kNotLeader leaves that unknown.
    kNoLeader = -12,
    kFailed = -32768,
  };

  enum Role : int { kFollower = 1, kCandidate = 2, kLeader = 3 };

  struct Member {
    std::uint64_t id = 0;
    std::string address;
    bool voter = true;
    std::string aux;
  };

  // What queries read: published by Poll on the driving thread.
  struct View {
    bool attached = false;
    std::uint64_t id = 0;
    int role = 0;
    std::uint64_t term = 0;
    std::uint64_t leader_id = 0;
    bool leader_alive = false;
    std::vector<Member> members;
    std::uint64_t configuration_index = 0;
    std::uint64_t commit_index = 0;
    std::uint64_t last_applied = 0;
    std::uint64_t last_index = 0;
    // Leader only: milliseconds since each peer last answered.
    std::map<std::uint64_t, std::uint64_t> response_age_ms;
    // Grows whenever the published members change, so that a reader can keep
    // what it derived from them until it does.
    std::uint64_t members_version = 0;
  };
  using ViewPtr = std::shared_ptr<const View>;
  // Whether the node of the view is in touch with a majority of the voters:
  // alone, yes; a leader counts itself and every voting
  // peer that answered within max_age_ms (spares and standbys vote in
  // nothing, so they neither make nor break a majority); a follower, while it
  // hears a live leader.
  static bool QuorumContact(const View& view, std::uint64_t max_age_ms);

  struct Hooks {
    // Sends an adapter message; reply gets the answer, or nothing when the
    // peer could not be reached. The reply arrives on the driving thread.
    std::function<void(std::uint64_t to, const std::string& address, std::string body,
                       std::function<void(std::optional<std::string>)> reply)>
        send;
    // Restarts the raft instance with an empty log at the term (this server
    // joins another cluster) and then calls done: false when the log could
    // not be emptied, the instance started again on it as it was.
    std::function<void(std::uint64_t term, std::function<void(bool)> done)> restart_empty;
    // This server was removed from the cluster.
    std::function<void()> removed;
    // A configuration was committed: the saved cluster follows it.
    std::function<void(std::uint64_t index, const std::vector<Member>&)> configuration_committed;
    // Milliseconds of the driving clock.
    std::function<std::uint64_t()> now_ms;
    // The published members changed (one joined or left, its address or
    // record came): told once the view holds them, so a reader of the view
    // that this wakes sees them.
    std::function<void()> members_changed;
  };

  using Done = std::function<void(int code, std::uint64_t index)>;

  // The invitation a leader sends a server before adding it: the leader, its
  // term and the members of its cluster with their addresses.
  struct Invitation {
    std::uint64_t leader = 0;
    std::uint64_t term = 0;
    std::map<std::uint64_t, std::string> members;
  };

  RaftAdapter(std::shared_ptr<IntrameshStateMachine> machine, Hooks hooks);
  ~RaftAdapter();
  RaftAdapter(const RaftAdapter&) = delete;
  RaftAdapter& operator=(const RaftAdapter&) = delete;

  // The state machine interface to give raft_init.
  raft_fsm* Fsm();
  // Starts driving the instance (after raft_init); Detach before it closes.
  void Attach(raft* r);
  void Detach();
  raft* Raft() const { return raft_; }

  // Appends a mesh command; done gets the code and, on success, its index,
  // once the entry is committed and applied. On a follower the proposal goes
  // to the leader. A leader gathers the proposals of a round of the driving
  // loop and hands them to the library together at the next Poll: one log
  // append, one sync and one message per follower for the round.
  void Propose(std::string command, Done done);
  // Invites, records and adds a voting server (leader only); a server left
  // in the configuration without a vote is invited again and promoted.
  void AddServer(std::uint64_t id, const std::string& address, const std::string& aux, Done done);
  void RemoveServer(std::uint64_t id, Done done);
  // A new member record for the server (an equal one is done at once). The
  // leader commits it; a follower hands its own record to the leader.
  void UpdateAux(std::uint64_t id, const std::string& aux, Done done);
  // Hands leadership to a voting follower of the library's choice.
  void YieldLeadership();
  // An adapter message from a peer; reply is called once with the answer.
  void HandlePeerMessage(std::uint64_t from, std::string body, std::function<void(std::string)> reply);
  // The io saw a message from the peer.
  void NoteResponse(std::uint64_t from);
  // After every event of the driving loop: the round's proposals, answers to
  // applied ones, committed configurations and the view.
  void Poll();

  View view() const;
  // The published view itself, shared rather than copied: for readers on a
  // hot path.
  ViewPtr SharedView() const;
  const std::shared_ptr<IntrameshStateMachine>& machine() const { return machine_; }

  // The node message that carries a proposal to the leader, the proposal a
  // node message carries (nothing when it carries none), and the answer
  // that refuses it.
  static std::string ForwardBody(const std::string& command);
  static std::optional<std::string> ForwardedCommand(const std::string& body);
  static std::string ForwardRefused();
  // The invitation a node message carries, when it is one that reads whole.
  static std::optional<Invitation> InvitationIn(const std::string& body);
  // The answer to an invitation, and whether an answer accepts one.
  static std::string InvitationAnswer(bool accepted);
  static bool InvitationAccepted(const std::string& answer);
  // The library's error code as a result code.
  static int CodeOf(int raft_error);
  // The text of a result code.
  static std::string CodeText(int code);

  // Snapshot and trailing entries of the log (the library's defaults are
  // lower); tests make them small.
  void SetSnapshotPolicy(unsigned threshold, unsigned trailing);
  // This server's own member record, which the adapter commits whenever it
  // leads and the replicated one differs.
  void SetOwnAux(std::string aux);

 private:
  struct Pending;
  enum ChangeKind { kAddChange, kPromoteChange, kRemoveChange };
  friend struct RaftAdapterCallbacks;

  // A leader's round of proposals, and the answer to one of them.
  struct Proposal {
    std::string command;
    Done done;
  };
  struct Awaited {
    std::uint64_t term = 0;
    Done done;
  };
  // Proposals per round: as many as one message carries comfortably.
  static constexpr std::size_t kRoundEntries = 128;
  static constexpr std::size_t kRoundBytes = 1 << 20;

  bool IsLeader() const;
  void SubmitProposals();
  // This leader's rounds of its current term not committed yet.
  std::size_t RoundsInFlight();
  void Answer(std::uint64_t index, std::uint64_t term, Done done);
  void AnswerApplied();
  void CheckConfiguration();
  void Publish();
  void Apply(std::string command, Done done);
  void Change(int kind, std::uint64_t id, const std::string& address, Done done);
  void FinishAdd(int code);
  // Gives the server being added its vote; the add is answered once the
  // server itself holds the configuration that gives it (FinishPromotion).
  void Promote(std::uint64_t id);
  void FinishPromotion();
  std::uint64_t VoteNotStored(std::uint64_t id) const;
  void HandleJoin(std::uint64_t from, const std::string& body, std::function<void(std::string)> reply);
  std::vector<Member> CurrentMembers() const;

  std::shared_ptr<IntrameshStateMachine> machine_;
  Hooks hooks_;
  std::unique_ptr<raft_fsm> fsm_;
  raft* raft_ = nullptr;
  std::uint64_t seen_configuration_index_ = 0;
  bool was_member_ = false;
  std::map<std::uint64_t, std::uint64_t> last_heard_;
  std::uint64_t attached_at_ = 0;
  unsigned snapshot_threshold_ = 1000;
  unsigned snapshot_trailing_ = 1000;

  // The server being added, while its invitation or change is under way.
  struct Adding {
    std::uint64_t id = 0;
    std::string address;
    std::string aux;
    Done done;
    // Once its promotion is committed: the index of the configuration that
    // gives it its vote, and when that was committed.
    std::uint64_t vote_index = 0;
    std::uint64_t vote_committed_at = 0;
  };
  std::optional<Adding> adding_;
  // Proposals of this round, not yet handed to the library.
  std::vector<Proposal> proposals_;
  // Entries the library accepted whose answer waits for their apply, by index.
  std::map<std::uint64_t, Awaited> awaited_;
  // The last index of each uncommitted round of this leader, and its term.
  std::deque<std::uint64_t> rounds_;
  std::uint64_t rounds_term_ = 0;
  std::string own_aux_;
  bool own_aux_pending_ = false;

  std::uint64_t members_version_ = 0;
  mutable std::mutex view_lock_;
  ViewPtr view_ = std::make_shared<const View>();
};
