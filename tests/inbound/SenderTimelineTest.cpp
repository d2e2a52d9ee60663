// An independent sender's lag behind the media clock: jitter, stalls and the
// bursts after them are no jump; a new timestamp base is, once a second packet
// confirms it, on both sides of the 32-bit wrap.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "inbound/SenderTimeline.h"

namespace sender_timeline_test {

constexpr std::int32_t kRate = 48000;
constexpr std::int32_t kLate = 5 * kRate;   // 5 s
constexpr std::int32_t kEarly = kRate;      // 1 s

struct Case {
  std::string name;
  std::uint32_t start;
  std::vector<std::int64_t> moves;  // each packet's lag relative to the first packet's
  std::vector<bool> jumped;         // Jumped() for each packet after the first
};

TEST(SenderTimelineTest, OnlyANewTimelineConfirmedByASecondPacketIsAJump) {
  const std::uint32_t near_wrap = 0xFFFFFFFFu - 1000u;
  const std::vector<Case> cases = {
      {"jitter", 1000, {48, -30, 200, 0, 4}, {false, false, false, false, false}},
      {"a 4 s stall and its burst", 1000, {4 * kRate, 4 * kRate - 48, 4 * kRate - 96}, {false, false, false}},
      {"a new base far ahead", 1000, {900'000'000, 900'000'048, 900'000'040}, {false, true, false}},
      {"a new base 2 s early", 1000, {-2 * kRate, -2 * kRate + 10}, {false, true}},
      {"one stray packet", 1000, {700'000'000, 10, 0}, {false, false, false}},
      {"two strays that disagree", 1000, {700'000'000, 1'400'000'000, 20}, {false, false, false}},
      {"a new base across the wrap", near_wrap, {2000, 6 * kRate, 6 * kRate + 5}, {false, false, true}},
      {"a stall beyond 5 s counts", 1000, {6 * kRate, 6 * kRate - 48}, {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SenderTimeline timeline(kLate, kEarly);
    ASSERT_FALSE(timeline.Jumped(c.start));
    ASSERT_EQ(c.moves.size(), c.jumped.size());
    for (std::size_t i = 0; i < c.moves.size(); ++i)
      EXPECT_EQ(timeline.Jumped(c.start + static_cast<std::uint32_t>(c.moves[i])), c.jumped[i]) << "packet " << i + 1;
  }
}

TEST(SenderTimelineTest, AResetStartsFromTheNextPacket) {
  SenderTimeline timeline(kLate, kEarly);
  EXPECT_FALSE(timeline.Jumped(1000));
  EXPECT_FALSE(timeline.Jumped(800'000'000));
  timeline.Reset();
  EXPECT_FALSE(timeline.Jumped(800'000'000));
  EXPECT_FALSE(timeline.Jumped(1000));
  EXPECT_TRUE(timeline.Jumped(1010));
}

}  // namespace sender_timeline_test
