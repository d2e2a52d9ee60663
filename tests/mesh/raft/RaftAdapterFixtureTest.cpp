// The adapter over a deterministic in-memory cluster of the consensus library:
// proposals and their indexes, forwarding, partitions, kills and revivals,
// snapshots for laggards, adding and removing servers, and the result codes.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <raft.h>
#include <raft/fixture.h>
}

#include "mesh/raft/IntrameshStateMachine.h"
#include "mesh/raft/MeshStateStore.h"
#include "mesh/raft/RaftAdapter.h"
#include "mesh_state.pb.h"

namespace {

std::string IdentityCommand(int instance, const std::string& uri) {
  audio_worker::MeshEntry entry;
  entry.mutable_set_member_identity()->set_instance_id(instance);
  entry.mutable_set_member_identity()->set_core_uri(uri);
  return IntrameshStateMachine::MeshCommand(MeshStateStore::EncodeEntry(entry));
}

class Cluster {
 public:
  struct Node {
    std::shared_ptr<MeshStateStore> store = std::make_shared<MeshStateStore>("");
    std::shared_ptr<IntrameshStateMachine> machine = std::make_shared<IntrameshStateMachine>(store, nullptr);
    std::unique_ptr<RaftAdapter> adapter;
    bool removed = false;
    // The members the view held each time a change of them was told.
    std::vector<std::vector<RaftAdapter::Member>> told;
  };

  explicit Cluster(unsigned voters, unsigned threshold = 1000, unsigned trailing = 1000)
      : threshold_(threshold), trailing_(trailing) {
    EXPECT_EQ(raft_fixture_initialize(&f_), 0);
    for (unsigned i = 0; i < voters; ++i) Grow();
    raft_configuration configuration;
    EXPECT_EQ(raft_fixture_configuration(&f_, voters, &configuration), 0);
    EXPECT_EQ(raft_fixture_bootstrap(&f_, &configuration), 0);
    raft_configuration_close(&configuration);
    EXPECT_EQ(raft_fixture_start(&f_), 0);
  }
  ~Cluster() {
    for (auto& node : nodes_) node->adapter->Detach();
    raft_fixture_close(&f_);
  }

  // A new empty server, started but in no configuration yet.
  unsigned Grow() {
    const unsigned i = static_cast<unsigned>(nodes_.size());
    auto node = std::make_unique<Node>();
    Node* raw = node.get();
    RaftAdapter::Hooks hooks;
    hooks.send = [this, i](std::uint64_t to, const std::string&, std::string body,
                           std::function<void(std::optional<std::string>)> reply) {
      messages_.push_back({i, static_cast<unsigned>(to - 1), std::move(body), std::move(reply)});
    };
    hooks.removed = [raw] { raw->removed = true; };
    hooks.now_ms = [this] { return raft_fixture_time(&f_); };
    hooks.members_changed = [raw] { raw->told.push_back(raw->adapter->view().members); };
    node->adapter = std::make_unique<RaftAdapter>(node->machine, std::move(hooks));
    node->adapter->SetSnapshotPolicy(threshold_, trailing_);
    const bool late = !nodes_.empty() && started();
    EXPECT_EQ(raft_fixture_grow(&f_, node->adapter->Fsm()), 0);
    nodes_.push_back(std::move(node));
    nodes_[i]->adapter->Attach(raft_fixture_get(&f_, i));
    if (late) {
      EXPECT_EQ(raft_start(raft_fixture_get(&f_, i)), 0);
    }
    return i;
  }

  bool started() const { return raft_fixture_get(const_cast<raft_fixture*>(&f_), 0)->state != RAFT_UNAVAILABLE; }

  // Steps the cluster (and the adapters' own messages) until the condition
  // holds or the simulated time is up.
  bool RunUntil(const std::function<bool()>& done, unsigned max_ms = 10000) {
    const raft_time end = raft_fixture_time(&f_) + max_ms;
    while (raft_fixture_time(&f_) < end) {
      raft_fixture_step(&f_);
      Deliver();
      for (auto& node : nodes_) node->adapter->Poll();
      if (done()) return true;
    }
    return done();
  }
  void RunFor(unsigned ms) {
    RunUntil([] { return false; }, ms);
  }

