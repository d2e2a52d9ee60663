/*
 * Checks the tags by which parties hold an audio route, from single tags up to the route table.
 * The first tests compare tags, take the level of a tag list and add holds to one. The last drives
 * a table of two sinks through adding and removing tags, where the same rules decide when a route
 * appears, how loud it is and when it goes. That last test is one sequence on a shared table, so
 * its expectations depend on the calls before them.
 */
#include <gtest/gtest.h>

#include <vector>

#include "audio/AudioChannel.h"
#include "audio/AudioData.h"
#include "common/EntityKey.h"
#include "audio/StreamActivator.h"

namespace route_table_test {

// Builds a tag field by field without giving an activation time, for tests that turn on identity
// and level. Owner and index can be left out where a test does not depend on them.
Orvex::StreamActivator Tag(std::uint32_t type, std::int32_t level, EntityKey owner = 0, std::int32_t index = 0) {
  Orvex::StreamActivator tag;
  tag.type = type;
  tag.db_level = level;
  tag.owner = owner;
  tag.index = index;
  return tag;
}

// The level takes no part in equality, so a hold made again at another level still counts as the
// same party's. System and event tags match by type alone, while two keys of one panel differ by
// index.
TEST(StreamActivatorTags, EqualityByTypeAndForLinesAndKeysByOwner) {
  const auto line1 = MakeEntityKey(1, kEntityTypePartyLine);
  const auto line2 = MakeEntityKey(2, kEntityTypePartyLine);
  EXPECT_EQ(Tag(kEntityTypeSystem, -6), Tag(kEntityTypeSystem, 3));
  EXPECT_EQ(Tag(kEntityTypeEvent, 0, 5), Tag(kEntityTypeEvent, -10, 6));
  EXPECT_NE(Tag(kEntityTypePartyLine, 0, line1), Tag(kEntityTypePartyLine, 0, line2));
  EXPECT_EQ(Tag(kEntityTypePartyLine, 0, line1), Tag(kEntityTypePartyLine, -20, line1));
  EXPECT_NE(Tag(kEntityTypePanelKey, 0, 9, 1), Tag(kEntityTypePanelKey, 0, 9, 2));
  EXPECT_NE(Tag(kEntityTypeSystem, 0), Tag(kEntityTypeEvent, 0));
}

TEST(StreamActivatorTags, RouteLevelIsTheLoudestTagNeverBelowMinus72) {
  EXPECT_EQ(Orvex::RouteLevel({}), -72.0f);
  EXPECT_EQ(Orvex::RouteLevel({Tag(kEntityTypePartyLine, -12, 1), Tag(kEntityTypePanelKey, -3, 2)}), -3.0f);
  EXPECT_EQ(Orvex::RouteLevel({Tag(kEntityTypeSystem, -90)}), -72.0f);
  const auto facade = Orvex::StreamActivator::System(-6.5f, 5'000'000'000);
  EXPECT_EQ(facade.db_level, -6.5f) << "a fraction of a dB is kept";
  EXPECT_EQ(facade.type, static_cast<std::uint32_t>(kEntityTypeSystem));
  // Times are in nanoseconds and only whole seconds count: 7.9 s less 5 s is 2.9 s, which reads 2.
  EXPECT_EQ(facade.seconds_active(7'900'000'000), 2);
  EXPECT_EQ(Orvex::StreamActivator::System(6.9f, 0).db_level, 6.9f);
}

// A party that makes a route it already holds keeps one tag: the list is as
// long as the parties, the level the louder of the two, the activation the first.
TEST(StreamActivatorTags, AHoldMadeAgainKeepsOneTagPerParty) {
  const auto line = MakeEntityKey(1, kEntityTypePartyLine);
  struct Case {
    const char* what;
    std::vector<Orvex::StreamActivator> adds;
    std::size_t tags;
    float level;
  };
  const std::vector<Case> cases = {
      {"the same system route made again, quieter", {Tag(kEntityTypeSystem, 0), Tag(kEntityTypeSystem, -20)}, 1, 0.0f},
      {"the same system route made again, louder", {Tag(kEntityTypeSystem, -20), Tag(kEntityTypeSystem, -6)}, 1, -6.0f},
      {"a party line and a panel key", {Tag(kEntityTypePartyLine, -12, line), Tag(kEntityTypePanelKey, -3, 77, 4)}, 2,
       -3.0f},
      {"two keys of one panel", {Tag(kEntityTypePanelKey, -3, 77, 4), Tag(kEntityTypePanelKey, -9, 77, 5)}, 2, -3.0f},
      {"one party line three times",
       {Tag(kEntityTypePartyLine, -12, line), Tag(kEntityTypePartyLine, -12, line), Tag(kEntityTypePartyLine, -12, line)},
       1, -12.0f},
  };
  for (const Case& c : cases) {
    std::vector<Orvex::StreamActivator> tags;
    for (const auto& add : c.adds) Orvex::AddHold(tags, add);
    EXPECT_EQ(tags.size(), c.tags) << c.what;
    EXPECT_EQ(Orvex::RouteLevel(tags), c.level) << c.what;
  }
  std::vector<Orvex::StreamActivator> tags;
  Orvex::AddHold(tags, Orvex::StreamActivator::System(0, 1'000'000'000));
  Orvex::AddHold(tags, Orvex::StreamActivator::System(0, 9'000'000'000));
  ASSERT_EQ(tags.size(), 1u);
  // Counted from the first hold, 10 s less 1 s is 9; had the second hold moved the activation,
  // this would read 1.
  EXPECT_EQ(tags[0].seconds_active(10'000'000'000), 9);
}

TEST(AudioDataRoutes, MixListFollowsTheTagsHoldingEachRoute) {
  AudioChannel source;
  const AudioChannelKey key{MakeEntityKey(3, kEntityTypeInboundChannel), 0};
  ASSERT_TRUE(source.enable(key.key, 0, 48000, 4, 3, 0));
  Orvex::AudioData table(2);
  const auto line = Tag(kEntityTypePartyLine, -12, MakeEntityKey(1, kEntityTypePartyLine));
  const auto panel = Tag(kEntityTypePanelKey, -3, 77, 4);

  // The route appears with its first tag and goes with its last: the one
  // "routed" and one "unrouted" a sink reports, however many parties hold it.
  bool appeared = false;
  // Starts true so that the first removal has to write false itself; a flag left untouched would
  // fail the check.
  bool gone = true;
  ASSERT_TRUE(table.AddTag(1, key, &source, line, &appeared));
  EXPECT_TRUE(appeared);
  ASSERT_TRUE(table.AddTag(1, key, &source, panel, &appeared));
  EXPECT_FALSE(appeared);
  ASSERT_EQ(table.mix_lists[1].size(), 1u);
  EXPECT_EQ(table.mix_lists[1][0].first, -3.0f);
  EXPECT_TRUE(table.mix_lists[0].empty());
  // The panel key pressed again holds the route with its one tag.
  ASSERT_TRUE(table.AddTag(1, key, &source, panel, &appeared));
  EXPECT_FALSE(appeared);
  EXPECT_EQ(table.activators[1].at(key).size(), 2u);

  EXPECT_TRUE(table.RemoveTag(1, key, panel, &gone));
  EXPECT_FALSE(gone);
  // With the panel's -3 dB gone the gain falls back to the line's -12 dB, so a removal has to work
  // the level out again from the tags that remain.
  EXPECT_EQ(table.mix_lists[1][0].first, -12.0f);
  gone = true;
  // The panel's tag is already gone, so nothing is removed and the flag is set to false: a
  // repeated release does not read as the end of the route.
  EXPECT_FALSE(table.RemoveTag(1, key, panel, &gone));
  EXPECT_FALSE(gone);
  EXPECT_TRUE(table.RemoveTag(1, key, line, &gone));
  EXPECT_TRUE(gone);
  EXPECT_TRUE(table.mix_lists[1].empty());
  EXPECT_EQ(table.RouteGain(1, key), -72.0f);

  // The table has sinks 0 and 1, so 2 is out of range; a null source is refused even for a valid
  // sink.
  EXPECT_FALSE(table.AddTag(2, key, &source, line));
  EXPECT_FALSE(table.AddTag(0, key, nullptr, line));
  table.AddTag(0, key, &source, line);
  table.AddTag(1, key, &source, line);
  // One call takes the source out of both sinks, with no RemoveTag for either.
  table.RemoveSource(&source);
  EXPECT_TRUE(table.mix_lists[0].empty());
  EXPECT_TRUE(table.mix_lists[1].empty());
}

}  // namespace route_table_test
