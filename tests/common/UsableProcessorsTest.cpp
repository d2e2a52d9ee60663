#include "common/UsableProcessors.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace {

using orvex::UsableProcessors;

TEST(UsableProcessorsTest, TheQuotaRoundedUpBoundsTheAffinity) {
  struct Case {
    unsigned affinity;
    const char* cpu_max;
    unsigned expected;
  };
  for (const Case& c : {Case{8, "", 8}, Case{8, "max 100000\n", 8}, Case{8, "200000 100000\n", 2},
                        Case{8, "150000 100000\n", 2}, Case{8, "50000 100000\n", 1}, Case{2, "800000 100000\n", 2},
                        Case{4, "100000 0\n", 4}, Case{4, "garbage", 4}, Case{0, "", 1}}) {
    EXPECT_EQ(UsableProcessors::Within(c.affinity, c.cpu_max), c.expected) << c.affinity << " / " << c.cpu_max;
  }
}

// A process pinned to one processor counts one, whatever the host has.
TEST(UsableProcessorsTest, APinnedThreadCountsItsAffinityNotTheHost) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(before), &before), 0);
  int first = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu)
    if (CPU_ISSET(cpu, &before)) first = cpu;
  ASSERT_GE(first, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  const unsigned pinned = UsableProcessors::Count();
  ASSERT_EQ(::sched_setaffinity(0, sizeof(before), &before), 0);
  EXPECT_EQ(pinned, 1u);
  EXPECT_LE(UsableProcessors::Count(), std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
