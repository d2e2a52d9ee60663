// The budget of what peers may make the engine do, on injected times: each
// source's burst and refill, the total all sources share, the bounded table,
// and the engine's budgets under a flood, every refused one said later.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/SourceBudget.h"
#include "common/SourceBudgets.h"

namespace source_budget_test {

using namespace std::chrono_literals;
constexpr std::int64_t kMs = 1'000'000;

TEST(SourceBudgetTest, EachSourceGetsABurstThenARefillAndACountOfTheRest) {
  SourceBudget budget({3, 100ms, 100, 1ms, 4});
  struct Step {
    const char* source;
    std::int64_t at;
    bool allowed;
    std::uint64_t left_out;
  };
  const Step steps[] = {
      {"a", 0, true, 0},
      {"a", 1, true, 0},
      {"a", 2, true, 0},
      {"a", 3, false, 0},  // the fourth at once is refused
      {"a", 4, false, 0},
      {"b", 5, true, 0},  // another source has its own budget
      {"a", 99 * kMs, false, 0},
      {"a", 100 * kMs, true, 3},  // one refill later, with the count of the refused
      {"a", 101 * kMs, false, 0},
      {"a", 10'000 * kMs, true, 1},  // a long pause refills the burst, not more
      {"a", 10'000 * kMs, true, 0},
      {"a", 10'000 * kMs, true, 0},
      {"a", 10'000 * kMs, false, 0},
      {"a", 5 * kMs, false, 0},  // a time before the last refill adds nothing
  };
  for (const Step& s : steps) {
    const SourceBudget::Verdict verdict = budget.Take(s.source, s.at);
    EXPECT_EQ(verdict.allowed, s.allowed) << s.source << " at " << s.at;
    EXPECT_EQ(verdict.left_out, s.left_out) << s.source << " at " << s.at;
  }
  EXPECT_EQ(SourceBudget::Note({true, 2}, "INVITE lines from this peer suppressed"),
            " (2 earlier INVITE lines from this peer suppressed)");
  EXPECT_EQ(SourceBudget::Note({true, 0}, "lines left out"), "");
}

TEST(SourceBudgetTest, AllSourcesShareATotal) {
  SourceBudget budget({2, 1000ms, 3, 100ms, 16});
  EXPECT_TRUE(budget.Take("a", 0).allowed);
  EXPECT_TRUE(budget.Take("b", 0).allowed);
  EXPECT_TRUE(budget.Take("c", 0).allowed);
  // d has its own allowance, but the total is spent.
  EXPECT_FALSE(budget.Take("d", 1).allowed);
  const SourceBudget::Verdict later = budget.Take("d", 100 * kMs);
  EXPECT_TRUE(later.allowed);
  EXPECT_EQ(later.left_out, 1u);
}

TEST(SourceBudgetTest, AFullTableLetsTheIdlestGiveWayAndKeepsItsCount) {
  SourceBudget budget({1, 1000ms, 1000, 1ms, 2});
  EXPECT_TRUE(budget.Take("a", 0).allowed);
  EXPECT_FALSE(budget.Take("a", 1).allowed);  // a: one counted
  EXPECT_TRUE(budget.Take("b", 2).allowed);
  // The table is full and no entry is whole: a, idle longest, gives way to
  // the newcomer, and its count goes with the next verdict given.
  const SourceBudget::Verdict c = budget.Take("c", 3);
  EXPECT_TRUE(c.allowed);
  EXPECT_EQ(c.left_out, 1u);
  // Spoofed sources keep getting in, each replacing the idlest.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(budget.Take("x" + std::to_string(i), 10 + i).allowed) << i;
  // Entries whose budget is whole again make room at once.
  EXPECT_TRUE(budget.Take("d", 10'000 * kMs).allowed);
  EXPECT_TRUE(budget.Take("e", 10'000 * kMs).allowed);
}

// The engine's budgets under a flood: few enough let through, and every
// refused one is counted in a later verdict of its source.
TEST(SourceBudgetTest, TheEnginesBudgetsBoundAFlood) {
  struct Case {
    const char* name;
    SourceBudget::Limits limits;
    int sources;
    std::int64_t flood_ms;
    int per_ms;  // takes per millisecond, spread over the sources
    std::uint64_t most;  // allowed at most during the flood
  } cases[] = {
      // 28,195 IS-05 PATCHes in 15 s, on 8 resources.
      {"nmos", budgets::kNmosActivationLines, 8, 15'000, 2, 40 + 15'000 / 200},
      // 10,000 forged PTP announces in 2 s, as one source.
      {"ptp", budgets::kPtpMasterLines, 1, 2'000, 5, 20 + 2},
      // 1,000 panel websockets a second from 50 addresses for 5 s.
      {"panel sockets", budgets::kPanelSocketLines, 50, 5'000, 1, 60 + 5'000 / 200},
      {"panel messages", budgets::kPanelMessageLines, 1, 5'000, 10, 200 + 5'000 / 100},
      {"sip", budgets::kSipInviteLines, 20, 10'000, 1, 100 + 10'000 / 100},
      // 10,000 legacy mDNS queries in 1 s from one address, then from 500.
      {"mdns one source", budgets::kMdnsLegacyAnswers, 1, 1'000, 10, 8 + 4},
      {"mdns many sources", budgets::kMdnsLegacyAnswers, 500, 1'000, 10, 64 + 50},
  };
  for (const Case& c : cases) {
    SourceBudget budget(c.limits);
    std::uint64_t taken = 0, allowed = 0, said = 0;
    for (std::int64_t ms = 0; ms < c.flood_ms; ++ms) {
      for (int i = 0; i < c.per_ms; ++i) {
        const std::string source = "peer " + std::to_string(taken % static_cast<std::uint64_t>(c.sources));
        const SourceBudget::Verdict verdict = budget.Take(source, ms * kMs);
        ++taken;
        allowed += verdict.allowed;
        said += verdict.left_out;
      }
    }
    EXPECT_LE(allowed, c.most) << c.name;
    EXPECT_GT(allowed, 0u) << c.name;
    // Long after, one more from each source says the rest.
    for (int s = 0; s < c.sources; ++s) {
      const SourceBudget::Verdict verdict =
          budget.Take("peer " + std::to_string(s), (c.flood_ms + 3'600'000) * kMs + s * 1'000 * kMs);
      EXPECT_TRUE(verdict.allowed) << c.name << " " << s;
      said += verdict.left_out;
    }
    EXPECT_EQ(said, taken - allowed) << c.name;
  }
}

}  // namespace source_budget_test
