// The limiter that keeps a SIP flood out of the log, on injected times, and
// the escaping of what a peer sent.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip/SipLogLimiter.h"

namespace sip_log_limiter_test {

constexpr std::int64_t kSecond = 1'000'000'000;

TEST(SipLogLimiterTest, EachPeerGetsAFewLinesPerWindowThenACountOfTheRest) {
  SipLogLimiter limiter(3, 10 * kSecond, 4);
  struct Step {
    const char* peer;
    std::int64_t at;
    bool log;
    std::uint64_t suppressed;
  };
  const Step steps[] = {
      {"a", 0, true, 0},
      {"a", 1, true, 0},
      {"a", 2, true, 0},
      {"a", 3, false, 0},         // the fourth in the window is held back
      {"a", 4, false, 0},
      {"b", 5, true, 0},          // another peer has its own budget
      {"a", 10 * kSecond, true, 2},  // a new window says what was held back
      {"a", 10 * kSecond + 1, true, 0},
  };
  for (const Step& s : steps) {
    const auto verdict = limiter.Allow(s.peer, s.at);
    EXPECT_EQ(verdict.log, s.log) << s.peer << " at " << s.at;
    EXPECT_EQ(verdict.suppressed, s.suppressed) << s.peer << " at " << s.at;
  }
  EXPECT_EQ(SipLogLimiter::SuppressedNote({true, 2}), " (2 earlier INVITE lines from this peer suppressed)");
  EXPECT_EQ(SipLogLimiter::SuppressedNote({true, 0}), "");
}

TEST(SipLogLimiterTest, AFullTableSharesOneEntryAmongNewPeers) {
  SipLogLimiter limiter(1, 10 * kSecond, 2);
  EXPECT_TRUE(limiter.Allow("a", 0).log);
  EXPECT_TRUE(limiter.Allow("b", 0).log);
  // Spoofed sources beyond the table share one budget.
  EXPECT_TRUE(limiter.Allow("c", 1).log);
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(limiter.Allow("x" + std::to_string(i), 2).log);
  // Once their windows are over, quiet peers make room again.
  EXPECT_TRUE(limiter.Allow("d", 20 * kSecond).log);
}

TEST(SipLogLimiterTest, PeerBytesAreEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"sip:alice@example.test", "sip:alice@example.test"},
      {"caf\xc3\xa9", "caf\\xc3\\xa9"},
      {"line\r\nFAKE: entry", "line\\x0d\\x0aFAKE: entry"},
      {"back\\slash", "back\\x5cslash"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeForLog(c.in), c.out);
}

}  // namespace sip_log_limiter_test
