/*
 * Checks how party lines are bridged, first as a pure calculation and then through a live manager.
 * The MirroredRoutes tests pass hand-built memberships to ComputeMirroredRoutes and compare the
 * returned map of talker and listener pairs to levels. The Bridges tests change lines, members and
 * bridges on a PartyLineManager, then read the resulting route tags and log messages through the
 * fixture. A bridge joins a source line to a target line, and its two flags, inbound and outbound,
 * are seen from the target. Streams have to be started before the lines that use them, or their
 * routes are refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "partylines/PartyLineManager.h"
#include "partylines/PartyLineFixture.h"

namespace {

using orvex::testing::InKey;
using orvex::testing::OutKey;
using orvex::testing::PartyLineFixture;

PartyLine::Talker BridgeTalker(AudioChannelKey key) {
  PartyLine::Talker t;
  t.key = key;
  return t;
}
PartyLine::Listener BridgeListener(AudioChannelKey key, int level = 0) {
  PartyLine::Listener l;
  l.key = key;
  l.level = level;
  return l;
}
// Builds a membership without exclusions; a test that needs them sets them on the listener
// afterwards. Each listener is paired with its level, which becomes the level of the mirrored
// routes that reach it.
PartyLine::Membership Members(std::vector<AudioChannelKey> talkers, std::vector<std::pair<AudioChannelKey, int>> listeners) {
  PartyLine::Membership m;
  for (const auto& t : talkers) m.talkers.push_back(BridgeTalker(t));
  for (const auto& [l, level] : listeners) m.listeners.push_back(BridgeListener(l, level));
  return m;
}

TEST(MirroredRoutes, ComputedAsTheBridgeRulesSay) {
  // Line 1 (the target): talker 1, listener 101. Line 2: talker 2, listener
  // 102. Line 3: talker 3, listener 103 at -4.
  const auto target = Members({InKey(1)}, {{OutKey(101), -1}});
  const auto two = Members({InKey(2)}, {{OutKey(102), 0}});
  const auto three = Members({InKey(3)}, {{OutKey(103), -4}});
  // Each bridged entry holds the source's membership, then the inbound flag, then the outbound
  // flag. An expected route takes the level of its listener, whichever line the talker is on.
  struct Case {
    const char* name;
    std::vector<PartyLineManager::BridgedMembership> bridged;
    PartyLine::RouteMap expected;
  };
  const std::vector<Case> cases = {
      {"no bridge", {}, {}},
      {"inbound: the source's talkers reach the target's listeners", {{two, true, false}},
       {{{InKey(2), OutKey(101)}, -1}}},
      {"outbound: the target's talkers reach the source's listeners", {{two, false, true}},
       {{{InKey(1), OutKey(102)}, 0}}},
      {"both ways", {{two, true, true}}, {{{InKey(1), OutKey(102)}, 0}, {{InKey(2), OutKey(101)}, -1}}},
      {"an inbound source reaches an outbound source's listeners",
       {{two, true, false}, {three, false, true}},
       {{{InKey(1), OutKey(103)}, -4}, {{InKey(2), OutKey(101)}, -1}, {{InKey(2), OutKey(103)}, -4}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PartyLineManager::ComputeMirroredRoutes(target, c.bridged), c.expected) << c.name;
  }
}

TEST(MirroredRoutes, OneStreamIsNeverRoutedToItselfAndTheLouderBridgeWins) {
  // Channel 0 of inbound 9 talks on the target; channel 1 of the same stream
  // listens on the source: no mirrored route between them.
  const auto target = Members({InKey(9, 0)}, {});
  // Listener 50 shares the source with the refused stream, which shows that only the pair within
  // one stream is dropped.
  const auto source = Members({}, {{InKey(9, 1), 0}, {OutKey(50), -3}});
  EXPECT_EQ(PartyLineManager::ComputeMirroredRoutes(target, {{source, false, true}}),
            (PartyLine::RouteMap{{{InKey(9, 0), OutKey(50)}, -3}}));
  // Listener 50 hears talker 9 through two bridges at -3 and -8: -3 wins.
  const auto quieter = Members({}, {{OutKey(50), -8}});
  // The quieter bridge is listed first, so keeping whichever level is found first would give -8
  // and fail.
  EXPECT_EQ(PartyLineManager::ComputeMirroredRoutes(target, {{quieter, false, true}, {source, false, true}}),
            (PartyLine::RouteMap{{{InKey(9, 0), OutKey(50)}, -3}}));
  // The routing rule still applies: the listener excludes the talker.
  auto excluding = Members({}, {});
  excluding.listeners.push_back(BridgeListener(OutKey(51)));
  excluding.listeners.back().exclusions = {InKey(9, 0)};
  EXPECT_TRUE(PartyLineManager::ComputeMirroredRoutes(target, {{excluding, false, true}}).empty());
}

// Holds a manager that sends its routes to the fixture's outbound side, where TagsOf and GainOf
// can read them back.
struct Bridges : PartyLineFixture {
  PartyLineManager manager{nullptr, outbound};
  int catalog_changes = 0;

  void SetUp() override {
    // Registered before any line exists, so added lines are counted as well as bridges.
    manager.RegisterCatalogListener([this] { ++catalog_changes; });
    for (std::uint32_t s : {1u, 2u, 3u}) Talker(InKey(s));
    for (std::uint32_t s : {101u, 102u, 103u}) Listener(s);
  }
  // Line n: talker n and listener 100 + n.
  void Line(std::uint32_t n) {
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(manager.AddPartyLine(PartyLineConfig(n, "", "", {}), {}));
    ASSERT_TRUE(manager.JoinTalk(n, InKey(n), 0, -1, {}));
    ASSERT_TRUE(manager.JoinListen(n, OutKey(100 + n), 0, 0, -1, false, {}));
  }
  // One pair can carry several tags, so this looks for the one owned by the target with index 1.
  // The owner is the target even when talker and listener both belong to source lines.
  bool Mirrored(std::uint32_t target, AudioChannelKey talker, AudioChannelKey listener) {
    for (const auto& tag : TagsOf(talker, listener)) {
      if (tag.owner == MakeEntityKey(target, kEntityTypePartyLine) && tag.index == 1) return true;
    }
    return false;
  }
};

TEST_F(Bridges, RefusedBridgesSayWhy) {
  Line(1);
  Line(2);
  Line(3);
  EXPECT_FALSE(manager.BridgePartyLine(1, 1, true, true));
  EXPECT_TRUE(log.has(orvex::log::LogSeverity::kWarning, "Trying to bridge party line 1 into itself"));
  EXPECT_FALSE(manager.BridgePartyLine(9, 1, true, true));
  EXPECT_TRUE(log.has(orvex::log::LogSeverity::kWarning, "Trying to bridge into a party line that does not exist: 9"));
  ASSERT_TRUE(manager.BridgePartyLine(1, 2, true, false));
  EXPECT_TRUE(log.any("Bridging party line 2 into 1 inbound"));
  EXPECT_FALSE(manager.BridgePartyLine(3, 1, true, false));
  EXPECT_TRUE(log.has(orvex::log::LogSeverity::kWarning,
                      "Party line 1 has bridges of its own, so it cannot be bridged into 3"));
  EXPECT_FALSE(manager.BridgePartyLine(2, 3, true, false));
  EXPECT_TRUE(log.has(orvex::log::LogSeverity::kWarning,
                      "Party line 2 is bridged into 1, so it cannot have bridges of its own"));
  // The refused calls add nothing to the count.
  EXPECT_EQ(catalog_changes, 3 + 1);  // three lines added, one bridge
}

TEST_F(Bridges, DirectionsDecideWhoHearsWhom) {
  Line(1);
  Line(2);
  ASSERT_TRUE(manager.BridgePartyLine(1, 2, true, false));
  EXPECT_TRUE(Mirrored(1, InKey(2), OutKey(101)));
  EXPECT_FALSE(Mirrored(1, InKey(1), OutKey(102)));
  // Re-bridging with other flags changes exactly the difference.
  ASSERT_TRUE(manager.BridgePartyLine(1, 2, false, true));
  EXPECT_FALSE(Mirrored(1, InKey(2), OutKey(101)));
  EXPECT_TRUE(Mirrored(1, InKey(1), OutKey(102)));
  EXPECT_TRUE(log.any("Bridging party line 2 into 1 outbound"));
  ASSERT_TRUE(manager.BridgePartyLine(1, 2, true, true));
  EXPECT_TRUE(Mirrored(1, InKey(2), OutKey(101)));
  EXPECT_TRUE(Mirrored(1, InKey(1), OutKey(102)));
  // The lines' own routes carry on beside the mirrored ones.
  EXPECT_EQ(GainOf(InKey(1), OutKey(101)), 0.0f);
  // Repeated calls for the same pair update one entry instead of adding more.
  EXPECT_EQ(manager.GetBridges(1), (std::vector<PartyLineManager::Bridge>{{2, true, true}}));
  // Both flags off removes the bridge; a second time finds none.
  log.clear();
  EXPECT_TRUE(manager.BridgePartyLine(1, 2, false, false));
  EXPECT_TRUE(log.any("Unbridging party line 2 from 1"));
  EXPECT_FALSE(Mirrored(1, InKey(2), OutKey(101)));
  EXPECT_FALSE(Mirrored(1, InKey(1), OutKey(102)));
  // Without this the earlier unbridging message would still match.
  log.clear();
  EXPECT_FALSE(manager.BridgePartyLine(1, 2, false, false));
  EXPECT_FALSE(log.any("Unbridging"));
  EXPECT_TRUE(manager.GetAllBridges().empty());
}

TEST_F(Bridges, MembersFollowTheBridge) {
  Line(1);
  Line(2);
  ASSERT_TRUE(manager.BridgePartyLine(1, 2, true, true));
  ASSERT_TRUE(manager.LeaveTalk(2, InKey(2), 0, -1));
  EXPECT_FALSE(Mirrored(1, InKey(2), OutKey(101)));
  ASSERT_TRUE(manager.JoinTalk(2, InKey(2), 0, -1, {}));
  EXPECT_TRUE(Mirrored(1, InKey(2), OutKey(101)));
  ASSERT_TRUE(manager.AdjustListenLevel(1, OutKey(101), -9));
  const auto tags = TagsOf(InKey(2), OutKey(101));
  // Talker 2 and listener 101 share no line, so the mirrored tag is the only one on this pair.
  ASSERT_EQ(tags.size(), 1u);
  // Changing the listener's level on its own line also changes the level of the route mirrored to
  // it.
  EXPECT_EQ(tags[0].db_level, -9);
}

TEST_F(Bridges, ASourceThatComesLaterIsMirroredAtOnce) {
  Line(1);
  ASSERT_TRUE(manager.BridgePartyLine(1, 2, true, false));
  EXPECT_FALSE(Mirrored(1, InKey(2), OutKey(101)));
  Line(2);
  EXPECT_TRUE(Mirrored(1, InKey(2), OutKey(101)));
  // Removing the source removes its mirrored routes and keeps the bridge.
  ASSERT_TRUE(manager.RemovePartyLine(2));
  EXPECT_TRUE(TagsOf(InKey(2), OutKey(101)).empty());
  EXPECT_EQ(manager.GetAllBridges().size(), 1u);
  Line(2);
  EXPECT_TRUE(Mirrored(1, InKey(2), OutKey(101)));
}

TEST_F(Bridges, RemovingTheTargetRemovesItsBridgesAndMirroredRoutes) {
  Line(1);
  Line(2);
  Line(3);
  ASSERT_TRUE(manager.BridgePartyLine(1, 2, true, false));
  ASSERT_TRUE(manager.BridgePartyLine(1, 3, false, true));
  EXPECT_TRUE(Mirrored(1, InKey(2), OutKey(103)));
  ASSERT_TRUE(manager.RemovePartyLine(1));
  EXPECT_TRUE(manager.GetAllBridges().empty());
  EXPECT_FALSE(Mirrored(1, InKey(2), OutKey(103)));
  EXPECT_TRUE(TagsOf(InKey(2), OutKey(101)).empty());
  // The other lines keep their own routes.
  EXPECT_EQ(GainOf(InKey(2), OutKey(102)), 0.0f);
}

TEST_F(Bridges, ARefusedMirroredRouteIsTriedAgain) {
  Line(1);
  // Built by hand because Line would add listener 102, whose stream is already running.
  ASSERT_TRUE(manager.AddPartyLine(PartyLineConfig(2, "", "", {}), {}));
  // Listener stream 104 does not run yet, so its route is refused.
  ASSERT_TRUE(manager.JoinListen(2, OutKey(104), 0, 0, -1, false, {}));
  ASSERT_TRUE(manager.BridgePartyLine(1, 2, false, true));
  Listener(104);
  // Starting the stream does not by itself bring the refused route back.
  EXPECT_FALSE(Mirrored(1, InKey(1), OutKey(104)));
  // The next change of either line reconciles again.
  ASSERT_TRUE(manager.JoinTalk(2, InKey(3), 0, -1, {}));
  // Talker 3's join only triggers the retry; the bridge is outbound, so the route that appears
  // belongs to talker 1.
  EXPECT_TRUE(Mirrored(1, InKey(1), OutKey(104)));
}

}  // namespace