  int Leader() {
    for (unsigned i = 0; i < nodes_.size(); ++i) {
      if (raft_fixture_alive(&f_, i) && raft_state(raft_fixture_get(&f_, i)) == RAFT_LEADER && !cut_off(i)) return i;
    }
    return -1;
  }
  bool RunUntilLeader() {
    return RunUntil([this] { return Leader() >= 0; });
  }

  // Proposes through node i and steps until the result arrives.
  std::pair<int, std::uint64_t> Propose(unsigned i, std::string command, unsigned max_ms = 10000) {
    std::optional<std::pair<int, std::uint64_t>> result;
    nodes_[i]->adapter->Propose(std::move(command), [&](int code, std::uint64_t index) { result = {code, index}; });
    RunUntil([&] { return result.has_value(); }, max_ms);
    return result.value_or(std::pair<int, std::uint64_t>{RaftAdapter::kTimeout, 0});
  }
  int Add(unsigned leader, unsigned joiner) {
    std::optional<int> result;
    nodes_[leader]->adapter->AddServer(joiner + 1, std::to_string(joiner + 1), "{\"name\":\"n" + std::to_string(joiner + 1) + "\"}",
                                       [&](int code, std::uint64_t) { result = code; });
    RunUntil([&] { return result.has_value(); }, 30000);
    return result.value_or(RaftAdapter::kTimeout);
  }
  int Remove(unsigned leader, unsigned gone) {
    std::optional<int> result;
    nodes_[leader]->adapter->RemoveServer(gone + 1, [&](int code, std::uint64_t) { result = code; });
    RunUntil([&] { return result.has_value(); }, 30000);
    return result.value_or(RaftAdapter::kTimeout);
  }

  // Cuts node i off from every other node, both ways.
  void Isolate(unsigned i) {
    isolated_.insert(i);
    for (unsigned j = 0; j < nodes_.size(); ++j) {
      if (j == i) continue;
      raft_fixture_disconnect(&f_, i, j);
      raft_fixture_disconnect(&f_, j, i);
    }
  }
  void Heal(unsigned i) {
    isolated_.erase(i);
    for (unsigned j = 0; j < nodes_.size(); ++j) {
      if (j == i) continue;
      raft_fixture_reconnect(&f_, i, j);
      raft_fixture_reconnect(&f_, j, i);
    }
  }
  // Cuts or restores the consensus library's messages between nodes a and b,
  // both ways; the adapters' own messages (invitations) still pass.
  void CutConsensus(unsigned a, unsigned b) {
    raft_fixture_disconnect(&f_, a, b);
    raft_fixture_disconnect(&f_, b, a);
  }
  void HealConsensus(unsigned a, unsigned b) {
    raft_fixture_reconnect(&f_, a, b);
    raft_fixture_reconnect(&f_, b, a);
  }
  void Kill(unsigned i) { raft_fixture_kill(&f_, i); }
  void Revive(unsigned i) { raft_fixture_revive(&f_, i); }
  bool cut_off(unsigned i) const { return isolated_.contains(i); }

  bool StoresEqual(const std::vector<unsigned>& which) {
    const std::string first = nodes_[which.front()]->store->Serialize();
    for (unsigned i : which) {
      if (nodes_[i]->store->Serialize() != first) return false;
    }
    return true;
  }
  bool AllApplied(const std::vector<unsigned>& which, std::uint64_t index) {
    for (unsigned i : which) {
      if (raft_fixture_get(&f_, i)->last_applied < index) return false;
    }
    return true;
  }

  Node& node(unsigned i) { return *nodes_[i]; }
  raft* r(unsigned i) { return raft_fixture_get(&f_, i); }
  raft_fixture* fixture() { return &f_; }

