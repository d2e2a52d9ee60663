// The replicated state's browser-panel operations: credentials by time,
// sessions with tombstones, revocations on all cores or one, their expiry,
// client routing by revision, and the user table kept present.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "mesh/raft/MeshStateStore.h"
#include "support/CapturingLogSink.h"
#include "support/TempFolder.h"
#include "mesh_state.pb.h"

using audio_worker::MeshEntry;
using audio_worker::MeshState;

namespace {

// Feeds hand-built log entries to MeshStateStore objects and checks the changed flag each one
// returns as well as the state left behind. Small builders make one MeshEntry each; Apply numbers
// and encodes them and collects the flags, which the table-driven tests compare with a case's
// expected list. The later tests also keep views, marks and shared states between entries, so the
// order of reading and applying is part of what they check.
MeshEntry Credential(const std::string& key, std::int64_t changed_at_ms, const std::string& hash) {
  MeshEntry entry;
  auto& credential = (*entry.mutable_set_panel_credentials()->mutable_credentials())[key];
  credential.set_changed_at_ms(changed_at_ms);
  credential.set_password_hash(hash);
  return entry;
}

// The default lifetimes of 100000 seconds outlast every clock step a case takes after storing a
// session, so a session ends by age only where a case passes its own hard value, as the ones with
// 0 do.
audio_worker::PanelSession Session(const std::string& user, std::uint64_t created, std::uint64_t last_active,
                                   std::uint64_t hard = 100000, std::uint64_t idle = 100000) {
  audio_worker::PanelSession session;
  session.set_user_id(user);
  session.set_created_at(created);
  session.set_last_active_at(last_active);
  session.set_hard_seconds(hard);
  session.set_idle_seconds(idle);
  return session;
}

// One step of a session case, filled by position, so the order of the fields matters: {1000, {},
// {}, {"ops"}, 3} is now 1000, no upserts, no removed keys, user "ops" revoked, on core 3. A
// core_id left at 0 makes the revocation hold on all cores.
struct Sessions {
  std::uint64_t now = 0;
  std::vector<std::pair<std::string, audio_worker::PanelSession>> upserts{};
  std::vector<std::string> removed{};
  std::vector<std::string> removed_users{};
  std::int32_t core_id = 0;

