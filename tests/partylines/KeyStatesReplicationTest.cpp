// The key state store as the mesh replicates it: capture and adoption (values
// brought into range, malformed entries skipped), the canonical comparison,
// the active's publisher on an injected clock, the standby's follower, and a
// standby-style hand-over from one store to another through a mesh state.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "partylines/KeyStateStore.h"
#include "partylines/key_states.h"
#include "mesh_state.pb.h"

namespace {

using namespace std::chrono_literals;
using key_states::Store;

// Feeds hand-built messages to the key state store, the publisher and the follower, and compares
// what comes out. The full path runs from one store through Capture, Publisher::Next, the mesh
// state, Follower::Next and Adopt into a second store; the stages are tested apart and once joined
// together. The fixture works on the process-wide store, while local Store objects play the
// standby. Time enters only as an argument of Publisher::Next, so no test has to wait.
audio_worker::StoredPanelKey PanelKey(std::uint32_t id, bool talk, bool listen, std::optional<double> volume) {
  audio_worker::StoredPanelKey key;
  key.set_key_id(id);
  key.set_talk_latched(talk);
  key.set_listening(listen);
  // The flag tells a key without a volume from one whose volume is 0, as the number is 0 in both
  // cases.
  key.set_has_volume(volume.has_value());
  key.set_volume(volume.value_or(0));
  return key;
}

// One entry of each kind, with values that survive Adopt unchanged. The keys are added as 2, then
// 1, so a capture, which lists them in map order, differs from this message in order but not in
// content.
audio_worker::CoreKeyStates Filled() {
  audio_worker::CoreKeyStates states;
  auto& ann = *states.add_users();
  ann.set_user_id("ann");
  ann.set_role_id(3);
  *ann.add_keys() = PanelKey(2, true, false, std::nullopt);
  *ann.add_keys() = PanelKey(1, false, true, 0.4);
  auto& hardware = *states.add_hardware();
  hardware.set_panel_id(7);
  hardware.set_key_position(4);
  hardware.set_listening(true);
  hardware.set_has_db_level(true);
  hardware.set_db_level(-6);
  auto& gains = *states.add_member_gains();
  gains.set_user_id("ann");
  auto& gain = *gains.add_gains();
  gain.set_member_key("m:2:u:bob");
  gain.set_volume(0.5);
  return states;
}

// The store is a singleton shared by the tests of this process, so it is emptied on both sides of
// each test. Generations are therefore compared with an earlier reading and not with fixed
// numbers.
struct KeyStates : ::testing::Test {
  KeyStates() { Store::Instance().Clear(); }
  ~KeyStates() override { Store::Instance().Clear(); }
  Store& store = Store::Instance();
};

// The store is not cleared between cases: Adopt replaces the whole content, so the u:bob volume of
// one case must be gone in the next if that one does not keep it.
TEST_F(KeyStates, AdoptBringsValuesIntoRangeAndSkipsWhatIsMalformed) {
  struct Case {
    const char* what;
    double volume;                  // of a listening key (has_volume set)
    std::optional<double> kept;     // the stored volume
    double member;                  // a member volume
    std::optional<double> member_kept;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A key's default volume is 1 and a member's is 0.75, and a default is stored as no volume. So a
  // key's 1.7 is bounded to 1 and then dropped, while a member's 3.0 is bounded to 1.0 and kept. A
  // key's -0.5 becomes a stored 0.0, which is not the same as none. Values that are not finite are
  // dropped, not bounded.
  const std::vector<Case> cases = {
      {"in range", 0.3, 0.3, 0.2, 0.2},
      {"above 1", 1.7, std::nullopt, 3.0, 1.0},
      {"below 0", -0.5, 0.0, -2.0, 0.0},
      {"the defaults", 1.0, std::nullopt, 0.75, std::nullopt},
      {"not finite", nan, std::nullopt, inf, std::nullopt},
  };
  for (const Case& c : cases) {
    audio_worker::CoreKeyStates states;
    auto& role = *states.add_users();
    role.set_user_id("ann");
    role.set_role_id(1);
    *role.add_keys() = PanelKey(1, false, true, c.volume);
    *role.add_keys() = PanelKey(2, false, false, 1.0);  // nothing left: skipped
    auto& nobody = *states.add_users();                 // no user id: skipped
    *nobody.add_keys() = PanelKey(1, true, true, std::nullopt);
    auto& hardware = *states.add_hardware();
    hardware.set_panel_id(1);
    hardware.set_key_position(1);
    hardware.set_db_level(-9);  // no has_db_level: no level, nothing set: skipped
    auto& gains = *states.add_member_gains();
    gains.set_user_id("ann");
    auto& gain = *gains.add_gains();
    gain.set_member_key("u:bob");
    gain.set_volume(c.member);
    // A gain without a member key is skipped, so the expected map below has no entry with an empty
    // name.
    auto& keyless = *gains.add_gains();
    keyless.set_volume(0.1);
    // A second gain of one member: taken over the first, or skipped and the first kept.
    auto& first = *gains.add_gains();
    first.set_member_key("u:cy");
    first.set_volume(0.4);
    auto& again = *gains.add_gains();
    again.set_member_key("u:cy");
    again.set_volume(c.member);
    // One Adopt raises the generation by exactly one, however many entries it brings or skips.
    const auto before = store.Generation();
    store.Adopt(states);
    EXPECT_EQ(store.Generation(), before + 1) << c.what;
    const auto keys = store.Stored("ann", 1);
    ASSERT_EQ(keys.size(), 1u) << c.what;
    EXPECT_EQ(keys.at(1).volume, c.kept) << c.what;
    EXPECT_TRUE(store.Hardware().empty()) << c.what;
    // With a member volume of 3.0 both u:bob and u:cy end at 1.0. With 0.75 or infinity the second
    // u:cy gain is skipped, so u:cy keeps 0.4 and u:bob is absent.
    std::map<std::string, double> expected{{"u:cy", c.member_kept.value_or(0.4)}};
    if (c.member_kept) expected.emplace("u:bob", *c.member_kept);
    EXPECT_EQ(store.MemberVolumesOf("ann"), expected) << c.what;
    EXPECT_EQ(store.UserRoles().size(), 1u) << c.what;
  }
  // An identical message still counts as a change.
  const auto states = store.Capture();
  const auto before = store.Generation();
  store.Adopt(states);
  EXPECT_EQ(store.Generation(), before + 1);
}

// The limits on the number of volumes and on key length must hold for single sets, for adoption
// and for setting the whole map, so the same list is offered in all three ways.
TEST_F(KeyStates, OneUserHoldsAtMostTheMemberVolumesAllowedWhicheverWayTheyArrive) {
  const std::size_t most = key_states::kMaxMemberVolumesPerUser;
  // Adding 100000 gives the numbers equal length, so text order matches number order. The
  // whole-map path walks the keys sorted, and key(most) must come last there as well for it to be
  // the one left out.
  const auto key = [](std::size_t i) { return "u:m" + std::to_string(100000 + i); };
  const std::string longest(key_states::kMaxMemberKeyBytes, 'k'), too_long(key_states::kMaxMemberKeyBytes + 1, 'k');
  const std::vector<std::pair<const char*, std::function<void(const std::vector<std::string>&)>>> paths = {
      {"set one by one",
       [&](const std::vector<std::string>& keys) {
         for (const std::string& k : keys) store.MemberVolume("ann", k, 0.5);
       }},
      {"adopted",
       [&](const std::vector<std::string>& keys) {
         audio_worker::CoreKeyStates states;
         // Repeated keys must not use up the limit twice, and the second pass must not let in the
         // key refused in the first.
         for (int copy = 0; copy < 2; ++copy) {  // the user's list twice over
           auto& gains = *states.add_member_gains();
           gains.set_user_id("ann");
           for (const std::string& k : keys) {
             auto& gain = *gains.add_gains();
             gain.set_member_key(k);
             gain.set_volume(0.5);
           }
         }
         store.Adopt(states);
       }},
      {"set as a whole",
       [&](const std::vector<std::string>& keys) {
         std::map<std::string, double> volumes;
         for (const std::string& k : keys) volumes[k] = 0.5;
         store.SetMemberVolumes("ann", volumes);
       }},
  };
  for (const auto& [what, offer] : paths) {
    store.Clear();
    // The overlong key goes first to show that it takes no place. With a limit of 3 the list would
    // be too_long, key(0), key(1), longest, key(3), and the held ones key(0), key(1) and longest.
    std::vector<std::string> keys{too_long};
    for (std::size_t i = 0; i + 1 < most; ++i) keys.push_back(key(i));
    keys.push_back(longest);
    keys.push_back(key(most));  // one past what a user may hold
    offer(keys);
    const auto held = store.MemberVolumesOf("ann");
    EXPECT_EQ(held.size(), most) << what;
    EXPECT_FALSE(held.contains(too_long)) << what;
    EXPECT_FALSE(held.contains(key(most))) << what;
    // A full user is refused a new member, but a member already held can still be changed.
    EXPECT_EQ(store.MemberVolume("ann", key(most), 0.5), key_states::MemberChange::Refused) << what;
    EXPECT_EQ(store.MemberVolume("ann", key(0), 0.25), key_states::MemberChange::Changed) << what;
    // 0.75 is the default, so this removes the entry and frees a place; that is why key(most) is
    // accepted on the next line. The last check shows that the limit counts per user.
    EXPECT_EQ(store.MemberVolume("ann", key(0), 0.75), key_states::MemberChange::Changed) << what;
    EXPECT_EQ(store.MemberVolume("ann", key(most), 0.5), key_states::MemberChange::Changed) << what;
    EXPECT_EQ(store.MemberVolume("bob", key(most), 0.5), key_states::MemberChange::Changed) << what;
  }
}

// Same() compares content only, so the mesh can number a state or list it in another order without
// it looking changed. A capture itself carries revision 0.
TEST_F(KeyStates, ACaptureAdoptedElsewhereIsTheSameAndOrderAndRevisionDoNotCount) {
  store.Adopt(Filled());
  const auto captured = store.Capture();
  EXPECT_EQ(captured.revision(), 0u);
  ASSERT_EQ(captured.users_size(), 1);
  EXPECT_EQ(captured.users(0).keys(0).key_id(), 1u);  // map order
  EXPECT_TRUE(key_states::Same(captured, Filled()));
  // The standby's store adopts it and captures the same content.
  Store other;
  other.Adopt(captured);
  EXPECT_TRUE(key_states::Same(other.Capture(), captured));

  auto shuffled = Filled();
  shuffled.set_revision(9);
  auto& second = *shuffled.add_users();
  second.set_user_id("al");  // a prefix sorts first
  second.set_role_id(1);
  *second.add_keys() = PanelKey(5, true, false, std::nullopt);
  // The users are swapped first, which puts ann at index 1; then her two keys are swapped. Only
  // the order and the revision now differ from shuffled.
  auto reordered = shuffled;
  std::swap(*reordered.mutable_users(0), *reordered.mutable_users(1));
  std::swap(*reordered.mutable_users(1)->mutable_keys(0), *reordered.mutable_users(1)->mutable_keys(1));
  reordered.set_revision(2);
  EXPECT_TRUE(key_states::Same(shuffled, reordered));
  // Canonicalize sorts the message in place, which moves al from index 1 to index 0.
  key_states::Canonicalize(shuffled);
  EXPECT_EQ(shuffled.users(0).user_id(), "al");
  EXPECT_FALSE(key_states::Same(shuffled, Filled()));
}

// Two keys are replayed: 7/4 has a level and a listen, 8/1 a listen and a talk. Key 8/1 has no
// level set, so no level call is made for it, and its listen comes before its talk.
TEST_F(KeyStates, HardwareStatesAreReappliedLevelListenThenTalk) {
  auto states = Filled();
  auto& talk = *states.add_hardware();
  talk.set_panel_id(8);
  talk.set_key_position(1);
  talk.set_talk_latched(true);
  talk.set_listening(true);
  std::vector<std::string> calls;
  key_states::HardwareSink sink;
  sink.level = [&](std::int32_t panel, std::uint32_t position, std::int32_t level) {
    calls.push_back("level " + std::to_string(panel) + "/" + std::to_string(position) + " " + std::to_string(level));
    return true;
  };
  sink.activation = [&](std::int32_t panel, std::uint32_t position, bool is_talk) {
    calls.push_back((is_talk ? "talk " : "listen ") + std::to_string(panel) + "/" + std::to_string(position));
    return panel != 8 || !is_talk;  // the talk of panel 8 fails
  };
  // Four calls are made but the talk of panel 8 returns false, and only successful calls are
  // counted.
  EXPECT_EQ(key_states::ReapplyHardware(states, sink), 3);
  EXPECT_EQ(calls, (std::vector<std::string>{"level 7/4 -6", "listen 7/4", "listen 8/1", "talk 8/1"}));
  // A missing callback is skipped and not counted.
  EXPECT_EQ(key_states::ReapplyHardware(states, {.activation = {}, .level = sink.level}), 1);
}

// Next takes the current time from its caller, so the steps cover seven seconds without waiting.
// Each step builds on the proposals before it, which is why a wrong answer ends the test.
TEST_F(KeyStates, ThePublisherProposesAChangeAtMostEvery400MsAndRepeatsOnlyAfter3s) {
  key_states::Publisher publisher(400);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  audio_worker::MeshState mesh;
  (*mesh.mutable_cores())[2].set_failover_epoch(5);
  const audio_worker::CoreKeyStates empty;
  auto states = Filled();
  struct Step {
    const char* what;
    std::chrono::milliseconds at;
    bool change;          // the store changes before this step
    // A nonzero value stores the last proposal in the mesh under that revision; with 0 the mesh is
    // left as it was.
    std::uint64_t held;   // the mesh holds this revision of the last proposal (0: nothing)
    bool proposed;
  };
  // Proposals go out at 10, 410, 3411 and 7100 ms. The change at 200 ms waits, being 190 ms after
  // the first; at 410 ms exactly 400 ms have passed, which is enough. At 2000 ms the content is
  // unchanged and only 1590 ms old; at 3411 ms it is 3001 ms old and is repeated. At 7000 ms the
  // mesh holds it, so age no longer matters.
  const std::vector<Step> steps = {
      {"an empty store while the mesh holds nothing", 0ms, false, 0, false},
      {"the first capture", 10ms, true, 0, true},
      {"a change within 400 ms", 200ms, true, 0, false},
      {"the change after 400 ms", 410ms, false, 0, true},
      {"the same content within 3 s", 2000ms, false, 0, false},
      {"the same content after 3 s", 3411ms, false, 0, true},
      {"the mesh holds it", 7000ms, false, 4, false},
      {"a change the mesh does not hold", 7100ms, true, 4, true},
  };
  EXPECT_FALSE(publisher.Next(mesh, 2, 12, empty, t0));
  int change = 0;
  audio_worker::CoreKeyStates last_proposed;
  for (const Step& step : steps) {
    if (step.change) {
      auto& gain = *states.mutable_member_gains(0)->mutable_gains(0);
      // Gives 0.1, 0.2 and 0.3 in turn, so each change differs from what was proposed before.
      gain.set_volume(0.1 * ++change);
    }
    if (step.held != 0) {
      auto& held = *(*mesh.mutable_cores())[2].mutable_key_states();
      held = last_proposed;
      held.set_revision(step.held);
    }
    const auto entry = publisher.Next(mesh, 2, 12, step.at == 0ms ? empty : states, t0 + step.at);
    ASSERT_EQ(entry.has_value(), step.proposed) << step.what;
    if (!entry) continue;
    const auto& set = entry->set_core_key_states();
    EXPECT_EQ(set.core_id(), 2) << step.what;
    EXPECT_EQ(set.instance_id(), 12) << step.what;
    // The epoch is the failover epoch the mesh holds for core 2, set to 5 above; core and instance
    // ids are the arguments of Next. The revision stays 0 in a proposal.
    EXPECT_EQ(set.epoch(), 5u) << step.what;
    EXPECT_EQ(set.key_states().revision(), 0u) << step.what;
    EXPECT_TRUE(key_states::Same(set.key_states(), states)) << step.what;
    last_proposed = set.key_states();
  }
  // After Reset the clock guard is gone.
  publisher.Reset();
  states.mutable_member_gains(0)->mutable_gains(0)->set_volume(0.9);
  // Only 1 ms after the last proposal this change would be held back by the 400 ms limit, had
  // Reset not cleared it.
  EXPECT_TRUE(publisher.Next(mesh, 2, 12, states, t0 + 7101ms));
}

TEST_F(KeyStates, TheFollowerHandsOverEachNewRevisionAndAStandbyTakesTheStatesOver) {
  audio_worker::MeshState mesh;
  key_states::Follower follower;
  // Nothing replicated yet: the first call still answers (empty states).
  const auto first = follower.Next(mesh, 2, false);
  // The first answer comes even with no states in the mesh, so a caller can tell "nothing stored"
  // from "nothing new". Asked again, the follower stays silent because revision 0 was already
  // handed over.
  ASSERT_TRUE(first);
  EXPECT_EQ(first->revision(), 0u);
  EXPECT_FALSE(follower.Next(mesh, 2, false));

  // The active's store is captured and proposed; the mesh applies it as revision 1.
  store.Adopt(Filled());
  key_states::Publisher publisher(400);
  const auto entry = publisher.Next(mesh, 2, 1, store.Capture(), std::chrono::steady_clock::time_point{} + 1s);
  ASSERT_TRUE(entry);
  // A reference into the mesh itself: the later set_revision(2) changes what the follower sees
  // without building another mesh.
  auto& held = *(*mesh.mutable_cores())[2].mutable_key_states();
  held = entry->set_core_key_states().key_states();
  // The proposal carries revision 0, so the test numbers it in the mesh's place. Left at 0, it
  // would look to the follower like the empty state already handed over.
  held.set_revision(1);

  Store standby;
  const auto adopted = follower.Next(mesh, 2, false);
  ASSERT_TRUE(adopted);
  standby.Adopt(*adopted);
  EXPECT_EQ(standby.Stored("ann", 3), store.Stored("ann", 3));
  EXPECT_EQ(standby.MemberVolumesOf("ann"), (std::map<std::string, double>{{"m:2:u:bob", 0.5}}));
  EXPECT_EQ(standby.HardwareLevel(7, 4), -6);
  // A replicated level past the range a key plays at is adopted bounded.
  audio_worker::CoreKeyStates loud;
  auto& key = *loud.add_hardware();
  key.set_panel_id(8);
  key.set_key_position(1);
  key.set_has_db_level(true);
  key.set_db_level(1000);
  Store bounded;
  bounded.Adopt(loud);
  EXPECT_EQ(bounded.HardwareLevel(8, 1), 18);
  // Unchanged revision: nothing; another core, a new revision or force: again.
  EXPECT_FALSE(follower.Next(mesh, 2, false));
  EXPECT_TRUE(follower.Next(mesh, 2, true));
  EXPECT_TRUE(follower.Next(mesh, 3, false));
  // Core 2 is still at revision 1, which was handed over before, but the follower remembers only
  // the last core it answered for, and that was core 3.
  EXPECT_TRUE(follower.Next(mesh, 2, false));
  held.set_revision(2);
  EXPECT_TRUE(follower.Next(mesh, 2, false));
  follower.Reset();
  EXPECT_TRUE(follower.Next(mesh, 2, false));
  // The publisher of the active sees the mesh hold its content: nothing more.
  EXPECT_FALSE(publisher.Next(mesh, 2, 1, store.Capture(), std::chrono::steady_clock::time_point{} + 10s));
}

// The volumes other users gave a renamed user, here or as a member of another
// core, are kept under its new name, and so is what the mesh then carries.
TEST_F(KeyStates, ARenameCarriesTheVolumesOthersGaveTheUser) {
  // The names are matched whole behind their prefix: u:bob, m:2:u:bob and m:-3:u:bob are renamed,
  // u:bobby is not, and e:14:7 names no user. The u:robert entry is there to collide with the
  // renamed u:bob.
  store.SetMemberVolumes("ann", {{"u:bob", 0.25}, {"u:bobby", 0.5}, {"m:2:u:bob", 0.1}, {"m:-3:u:bob", 0.2},
                                 {"e:14:7", 0.3}, {"u:robert", 0.9}});
  store.SetMemberVolumes("bob", {{"u:ann", 0.4}});
  store.SetMemberVolumes("cy", {{"m:2:u:bobby", 0.6}});
  const auto generation = store.Generation();
  store.RenameUser("bob", "robert");
  EXPECT_GT(store.Generation(), generation);
  // On the collision the renamed user's volume wins: u:robert goes from 0.9 to the 0.25 that was
  // set for bob.
  EXPECT_EQ(store.MemberVolumesOf("ann"), (std::map<std::string, double>{{"u:robert", 0.25},
                                                                        {"u:bobby", 0.5},
                                                                        {"m:2:u:robert", 0.1},
                                                                        {"m:-3:u:robert", 0.2},
                                                                        {"e:14:7", 0.3}}));
  EXPECT_EQ(store.MemberVolumesOf("robert"), (std::map<std::string, double>{{"u:ann", 0.4}}));
  EXPECT_TRUE(store.MemberVolumesOf("bob").empty());
  EXPECT_EQ(store.MemberVolumesOf("cy"), (std::map<std::string, double>{{"m:2:u:bobby", 0.6}}));
  Store standby;
  standby.Adopt(store.Capture());
  EXPECT_EQ(standby.MemberVolumesOf("ann"), store.MemberVolumesOf("ann"));
  // A new name too long for a member key leaves the volume where it was.
  store.RenameUser("ann", std::string(key_states::kMaxMemberKeyBytes, 'a'));
  // The new name alone fills the whole key limit, so with u: in front the key would be two bytes
  // too long, and robert's entry stays under u:ann.
  EXPECT_EQ(store.MemberVolumesOf("robert"), (std::map<std::string, double>{{"u:ann", 0.4}}));
}

// Names renamed together (the administration application swapping two
// users' names, or moving them along a chain) each take their own person's
// latched keys and volumes, and the volumes others gave that person.
TEST_F(KeyStates, NamesRenamedTogetherEachKeepTheirOwnPersonsStates) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> renames;
    // The name ann's and bob's states end under.
    const char* ann_after;
    const char* bob_after;
  };
  // Renaming one pair after the other would mix the states: ann's would land on bob and then move
  // on together with bob's own. The renames have to be worked out from the names as they were
  // before the call.
  const std::vector<Case> cases = {
      {"swapped", {{"ann", "bob"}, {"bob", "ann"}}, "bob", "ann"},
      {"along a chain", {{"ann", "bob"}, {"bob", "cy"}}, "bob", "cy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store.Clear();
    // Key 11 marks ann's state and 22 bob's, so a mix-up shows in the sets compared below.
    store.SetUserTalkLatch("ann", 1, 11, true);
    store.SetUserTalkLatch("bob", 1, 22, true);
    store.SetMemberVolumes("ann", {{"u:dan", 0.1}});
    store.SetMemberVolumes("bob", {{"u:dan", 0.2}});
    store.SetMemberVolumes("dan", {{"u:ann", 0.3}, {"u:bob", 0.4}, {"m:2:u:ann", 0.5}});
    store.RenameUsers(c.renames);
    using Latches = std::set<std::pair<std::uint32_t, std::uint32_t>>;
    EXPECT_EQ(store.UserTalkLatches(c.ann_after), (Latches{{1, 11}}));
    EXPECT_EQ(store.UserTalkLatches(c.bob_after), (Latches{{1, 22}}));
    EXPECT_EQ(store.MemberVolumesOf(c.ann_after), (std::map<std::string, double>{{"u:dan", 0.1}}));
    EXPECT_EQ(store.MemberVolumesOf(c.bob_after), (std::map<std::string, double>{{"u:dan", 0.2}}));
    // In the swap, dan's 0.3 for u:ann moves to u:bob while the 0.4 of u:bob moves to u:ann;
    // neither may overwrite the other.
    EXPECT_EQ(store.MemberVolumesOf("dan"),
              (std::map<std::string, double>{{std::string("u:") + c.ann_after, 0.3},
                                             {std::string("u:") + c.bob_after, 0.4},
                                             {std::string("m:2:u:") + c.ann_after, 0.5}}));
  }
}

TEST_F(KeyStates, HardwareRecordsOnlyRealChanges) {
  struct Step {
    bool talk, active, momentary;
    bool latched_after;
  };
  // A momentary start is never remembered, a stop always.
  const std::vector<Step> steps = {
      {true, true, true, false}, {true, true, false, true}, {true, false, true, false}, {true, true, false, true}};
  for (const Step& step : steps) {
    store.HardwareActivation(5, 2, step.talk, step.active, step.momentary);
    const auto hardware = store.Hardware();
    // A key with nothing left to remember has no entry at all, so contains must be asked before
    // at.
    EXPECT_EQ(hardware.contains({5, 2}) && hardware.at({5, 2}).talkLatched, step.latched_after);
  }
  const auto generation = store.Generation();
  store.HardwareActivation(5, 2, true, true, false);  // already latched
  EXPECT_EQ(store.Generation(), generation);
  store.HardwareLevel(5, 2, -3);
  // The released key keeps its entry because of the -3 dB level. Setting 0 dB, which counts as no
  // level, then removes the last thing stored and the entry with it.
  store.HardwareActivation(5, 2, true, false, false);
  EXPECT_EQ(store.Hardware().at({5, 2}).dbLevel, -3);
  store.HardwareLevel(5, 2, 0);
  EXPECT_TRUE(store.Hardware().empty());
  EXPECT_EQ(store.MemberVolume("ann", "", 0.2), key_states::MemberChange::Refused);
}

}  // namespace