 private:
  struct Message {
    unsigned from;
    unsigned to;
    std::string body;
    std::function<void(std::optional<std::string>)> reply;
  };
  bool Reachable(unsigned a, unsigned b) {
    return b < nodes_.size() && raft_fixture_alive(&f_, a) && raft_fixture_alive(&f_, b) && !cut_off(a) &&
           !cut_off(b);
  }
  void Deliver() {
    std::deque<Message> now;
    now.swap(messages_);
    for (Message& message : now) {
      if (!Reachable(message.from, message.to)) {
        message.reply(std::nullopt);
        continue;
      }
      const unsigned from = message.from;
      const unsigned to = message.to;
      auto reply = std::move(message.reply);
      nodes_[to]->adapter->HandlePeerMessage(from + 1, std::move(message.body),
                                             [this, from, to, reply](std::string answer) {
                                               if (Reachable(to, from)) {
                                                 reply(std::move(answer));
                                               } else {
                                                 reply(std::nullopt);
                                               }
                                             });
    }
  }

  raft_fixture f_{};
  unsigned threshold_;
  unsigned trailing_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::deque<Message> messages_;
  std::set<unsigned> isolated_;
};

TEST(RaftAdapterFixture, CommitsGiveTheirIndexOnLeaderAndFollowerAndStoresAgree) {
  Cluster cluster(3);
  ASSERT_TRUE(cluster.RunUntilLeader());
  const unsigned leader = static_cast<unsigned>(cluster.Leader());
  const unsigned follower = (leader + 1) % 3;

  const auto [code, index] = cluster.Propose(leader, IdentityCommand(1, "orvex://one"));
  ASSERT_EQ(code, RaftAdapter::kOk);
  EXPECT_GT(index, 0u);
  // The store applied the entry at the index the proposal was given.
  EXPECT_EQ(cluster.node(leader).store->AppliedIndex(), index);

  const auto [forwarded_code, forwarded_index] = cluster.Propose(follower, IdentityCommand(2, "orvex://two"));
  ASSERT_EQ(forwarded_code, RaftAdapter::kOk);
  EXPECT_GT(forwarded_index, index);

  ASSERT_TRUE(cluster.RunUntil([&] { return cluster.AllApplied({0, 1, 2}, forwarded_index); }));
  EXPECT_TRUE(cluster.StoresEqual({0, 1, 2}));
  EXPECT_EQ(cluster.node(follower).store->Get().member_core_uris().at(2), "orvex://two");

  const RaftAdapter::View view = cluster.node(follower).adapter->view();
  EXPECT_EQ(view.leader_id, leader + 1);
  EXPECT_TRUE(view.leader_alive);
  EXPECT_EQ(view.members.size(), 3u);
}

TEST(RaftAdapterFixture, PartitionedLeaderCannotCommitAndTheMajorityGoesOn) {
  Cluster cluster(3);
  ASSERT_TRUE(cluster.RunUntilLeader());
  const unsigned old_leader = static_cast<unsigned>(cluster.Leader());
  ASSERT_EQ(cluster.Propose(old_leader, IdentityCommand(1, "before")).first, RaftAdapter::kOk);

  cluster.Isolate(old_leader);
  // The cut-off leader's proposal never commits: it steps down instead.
  const auto lost = cluster.Propose(old_leader, IdentityCommand(1, "lost"), 5000);
  EXPECT_NE(lost.first, RaftAdapter::kOk);
  ASSERT_TRUE(cluster.RunUntil([&] { return cluster.Leader() >= 0 && cluster.Leader() != static_cast<int>(old_leader); }));
  const unsigned new_leader = static_cast<unsigned>(cluster.Leader());
  const auto committed = cluster.Propose(new_leader, IdentityCommand(1, "after"));
  ASSERT_EQ(committed.first, RaftAdapter::kOk);

  cluster.Heal(old_leader);
  ASSERT_TRUE(cluster.RunUntil([&] { return cluster.AllApplied({0, 1, 2}, committed.second); }));
  EXPECT_TRUE(cluster.StoresEqual({0, 1, 2}));
  EXPECT_EQ(cluster.node(old_leader).store->Get().member_core_uris().at(1), "after");
}

TEST(RaftAdapterFixture, KilledFollowerCatchesUpByLogAndLaggardBySnapshot) {
  // Snapshots every 8 entries, keeping 2 behind: a follower away for 30
  // entries can only be repaired by a snapshot.
  Cluster cluster(3, 8, 2);
  ASSERT_TRUE(cluster.RunUntilLeader());
  const unsigned leader = static_cast<unsigned>(cluster.Leader());
  const unsigned follower = (leader + 1) % 3;

  cluster.Kill(follower);
  ASSERT_EQ(cluster.Propose(leader, IdentityCommand(5, "short absence")).first, RaftAdapter::kOk);
  cluster.Revive(follower);
  ASSERT_TRUE(cluster.RunUntil([&] { return cluster.StoresEqual({0, 1, 2}); }));

  cluster.Kill(follower);
  std::uint64_t last = 0;
  for (int k = 0; k < 30; ++k) {
    const auto result = cluster.Propose(leader, IdentityCommand(6, "entry " + std::to_string(k)));
    ASSERT_EQ(result.first, RaftAdapter::kOk);
    last = result.second;
  }
  ASSERT_GT(cluster.r(leader)->log.snapshot.last_index, 0u);
  cluster.Revive(follower);
  ASSERT_TRUE(cluster.RunUntil([&] { return cluster.AllApplied({0, 1, 2}, last); }, 20000));
  EXPECT_TRUE(cluster.StoresEqual({0, 1, 2}));
  EXPECT_GT(cluster.r(follower)->log.snapshot.last_index, 0u);
  EXPECT_EQ(cluster.node(follower).store->Get().member_core_uris().at(6), "entry 29");
  // The member records travelled in the snapshot too.
  EXPECT_EQ(cluster.node(follower).machine->AuxRecords(), cluster.node(leader).machine->AuxRecords());
}

TEST(RaftAdapterFixture, ServersAreInvitedAddedWithTheirRecordsAndRemoved) {
  Cluster cluster(3);
  ASSERT_TRUE(cluster.RunUntilLeader());
  const unsigned leader = static_cast<unsigned>(cluster.Leader());
  const auto committed = cluster.Propose(leader, IdentityCommand(1, "old news"));
  ASSERT_EQ(committed.first, RaftAdapter::kOk);

  const unsigned joiner = cluster.Grow();
  ASSERT_EQ(cluster.Add(leader, joiner), RaftAdapter::kOk);
  ASSERT_TRUE(cluster.RunUntil([&] { return cluster.StoresEqual({0, 1, 2, 3}) && cluster.node(joiner).store->AppliedIndex() > 0; }));
  const RaftAdapter::View view = cluster.node(joiner).adapter->view();
  ASSERT_EQ(view.members.size(), 4u);
  EXPECT_EQ(view.members[3].aux, "{\"name\":\"n4\"}");
  EXPECT_TRUE(view.members[3].voter);

  // One change at a time, and only on the leader.
  const unsigned follower = (leader + 1) % 3;
  std::optional<int> on_follower;
  cluster.node(follower).adapter->AddServer(9, "9", "", [&](int code, std::uint64_t) { on_follower = code; });
  EXPECT_EQ(on_follower, RaftAdapter::kNotLeader);
  EXPECT_EQ(cluster.Add(leader, joiner), RaftAdapter::kServerExists);
  EXPECT_EQ(cluster.Remove(leader, 7), RaftAdapter::kServerNotFound);

  ASSERT_EQ(cluster.Remove(leader, joiner), RaftAdapter::kOk);
  ASSERT_TRUE(cluster.RunUntil([&] { return cluster.node(joiner).removed; }));
  EXPECT_EQ(cluster.node(leader).adapter->view().members.size(), 3u);
}

// Each member as the view gives it: id, address, record and vote.
std::vector<std::string> Described(const std::vector<RaftAdapter::Member>& members) {
  std::vector<std::string> out;
  for (const auto& member : members)
    out.push_back(std::to_string(member.id) + " " + member.address + " " + member.aux + (member.voter ? " voter" : ""));
  return out;
}

// A joiner that does not catch up while it is promoted (its replies lost, as on
// a loaded host) is left in the configuration without a vote, and a spare gets
// nothing replicated: the next add invites it again and promotes it.
TEST(RaftAdapterFixture, AServerWhosePromotionGaveUpIsPromotedByTheNextAdd) {
  Cluster cluster(3);
  ASSERT_TRUE(cluster.RunUntilLeader());
  const unsigned leader = static_cast<unsigned>(cluster.Leader());
  ASSERT_EQ(cluster.Propose(leader, IdentityCommand(1, "before the join")).first, RaftAdapter::kOk);

  const unsigned joiner = cluster.Grow();
  cluster.CutConsensus(leader, joiner);
  EXPECT_EQ(cluster.Add(leader, joiner), RaftAdapter::kTimeout);
  const auto left = Described(cluster.node(leader).adapter->view().members);
  ASSERT_EQ(left.size(), 4u);
  EXPECT_EQ(left[3], "4 4 {\"name\":\"n4\"}") << "the joiner stays, without a vote";

  cluster.HealConsensus(leader, joiner);
  ASSERT_EQ(cluster.Add(leader, joiner), RaftAdapter::kOk);
  ASSERT_TRUE(cluster.RunUntil([&] { return cluster.StoresEqual({0, 1, 2, 3}) && cluster.node(joiner).store->AppliedIndex() > 0; }));
  const RaftAdapter::View view = cluster.node(joiner).adapter->view();
  ASSERT_EQ(view.members.size(), 4u);
  EXPECT_TRUE(view.members[3].voter);
  EXPECT_EQ(cluster.Add(leader, joiner), RaftAdapter::kServerExists);
}

// Whether server id holds a configuration in which it votes.
bool VotesItself(raft* r, std::uint64_t id) {
  for (unsigned i = 0; i < r->configuration.n; ++i) {
    if (r->configuration.servers[i].id == id) return r->configuration.servers[i].role == RAFT_VOTER;
  }
  return false;
}

// The promotion of the third server of a mesh commits with the leader and the
// other follower alone. Until the promoted server holds it, it votes for no
// one, so an add answered at the commit left a mesh that chose no leader if
// its leader went then (two processes on a loaded host, both at their term for
// good). The add is answered done only once the promoted server stored it,
// however long that takes; one that stays unreachable gets the add answered
// as timed out within the add's wait, the change standing, and the add asked
// again waits for it as the first did.
TEST(RaftAdapterFixture, AnAddIsAnsweredOnceThePromotedServerHoldsItsVote) {
  for (const bool reached_again : {true, false}) {
    SCOPED_TRACE(reached_again ? "the joiner is reached again" : "the joiner stays unreachable");
    Cluster cluster(2);
    ASSERT_TRUE(cluster.RunUntilLeader());
    const unsigned leader = static_cast<unsigned>(cluster.Leader());
    const unsigned other = 1 - leader;
    const unsigned joiner = cluster.Grow();
    std::optional<int> answer;
    const auto add = [&] {
      answer.reset();
      cluster.node(leader).adapter->AddServer(joiner + 1, std::to_string(joiner + 1), "{\"name\":\"n3\"}",
                                              [&](int code, std::uint64_t) {
                                                answer = code;
                                                if (code == RaftAdapter::kOk) {
                                                  EXPECT_TRUE(VotesItself(cluster.r(joiner), joiner + 1))
                                                      << "answered done while the joiner gives no vote";
                                                }
                                              });
    };
    add();
    // Its promotion appended on the leader, the joiner hears nothing more.
    ASSERT_TRUE(cluster.RunUntil([&] { return VotesItself(cluster.r(leader), joiner + 1); }, 30000));
    cluster.CutConsensus(leader, joiner);
    ASSERT_TRUE(cluster.RunUntil([&] {
      return cluster.r(leader)->configuration_uncommitted_index == 0 && VotesItself(cluster.r(other), joiner + 1);
    }));
    const raft_time committed = raft_fixture_time(cluster.fixture());
    EXPECT_FALSE(VotesItself(cluster.r(joiner), joiner + 1));
    // Well past an election timeout, on a host too loaded to store it.
    cluster.RunFor(3 * cluster.r(leader)->election_timeout);
    EXPECT_FALSE(answer.has_value()) << "answered while the joiner gives no vote";
    if (reached_again) {
      cluster.HealConsensus(leader, joiner);
      ASSERT_TRUE(cluster.RunUntil([&] { return answer.has_value(); }));
      EXPECT_EQ(answer, RaftAdapter::kOk);
    } else {
      ASSERT_TRUE(cluster.RunUntil([&] { return answer.has_value(); }, 30000));
      EXPECT_EQ(answer, RaftAdapter::kTimeout);
      EXPECT_GE(raft_fixture_time(cluster.fixture()) - committed, 5000u);
      EXPECT_FALSE(VotesItself(cluster.r(joiner), joiner + 1));
      // Asked again, the add waits for the joiner's vote, then is done.
      add();
      cluster.RunFor(cluster.r(leader)->election_timeout);
      EXPECT_FALSE(answer.has_value()) << "answered while the joiner gives no vote";
      cluster.HealConsensus(leader, joiner);
      ASSERT_TRUE(cluster.RunUntil([&] { return answer.has_value(); }));
      EXPECT_EQ(answer, RaftAdapter::kOk);
      // Once it holds its vote, another add of it finds a voter.
      add();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer, RaftAdapter::kServerExists);
    }
    EXPECT_TRUE(VotesItself(cluster.r(joiner), joiner + 1));
    // Once it holds its vote, the other two choose a leader without this one.
    cluster.Kill(leader);
    ASSERT_TRUE(cluster.RunUntilLeader());
    EXPECT_NE(cluster.Leader(), static_cast<int>(leader));
  }
}

