// The two lists of party-line members beside the lines: the joins made at
// run time (merging, leaving, order) and the members a configuration owns
// (what is kept of them, and their joins at start).

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "partylines/PartyLine.h"
#include "partylines/PartyLineManager.h"
#include "RpcServer/audio/ConfiguredPartyLineMembers.h"
#include "partylines/RuntimePartyLineMembers.h"
#include "mesh_state.pb.h"
#include "partyline.pb.h"
#include "partylines/PartyLineFixture.h"

namespace {

using orvex::testing::InKey;
using orvex::testing::OutKey;
using orvex::testing::PartyLineFixture;

// The label's text is not stored. A non-empty one only sets the volume, which gives a channel that
// names the same endpoint but differs as a message.
audio_worker::AudioChannel ApiChannel(int type, unsigned session, int index = 0, int core = 0,
                                      const std::string& label = "") {
  audio_worker::AudioChannel channel;
  channel.set_entity_type(static_cast<audio_worker::EntityType>(type));
  channel.set_session_id(session);
  channel.set_channel_index(index);
  channel.set_core_id(core);
  if (!label.empty()) channel.set_current_volume(-3);  // a live value never counts
  return channel;
}

// These numbers are also the first part of a channel in the log texts: 9:44/0 is type 9, session
// 44, index 0.
constexpr int kOut = 8;
constexpr int kIn = 9;
constexpr int kWebRtc = 14;

// A null pointer leaves that side unset, which differs from a side with zero fields: the lists go
// by whether a side is present.
audio_worker::RuntimePartyLineMember Runtime(unsigned line, const audio_worker::AudioChannel* talk,
                                             const audio_worker::AudioChannel* listen, int level = 0) {
  audio_worker::RuntimePartyLineMember member;
  member.set_party_line_id(line);
  if (talk) *member.mutable_talk_channel() = *talk;
  if (listen) *member.mutable_listen_channel() = *listen;
  member.set_listen_db_level(level);
  return member;
}

// The configured list keeps its members as join requests, so this builds the same thing as Runtime
// in the other message type.
audio_worker::JoinPartyLineRequest Configured(unsigned line, const audio_worker::AudioChannel* talk,
                                              const audio_worker::AudioChannel* listen, int level = 0) {
  audio_worker::JoinPartyLineRequest member;
  member.set_party_line_id(line);
  if (talk) *member.mutable_talk_channel() = *talk;
  if (listen) *member.mutable_listen_channel() = *listen;
  member.set_listen_db_level(level);
  return member;
}

// "line:talk session/listen session@level", "-" for an absent side.
std::vector<std::string> Text(const std::vector<audio_worker::RuntimePartyLineMember>& list) {
  std::vector<std::string> out;
  for (const auto& m : list)
    out.push_back(std::to_string(m.party_line_id()) + ":" +
                  (m.has_talk_channel() ? std::to_string(m.talk_channel().session_id()) : "-") + "/" +
                  (m.has_listen_channel() ? std::to_string(m.listen_channel().session_id()) : "-") + "@" +
                  std::to_string(m.listen_db_level()));
  return out;
}

// The list is one object for the whole process, so it is emptied before and after each test;
// otherwise entries would carry over to the next.
struct RuntimeList : ::testing::Test {
  RuntimeList() { RuntimePartyLineMembers::Instance().Clear(); }
  ~RuntimeList() override { RuntimePartyLineMembers::Instance().Clear(); }
  RuntimePartyLineMembers& list = RuntimePartyLineMembers::Instance();
};

TEST_F(RuntimeList, JoinsMergeBySideLeavesTakeSidesOffAndTheOrderIsKept) {
  const auto a = ApiChannel(kIn, 5), b = ApiChannel(kOut, 6), c = ApiChannel(kOut, 7);
  const auto a_labelled = ApiChannel(kIn, 5, 0, 0, "Desk");
  list.Join(Runtime(1, &a, nullptr));
  list.Join(Runtime(1, nullptr, &c, -4));  // another channel: a second entry
  // Not the order of joining: within a line, the entry without a talk side comes before the one
  // that has it.
  EXPECT_EQ(Text(list.Snapshot()), (std::vector<std::string>{"1:-/7@-4", "1:5/-@0"}));
  // The same talk channel (a live value apart) merges the listen side in.
  list.Join(Runtime(1, &a_labelled, &b, -10));
  EXPECT_EQ(Text(list.Snapshot()), (std::vector<std::string>{"1:-/7@-4", "1:5/6@-10"}));
  // On a line of its own: the same talk channel on another listen channel is
  // another member, as is another talk channel on the same listen channel;
  // merged, the first listen side was lost from the list while it listened.
  list.Join(Runtime(4, &a, &b, -10));
  list.Join(Runtime(4, &a, &c, -2));
  list.Join(Runtime(4, &b, &c, -3));
  // Talk channel b, type 8 and session 6, stands before a, type 9 and session 5. The two entries
  // with a follow by listen session, 6 before 7.
  EXPECT_EQ(Text(list.Snapshot()),
            (std::vector<std::string>{"1:-/7@-4", "1:5/6@-10", "4:6/7@-3", "4:5/6@-10", "4:5/7@-2"}));
  list.Leave(4, &a, &c);
  list.Leave(4, &b, &b);
  EXPECT_EQ(Text(list.Snapshot()), (std::vector<std::string>{"1:-/7@-4", "1:5/6@-10"}));
  list.Join(Runtime(2, nullptr, nullptr));  // neither side: ignored
  // Line id 0 is accepted like any other and sorts first.
  list.Join(Runtime(0, &b, nullptr));
  EXPECT_EQ(Text(list.Snapshot()), (std::vector<std::string>{"0:6/-@0", "1:-/7@-4", "1:5/6@-10"}));

  // The entry loses its talk side but keeps its level and its place: a leave does not sort.
  list.Leave(1, &a, nullptr);
  EXPECT_EQ(Text(list.Snapshot()), (std::vector<std::string>{"0:6/-@0", "1:-/7@-4", "1:-/6@-10"}));
  list.Leave(1, nullptr, &b);
  list.Leave(3, &b, &b);  // another line: nothing
  EXPECT_EQ(Text(list.Snapshot()), (std::vector<std::string>{"0:6/-@0", "1:-/7@-4"}));

  // The core is part of a runtime member's channel: core 0 and core 2 are different even with the
  // same type, session and index.
  const auto other_core = ApiChannel(kOut, 6, 0, 2);
  EXPECT_FALSE(RuntimePartyLineMembers::SameChannel(b, other_core));
  EXPECT_TRUE(RuntimePartyLineMembers::Same(Runtime(1, &a, nullptr), Runtime(1, &a_labelled, nullptr)));
  // The level counts here, unlike a live value: the same sides at -4 and -5 are not the same
  // member.
  EXPECT_FALSE(RuntimePartyLineMembers::Same(Runtime(1, nullptr, &c, -4), Runtime(1, nullptr, &c, -5)));
}

TEST_F(RuntimeList, AJoinToAnyLineSortsTheLinesLeftSinceTheLastJoin) {
  const auto a = ApiChannel(kIn, 5), b = ApiChannel(kOut, 6), c = ApiChannel(kOut, 7);
  list.Join(Runtime(1, nullptr, &c, -4));
  list.Join(Runtime(1, &a, &b, -10));
  // Turns 5/6 into -/6, which belongs before -/7 but stays behind it until the next join.
  list.Leave(1, &a, nullptr);
  EXPECT_EQ(Text(list.Snapshot()), (std::vector<std::string>{"1:-/7@-4", "1:-/6@-10"}));
  list.Join(Runtime(0, &b, nullptr));
  EXPECT_EQ(Text(list.Snapshot()), (std::vector<std::string>{"0:6/-@0", "1:-/6@-10", "1:-/7@-4"}));
  list.Join(Runtime(2, &a, nullptr));
  EXPECT_EQ(Text(list.Snapshot()), (std::vector<std::string>{"0:6/-@0", "1:-/6@-10", "1:-/7@-4", "2:5/-@0"}));
}

// The configuration build reads the shared copy at every change: each kind
// of change must make it anew, and it is the same copy until one does.
TEST_F(RuntimeList, TheSharedCopyIsMadeAgainByEveryKindOfChange) {
  const auto a = ApiChannel(kIn, 5), b = ApiChannel(kOut, 6), c = ApiChannel(kOut, 7);
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"join", [&] { list.Join(Runtime(1, &a, nullptr)); }},
      {"join of another line", [&] { list.Join(Runtime(2, nullptr, &c, -4)); }},
      {"join merged into an entry", [&] { list.Join(Runtime(1, &a, &b, -10)); }},
      {"leave", [&] { list.Leave(1, &a, nullptr); }},
      {"line forgotten", [&] { list.ForgetLine(2); }},
      {"clear", [&] { list.Clear(); }},
  };
  auto shared = list.Shared();
  for (const auto& [what, change] : changes) {
    change();
    const auto now = list.Shared();
    // The previous copy is still held at this point, so a new one can't be given its address and
    // pass for the old one.
    EXPECT_NE(now, shared) << what;
    EXPECT_EQ(Text(*now), Text(list.Snapshot())) << what;
    EXPECT_EQ(list.Shared(), now) << what << ": no change, the same copy";
    shared = now;
  }
}

