/*
 * Checks how session ids come out of one fixed band: new ones from a cursor, stored ones by
 * reservation, and those of a whole event at once through adoptOrAssign or assignMissing. An
 * allocator knows just the ids it has itself handed out or reserved, so events have to go through
 * the same one to be kept apart. An id of 0 in an event means that none is assigned yet.
 */
#include <gtest/gtest.h>

#include <vector>

#include "scheduler/EventConfig.h"
#include "scheduler/EventIdAllocator.h"
#include "support/CapturingLogSink.h"

namespace {

using orvex::EventConfig;
using orvex::EventIdAllocator;

constexpr std::uint32_t kFirst = EventIdAllocator::kBandFirst;
constexpr std::uint32_t kLast = EventIdAllocator::kBandLast;

// Needs four ids: one for each line and two for the first line's peer, which is the 4 that
// releasing the event gives back below.
EventConfig TwoLines() {
  EventConfig event;
  event.partyLines.resize(2);
  event.partyLines[0].peers.resize(1);
  return event;
}

TEST(EventIdAllocatorTest, HandsOutTheBandFromAMovingCursor) {
  EventIdAllocator ids;
  EXPECT_EQ(ids.allocate(), kFirst);
  EXPECT_EQ(ids.allocate(), kFirst + 1);
  ids.release(kFirst);
  // Freeing does not move the cursor back.
  EXPECT_EQ(ids.allocate(), kFirst + 2);
  EXPECT_FALSE(ids.reserve(kFirst - 1));
  EXPECT_FALSE(ids.holds(kFirst - 1));
  // Releasing an id that isn't held changes nothing: kFirst + 1 and kFirst + 2 stay in use.
  ids.release(12345);
  EXPECT_EQ(ids.inUse(), 2u);
}

TEST(EventIdAllocatorTest, WrapsWithinTheBand) {
  EventIdAllocator ids;
  // Starts at the band's last id, so the second call has to wrap.
  ids.SetCursorForTesting(kLast);
  ASSERT_TRUE(ids.reserve(kFirst));
  EXPECT_EQ(ids.allocate(), kLast);
  // After the last id the next try is the first: still taken, so the one after it.
  EXPECT_EQ(ids.allocate(), kFirst + 1);
}

TEST(EventIdAllocatorTest, AdoptsStoredIdsAndReplacesUnusableOnes) {
  orvex::testing::CapturingLogSink log;
  EventIdAllocator ids;
  EventConfig first = TwoLines();
  first.partyLines[0].partyLineId = 4660;  // below the band
  first.partyLines[0].peers[0].inboundStreamSessionId = kFirst + 10;
  ASSERT_TRUE(ids.adoptOrAssign(first));
  EXPECT_TRUE(log.any("session id 4660 could not be adopted, issuing a replacement"));
  EXPECT_GE(first.partyLines[0].partyLineId, kFirst);
  EXPECT_EQ(first.partyLines[0].peers[0].inboundStreamSessionId, kFirst + 10);
  EXPECT_NE(first.partyLines[0].peers[0].outboundStreamSessionId, 0u);
  EXPECT_NE(first.partyLines[1].partyLineId, 0u);

  EventConfig second = TwoLines();
  second.partyLines[0].partyLineId = kFirst + 10;  // taken by the first event
  ASSERT_TRUE(ids.adoptOrAssign(second));
  EXPECT_TRUE(log.any("session id " + std::to_string(kFirst + 10) + " could not be adopted"));
  EXPECT_NE(second.partyLines[0].partyLineId, kFirst + 10);

  EventConfig partial = TwoLines();
  partial.partyLines[0].partyLineId = 99;  // not checked by assignMissing
  ASSERT_TRUE(ids.assignMissing(partial));
  EXPECT_EQ(partial.partyLines[0].partyLineId, 99u);
  EXPECT_FALSE(ids.holds(99));

  const std::size_t held = ids.inUse();
  ids.release(first);
  EXPECT_EQ(ids.inUse(), held - 4);
}

TEST(EventIdAllocatorTest, IdsOfListsLinesThenTheirPeers) {
  EventConfig event = TwoLines();
  event.partyLines[0].partyLineId = 1;
  event.partyLines[0].peers[0].inboundStreamSessionId = 3;
  event.partyLines[0].peers[0].outboundStreamSessionId = 4;
  event.partyLines[1].partyLineId = 2;
  EXPECT_EQ(orvex::idsOf(event), (std::vector<std::uint32_t>{1, 3, 4, 2}));
  event.partyLines[0].peers[0].outboundStreamSessionId = 0;
  EXPECT_EQ(orvex::idsOf(event), (std::vector<std::uint32_t>{1, 3, 2}));
}

}  // namespace