// A member's record reaches the state machine before the view: a reader woken
// by the machine's change may read the members before it, so every change of
// them is told again once the view holds it, on every server.
TEST(RaftAdapterFixture, AChangeOfTheMembersIsToldOnceTheViewHoldsIt) {
  Cluster cluster(3);
  ASSERT_TRUE(cluster.RunUntilLeader());
  const unsigned leader = static_cast<unsigned>(cluster.Leader());
  const unsigned joiner = cluster.Grow();
  ASSERT_EQ(cluster.Add(leader, joiner), RaftAdapter::kOk);
  const auto recorded = [&](unsigned i) {
    const auto members = cluster.node(i).adapter->view().members;
    return members.size() == 4 && members[3].aux == "{\"name\":\"n4\"}";
  };
  ASSERT_TRUE(cluster.RunUntil([&] { return recorded(0) && recorded(1) && recorded(2) && recorded(joiner); }));
  cluster.RunFor(500);
  for (unsigned i : {0u, 1u, 2u, joiner}) {
    SCOPED_TRACE("server " + std::to_string(i + 1));
    const auto& told = cluster.node(i).told;
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(Described(told.back()), Described(cluster.node(i).adapter->view().members));
  }
  // Removed, the joiner is told gone on the others.
  ASSERT_EQ(cluster.Remove(leader, joiner), RaftAdapter::kOk);
  ASSERT_TRUE(cluster.RunUntil([&] { return cluster.node(leader).adapter->view().members.size() == 3; }));
  EXPECT_EQ(cluster.node(leader).told.back().size(), 3u);
}