// The configured members are an ordinary object here, made anew for each test, so there is nothing
// to clear between tests. The restore tests use the manager and the base fixture's streams to have
// real lines and channels to join.
struct ConfiguredList : PartyLineFixture {
  PartyLineManager manager{nullptr, outbound};
  ConfiguredPartyLineMembers members;
};

TEST_F(ConfiguredList, KeepsOnlyWhatAConfigurationOwns) {
  const auto in = ApiChannel(kIn, 5, 1), out = ApiChannel(kOut, 6, 0);
  const auto browser = ApiChannel(kWebRtc, 9), remote = ApiChannel(kIn, 5, 1, 3), mine = ApiChannel(kIn, 8, 0, 1);
  members.Replace({Configured(1, &in, &out, -6), Configured(1, &browser, &out, -2), Configured(2, &remote, nullptr),
                   Configured(2, &browser, nullptr), Configured(3, &mine, nullptr)},
                  /*core_id=*/1);
  const auto all = members.All();
  ASSERT_EQ(all.size(), 3u);
  // Other cores' channels and browser channels are dropped; a member left with no side goes.
  EXPECT_EQ(all[0].party_line_id(), 1u);
  EXPECT_TRUE(all[0].has_talk_channel());
  EXPECT_EQ(all[1].party_line_id(), 1u);
  EXPECT_FALSE(all[1].has_talk_channel());
  EXPECT_EQ(all[1].listen_db_level(), -2);
  EXPECT_EQ(all[2].party_line_id(), 3u);
  EXPECT_EQ(all[2].talk_channel().core_id(), 0);  // reduced to type, session and index
  // A kept member replaces an equal one (same line and sides).
  members.Add(Configured(1, nullptr, &out, -9), 1);
  // The equal member is the second one, which has had no talk side since the browser was dropped.
  // The first listens on the same channel but also talks, so it is another member.
  EXPECT_EQ(members.All()[1].listen_db_level(), -9);
  members.Leave(1, &in, &out);
  ASSERT_EQ(members.All().size(), 1u);
  EXPECT_EQ(members.All()[0].party_line_id(), 3u);
}

