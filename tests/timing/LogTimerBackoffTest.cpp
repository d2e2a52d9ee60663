#include "timing/LogTimerBackoff.h"

#include <gtest/gtest.h>

namespace {

constexpr std::int64_t kS = 1000000000LL;

TEST(LogTimerBackoffTest, IntervalGrowsWithTheEpisodeAge) {
  orvex::LogTimerBackoff backoff(5 * kS, {{60 * kS, 60 * kS}});
  const std::int64_t t0 = 1000 * kS;
  EXPECT_TRUE(backoff.should_log(t0));
  EXPECT_FALSE(backoff.should_log(t0 + 4 * kS));
  EXPECT_TRUE(backoff.should_log(t0 + 5 * kS));
  EXPECT_TRUE(backoff.should_log(t0 + 55 * kS));
  // From 60 s of age on the interval is 60 s, counted from the last allowed line.
  EXPECT_FALSE(backoff.should_log(t0 + 61 * kS));
  EXPECT_FALSE(backoff.should_log(t0 + 114 * kS));
  EXPECT_TRUE(backoff.should_log(t0 + 115 * kS));
  backoff.reset();
  EXPECT_TRUE(backoff.should_log(t0 + 116 * kS));
  EXPECT_FALSE(backoff.should_log(t0 + 117 * kS));
}

}  // namespace
