/*
 * Checks how a party line decides which talkers a listener hears, at what level, and what it
 * installs on the outbound stream manager as members come and go. The first tests call the static
 * rule and level functions on hand-built talkers and listeners, with no line or streams involved.
 * The fixture tests then drive a real line through joins, leaves and refreshes and compare two
 * views: the routes the line computes and the gains found on the streams. Identities and per-user
 * volumes come from process-wide singletons, so they are set before the join or refresh that
 * should pick them up.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "partylines/KeyStateStore.h"
#include "partylines/MemberGains.h"
#include "partylines/PartyLine.h"
#include "partylines/PartyLineFixture.h"

namespace {

using orvex::testing::InKey;
using orvex::testing::OutKey;
using orvex::testing::PartyLineFixture;

// Leaves every field but the key at its default, so a case that sets one more field shows the
// effect of that field alone.
PartyLine::Talker T(AudioChannelKey key) {
  PartyLine::Talker t;
  t.key = key;
  return t;
}
PartyLine::Listener L(AudioChannelKey key, int level = 0) {
  PartyLine::Listener l;
  l.key = key;
  l.level = level;
  return l;
}

// A remote inbound talker: a mesh receive session (top byte 0x71).
constexpr std::uint32_t kMeshReceive = 0x71000005;

TEST(PartyLineRoutingRule, DecidesEveryPairAsTheRuleSays) {
  // The name is printed on a mismatch, since a failing table row would otherwise show just two
  // booleans.
  struct Case {
    const char* name;
    PartyLine::Talker t;
    PartyLine::Listener l;
    bool routed;
  };
  std::vector<Case> cases;
  cases.push_back({"plain pair", T(InKey(1)), L(OutKey(2)), true});
  cases.push_back({"same channel", T(InKey(1)), L(InKey(1)), false});
  // Identity is the whole channel key, entity plus channel index: channel 0 of an entity may be
  // routed to channel 1 of the same entity, while the row above, with both parts equal, is
  // refused.
  cases.push_back({"same entity other channel", T(InKey(1, 0)), L(InKey(1, 1)), true});
  {
    // A pairing on the talker's side is enough to block the route, even though the listener
    // carries none. The cases store copies, so changing t afterwards leaves the earlier rows as
    // they were.
    auto t = T(InKey(1));
    t.paired = OutKey(2, 1);
    cases.push_back({"talker paired to that listen channel", t, L(OutKey(2, 1)), false});
    cases.push_back({"talker paired to another listen channel", t, L(OutKey(2, 0)), true});
    // Index -1 pairs with the whole entity, so channel 7 is blocked although it is never named.
    t.paired = {OutKey(2).key, -1};
    cases.push_back({"talker paired to every channel of the entity", t, L(OutKey(2, 7)), false});
  }
  {
    // The mirror image: here the talker has no pairing and the listener's own one blocks the
    // route.
    auto l = L(OutKey(2));
    l.paired = InKey(1, 3);
    cases.push_back({"listener paired to that talk channel", T(InKey(1, 3)), l, false});
    cases.push_back({"listener paired to another talk channel", T(InKey(1, 2)), l, true});
    l.paired = {InKey(1).key, -1};
    cases.push_back({"listener paired to every channel of the entity", T(InKey(1, 9)), l, false});
  }
  {
    auto l = L(OutKey(2));
    // The flag refuses inbound sessions of the 0x71 and 0xF0 bands. The outbound 0x70000001 talker
    // passes, although IsMeshMember counts that band as mesh, so the two checks must not be merged
    // into one.
    l.no_remote_talkers = true;
    cases.push_back({"remote talker refused", T(InKey(kMeshReceive)), l, false});
    cases.push_back({"event talker refused", T(InKey(0xF0000001)), l, false});
    cases.push_back({"local talker still heard", T(InKey(5)), l, true});
    cases.push_back({"mesh send band is no remote talker", T(OutKey(0x70000001)), l, true});
  }
  {
    auto t = T(InKey(1));
    // Exclusions hold exact channel keys and work from either side: one entry in the talker's or
    // in the listener's list is enough to refuse the pair.
    t.exclusions = {OutKey(2)};
    cases.push_back({"talker excludes the listener", t, L(OutKey(2)), false});
    cases.push_back({"talker excludes another listener", t, L(OutKey(3)), true});
  }
  {
    auto l = L(OutKey(2));
    l.exclusions = {InKey(1)};
    cases.push_back({"listener excludes the talker", T(InKey(1)), l, false});
  }
  {
    auto l = L(OutKey(2));
    // A slot is matched against the talker's member key, so it narrows the listener to one member
    // whatever channel that member talks on.
    l.slot = "u:ann";
    auto ann = T(InKey(1));
    ann.member_key = "u:ann";
    auto bob = T(InKey(3));
    bob.member_key = "u:bob";
    cases.push_back({"slot heard", ann, l, true});
    cases.push_back({"slot refuses another member", bob, l, false});
  }
  {
    // The same-user check applies to remote talkers only. Local talker 9 with user ann still
    // reaches ann's listener, and a listener with no user is not taken for a match.
    auto remote = T(InKey(kMeshReceive));
    remote.user = "ann";
    auto same_user = L(OutKey(2));
    same_user.user = "ann";
    auto other_user = L(OutKey(3));
    other_user.user = "bob";
    cases.push_back({"remote talker not back to its own user", remote, same_user, false});
    cases.push_back({"remote talker to another user", remote, other_user, true});
    cases.push_back({"remote talker to a listener without user", remote, L(OutKey(4)), true});
    auto local = T(InKey(9));
    local.user = "ann";
    cases.push_back({"a local talker reaches its own user", local, same_user, true});
  }
  for (const auto& c : cases) EXPECT_EQ(PartyLine::routes(c.t, c.l), c.routed) << c.name;
}

TEST(PartyLineRoutingRule, MeshMembersAreTheRemoteBands) {
  struct Case {
    AudioChannelKey key;
    bool mesh;
  };
  // The answer depends on entity type as well as session number. Top byte 0x70 counts just for
  // outbound streams and 0x71 just for inbound ones, while sessions from 0xF0000000 up count for
  // both. The rows sit on the band edges, such as 0xEFFFFFFF against 0xFFFFFFFF, and tone and
  // WebRTC channels stay out even with a matching session.
  const std::vector<Case> cases = {
      {OutKey(0x70000000), true},  {OutKey(0x70FFFFFF), true},  {OutKey(0x71000000), false},
      {OutKey(0xF0000000), true},  {InKey(0x71000000), true},   {InKey(0x70000000), false},
      {InKey(0xFFFFFFFF), true},   {InKey(0xEFFFFFFF), false},  {{MakeEntityKey(0x71000000, kEntityTypeToneChannel), 0}, false},
      {{MakeEntityKey(0xF0000000, kEntityTypeWebRtcChannel), 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PartyLine::IsMeshMember(c.key), c.mesh) << std::hex << EntityKeySession(c.key.key) << " type "
                                                       << EntityKeyType(c.key.key);
  }
}

TEST(PartyLineLevels, LevelAndTrimCombineAsSpecified) {
  struct Case {
    int level;
    int trim;
    int expected;
  };
  // With trim 0 the level passes through untouched, even at -100 or 40. Otherwise the sum is held
  // within -72 to 18: 10 + 12 gives 18, and -40 - 40 gives -72. A level already at -72 or below
  // stays at -72 under a positive trim, so -72 with trim 5 does not become -67; a trim cannot make
  // a silenced listener audible.
  const std::vector<Case> cases = {
      {0, 0, 0},     {-100, 0, -100}, {40, 0, 40},   {-6, -3, -9},  {10, 12, 18},
      {-72, 5, -72}, {-80, 5, -72},   {0, -72, -72}, {0, -80, -72}, {-40, -40, -72},
      {-30, -41, -71}, {20, 3, 18},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(member_gains::Level(c.level, c.trim), c.expected) << c.level << " dB with trim " << c.trim;
  }
}

TEST(PartyLineLevels, TheTalkersMemberKeyWinsOverItsUser) {
  auto t = T(InKey(1));
  t.member_key = "p:desk";
  t.user = "ann";
  auto l = L(OutKey(2), -6);
  EXPECT_EQ(PartyLine::trim(t, l), 0);
  // Nothing is stored under p:desk yet, so the lookup falls back to the user, prefixed with "u:".
  // The level is then -6 - 10 = -16.
  l.trims = {{"u:ann", -10}};
  EXPECT_EQ(PartyLine::trim(t, l), -10);
  EXPECT_EQ(PartyLine::level(t, l), -16);
  // Now both keys have an entry. The member key wins and the two are not added up: -6 + 4 = -2.
  l.trims["p:desk"] = 4;
  EXPECT_EQ(PartyLine::trim(t, l), 4);
  EXPECT_EQ(PartyLine::level(t, l), -2);
  // Without a user there is no fallback key, so the entry for u:ann no longer applies and the trim
  // is 0.
  t.user.clear();
  l.trims = {{"u:ann", -10}};
  EXPECT_EQ(PartyLine::trim(t, l), 0);
}

TEST(PartyLineLevels, MemberVolumesBecomeTrims) {
  struct Case {
    double volume;
    int trim;  // 0: left out
  };
  // Two straight lines meet at volume 0.75, which is 0 dB. Below it 0 to 0.75 spans -72 to 0,
  // above it 0.75 to 1 spans 0 to 12, and input outside 0 to 1 is clamped. Results are rounded to
  // whole dB: 0.7 gives -4.8, so -5, and 0.8 gives 2.4, so 2.
  const std::vector<Case> cases = {
      {0.0, -72}, {-1.0, -72}, {0.375, -36}, {0.75, 0}, {1.0, 12}, {2.0, 12}, {0.7, -5}, {0.8, 2},
  };
  for (const auto& c : cases) {
    key_states::Store::Instance().SetMemberVolumes("ann", {{"u:bob", c.volume}});
    const auto trims = MemberGains::Instance().TrimsOf("ann");
    // A trim of 0 is dropped from the map, which reads the same as having no entry, so a test for
    // the key must not expect a stored 0.
    if (c.trim == 0) {
      EXPECT_TRUE(trims.empty()) << c.volume;
    } else {
      ASSERT_EQ(trims.count("u:bob"), 1u) << c.volume;
      EXPECT_EQ(trims.at("u:bob"), c.trim) << c.volume;
    }
  }
  // NaN fails every ordered comparison, so clamping alone would not catch it. It must end up as no
  // trim at all.
  key_states::Store::Instance().SetMemberVolumes("ann", {{"u:bob", std::nan("")}});
  EXPECT_TRUE(MemberGains::Instance().TrimsOf("ann").empty());
  EXPECT_TRUE(MemberGains::Instance().TrimsOf("").empty());
  // The store is a singleton that outlives this test, and ann's volumes would otherwise still be
  // there for later ones.
  key_states::Store::Instance().Clear();
}

TEST(PartyLineProperties, CategoriesKeepTheirFirstOccurrence) {
  // Properties need neither a stream manager nor the other collaborator, so both are null. The
  // second "x" is dropped on construction, adding "y" again neither duplicates nor moves it, and
  // "w" goes to the end.
  PartyLine line(PartyLineConfig(3, "Stage", "A", {"x", "y", "x", "z"}), nullptr, nullptr);
  EXPECT_EQ(line.get_categories(), (std::vector<std::string>{"x", "y", "z"}));
  line.add_category("y");
  line.add_category("w");
  line.remove_category("x");
  EXPECT_EQ(line.get_categories(), (std::vector<std::string>{"y", "z", "w"}));
  EXPECT_EQ(line.get_label(), "Stage");
  EXPECT_EQ(line.get_page(), "A");
  line.set_panel_access({true, {4, 5}});
  EXPECT_TRUE(line.is_panel_hidden());
  EXPECT_EQ(line.get_panel_access().role_ids, (std::vector<std::uint32_t>{4, 5}));
}

// Three members as the intercom has them: A and B talk (an inbound stream
// each) and listen (an outbound stream each), paired so they never hear
// themselves; C only listens.
struct PartyLineRoutes : PartyLineFixture {
  const AudioChannelKey a_talk = InKey(11), b_talk = InKey(12);
  const AudioChannelKey a_listen = OutKey(21), b_listen = OutKey(22), c_listen = OutKey(23);
  std::shared_ptr<PartyLine> line;

  // Creates just the streams the three members use. A test with another source, such as a mesh
  // session, has to claim it with Talker first.
  void SetUp() override {
    Talker(a_talk);
    Talker(b_talk);
    Listener(21);
    Listener(22);
    Listener(23);
    line = std::make_shared<PartyLine>(PartyLineConfig(7, "Line 7", "", {}), outbound, nullptr);
  }
  // Each side names the other as its pair. Mind the argument order: join_listen takes the level
  // between the paired key and the paired channel index, join_talk has none. A failed ASSERT here
  // leaves this helper but not the calling test.
  void JoinMember(AudioChannelKey talk, AudioChannelKey listen, int level = 0) {
    ASSERT_TRUE(line->join_talk(talk, listen.key, listen.channel_index, {}));
    ASSERT_TRUE(line->join_listen(listen, talk.key, level, talk.channel_index, false, {}));
  }
};

TEST_F(PartyLineRoutes, PairedMembersHearEachOtherAndNeverThemselves) {
  JoinMember(a_talk, a_listen);
  JoinMember(b_talk, b_listen, -6);
  // Paired key 0 with index -1 means no pairing, so C hears both talkers.
  ASSERT_TRUE(line->join_listen(c_listen, 0, -12, -1, false, {}));
  // The level belongs to the listener, so both routes into C carry -12 and the one into B carries
  // -6, whoever talks.
  const PartyLine::RouteMap expected = {
      {{a_talk, b_listen}, -6}, {{a_talk, c_listen}, -12}, {{b_talk, a_listen}, 0}, {{b_talk, c_listen}, -12}};
  EXPECT_EQ(line->route_levels(), expected);
  EXPECT_TRUE(TagsOf(a_talk, a_listen).empty());
  EXPECT_TRUE(TagsOf(b_talk, b_listen).empty());
  EXPECT_EQ(GainOf(a_talk, b_listen), -6.0f);
  EXPECT_EQ(GainOf(b_talk, c_listen), -12.0f);
  const auto tags = TagsOf(b_talk, a_listen);
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].type, kEntityTypePartyLine);
  // Installed routes are tagged with the line's own entity key, built from the id 7 given in the
  // config.
  EXPECT_EQ(tags[0].owner, MakeEntityKey(7, kEntityTypePartyLine));
  EXPECT_EQ(tags[0].index, 0);

  // A leaves as talker: nobody hears A any more, A still hears B.
  ASSERT_TRUE(line->leave_talk(a_talk, 0, -1));
  EXPECT_FALSE(GainOf(a_talk, b_listen));
  EXPECT_FALSE(GainOf(a_talk, c_listen));
  EXPECT_EQ(GainOf(b_talk, a_listen), 0.0f);
  // The member joined with a pairing but leaves with 0 and -1, so a leave need not repeat the
  // pairing to find its member.
  ASSERT_TRUE(line->leave_listen(a_listen, 0, -1));
  EXPECT_FALSE(GainOf(b_talk, a_listen));
  EXPECT_EQ(GainOf(b_talk, c_listen), -12.0f);
}

TEST_F(PartyLineRoutes, RefusedRequestsChangeNothing) {
  ASSERT_TRUE(line->join_talk(a_talk, 0, -1, {}));
  ASSERT_TRUE(line->join_listen(c_listen, 0, 0, -1, false, {}));
  EXPECT_FALSE(line->join_talk(a_talk, 0, -1, {}));
  // The expected texts are matched against the log as they stand, spelling included, and end in
  // stream/channel. Rewording a message in the line breaks this test.
  EXPECT_TRUE(log.any("attempting to add an existing member to the party line. 11/0"));
  // A second join is not a level change: the -20 must be discarded, which the level 0 in the final
  // route map confirms.
  EXPECT_FALSE(line->join_listen(c_listen, 0, -20, -1, false, {}));
  // C is a member, but only as a listener. Talkers and listeners are separate lists, and each call
  // looks in its own.
  EXPECT_FALSE(line->leave_talk(c_listen, 0, -1));
  EXPECT_TRUE(log.any("attempting to remove a non-existant member from the party line. 23/0"));
  EXPECT_FALSE(line->leave_listen(a_talk, 0, -1));
  EXPECT_TRUE(log.any("attempting to remove an non-existant member from the party line. 11/0"));
  EXPECT_FALSE(line->adjust_listen_level(a_talk, 3));
  EXPECT_TRUE(log.any("attempting to adjust the level of a non-existant member in the party line. 11/0"));
  EXPECT_FALSE(line->join_slot_listen(b_listen, ""));
  EXPECT_EQ(line->route_levels(), (PartyLine::RouteMap{{{a_talk, c_listen}, 0}}));
  EXPECT_EQ(GainOf(a_talk, c_listen), 0.0f);
}

TEST_F(PartyLineRoutes, AChannelThatTalksAndListensIsNotRoutedToItself) {
  // An outbound channel can be a source of another stream too: stream 21's
  // channel 0 is claimed as a talker and also listens.
  Talker(OutKey(21, 1));
  // The same key, channel 1 of stream 21, goes into both lists without any pairing, so the
  // same-channel rule alone has to drop the route to itself.
  ASSERT_TRUE(line->join_talk(OutKey(21, 1), 0, -1, {}));
  ASSERT_TRUE(line->join_listen(OutKey(21, 1), 0, 0, -1, false, {}));
  ASSERT_TRUE(line->join_listen(c_listen, 0, 0, -1, false, {}));
  EXPECT_EQ(line->route_levels(), (PartyLine::RouteMap{{{OutKey(21, 1), c_listen}, 0}}));
}

TEST_F(PartyLineRoutes, LevelChangesReLevelEveryAllowedRoute) {
  JoinMember(a_talk, a_listen);
  JoinMember(b_talk, b_listen);
  ASSERT_TRUE(line->join_listen(c_listen, 0, -10, -1, false, {}));
  ASSERT_TRUE(line->adjust_listen_level(c_listen, -3));
  EXPECT_EQ(GainOf(a_talk, c_listen), -3.0f);
  EXPECT_EQ(GainOf(b_talk, c_listen), -3.0f);
  // Listeners are kept in join order, so the last entry is C, with its new level and not the -10
  // it joined with.
  EXPECT_EQ(line->snapshot_members().listeners.back(), std::make_pair(c_listen, -3));
  // The same level again still adjusts both routes.
  const auto before = log.matching("OutboundStreamManager::AdjustLevelOfInboundChannelToOutboundAudioStream").size();
  ASSERT_TRUE(line->adjust_listen_level(c_listen, -3));
  // One adjust call per talker that C hears, A and B, hence two. An equal level is not skipped.
  EXPECT_EQ(log.matching("OutboundStreamManager::AdjustLevelOfInboundChannelToOutboundAudioStream").size(),
            before + 2);
}

TEST_F(PartyLineRoutes, SlotListenersHearOnlyTheirSlot) {
  MemberGains::Instance().BindChannel(a_talk, {"u:ann", "ann"});
  MemberGains::Instance().BindChannel(b_talk, {"u:bob", "bob"});
  Talker(InKey(kMeshReceive));
  MemberGains::Instance().BindChannel(InKey(kMeshReceive), {"u:ann", "ann"});
  ASSERT_TRUE(line->join_talk(a_talk, 0, -1, {}));
  ASSERT_TRUE(line->join_talk(b_talk, 0, -1, {}));
  ASSERT_TRUE(line->join_talk(InKey(kMeshReceive), 0, -1, {}));
  // The mesh session carries the same member key as the local talker, yet gets no route: a slot
  // listener refuses remote talkers besides other members.
  ASSERT_TRUE(line->join_slot_listen(c_listen, "u:ann"));
  EXPECT_EQ(line->route_levels(), (PartyLine::RouteMap{{{a_talk, c_listen}, 0}}));
  EXPECT_EQ(GainOf(a_talk, c_listen), 0.0f);
  EXPECT_FALSE(GainOf(b_talk, c_listen));
}

TEST_F(PartyLineRoutes, TrimsOfTheListenersUserApplyAndFollowRefreshes) {
  MemberGains::Instance().BindChannel(a_talk, {"u:ann", "ann"});
  // A listener's user is bound to the entity key, without a channel index, whereas a talker's
  // identity is bound to one channel.
  MemberGains::Instance().BindUser(c_listen.key, "carl");
  key_states::Store::Instance().SetMemberVolumes("carl", {{"u:ann", 0.375}});
  ASSERT_TRUE(line->join_talk(a_talk, 0, -1, {}));
  ASSERT_TRUE(line->join_listen(c_listen, 0, -6, -1, false, {}));
  // Volume 0.375 becomes a trim of -36, added to the join level of -6.
  EXPECT_EQ(GainOf(a_talk, c_listen), -42.0f);
  // Nothing changed: no refresh, no route call.
  const auto adds = log.matching("OutboundStreamManager::AddChannelToOutboundStream").size();
  EXPECT_FALSE(line->refresh_talker(a_talk));
  EXPECT_FALSE(line->refresh_listeners(""));
  EXPECT_EQ(log.matching("OutboundStreamManager::AddChannelToOutboundStream").size(), adds);
  key_states::Store::Instance().SetMemberVolumes("carl", {{"u:ann", 1.0}});
  // The volume has already changed for carl, but a refresh for another user must not touch his
  // routes or report a change.
  EXPECT_FALSE(line->refresh_listeners("someone else"));
  EXPECT_TRUE(line->refresh_listeners("carl"));
  // Volume 1.0 is a trim of 12, and 12 - 6 = 6. The trim is added to the level given at the join,
  // not to the earlier result of -42.
  EXPECT_EQ(GainOf(a_talk, c_listen), 6.0f);
  // The talker's identity changes: carl has no trim for it.
  MemberGains::Instance().BindChannel(a_talk, {"u:dora", "dora"});
  // The line picks up a new binding on refresh_talker. No volume is stored for u:dora, so just the
  // listener's own -6 remains.
  EXPECT_TRUE(line->refresh_talker(a_talk));
  EXPECT_EQ(GainOf(a_talk, c_listen), -6.0f);
}

TEST_F(PartyLineRoutes, ARemoteTalkerIsNotPlayedBackToItsOwnUser) {
  Talker(InKey(kMeshReceive));
  MemberGains::Instance().BindChannel(InKey(kMeshReceive), {"u:ann", "ann"});
  MemberGains::Instance().BindUser(a_listen.key, "ann");
  ASSERT_TRUE(line->join_talk(InKey(kMeshReceive), 0, -1, {}));
  ASSERT_TRUE(line->join_listen(a_listen, 0, 0, -1, false, {}));
  ASSERT_TRUE(line->join_listen(b_listen, 0, 0, -1, false, {}));
  // The true flag makes C refuse remote talkers, while A is refused because its user is the
  // talker's own. Only B is left.
  ASSERT_TRUE(line->join_listen(c_listen, 0, 0, -1, true, {}));
  EXPECT_EQ(line->route_levels(), (PartyLine::RouteMap{{{InKey(kMeshReceive), b_listen}, 0}}));
  // The sole talker is remote, so it is the listeners that make the line count as having local
  // members.
  EXPECT_TRUE(line->has_local_members());
}

TEST_F(PartyLineRoutes, AForgottenChannelLeavesBothListsAndItsRoutesAlone) {
  JoinMember(a_talk, a_listen);
  ASSERT_TRUE(line->join_listen(a_talk, 0, 0, -1, false, {}));  // a talker that also listens
  ASSERT_TRUE(line->join_listen(c_listen, 0, 0, -1, false, {}));
  // Counted before the call, to show that forgetting a channel edits the member lists without
  // asking the stream manager to remove anything.
  const auto removes = log.matching("OutboundStreamManager::RemoveChannelFromOutboundStream").size();
  EXPECT_TRUE(line->forget_channel(a_talk));
  // The first call took the channel out of both lists, so there is nothing left to forget and the
  // result is false.
  EXPECT_FALSE(line->forget_channel(a_talk));
  EXPECT_EQ(log.matching("OutboundStreamManager::RemoveChannelFromOutboundStream").size(), removes);
  const auto members = line->snapshot_members();
  EXPECT_TRUE(members.talkers.empty());
  EXPECT_EQ(members.listeners.size(), 2u);
  // The route stays until the channel itself goes.
  EXPECT_EQ(GainOf(a_talk, c_listen), 0.0f);
}

TEST_F(PartyLineRoutes, RemovingAllRoutesEmptiesTheLine) {
  JoinMember(a_talk, a_listen);
  JoinMember(b_talk, b_listen);
  ASSERT_TRUE(line->join_listen(c_listen, 0, 0, -1, false, {}));
  line->remove_all_routes();
  EXPECT_FALSE(GainOf(a_talk, b_listen));
  EXPECT_FALSE(GainOf(a_talk, c_listen));
  EXPECT_FALSE(GainOf(b_talk, a_listen));
  // Despite its name the call also clears both member lists, so members have to join again before
  // anything is routed.
  EXPECT_TRUE(line->snapshot_members().talkers.empty());
  EXPECT_TRUE(line->snapshot_members().listeners.empty());
  EXPECT_FALSE(line->has_local_members());
}

TEST_F(PartyLineRoutes, WithoutAStreamManagerNothingIsInstalled) {
  PartyLine bare(PartyLineConfig(8, "", "", {}), nullptr, nullptr);
  ASSERT_TRUE(bare.join_talk(a_talk, 0, -1, {}));
  ASSERT_TRUE(bare.join_listen(c_listen, 0, 0, -1, false, {}));
  // The route map is worked out from the members and the rule, so it has its entry even with no
  // manager to install it on.
  EXPECT_EQ(bare.route_levels().size(), 1u);
  EXPECT_FALSE(GainOf(a_talk, c_listen));
}

}  // namespace