TEST_F(ConfiguredList, TheSharedCopyIsMadeAgainByEveryKindOfChange) {
  const auto in5 = ApiChannel(kIn, 5), in6 = ApiChannel(kIn, 6), out7 = ApiChannel(kOut, 7);
  // Protobuf messages have no equality operator, so whole members are compared as text, level
  // included.
  const auto text = [](const std::vector<audio_worker::JoinPartyLineRequest>& list) {
    std::vector<std::string> out;
    for (const auto& member : list) out.push_back(member.ShortDebugString());
    return out;
  };
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"replace", [&] { members.Replace({Configured(1, &in5, nullptr), Configured(2, &in6, &out7, -3)}, 1); }},
      {"add", [&] { members.Add(Configured(3, &in5, nullptr), 1); }},
      {"add over an equal", [&] { members.Add(Configured(2, &in6, &out7, -9), 1); }},
      {"leave", [&] { members.Leave(2, &in6, nullptr); }},
      {"line forgotten", [&] { members.ForgetLine(1); }},
      {"clear", [&] { members.Clear(); }},
  };
  auto shared = members.Shared();
  for (const auto& [what, change] : changes) {
    change();
    const auto now = members.Shared();
    EXPECT_NE(now, shared) << what;
    EXPECT_EQ(text(*now), text(members.All())) << what;
    EXPECT_EQ(members.Shared(), now) << what << ": no change, the same copy";
    shared = now;
  }
}