TEST(RaftAdapterFixture, FollowerWithoutHeartbeatsSeesNoLiveLeader) {
  Cluster cluster(3);
  ASSERT_TRUE(cluster.RunUntilLeader());
  const unsigned leader = static_cast<unsigned>(cluster.Leader());
  const unsigned follower = (leader + 1) % 3;
  ASSERT_TRUE(cluster.RunUntil([&] { return cluster.node(follower).adapter->view().leader_alive; }));
  cluster.Kill(leader);
  cluster.Kill((leader + 2) % 3);
  cluster.RunFor(2500);
  const RaftAdapter::View view = cluster.node(follower).adapter->view();
  EXPECT_FALSE(view.leader_alive);
  // Refused as having reached no leader: nothing was appended, so it may be
  // proposed again (the text is the one of any refusal by a non-leader).
  const auto refused = cluster.Propose(follower, IdentityCommand(1, "nobody listens"), 500);
  EXPECT_EQ(refused.first, RaftAdapter::kNoLeader);
  EXPECT_EQ(RaftAdapter::CodeText(refused.first), "This node is not a leader.");
}

TEST(RaftAdapterFixture, LeaderTakesForwardedProposalsFromMembersOnly) {
  Cluster cluster(3);
  ASSERT_TRUE(cluster.RunUntilLeader());
  const unsigned leader = static_cast<unsigned>(cluster.Leader());
  const auto forward = [&](std::uint64_t from) {
    std::optional<std::string> answer;
    cluster.node(leader).adapter->HandlePeerMessage(
        from, RaftAdapter::ForwardBody(IdentityCommand(7, "forwarded")), [&](std::string reply) { answer = reply; });
    cluster.RunUntil([&] { return answer.has_value(); });
    return answer.value_or("");
  };
  const std::string refused = forward(9);
  ASSERT_GE(refused.size(), 4u);
  EXPECT_EQ(static_cast<std::int32_t>((refused[0] & 0xff) | (refused[1] & 0xff) << 8 | (refused[2] & 0xff) << 16 |
                                      (refused[3] & 0xff) << 24),
            RaftAdapter::kFailed);
  EXPECT_FALSE(cluster.node(leader).store->Get().member_core_uris().contains(7));
  const std::string accepted = forward((leader + 1) % 3 + 1);
  ASSERT_GE(accepted.size(), 4u);
  EXPECT_EQ(accepted.substr(0, 4), std::string(4, '\0'));
  EXPECT_EQ(cluster.node(leader).store->Get().member_core_uris().at(7), "forwarded");
  // A member that does not lead refuses with "not a leader" in the first
  // twelve bytes, as every core reads them, and says after them that nothing
  // was appended.
  const unsigned follower = (leader + 1) % 3;
  std::optional<std::string> not_leading;
  cluster.node(follower).adapter->HandlePeerMessage(leader + 1, RaftAdapter::ForwardBody(IdentityCommand(8, "misdirected")),
                                                    [&](std::string reply) { not_leading = reply; });
  ASSERT_TRUE(cluster.RunUntil([&] { return not_leading.has_value(); }));
  ASSERT_EQ(not_leading->size(), 13u);
  EXPECT_EQ(static_cast<std::int32_t>(((*not_leading)[0] & 0xff) | ((*not_leading)[1] & 0xff) << 8 |
                                      ((*not_leading)[2] & 0xff) << 16 | ((*not_leading)[3] & 0xff) << 24),
            RaftAdapter::kNotLeader);
  EXPECT_EQ(not_leading->back(), 'N');
  EXPECT_FALSE(cluster.node(leader).store->Get().member_core_uris().contains(8));
}

