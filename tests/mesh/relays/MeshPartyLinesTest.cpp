// Party lines shared across cores by their mesh line uuid, on one core: which
// other cores' parts it receives, how their channels join the local line as
// talkers bound to the members on their slots, how a part shrinks, stops and
// comes back, and the slot update that resizes the exports.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/EntityKey.h"
#include "partylines/MemberGains.h"
#include "mesh/MeshLineSlots.h"
#include "mesh/relays/MeshPartyLines.h"
#include "partylines/PartyLineManager.h"
#include "mesh_state.pb.h"
#include "partyline.pb.h"
#include "partylines/PartyLineFixture.h"

namespace {

using orvex::testing::InKey;
using orvex::testing::PartyLineFixture;

constexpr std::uint32_t kFirstSession = 0x71000001;

struct Export {
  std::int32_t core;
  std::uint32_t line;  // the owner's line id
  std::uint32_t channels;
  std::string uuid;
  std::uint32_t part = 0;
};

audio_worker::MeshState StateOf(const std::vector<Export>& exports) {
  audio_worker::MeshState state;
  for (const Export& e : exports) {
    auto& item = *(*state.mutable_cores())[e.core].add_exports();
    item.set_entity_type(static_cast<audio_worker::EntityType>(kEntityTypePartyLine));
    item.set_session_id(e.line);
    item.set_channel_count(e.channels);
    item.set_line_uuid(e.uuid);
    item.set_part(e.part);
  }
  return state;
}

audio_worker::MeshLineMember Member(std::int32_t core, const std::string& key, const std::string& user,
                                    std::optional<std::uint32_t> part, std::optional<std::uint32_t> channel) {
  audio_worker::MeshLineMember member;
  member.set_core_id(core);
  member.set_member_key(key);
  member.set_user_id(user);
  if (part) member.set_part(*part);
  if (channel) member.set_channel(*channel);
  return member;
}

struct MeshPartyLinesTest : PartyLineFixture {
  std::shared_ptr<PartyLineManager> lines = std::make_shared<PartyLineManager>(nullptr, outbound);
  std::int32_t self = 1;
  audio_worker::MeshState state;
  std::set<std::uint32_t> shared{1, 2, 3};
  std::map<std::uint32_t, std::vector<audio_worker::MeshLineMember>> remote;
  std::map<MeshEntity, std::uint32_t> sessions;  // what open_receive gave
  std::optional<std::string> refuse;             // open_receive fails with this text
  std::vector<std::set<MeshEntity>> wanted;      // every set_wanted call
  int pokes = 0;
  int capacity_changes = 0;
  int member_changes = 0;  // membership notifications (joins and leaves, not refreshes)

  MeshPartyLinesTest() {
    MeshLineSlots::Instance().Reset();
    MeshPartyLines::Hooks hooks;
    hooks.core_id = [this] { return self; };
    hooks.mesh_state = [this] { return std::make_shared<const audio_worker::MeshState>(state); };
    hooks.open_receive = [this](const MeshEntity& entity, std::string* error) -> std::optional<std::uint32_t> {
      if (refuse) {
        *error = *refuse;
        return std::nullopt;
      }
      const auto found = sessions.find(entity);
      if (found != sessions.end()) return found->second;
      const std::uint32_t session = kFirstSession + static_cast<std::uint32_t>(sessions.size());
      sessions.emplace(entity, session);
      return session;
    };
    hooks.set_wanted = [this](std::set<MeshEntity> entities) { wanted.push_back(std::move(entities)); };
    hooks.mark_dirty = [this] { ++pokes; };
    hooks.is_shared = [this](std::uint32_t line) { return shared.contains(line); };
    hooks.remote_members = [this](std::uint32_t line) { return remote[line]; };
    hooks.capacity_changed = [this] { ++capacity_changes; };
    MeshPartyLines::Instance().Configure(lines, std::move(hooks));
    lines->RegisterAllPartyLineMembersSubscriber([this](std::uint32_t) {
      ++member_changes;
      MeshPartyLines::Instance().MarkDirty();
    });
  }
  ~MeshPartyLinesTest() override {
    MeshPartyLines::Instance().Reset();
    MeshLineSlots::Instance().Reset();
  }