TEST_F(ConfiguredList, AMemberAfterLeavesReplacesItsEqualWhereverTheLeavesMovedIt) {
  const auto in5 = ApiChannel(kIn, 5), in6 = ApiChannel(kIn, 6), out7 = ApiChannel(kOut, 7);
  members.Replace({Configured(1, &in5, nullptr), Configured(1, &in6, &out7, -3), Configured(2, &in5, nullptr)}, 1);
  members.Leave(1, &in5, nullptr);  // the first member goes, the others move up
  members.Leave(1, &in6, nullptr);  // the second is left with its listen side
  ASSERT_EQ(members.All().size(), 2u);
  // Both adds must find their equals at the new places and replace them. A lookup that still went
  // by the places or sides from before the leaves would append instead, and the size would be 4,
  // not 2.
  members.Add(Configured(1, nullptr, &out7, -8), 1);
  members.Add(Configured(2, &in5, nullptr), 1);
  auto all = members.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].party_line_id(), 1u);
  EXPECT_FALSE(all[0].has_talk_channel());
  EXPECT_EQ(all[0].listen_db_level(), -8);
  EXPECT_EQ(all[1].party_line_id(), 2u);
  // What left is new again.
  members.Add(Configured(1, &in5, nullptr), 1);
  all = members.All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].party_line_id(), 1u);
  EXPECT_EQ(all[2].talk_channel().session_id(), 5u);
}

TEST_F(ConfiguredList, RestoreJoinsWhatExistsAndCountsTheRest) {
  ASSERT_TRUE(manager.AddPartyLine(PartyLineConfig(1, "L", "", {}), {}));
  Listener(6);
  Talker(InKey(5, 1));
  const auto talk = ApiChannel(kIn, 5, 1), listen = ApiChannel(kOut, 6, 0), gone = ApiChannel(kIn, 44, 0);
  // The two checks tell Restore whether a channel exists. Here each of them knows one channel, so
  // session 44 is missing.
  ConfiguredPartyLineMembers::Restorer restorer;
  restorer.talk = [&](const AudioChannelKey& key) { return key == InKey(5, 1); };
  restorer.listen = [&](const AudioChannelKey& key) { return key == OutKey(6, 0); };
  const auto counts = ConfiguredPartyLineMembers::Restore(
      {Configured(1, &talk, &listen, -6), Configured(1, &gone, nullptr), Configured(2, &talk, nullptr),
       Configured(1, &gone, &listen, -12)},
      manager, restorer);
  // A member counts as restored when at least one of its sides joined. The first joins with both.
  // The fourth lacks its talk channel but joins as a listener, so it counts as well. The second
  // has no other side and the third names a line that doesn't exist, so those two are skipped.
  EXPECT_EQ(counts.restored, 2);
  EXPECT_EQ(counts.skipped, 2);
  const auto joined = manager.FindPartyLine(1)->snapshot_members();
  EXPECT_EQ(joined.talkers, (std::vector<AudioChannelKey>{InKey(5, 1)}));
  // The second join of the same listener set its level.
  ASSERT_EQ(joined.listeners.size(), 1u);
  EXPECT_EQ(joined.listeners[0].second, -12);
  // A missing side is logged even when the member's other side joins, so the count of skipped
  // members does not tell of every side that was left out.
  EXPECT_FALSE(log.matching("Party line 1: talk channel 9:44/0 does not exist, so it was not restored").empty());
}