  MeshEntry Entry() const {
    MeshEntry entry;
    auto& op = *entry.mutable_set_panel_sessions();
    op.set_now(now);
    // Upserts land in a protobuf map: a key given twice keeps its last session, and the order
    // among different keys is lost, so no case may depend on it.
    for (const auto& [key, session] : upserts) (*op.mutable_upserts())[key] = session;
    for (const auto& key : removed) op.add_removed(key);
    for (const auto& user : removed_users) op.add_removed_users(user);
    op.set_core_id(core_id);
    return entry;
  }
};

MeshEntry Routing(std::uint64_t revision, std::int32_t preferred) {
  MeshEntry entry;
  auto& routing = *entry.mutable_set_client_routing()->mutable_routing();
  routing.set_revision(revision);
  routing.set_preferred_core_id(preferred);
  return entry;
}

// Applies entries in order from index 1; the changed flags.
std::vector<bool> Apply(MeshStateStore& store, const std::vector<MeshEntry>& entries) {
  std::vector<bool> changed;
  // Starting from the store's own applied index lets a test call this repeatedly on one store:
  // after three entries on a fresh store, the next call begins at index 4.
  std::uint64_t index = store.AppliedIndex();
  for (const MeshEntry& entry : entries) changed.push_back(store.ApplyEntry(++index, MeshStateStore::EncodeEntry(entry)));
  return changed;
}

TEST(MeshStoreOperations, CoreRevocationKeyIsDecimalCoreColonUser) {
  EXPECT_EQ(MeshStateStore::CoreRevocationKey(3, "ops"), "3:ops");
  EXPECT_EQ(MeshStateStore::CoreRevocationKey(0, ""), "0:");
  // A colon in the user is not escaped. The key stays unambiguous, since the decimal core number
  // holds no colon and the first one therefore ends it.
  EXPECT_EQ(MeshStateStore::CoreRevocationKey(-7, "a:b"), "-7:a:b");
}

// A credential replaces the stored one only when its time is strictly later, and a missing one
// behaves like time 0: 10 is stored, another 10 or a 9 after it is refused, and 0 or -1 is refused
// even on an empty store.
TEST(MeshStoreOperations, CredentialsMergeByTheirTime) {
  struct Case {
    const char* name;
    std::vector<MeshEntry> entries;
    std::vector<bool> changed;
    std::string hash;  // of "ops" afterwards; "-" when absent
  };
  const std::vector<Case> cases = {
      {"first credential stored", {Credential("ops", 10, "a")}, {true}, "a"},
      {"equal time not stored", {Credential("ops", 10, "a"), Credential("ops", 10, "b")}, {true, false}, "a"},
      {"later time replaces whole", {Credential("ops", 10, "a"), Credential("ops", 11, "b")}, {true, true}, "b"},
      {"earlier time refused", {Credential("ops", 10, "a"), Credential("ops", 9, "b")}, {true, false}, "a"},
      {"time 0 never stored", {Credential("ops", 0, "a")}, {false}, "-"},
      {"negative time never stored, nor wins over a later one",
       {Credential("ops", -1, "a"), Credential("ops", 10, "b"), Credential("ops", -1, "c")}, {false, true, false}, "b"},
      {"empty key skipped", {Credential("", 5, "a")}, {false}, "-"},
  };
  for (const Case& c : cases) {
    // A new store for each case keeps the credentials and times of one case from deciding the
    // merges of the next.
    MeshStateStore store("");
    EXPECT_EQ(Apply(store, c.entries), c.changed) << c.name;
    // Kept in a local because the iterator found and the end it is compared with must come from
    // the same map.
    const MeshState state = store.Get();
    const auto found = state.panel_credentials().find("ops");
    EXPECT_EQ(found == state.panel_credentials().end() ? "-" : found->second.password_hash(), c.hash) << c.name;
  }
}

TEST(MeshStoreOperations, SessionsTombstonesAndRevocations) {
  // Taken from the store, so that the cases sit exactly on its limit: something recorded at 1000
  // still holds at 1000 + kWeek and is dropped at 1001 + kWeek.
  constexpr std::uint64_t kWeek = MeshStateStore::kSessionMemorySeconds;
  struct Case {
    const char* name;
    std::vector<Sessions> steps;
    // One flag per step. A step without any operation can still report a change, because its now
    // alone may expire a session, tombstone or revocation.
    std::vector<bool> changed;
    // This and the three lists below are compared with sorted keys, so they must be written in
    // ascending order, as in {"new", "other"}.
    std::vector<std::string> sessions;  // keys left
    std::vector<std::string> tombstones;
    std::vector<std::string> revocations;
    std::vector<std::string> core_revocations;
  };
  // The limits are inclusive. A revocation at 1000 covers a session created at 1000 but not one
  // created at 1001, and a session created at 1000 with hard lifetime 0 survives now 1000 and ends
  // at 1001.
  const std::vector<Case> cases = {
      {"upsert stored", {{1000, {{"s1", Session("ops", 900, 950)}}}}, {true}, {"s1"}, {}, {}, {}},
      {"empty key or user skipped",
       {{1000, {{"", Session("ops", 900, 950)}, {"s2", Session("", 900, 950)}}}},
       {false},
       {},
       {},
       {},
       {}},
      {"removed and upserted in one entry: tombstoned first",
       {{1000, {{"s1", Session("ops", 900, 950)}}, {"s1"}}},
       {true},
       {},
       {"s1"},
       {},
       {}},
      {"tombstone refuses until its time is passed",
       {{1000, {}, {"s1"}},
        {1000 + kWeek, {{"s1", Session("ops", 1000 + kWeek, 1000 + kWeek)}}},
        {1001 + kWeek, {}},
        {1001 + kWeek, {{"s1", Session("ops", 1001 + kWeek, 1001 + kWeek)}}}},
       {true, false, true, true},
       {"s1"},
       {},
       {},
       {}},
      {"revocation on all cores erases and refuses older sessions",
       {{900, {{"old", Session("ops", 1000, 1000)}, {"other", Session("eve", 1000, 1000)}}},
        {1000, {}, {}, {"ops"}},
        {1000, {{"again", Session("ops", 1000, 1000)}, {"new", Session("ops", 1001, 1001)}}}},
       {true, true, true},
       {"new", "other"},
       {},
       {"ops"},
       {}},
      {"revocation on core 3 records its key and erases nothing",
       {{900, {{"old", Session("ops", 800, 900)}}}, {1000, {}, {}, {"ops"}, 3}},
       {true, true},
       {"old"},
       {},
       {},
       {"3:ops"}},
      {"revocation kept until now passes its time plus a week",
       {{1000, {}, {}, {"ops"}}, {1000 + kWeek, {}}, {1001 + kWeek, {}}},
       {true, false, true},
       {},
       {},
       {},
       {}},
      {"an older last use changes nothing",
       {{1000, {{"s1", Session("ops", 900, 990)}}}, {1000, {{"s1", Session("ops", 900, 950)}}}},
       {true, false},
       {"s1"},
       {},
       {},
       {}},
      {"hard lifetime 0 ends at the first later now",
       {{1000, {{"s1", Session("ops", 1000, 1000, 0)}}}, {1001, {}}},
       {true, true},
       {},
       {},
       {},
       {}},
      {"now 0 expires nothing",
       {{1000, {{"s1", Session("ops", 1000, 1000, 0)}}}, {0, {}}},
       {true, false},
       {"s1"},
       {},
       {},
       {}},
  };
  for (const Case& c : cases) {
    MeshStateStore store("");
    std::vector<MeshEntry> entries;
    for (const Sessions& step : c.steps) entries.push_back(step.Entry());
    EXPECT_EQ(Apply(store, entries), c.changed) << c.name;
    const MeshState state = store.Get();
    // Protobuf maps iterate in no defined order, hence the sort. The parameter is generic because
    // the maps passed in hold different value types.
    const auto keys = [](const auto& map) {
      std::vector<std::string> out;
      for (const auto& [key, value] : map) out.push_back(key);
      std::sort(out.begin(), out.end());
      return out;
    };
    EXPECT_EQ(keys(state.panel_sessions()), c.sessions) << c.name;
    EXPECT_EQ(keys(state.panel_session_tombstones()), c.tombstones) << c.name;
    EXPECT_EQ(keys(state.panel_user_revocations()), c.revocations) << c.name;
    EXPECT_EQ(keys(state.panel_user_core_revocations()), c.core_revocations) << c.name;
  }
}

TEST(MeshStoreOperations, ClientRoutingFollowsItsRevision) {
  // Must exist before the entries are applied, or the refusal's message would not be captured.
  orvex::testing::CapturingLogSink log;
  MeshStateStore store("");
  // An equal revision is not refused: repeating (5, 1) changes nothing, but (5, 2) replaces it.
  // Revision 4 is refused, and since it carries the same core 3 as revision 6, the flags and the
  // log, not the final core, show which of the two was taken.
  EXPECT_EQ(Apply(store, {Routing(5, 1), Routing(5, 1), Routing(5, 2), Routing(4, 3), Routing(6, 3)}),
            (std::vector<bool>{true, false, true, false, true}));
  EXPECT_EQ(store.Get().client_routing().preferred_core_id(), 3);
  EXPECT_TRUE(log.any("MeshStateStore: ignored client routing revision 4, older than the current 5"));
}

TEST(MeshStoreOperations, UserOperationsLeaveTheTablePresent) {
  MeshStateStore store("");
  MeshEntry seed;
  auto& user = *seed.mutable_web_users_seed()->add_users();
  user.set_user_id("ops");
  MeshEntry delete_nobody;
  delete_nobody.mutable_web_user_delete()->set_user_id("nobody");
  // The flag is false because no user was deleted, yet the table exists afterwards. The seed below
  // is still taken, so a table that is merely present does not block seeding; a second identical
  // seed changes nothing.
  EXPECT_EQ(Apply(store, {delete_nobody}), std::vector<bool>{false});
  EXPECT_TRUE(store.Get().has_web_users());
  EXPECT_EQ(Apply(store, {seed, seed}), (std::vector<bool>{true, false}));
  ASSERT_EQ(store.Get().web_users().users_size(), 1);
  EXPECT_TRUE(store.Get().web_users().initialized());
}

}  // namespace

