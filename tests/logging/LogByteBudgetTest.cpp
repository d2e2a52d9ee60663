// The log's byte budget over all statements: a table of lines at set times
// (no clock is read), each row's trace what was written; a flood's bytes in
// any window-long stretch; whether a part is spent.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "logging/LogByteBudget.h"

namespace log_byte_budget_test {

using orvex::log::LogByteBudget;

constexpr std::int64_t kMs = 1'000'000;
// Times start well past 0, as the steady clock's do.
constexpr std::int64_t kStart = 1000 * kMs;

struct Line {
  char kind;  // 'L' a line, 'F' a statement's first line in its window, 'C' a line always written
  std::int64_t at_ms;
  std::uint64_t bytes = 100;
  int times = 1;
};

struct Case {
  const char* name;
  std::vector<Line> lines;
  // Per line: 'W' written, '-' not; 'c' for one charged whatever the budget holds.
  std::string trace;
};

// Windows of a second: a burst of 1000 bytes and 1000 a second (a byte a
// millisecond) for any line, 300 and 300 a second more for first lines.
constexpr LogByteBudget::Limits kLimits{.burst_bytes = 1000, .bytes_per_window = 1000, .first_line_burst = 300,
                                        .first_line_bytes_per_window = 300, .window_ns = 1000 * kMs};

TEST(LogByteBudgetTest, LinesTakeTheBurstThenTheRateAndFirstLinesTakeTheReserveWhenTheRestIsSpent) {
  const std::vector<Case> cases = {
      {"ten lines take the burst, the eleventh is not written", {{'L', 0, 100, 11}}, "WWWWWWWWWW-"},
      {"then a line every tenth of a second", {{'L', 0, 100, 10}, {'L', 100, 100, 2}, {'L', 300, 100, 3}},
       "WWWWWWWWWW" "W-" "WW-"},
      {"first lines take the reserve once the rest is spent, three of them",
       {{'L', 0, 100, 10}, {'F', 10, 100, 4}, {'L', 20}}, "WWWWWWWWWW" "WWW-" "-"},
      {"a line that does not fit whole is not written, a shorter one still is",
       {{'L', 0, 950}, {'L', 1, 100}, {'L', 2, 50}, {'L', 3, 10}}, "W" "-" "W" "-"},
      {"a line always written holds the next ones back for its bytes",
       {{'C', 0, 950}, {'L', 1}, {'C', 2, 500}, {'L', 3}, {'F', 4}, {'L', 500}, {'L', 600}}, "c" "-" "c" "-" "W" "-" "W"},
      {"quiet time gives the whole burst again", {{'L', 0, 1000}, {'L', 1, 10}, {'L', 5000, 1000}}, "W-W"},
  };
  for (const Case& c : cases) {
    auto budget = std::make_unique<LogByteBudget>(kLimits);
    std::string trace;
    for (const Line& line : c.lines) {
      for (int n = 0; n < line.times; ++n) {
        const std::int64_t now = kStart + line.at_ms * kMs;
        if (line.kind == 'C') {
          budget->Charge(line.bytes, now);
          trace += 'c';
          continue;
        }
        trace += budget->Take(line.bytes, line.kind == 'F', now) ? 'W' : '-';
      }
    }
    EXPECT_EQ(trace, c.trace) << c.name;
  }
}

// However lines fall on the windows' edges, no window-long stretch holds more
// than both bursts and rates: a flood of lines every millisecond, every fifth
// a first line, for five seconds.
TEST(LogByteBudgetTest, AnyWindowLongStretchTakesAtMostBothBurstsAndRates) {
  LogByteBudget budget(kLimits);
  ASSERT_EQ(budget.WindowBound(), 2600u);
  std::vector<std::pair<std::int64_t, std::uint64_t>> written;
  std::uint64_t total = 0;
  for (int ms = 0; ms < 5000; ++ms) {
    for (int n = 0; n < 3; ++n) {
      const std::int64_t now = kStart + ms * kMs;
      if (budget.Take(40, n == 0 && ms % 5 == 0, now)) {
        written.emplace_back(now, 40);
        total += 40;
      }
    }
  }
  std::uint64_t most = 0;
  std::size_t begin = 0;
  std::uint64_t in_stretch = 0;
  for (std::size_t end = 0; end < written.size(); ++end) {
    in_stretch += written[end].second;
    while (written[end].first - written[begin].first >= kLimits.window_ns) in_stretch -= written[begin++].second;
    most = std::max(most, in_stretch);
  }
  EXPECT_LE(most, budget.WindowBound());
  // And the flood is written at the rates meanwhile, not held back for good.
  EXPECT_GE(total, 5 * (kLimits.bytes_per_window + kLimits.first_line_bytes_per_window) * 9 / 10);
}

TEST(LogByteBudgetTest, SpentTellsWhetherAPartHasBytesLeftAtTheTime) {
  LogByteBudget budget(kLimits);
  EXPECT_FALSE(budget.MainSpent(kStart));
  EXPECT_TRUE(budget.Take(1000, false, kStart));
  EXPECT_TRUE(budget.MainSpent(kStart));
  EXPECT_FALSE(budget.MainSpent(kStart + 10 * kMs));
  EXPECT_FALSE(budget.ReserveSpent(kStart));
  EXPECT_TRUE(budget.Take(300, true, kStart));
  EXPECT_TRUE(budget.ReserveSpent(kStart));
  EXPECT_EQ(budget.Window(kStart + 1000 * kMs), budget.Window(kStart) + 1);
}

}  // namespace log_byte_budget_test