TEST(RaftAdapterFixture, RoundsGoOutAtOnceUntilSoManyAreUncommittedThenTheNextProposalsGoTogether) {
  Cluster cluster(3);
  ASSERT_TRUE(cluster.RunUntilLeader());
  const unsigned leader = static_cast<unsigned>(cluster.Leader());
  RaftAdapter& adapter = *cluster.node(leader).adapter;
  std::vector<std::pair<int, std::uint64_t>> answers;
  const auto propose = [&](int instance) {
    adapter.Propose(IdentityCommand(instance, "orvex://" + std::to_string(instance)),
                    [&](int code, std::uint64_t index) { answers.emplace_back(code, index); });
  };
  const raft_index first_round = raft_last_index(cluster.r(leader)) + 1;
  // Nothing is stepped, so nothing commits: each proposal goes to the library
  // at once, pipelined behind the uncommitted ones, up to the rounds in flight.
  const int pipelined = static_cast<int>(RaftAdapter::kRoundsInFlight);
  for (int i = 1; i <= pipelined; ++i) {
    propose(i);
    adapter.Poll();
    EXPECT_EQ(raft_last_index(cluster.r(leader)), first_round + static_cast<raft_index>(i) - 1)
        << "round " << i << " waited for the one before it";
  }
  // Past them, ten more wait, and the next round takes all ten at once: the
  // log grows by ten within one step of the cluster.
  const int last = pipelined + 10;
  for (int i = pipelined + 1; i <= last; ++i) propose(i);
  adapter.Poll();
  raft_index before = raft_last_index(cluster.r(leader));
  EXPECT_EQ(before, first_round + static_cast<raft_index>(pipelined) - 1);
  bool together = false;
  ASSERT_TRUE(cluster.RunUntil([&] {
    const raft_index now = raft_last_index(cluster.r(leader));
    together |= now == before + 10;
    before = now;
    return answers.size() == static_cast<std::size_t>(last);
  }));
  EXPECT_TRUE(together);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].first, RaftAdapter::kOk);
    EXPECT_EQ(answers[i].second, first_round + i) << "answer " << i;
  }
  EXPECT_EQ(cluster.node(leader).store->Get().member_core_uris().at(last), "orvex://" + std::to_string(last));

  // A leader cut off before its round commits holds the next proposals only
  // until it stops leading; then they are refused, none acknowledged.
  answers.clear();
  propose(12);
  adapter.Poll();
  propose(13);
  cluster.Isolate(leader);
  ASSERT_TRUE(cluster.RunUntil([&] { return answers.size() == 2; }, 30000));
  for (const auto& [code, index] : answers) EXPECT_NE(code, RaftAdapter::kOk);
}

