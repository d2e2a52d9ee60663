// The totals the SRT library counts in a 32-bit int, read as a connection's
// 64-bit counts across the int's wraps.

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "net/SrtCounterWidener.h"

namespace {

using orvex::srt_transport::SrtCounterWidener;

// Both limits are held in 64 bits, so a sum such as kIntMax + 1 in the table gives 2147483648 and
// does not overflow an int.
constexpr std::int64_t kIntMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kIntMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kTwo32 = std::int64_t{1} << 32;

// One widener runs through all the rows, so a row builds on the earlier ones for its socket and
// their order matters. A negative int stands for itself plus 2^32, so -1 is shown as 4294967295. A
// new socket starts afresh: 9 shows 3 and carries over nothing from the wrap on 7.
TEST(SrtCounterWidenerTest, ThirtyTwoBitTotalsCountOnAcrossTheirWraps) {
  SrtCounterWidener widener;
  struct Step {
    const char* name;
    int socket;
    std::int64_t raw;       // the library's int, as read into the snapshot
    std::int64_t expected;  // the count shown
  };
  const Step steps[] = {
      {"the first read", 7, 10, 10},
      {"counting on", 7, 25, 25},
      {"one short of the int's top", 7, kIntMax - 1, kIntMax - 1},
      {"the int's top", 7, kIntMax, kIntMax},
      {"one past it: the int reads negative", 7, kIntMin, kIntMax + 1},
      {"on through the negative half", 7, -1, kTwo32 - 1},
      {"past 2^32: the int reads from 0 again", 7, 0, kTwo32},
      {"and counts on from there", 7, 5, kTwo32 + 5},
      {"the connection made again on a new socket", 9, 3, 3},
      {"a first read already past the int's top", 11, kIntMin + 4, kIntMax + 5},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // New stats for each row, because Widen writes its result over the raw value and a widened
    // count must not go back in as the library's int.
    orvex::SrtLinkStats stats;
    stats.packets_retransmitted = step.raw;
    stats.packets_send_lost = step.raw;
    stats.packets_receive_lost = step.raw;
    stats.packets_send_dropped = step.raw;
    stats.packets_receive_dropped = step.raw;
    stats.packets_fec_recovered = step.raw;
    stats.packets_fec_unrecoverable = step.raw;
    stats.packets_undecrypted = step.raw;
    stats.packets_sent = step.raw;  // 64 bits in the library: left as it is
    widener.Widen(step.socket, stats);
    EXPECT_EQ(stats.packets_retransmitted, step.expected);
    EXPECT_EQ(stats.packets_send_lost, step.expected);
    EXPECT_EQ(stats.packets_receive_lost, step.expected);
    EXPECT_EQ(stats.packets_send_dropped, step.expected);
    EXPECT_EQ(stats.packets_receive_dropped, step.expected);
    EXPECT_EQ(stats.packets_fec_recovered, step.expected);
    EXPECT_EQ(stats.packets_fec_unrecoverable, step.expected);
    EXPECT_EQ(stats.packets_undecrypted, step.expected);
    EXPECT_EQ(stats.packets_sent, step.raw);
  }
}

TEST(SrtCounterWidenerTest, ACopyCountsOnFromWhereItsOriginalWas) {
  SrtCounterWidener widener;
  orvex::SrtLinkStats stats;
  stats.packets_send_lost = kIntMax;
  widener.Widen(4, stats);
  SrtCounterWidener copy(widener);
  // After the first call this field holds a widened count, so the next raw int is put in before
  // the copy widens it.
  stats.packets_send_lost = kIntMin;
  copy.Widen(4, stats);
  EXPECT_EQ(stats.packets_send_lost, kIntMax + 1);
}

}  // namespace
