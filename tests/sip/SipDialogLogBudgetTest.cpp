// What one call's dialog may make the agent log: a line a second per kind
// (a received key a line in 50 ms), the count of those left out on the next
// line of that kind, and the rest said once at the end of the call.

#include "sip/SipDialogLogBudget.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMs = 1'000'000;
using Kind = SipDialogLogBudget::Kind;

TEST(SipDialogLogBudgetTest, ALineASecondPerKindAndTheCountOfTheRest) {
  SipDialogLogBudget budget;
  struct Step {
    Kind kind;
    std::int64_t at_ns;
    bool written;
    const char* note;
  };
  const Step steps[] = {
      {Kind::kOffer, 0, true, ""},
      {Kind::kOffer, 1, false, ""},
      {Kind::kOffer, kSecond - 1, false, ""},
      // Another kind has a budget of its own.
      {Kind::kMedia, 2, true, ""},
      {Kind::kOffer, kSecond, true, " (2 earlier lines like it left out)"},
      {Kind::kOffer, kSecond + 5, false, ""},
      {Kind::kMedia, 3, false, ""},
      {Kind::kAnswer, 4, true, ""},
      // Keys dialled 80 ms apart are each said; a flood of them is not.
      {Kind::kDtmf, 0, true, ""},
      {Kind::kDtmf, 80 * kMs, true, ""},
      {Kind::kDtmf, 81 * kMs, false, ""},
      {Kind::kDtmf, 129 * kMs, false, ""},
      {Kind::kDtmf, 130 * kMs, true, " (2 earlier lines like it left out)"},
  };
  for (const Step& step : steps) {
    std::string note = "stale";
    EXPECT_EQ(budget.Take(step.kind, step.at_ns, &note), step.written) << step.at_ns;
    EXPECT_EQ(note, step.note) << step.at_ns;
  }
  // One offer and one media line were never said; the next call starts whole.
  EXPECT_EQ(budget.Reset(), 2u);
  EXPECT_EQ(budget.Reset(), 0u);
  std::string note;
  EXPECT_TRUE(budget.Take(Kind::kOffer, kSecond + 6, &note));
  EXPECT_EQ(note, "");
}

}  // namespace