TEST(RaftAdapterCodes, LibraryErrorsMapToResultCodesAndTexts) {
  struct Case {
    int raft_error;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, "Ok."},
      {RAFT_NOTLEADER, -3, "This node is not a leader."},
      {RAFT_LEADERSHIPLOST, -3, "This node is not a leader."},
      {RAFT_CANTCHANGE, -6, "Previous configuration change has not been committed yet."},
      {RAFT_DUPLICATEID, -5, "Server already exists in the cluster."},
      {RAFT_BADID, -8, "Cannot find server."},
      {RAFT_SHUTDOWN, -1, "Request cancelled."},
      {RAFT_IOERR, -32768, "Failed."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RaftAdapter::CodeOf(c.raft_error), c.code) << c.raft_error;
    EXPECT_EQ(RaftAdapter::CodeText(c.code), c.text) << c.code;
  }
  EXPECT_EQ(RaftAdapter::CodeText(-10000), "Operation is in progress and the result does not exist yet.");
  EXPECT_EQ(RaftAdapter::CodeText(RaftAdapter::kNoLeader), "This node is not a leader.");
  EXPECT_EQ(RaftAdapter::CodeText(-77), "Unknown (-77).");
}

// Whether a node is in touch with a majority counts the voters alone: a
// server whose promotion gave up (a joiner that could not be reached) stays
// in the configuration without a vote, and the leader of a failover core
// fences itself when it loses contact.
TEST(RaftAdapterQuorum, OnlyVotersMakeOrBreakAMajority) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::uint64_t, bool>> members;  // id, voter
    std::map<std::uint64_t, std::uint64_t> ages;           // of the peers, ms
    bool expected;
  };
  const std::vector<Row> rows = {
      {"alone", {{1, true}}, {}, true},
      {"three voters, one peer answering", {{1, true}, {2, true}, {3, true}}, {{2, 100}, {3, 9000}}, true},
      {"three voters, none answering", {{1, true}, {2, true}, {3, true}}, {{2, 9000}, {3, 9000}}, false},
      {"three voters and a silent spare, one peer answering",
       {{1, true}, {2, true}, {3, true}, {4, false}}, {{2, 100}, {3, 9000}, {4, 9000}}, true},
      {"two voters and an answering spare, the voter silent",
       {{1, true}, {2, true}, {3, false}}, {{2, 9000}, {3, 100}}, false},
      {"one voter and a spare", {{1, true}, {2, false}}, {{2, 9000}}, true},
      {"the limit itself counts", {{1, true}, {2, true}, {3, true}}, {{2, 1000}, {3, 1001}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RaftAdapter::View view;
    view.attached = true;
    view.id = 1;
    view.role = RaftAdapter::kLeader;
    view.leader_id = 1;
    view.leader_alive = true;
    for (const auto& [id, voter] : row.members) view.members.push_back({id, "10.0.0." + std::to_string(id) + ":1", voter, ""});
    view.response_age_ms = row.ages;
    EXPECT_EQ(RaftAdapter::QuorumContact(view, 1000), row.expected);
  }
  // A follower: while it hears a live leader.
  RaftAdapter::View follower;
  follower.attached = true;
  follower.id = 2;
  follower.role = RaftAdapter::kFollower;
  follower.leader_id = 1;
  follower.members = {{1, "a", true, ""}, {2, "b", true, ""}, {3, "c", true, ""}};
  follower.leader_alive = true;
  EXPECT_TRUE(RaftAdapter::QuorumContact(follower, 1000));
  follower.leader_alive = false;
  EXPECT_FALSE(RaftAdapter::QuorumContact(follower, 1000));
}

}  // namespace