  void Line(std::uint32_t id, const std::string& uuid) {
    ASSERT_TRUE(lines->AddPartyLine(PartyLineConfig(id, "L" + std::to_string(id), "", {}), {}));
    ASSERT_TRUE(lines->SetMeshLineUuid(id, uuid));
  }
  std::vector<AudioChannelKey> Talkers(std::uint32_t line) { return lines->FindPartyLine(line)->snapshot_members().talkers; }
  // "line<-core:part@count" of every received part.
  std::set<std::string> Joined() {
    std::set<std::string> out;
    for (const auto& [key, joined] : MeshPartyLines::Instance().JoinedParts())
      out.insert(std::to_string(key.first) + "<-" + std::to_string(key.second.core_id) + ":" +
                 std::to_string(key.second.part) + "@" + std::to_string(joined.count));
    return out;
  }
};

TEST_F(MeshPartyLinesTest, WhatIsReceivedFromTheOtherCoresExports) {
  struct Case {
    const char* what;
    std::int32_t self;
    std::vector<Export> exports;
    std::set<std::string> joined;
  };
  const std::vector<Case> cases = {
      {"another core's part with the uuid", 1, {{2, 7, 4, "U"}}, {"1<-2:0@4", "2<-2:0@4"}},
      {"this core's own export", 1, {{1, 1, 4, "U"}}, {}},
      {"no channels", 1, {{2, 7, 0, "U"}}, {}},
      {"no uuid", 1, {{2, 7, 4, ""}}, {}},
      {"another uuid", 1, {{2, 7, 4, "V"}}, {}},
      {"a uuid only a line that is not shared carries", 1, {{2, 7, 4, "W"}}, {}},
      {"two parts of one line", 1, {{2, 7, 8, "U", 0}, {2, 7, 2, "U", 1}},
       {"1<-2:0@8", "1<-2:1@2", "2<-2:0@8", "2<-2:1@2"}},
      {"two cores", 3, {{2, 7, 4, "X"}, {1, 9, 1, "X"}}, {"3<-1:0@1", "3<-2:0@4"}},
  };
  Line(1, "U");
  Line(2, "U");
  Line(3, "X");
  Line(4, "W");  // not shared
  for (const Case& c : cases) {
    self = c.self;
    state = StateOf(c.exports);
    MeshPartyLines::Instance().Reconcile();
    EXPECT_EQ(Joined(), c.joined) << c.what;
    ASSERT_FALSE(wanted.empty()) << c.what;
    EXPECT_EQ(wanted.back().size(), [&] {
      std::set<MeshEntity> entities;
      for (const auto& [key, joined] : MeshPartyLines::Instance().JoinedParts()) entities.insert(key.second);
      return entities.size();
    }()) << c.what;
  }
  // Two shared lines carry "U": the lower one answers for it.
  EXPECT_EQ(MeshPartyLines::Instance().LineWithUuid("U"), 1u);
  EXPECT_EQ(MeshPartyLines::Instance().LineWithUuid("W"), std::nullopt);
  EXPECT_EQ(MeshPartyLines::Instance().LineWithUuid(""), std::nullopt);
  EXPECT_EQ(MeshPartyLines::Instance().SharedLines(),
            (std::map<std::uint32_t, std::string>{{1, "U"}, {2, "U"}, {3, "X"}}));
}

TEST_F(MeshPartyLinesTest, ChannelsJoinAsTalkersBoundToTheMembersOnTheirSlots) {
  Line(1, "U");
  state = StateOf({{2, 7, 8, "U", 0}, {2, 7, 8, "U", 2}});
  remote[1] = {Member(2, "u:ann", "ann", 0, 0), Member(2, "e:9:40", "", 0, 3),
               Member(2, "u:bob", "bob", std::nullopt, 1),  // no part: never bound
               Member(3, "u:cy", "cy", 0, 2),               // another core's member
               Member(2, "", "dee", 0, 4),                  // no member key
               Member(2, "u:eve", "eve", 2, 5)};
  MeshPartyLines::Instance().Reconcile();
  const std::uint32_t part0 = sessions.at({2, kEntityTypePartyLine, 7, 0});
  const std::uint32_t part2 = sessions.at({2, kEntityTypePartyLine, 7, 2});
  EXPECT_EQ(Talkers(1).size(), 16u);
  const auto identity = [](std::uint32_t session, std::uint32_t channel) {
    return MemberGains::Instance().Of(MeshPartyLines::SlotTalker(session, channel));
  };
  EXPECT_EQ(identity(part0, 0), (MemberIdentity{"m:2:u:ann", "ann"}));
  EXPECT_EQ(identity(part0, 3), (MemberIdentity{"m:2:e:9:40", ""}));
  EXPECT_EQ(identity(part2, 5), (MemberIdentity{"m:2:u:eve", "eve"}));
  for (const std::uint32_t unbound : {1u, 2u, 4u, 5u})
    EXPECT_EQ(identity(part0, unbound).member_key, "e:9:" + std::to_string(part0)) << unbound;
  EXPECT_EQ(MeshPartyLines::SlotTalker(part0, 3), InKey(part0, 3));
  // Part 0 is logged without a part suffix, part 2 with one.
  EXPECT_FALSE(log.matching("MeshPartyLines: party line 1 hears core 2's members").empty());
  EXPECT_FALSE(log.matching("MeshPartyLines: party line 1 hears core 2's members (part 2)").empty());

  // A second pass refreshes the talkers it has (no membership change) and
  // follows a member moving to another channel.
  const int changes = member_changes;
  remote[1][0].set_channel(6);
  MeshPartyLines::Instance().Reconcile();
  EXPECT_EQ(member_changes, changes);
  EXPECT_EQ(Talkers(1).size(), 16u);
  EXPECT_EQ(identity(part0, 6), (MemberIdentity{"m:2:u:ann", "ann"}));
  EXPECT_EQ(identity(part0, 0).member_key, "e:9:" + std::to_string(part0));

  // The part shrinks from 8 to 4: channels 4 to 7 leave and lose their identities.
  state = StateOf({{2, 7, 4, "U", 0}, {2, 7, 8, "U", 2}});
  MeshPartyLines::Instance().Reconcile();
  EXPECT_EQ(Joined(), (std::set<std::string>{"1<-2:0@4", "1<-2:2@8"}));
  const auto talkers = Talkers(1);
  EXPECT_EQ(talkers.size(), 12u);
  EXPECT_NE(std::find(talkers.begin(), talkers.end(), InKey(part0, 3)), talkers.end());
  EXPECT_EQ(std::find(talkers.begin(), talkers.end(), InKey(part0, 4)), talkers.end());
  EXPECT_EQ(identity(part0, 6).member_key, "e:9:" + std::to_string(part0));
  EXPECT_GT(pokes, 0);  // every join and leave pokes the publisher

  // The export goes: the part leaves, with the suffix of its part.
  state = StateOf({{2, 7, 4, "U", 0}});
  MeshPartyLines::Instance().Reconcile();
  EXPECT_EQ(Talkers(1).size(), 4u);
  EXPECT_FALSE(log.matching("MeshPartyLines: party line 1 no longer hears core 2's members (part 2)").empty());
  EXPECT_EQ(identity(part2, 5).member_key, "e:9:" + std::to_string(part2));
  EXPECT_EQ(wanted.back(), (std::set<MeshEntity>{{2, kEntityTypePartyLine, 7, 0}}));

  // StopAll forgets the parts and their identities but leaves the line to the
  // router's close; the next pass opens and joins again.
  MemberGains::Instance().BindChannel(MeshPartyLines::SlotTalker(part0, 1), {"m:2:x", "x"});
  MeshPartyLines::Instance().StopAll();
  EXPECT_TRUE(MeshPartyLines::Instance().JoinedParts().empty());
  EXPECT_EQ(identity(part0, 1).member_key, "e:9:" + std::to_string(part0));
  MeshPartyLines::Instance().Reconcile();
  EXPECT_EQ(Joined(), (std::set<std::string>{"1<-2:0@4"}));

  // Core 2 carries the uuid on its line 5 too. The members it lists for the
  // uuid are those of its lower line, 5: they name the slots of line 5's
  // parts, and line 7's channels, whose members no list names, carry none
  // (not line 5's member on the same slot).
  state = StateOf({{2, 7, 4, "U", 0}, {2, 5, 4, "U", 0}});
  remote[1] = {Member(2, "u:ann", "ann", 0, 0)};
  MeshPartyLines::Instance().Reconcile();
  const std::uint32_t line5 = sessions.at({2, kEntityTypePartyLine, 5, 0});
  EXPECT_EQ(identity(line5, 0), (MemberIdentity{"m:2:u:ann", "ann"}));
  EXPECT_EQ(identity(part0, 0).member_key, "e:9:" + std::to_string(part0));
  EXPECT_EQ(Talkers(1).size(), 8u);
}

TEST_F(MeshPartyLinesTest, NothingHappensWithoutACoreAndARefusedReceiveIsTriedAgain) {
  Line(1, "U");
  state = StateOf({{2, 7, 4, "U"}});
  self = 0;  // a standby serves no core
  MeshPartyLines::Instance().Reconcile();
  EXPECT_TRUE(wanted.empty());
  EXPECT_TRUE(MeshPartyLines::Instance().JoinedParts().empty());

  self = 1;
  refuse = "core 2 is not in the mesh";
  MeshPartyLines::Instance().Reconcile();
  EXPECT_TRUE(MeshPartyLines::Instance().JoinedParts().empty());
  EXPECT_FALSE(
      log.matching("MeshPartyLines: can't receive core 2's members on party line 1: core 2 is not in the mesh").empty());
  ASSERT_EQ(wanted.size(), 1u);
  EXPECT_TRUE(wanted.back().empty());  // handed over even when empty
  refuse.reset();
  MeshPartyLines::Instance().Reconcile();
  EXPECT_EQ(Joined(), (std::set<std::string>{"1<-2:0@4"}));

  // Demoted to standby, the router stops every receive; taking over again,
  // the part is received anew on the session the router gives it now, and
  // the old session's channels are no talkers of the line any more.
  const MeshEntity part{2, kEntityTypePartyLine, 7, 0};
  const std::uint32_t before = sessions.at(part);
  MemberGains::Instance().BindChannel(MeshPartyLines::SlotTalker(before, 0), {"m:2:u:ann", "ann"});
  self = 0;
  MeshPartyLines::Instance().Reconcile();
  EXPECT_EQ(wanted.size(), 2u);  // a standby hands the router no wanted set
  EXPECT_TRUE(MeshPartyLines::Instance().JoinedParts().empty());
  EXPECT_EQ(MemberGains::Instance().Of(MeshPartyLines::SlotTalker(before, 0)).member_key,
            "e:9:" + std::to_string(before));
  const std::uint32_t after = before + 5;
  sessions[part] = after;
  self = 1;
  MeshPartyLines::Instance().Reconcile();
  ASSERT_EQ(MeshPartyLines::Instance().JoinedParts().size(), 1u);
  EXPECT_EQ(MeshPartyLines::Instance().JoinedParts().begin()->second.session, after);
  EXPECT_EQ(Talkers(1), (std::vector<AudioChannelKey>{InKey(after, 0), InKey(after, 1), InKey(after, 2),
                                                      InKey(after, 3)}));

  // A line that stops being shared is left on the next pass.
  shared.erase(1);
  MeshPartyLines::Instance().Reconcile();
  EXPECT_TRUE(Talkers(1).empty());
  EXPECT_TRUE(MeshPartyLines::Instance().JoinedParts().empty());
}

TEST_F(MeshPartyLinesTest, SlotsFollowTheLocalTalkersAndACapacityChangeIsToldOnce) {
  Line(1, "U");
  Line(2, "V");
  Line(3, "");  // no uuid: not shared
  Talker(InKey(40));
  for (std::uint32_t line : {1u, 2u, 3u})
    for (std::uint32_t session = 40; session < 45; ++session)
      ASSERT_TRUE(lines->JoinTalk(line, InKey(session), 0, -1, {}));
  // A mesh receive channel is no local talker.
  ASSERT_TRUE(lines->JoinTalk(1, InKey(kFirstSession), 0, -1, {}));
  EXPECT_TRUE(MeshPartyLines::Instance().UpdateSlots());
  EXPECT_EQ(capacity_changes, 1);
  EXPECT_EQ(MeshLineSlots::Instance().Capacity(1), 8u);
  EXPECT_EQ(MeshLineSlots::Instance().Capacity(2), 8u);
  EXPECT_EQ(MeshLineSlots::Instance().Slots(1).size(), 5u);
  EXPECT_EQ(MeshLineSlots::Instance().SlotOf(1, "e:9:40"), 0u);
  EXPECT_TRUE(MeshLineSlots::Instance().Slots(3).empty());
  EXPECT_FALSE(log.matching("MeshPartyLines: party line 2 now carries 8 member channel(s) to other cores").empty());
  // Nothing changed: nothing told.
  EXPECT_FALSE(MeshPartyLines::Instance().UpdateSlots());
  EXPECT_EQ(capacity_changes, 1);
}

}  // namespace
