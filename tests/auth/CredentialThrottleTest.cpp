// The credential throttle on an injected clock: free failures, the doubling
// window and its cap, expiry, success, other sources and the table's bound.

#include "auth/CredentialThrottle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using orvex::CredentialThrottle;
using Clock = std::chrono::steady_clock;

class CredentialThrottleTest : public ::testing::Test {
 protected:
  CredentialThrottle Make(CredentialThrottle::Policy policy = CredentialThrottle::Policy()) {
    return CredentialThrottle([this] { return now_; }, policy);
  }

  Clock::time_point now_ = Clock::time_point() + 1000h;
};

// One step of a script: advance the clock, then act on a source and expect.
struct Step {
  const char* what;
  std::chrono::milliseconds advance;
  enum Action { kAdmit, kFail, kSucceed } action;
  std::string source;
  // kAdmit: refused and retry_after; kFail: the window opened and whether the burst is reported.
  bool refused_or_reported = false;
  std::chrono::seconds seconds{0};
};

TEST_F(CredentialThrottleTest, FreeFailuresThenADoublingCappedWindowThatOnlyThatSourceSees) {
  CredentialThrottle::Policy policy;
  policy.free_failures = 3;
  policy.first_window = 1s;
  policy.longest_window = 8s;
  policy.forget_after = 60s;
  auto throttle = Make(policy);
  using S = Step;
  const std::vector<Step> script = {
      {"first failures are free", 0ms, S::kFail, "a", false, 0s},
      {"", 0ms, S::kFail, "a", false, 0s},
      {"", 0ms, S::kFail, "a", false, 0s},
      {"still admitted after the free ones", 0ms, S::kAdmit, "a", false, 0s},
      {"the next failure opens 1 s and is reported", 0ms, S::kFail, "a", true, 1s},
      {"refused inside the window", 0ms, S::kAdmit, "a", true, 1s},
      {"another source is untouched", 0ms, S::kAdmit, "b", false, 0s},
      {"retry_after rounds up", 400ms, S::kAdmit, "a", true, 1s},
      {"admitted once the window is over", 600ms, S::kAdmit, "a", false, 0s},
      {"then 2 s, not reported again", 0ms, S::kFail, "a", false, 2s},
      {"", 0ms, S::kAdmit, "a", true, 2s},
      {"then 4 s", 2s, S::kFail, "a", false, 4s},
      {"then 8 s", 4s, S::kFail, "a", false, 8s},
      {"capped at 8 s", 8s, S::kFail, "a", false, 8s},
      {"", 0ms, S::kAdmit, "a", true, 8s},
      {"a valid credential clears the source", 8s, S::kSucceed, "a", false, 0s},
      {"", 0ms, S::kAdmit, "a", false, 0s},
      {"free failures again after a success", 0ms, S::kFail, "a", false, 0s},
      {"", 0ms, S::kFail, "a", false, 0s},
      {"", 0ms, S::kFail, "a", false, 0s},
      {"and a new burst is reported", 0ms, S::kFail, "a", true, 1s},
      {"b fails on its own count", 0ms, S::kFail, "b", false, 0s},
      {"", 0ms, S::kAdmit, "b", false, 0s},
      {"expiry: a quiet source is forgotten", 61s, S::kFail, "c", false, 0s},
      {"so its free failures start again", 0ms, S::kFail, "a", false, 0s},
      {"", 0ms, S::kAdmit, "a", false, 0s},
  };
  for (const auto& step : script) {
    now_ += step.advance;
    SCOPED_TRACE(step.what);
    switch (step.action) {
      case Step::kAdmit: {
        auto admission = throttle.Admit(step.source);
        EXPECT_EQ(admission.refused, step.refused_or_reported);
        EXPECT_EQ(admission.retry_after, step.seconds);
        break;
      }
      case Step::kFail: {
        auto failure = throttle.Failed(step.source);
        EXPECT_EQ(failure.burst_started, step.refused_or_reported);
        EXPECT_EQ(failure.window, step.seconds);
        break;
      }
      case Step::kSucceed:
        throttle.Succeeded(step.source);
        break;
    }
  }
  // "a" and "b" were forgotten at the 61 s step, "c" and "a" came back.
  EXPECT_EQ(throttle.size(), 2u);
}

TEST_F(CredentialThrottleTest, TheTableIsBoundedAndTheOldestFailureGivesWay) {
  CredentialThrottle::Policy policy;
  policy.free_failures = 0;
  policy.max_sources = 3;
  auto throttle = Make(policy);
  for (const char* source : {"a", "b", "c"}) {
    throttle.Failed(source);
    now_ += 1ms;
  }
  // "a" fails again, so "b" has the oldest failure when "d" arrives.
  now_ += 2s;
  throttle.Failed("a");
  throttle.Failed("d");
  EXPECT_EQ(throttle.size(), 3u);
  EXPECT_TRUE(throttle.Admit("a").refused);
  EXPECT_FALSE(throttle.Admit("b").refused) << "b gave way";
  EXPECT_TRUE(throttle.Admit("d").refused);
  // Ten thousand sources never hold more than the bound.
  for (int i = 0; i < 10000; ++i) throttle.Failed("flood " + std::to_string(i));
  EXPECT_EQ(throttle.size(), 3u);
  // A source never seen, or one that never failed past its free count, is admitted.
  EXPECT_FALSE(throttle.Admit("never").refused);
  throttle.Succeeded("never");
  EXPECT_EQ(throttle.size(), 3u);
}

TEST_F(CredentialThrottleTest, ALongRunOfFailuresStaysAtTheLongestWindow) {
  auto throttle = Make();
  const auto& policy = throttle.policy();
  CredentialThrottle::Failure failure;
  for (int i = 0; i < 200; ++i) {
    failure = throttle.Failed("guesser");
    now_ += failure.window;
  }
  EXPECT_EQ(failure.failures, 200u);
  EXPECT_EQ(failure.window, policy.longest_window);
  EXPECT_FALSE(failure.burst_started);
  EXPECT_FALSE(throttle.Admit("guesser").refused) << "the window just ended";
}

}  // namespace