namespace {

MeshEntry CreateUser(const std::string& id) {
  MeshEntry entry;
  entry.mutable_web_user_create()->mutable_user()->set_user_id(id);
  return entry;
}

MeshEntry SetRole(std::uint32_t id) {
  MeshEntry entry;
  entry.mutable_web_roles_set()->add_roles()->set_role_id(id);
  return entry;
}

// The users and roles a view says changed; "*" for everything.
std::string Named(const MeshStateChanges& changes) {
  // Tested first, because the lists of names need not be complete when everything changed. An
  // empty result means that no user or role changed; other changes, such as routing, are not
  // shown. Each name is followed by a space, which the expected strings must include.
  if (changes.everything) return "*";
  std::string named;
  for (const std::string& user : changes.web_users) named += user + " ";
  for (const std::uint32_t role : changes.web_roles) named += "r" + std::to_string(role) + " ";
  return named;
}

// Users and roles stay in id order whatever order they come in, and a table
// an older state left out of order is put in order by the next change.
TEST(MeshStoreOperations, UsersAndRolesStayInIdOrder) {
  // Lists users and then roles as they are stored, without sorting, so that the text shows the
  // store's own order.
  const auto ids = [](const MeshState& state) {
    std::string text;
    for (const auto& user : state.web_users().users()) text += user.user_id() + " ";
    for (const auto& role : state.web_users().roles()) text += "r" + std::to_string(role.role_id()) + " ";
    return text;
  };
  MeshStateStore store("");
  MeshEntry roles;
  // Three roles out of order in one entry, applied after role 5 and before role 1, cover insertion
  // in front of, between and behind existing ones. The second CreateUser("c") must not add another
  // "c".
  for (const std::uint32_t id : {7u, 2u, 9u}) roles.mutable_web_roles_set()->add_roles()->set_role_id(id);
  Apply(store, {CreateUser("m"), CreateUser("c"), CreateUser("x"), CreateUser("a"), SetRole(5), roles, SetRole(1),
                CreateUser("c")});
  EXPECT_EQ(ids(store.Get()), "a c m x r1 r2 r5 r7 r9 ");

  MeshState unordered;
  // Written straight into the message, since going through the store's operations would put them
  // in order. Restore then replaces the earlier users and roles whole.
  for (const char* id : {"q", "b"}) unordered.mutable_web_users()->add_users()->set_user_id(id);
  for (const std::uint32_t id : {8u, 3u}) unordered.mutable_web_users()->add_roles()->set_role_id(id);
  ASSERT_TRUE(store.Restore(20, unordered.SerializeAsString()));
  Apply(store, {CreateUser("k"), SetRole(4)});
  EXPECT_EQ(ids(store.Get()), "b k q r3 r4 r8 ");
}

// A state once read stays as it was, and each later read is told what the
// entries applied since named; anything that replaces the state whole, or a
// mark the store never gave, is told everything.
TEST(MeshStoreOperations, SharedStatesAndWhatChangedSince) {
  MeshStateStore store("");
  // A default mark was never given by the store, so it serves as the first read and is told
  // everything.
  const MeshStateStore::View first = store.SharedSince({});
  EXPECT_EQ(Named(first.changes), "*");
  Apply(store, {CreateUser("ann"), SetRole(3), Routing(1, 0)});
  EXPECT_EQ(first.state->web_users().users_size(), 0);
  const MeshStateStore::View second = store.SharedSince(first.mark);
  EXPECT_EQ(Named(second.changes), "ann r3 ");
  // Three entries were applied, so the mark stands at 3; the routing entry counts too, although
  // Named does not show it.
  EXPECT_EQ(second.mark.index, 3u);
  EXPECT_EQ(second.state->web_users().users_size(), 1);

  Apply(store, {CreateUser("bob")});
  EXPECT_EQ(second.state->web_users().users_size(), 1) << "a state read is never changed";
  EXPECT_EQ(store.Shared()->web_users().users_size(), 2);
  const MeshStateStore::View third = store.SharedSince(second.mark);
  EXPECT_EQ(Named(third.changes), "bob ");
  EXPECT_EQ(Named(store.SharedSince(third.mark).changes), "");
  // Names add up from the mark asked about, and a mark can be used again after later ones were
  // given.
  EXPECT_EQ(Named(store.SharedSince(first.mark).changes), "ann bob r3 ");

  MeshStateStore other("");
  // Four entries bring this store to the same index as third.mark, so only the mark's run can tell
  // the two stores apart.
  Apply(other, {CreateUser("cat"), CreateUser("dan"), CreateUser("eve"), CreateUser("fay")});
  EXPECT_EQ(Named(other.SharedSince(third.mark).changes), "*") << "a mark of another store";
  EXPECT_EQ(Named(store.SharedSince({third.mark.run, third.mark.index + 1}).changes), "*") << "a mark ahead";

  MeshEntry seed;
  seed.mutable_web_users_seed()->add_users()->set_user_id("gil");
  MeshStateStore unseeded("");
  const MeshStateStore::Mark before_seed = unseeded.SharedSince({}).mark;
  Apply(unseeded, {seed});
  EXPECT_EQ(Named(unseeded.SharedSince(before_seed).changes), "*") << "a seed";

  // The store gets its own content back, and still the old mark is told everything: what counts is
  // that the state was replaced, not whether it differs.
  ASSERT_TRUE(store.Restore(10, store.Serialize()));
  EXPECT_EQ(Named(store.SharedSince(third.mark).changes), "*") << "a snapshot installed";
  const MeshStateStore::Mark restored = store.SharedSince({}).mark;
  Apply(store, {SetRole(4)});
  EXPECT_EQ(Named(store.SharedSince(restored).changes), "r4 ");
  // A removal of roles names the users it takes them off too.
  MeshEntry holder = CreateUser("ivy");
  holder.mutable_web_user_create()->mutable_user()->add_role_ids(4);
  MeshEntry remove;
  remove.mutable_web_roles_remove()->add_role_ids(4);
  Apply(store, {holder});
  // Taken after ivy was created, so that her name in the changes can come only from losing role 4.
  const MeshStateStore::Mark before_remove = store.SharedSince({}).mark;
  Apply(store, {remove});
  EXPECT_EQ(Named(store.SharedSince(before_remove).changes), "ivy r4 ");
  store.DiscardForJoin();
  EXPECT_EQ(Named(store.SharedSince(restored).changes), "*") << "emptied for a join";

  // Declared before the store that keeps its file there, so it is destroyed after that store.
  const orvex::testing::TempFolder folder;
  MeshStateStore saved(folder.file("mesh_state.bin"));
  Apply(saved, {CreateUser("hal")});
  const MeshStateStore::Mark before_load = saved.SharedSince({}).mark;
  ASSERT_TRUE(saved.Load());
  EXPECT_EQ(saved.Shared()->web_users().users_size(), 1);
  EXPECT_EQ(Named(saved.SharedSince(before_load).changes), "*") << "read back from its file";
}

// Readers hold states across entries in every pattern: each state read stays
// as it was, and the store ends where one that nobody read ends, byte for
// byte, also across a membership change and a snapshot installed, which no
// entry gives again. A refused entry, or an export it leaves out, is logged
// once, however often the spare state is given it again.
TEST(MeshStoreOperations, StatesHeldAcrossEntriesStayAndTheStoreEndsAsOneNobodyRead) {
  orvex::testing::CapturingLogSink log;
  MeshStateStore read("");
  MeshStateStore unread("");
  // Each held state is paired with its bytes at the time of the read; serializing it again later
  // shows whether an entry altered it.
  std::vector<std::pair<MeshStateStore::Snapshot, std::string>> held;
  // Encodes once and gives both stores the same bytes at the same index, then compares their flags
  // and their whole serialized states, so a divergence shows at the entry that caused it.
  const auto step = [&](std::uint64_t index, const MeshEntry& entry) {
    const std::string bytes = MeshStateStore::EncodeEntry(entry);
    EXPECT_EQ(read.ApplyEntry(index, bytes), unread.ApplyEntry(index, bytes)) << index;
    EXPECT_EQ(read.Serialize(), unread.Serialize()) << "after entry " << index;
  };
  const auto hold = [&] {
    MeshStateStore::Snapshot state = read.Shared();
    held.emplace_back(state, state->SerializeAsString());
  };
  // Which reads are held before each entry and which are let go (the oldest
  // first): none, one at a time, two at once, and a long hold while entries
  // pile up beyond what the spare is given again.
  struct Round {
    const char* name;
    int entries;
    int hold_every;  // 0: no reads
    std::size_t keep;
  };
  // The rounds run on the same two stores, without a reset. In the last one, reads happen at i = 0
  // and i = 299, so the first stays held while 299 entries are applied.
  const Round rounds[] = {
      {"no reader", 5, 0, 0},
      {"one reader at a time", 6, 1, 1},
      {"two readers at once", 6, 1, 2},
      {"every third entry read, three held", 9, 3, 3},
      {"a reader held long", 300, 299, 1},
  };
  std::uint64_t index = 0;
  int made = 0;
  for (const Round& round : rounds) {
    for (int i = 0; i < round.entries; ++i) {
      // Holding comes before trimming, so the newest read survives and the oldest go, including
      // those left from the round before. The test for 0 also guards the remainder from dividing
      // by zero.
      if (round.hold_every != 0 && i % round.hold_every == 0) hold();
      while (held.size() > round.keep) held.erase(held.begin());
      const int n = made++;
      // Cycles through user, role and routing: 0 creates "u0", 1 sets role 1, 2 sends routing
      // revision 2. As n never repeats, each routing revision is above the last (2, 5, 8 and so
      // on) and none is refused here.
      MeshEntry entry = n % 3 == 0 ? CreateUser("u" + std::to_string(n))
                        : n % 3 == 1 ? SetRole(static_cast<std::uint32_t>(n))
                                     : Routing(static_cast<std::uint64_t>(n), 0);
      step(++index, entry);
    }
    for (const auto& [state, bytes] : held) EXPECT_EQ(state->SerializeAsString(), bytes) << round.name;
  }
  // An old routing revision is refused (and logged) once, while a reader
  // holds the state, so that the spare is given it again at the next entry.
  hold();
  // The rounds took routing up to revision 323, so revision 1 is refused. Letting the held state
  // go and reading again before the next entry is what brings the spare state into play.
  step(++index, Routing(1, 0));
  held.clear();
  hold();
  step(++index, CreateUser("after the refusal"));
  // Both stores log to the same sink, so two messages mean one from each; a third would mean the
  // refusal was logged again when the entry was repeated on the spare.
  EXPECT_EQ(log.matching("ignored client routing revision 1,").size(), 2u) << "once by each store";
  // So is an export left out for more channels than its stream carries.
  MeshEntry wide;
  auto* exports = wide.mutable_set_core_exports();
  exports->set_core_id(5);
  auto* item = exports->add_exports();
  item->set_entity_type(audio_worker::ENTITYTYPE_INBOUND_CHANNEL);
  item->set_session_id(3);
  item->set_channel_count(257);
  hold();
  step(++index, wide);
  held.clear();
  hold();
  step(++index, CreateUser("after the export left out"));
  // The message gives the entity type as its number, 9 for the inbound channel set above.
  EXPECT_EQ(log.matching("export of entity type 9 session 3 part 0 has 257 channels").size(), 2u)
      << "once by each store";

  // What no entry gives again: the membership change, then a snapshot.
  hold();
  // Advanced in a statement of its own, because both stores must be given the same index within
  // the one comparison below.
  ++index;
  EXPECT_EQ(read.ApplyMembership(index, {1}), unread.ApplyMembership(index, {1}));
  step(++index, CreateUser("after the membership"));
  hold();
  // Taken from the store nobody read and installed in both, while a state read before it is still
  // held.
  const std::string snapshot = unread.Serialize();
  ASSERT_TRUE(read.Restore(++index, snapshot));
  ASSERT_TRUE(unread.Restore(index, snapshot));
  hold();
  step(++index, SetRole(9000));
  hold();
  step(++index, CreateUser("last"));
  // Five states are held by now, read from before the membership change until after the snapshot,
  // and each must still have the bytes it was read with.
  for (const auto& [state, bytes] : held) EXPECT_EQ(state->SerializeAsString(), bytes) << "the last reads";
  EXPECT_EQ(read.Get().web_users().users_size(), unread.Get().web_users().users_size());
}

}  // namespace