TEST_F(ConfiguredList, SameMemberIsSameLineSidesAndChannels) {
  const auto in = ApiChannel(kIn, 5, 1), out = ApiChannel(kOut, 6, 0), other = ApiChannel(kOut, 7, 0);
  // Names core 1, the core these members belong to. SameMember treats it like no core at all,
  // whereas the runtime list tells channels of different cores apart.
  const auto in_of_core = ApiChannel(kIn, 5, 1, 1);
  struct Case {
    const char* what;
    audio_worker::JoinPartyLineRequest a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"another level", Configured(1, &in, &out, -6), Configured(1, &in, &out, -12), true},
      {"this core named", Configured(1, &in, &out), Configured(1, &in_of_core, &out), true},
      {"one without a listen side", Configured(1, &in, &out), Configured(1, &in, nullptr), false},
      {"another listen channel", Configured(1, &in, &out), Configured(1, &in, &other), false},
      {"another line", Configured(1, &in, nullptr), Configured(2, &in, nullptr), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ConfiguredPartyLineMembers::SameMember(c.a, c.b), c.same) << c.what;
  // The same rule seen through Add: the second call replaces the first and leaves its level of
  // -12, while the third has no listen side and becomes an entry of its own.
  members.Add(Configured(1, &in, &out, -6), 1);
  members.Add(Configured(1, &in, &out, -12), 1);
  members.Add(Configured(1, &in, nullptr), 1);
  ASSERT_EQ(members.All().size(), 2u);
  EXPECT_EQ(members.All()[0].listen_db_level(), -12);
  // A tone talker alone: its type and session are all there is to name it.
  const auto tone = ApiChannel(11, 4, 0);
  // Gives back the member reduced to what a configuration may keep, or nothing when no side is
  // left, as with the browser channel below.
  const auto configured = ConfiguredPartyLineMembers::Configurable(Configured(3, &tone, nullptr), 1);
  ASSERT_TRUE(configured);
  EXPECT_FALSE(configured->has_listen_channel());
  const auto browser = ApiChannel(kWebRtc, 9);
  EXPECT_FALSE(ConfiguredPartyLineMembers::Configurable(Configured(3, &browser, nullptr), 1));
}

TEST_F(ConfiguredList, JoinCallsOnlyWhatIsMissingAndRestoreCountsWhatItSkips) {
  ASSERT_TRUE(manager.AddPartyLine(PartyLineConfig(1, "L", "", {}), {}));
  Listener(6);
  Talker(InKey(5, 1));
  int calls = 0;
  // Registered after the line was added, so only the joins are counted.
  manager.RegisterAllPartyLineMembersSubscriber([&](std::uint32_t) { ++calls; });
  const auto talk = ApiChannel(kIn, 5, 1), listen = ApiChannel(kOut, 6, 0), gone = ApiChannel(kIn, 44, 0);
  // Two calls: one for the talk side and one for the listen side.
  ASSERT_TRUE(ConfiguredPartyLineMembers::Join(manager, 1, Configured(1, &talk, &listen, -6)));
  EXPECT_EQ(calls, 2);
  // Already a talker and a listener at that level: no call at all.
  EXPECT_TRUE(ConfiguredPartyLineMembers::Join(manager, 1, Configured(1, &talk, &listen, -6)));
  EXPECT_EQ(calls, 2);
  // The talker is already there, so only the level changes, from -6 to -9, and that is one call.
  EXPECT_TRUE(ConfiguredPartyLineMembers::Join(manager, 1, Configured(1, &talk, &listen, -9)));
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(ConfiguredPartyLineMembers::Join(manager, 2, Configured(2, &talk, nullptr)));

  ConfiguredPartyLineMembers::Restorer restorer;
  // Only the talk check is set; the listen check stays empty on purpose for the last expectation.
  restorer.talk = [&](const AudioChannelKey& key) { return key == InKey(5, 1); };
  // The first member is already on the line, with its listener at -9 from the join above. It
  // counts as restored, and its level goes back to -6. The second fails on its line and the third
  // on its talk channel, which makes the two skipped.
  const auto counts = ConfiguredPartyLineMembers::Restore(
      {Configured(1, &talk, &listen, -6), Configured(4, &talk, nullptr), Configured(1, &gone, nullptr)}, manager,
      restorer);
  EXPECT_EQ(counts.restored, 1);
  EXPECT_EQ(counts.skipped, 2);
  EXPECT_FALSE(log.matching("Party line member not restored: there is no party line 4").empty());
  EXPECT_FALSE(log.matching("Party line 1: talk channel 9:44/0 does not exist, so it was not restored").empty());
  // An unset check lets the side through: the listen side was joined without one.
  EXPECT_EQ(manager.FindPartyLine(1)->snapshot_members().listeners[0].second, -6);
}

}  // namespace
