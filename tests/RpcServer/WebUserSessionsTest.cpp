// The session table: lifetimes at their boundary seconds, ending a user's
// sessions, renaming users, and the sweep.

#include <gtest/gtest.h>

#include <atomic>

#include "RpcServer/WebUserSessions.h"

namespace web_user_sessions_test {

// Runs the session table on a clock the tests set by hand, so that each lifetime can be checked at
// the exact second it ends. The table reads the time through a lambda over now_, and moving now_
// forward is what makes sessions expire in the sweep. Tests that pass a time to isLive themselves
// do not depend on that clock.
class WebUserSessionsTest : public ::testing::Test {
 protected:
  // The settings' defaults: three days idle, seven days in all.
  WebUserSessions sessions_{259200, 604800, [this] { return now_.load(); }};
  // Initialised after sessions_, whose lambda holds just the fixture's pointer, so the clock may
  // be read only once the fixture is built.
  std::atomic<std::uint64_t> now_{1767225600};
};

TEST_F(WebUserSessionsTest, LifetimesEndAtTheirBoundarySecond) {
  // Without "remember me" the idle limit is one day, or the configured limit if that is shorter:
  // 86400 of 259200 here, but 3600 for the one-hour table below.
  EXPECT_EQ(sessions_.idleSecondsFor(false), 86400u);
  EXPECT_EQ(sessions_.idleSecondsFor(true), 259200u);
  WebUserSessions::Session session{"u", 0, 1000, 1000, 0, false};
  EXPECT_TRUE(sessions_.isLive(session, 1000 + 86399));
  EXPECT_FALSE(sessions_.isLive(session, 1000 + 86400));
  session.rememberMe = true;
  // Activity ten seconds before the seven-day limit rules out idleness, so the hard limit alone
  // ends the session.
  session.lastActiveAt = 1000 + 604800 - 10;
  EXPECT_TRUE(sessions_.isLive(session, 1000 + 604799));
  EXPECT_FALSE(sessions_.isLive(session, 1000 + 604800));
  session.hardCapSeconds = 28800;
  EXPECT_EQ(sessions_.hardSecondsFor(session), 28800u);
  // A session's own cap can shorten the table's hard limit but not extend it: 28800 is used,
  // 700000 is cut to 604800.
  session.hardCapSeconds = 700000;
  EXPECT_EQ(sessions_.hardSecondsFor(session), 604800u);
  WebUserSessions short_idle(3600, 604800);
  EXPECT_EQ(short_idle.idleSecondsFor(false), 3600u);
  EXPECT_EQ(short_idle.idleSecondsFor(true), 3600u);
}

TEST_F(WebUserSessionsTest, UsersSessionsEndRenameAndExpire) {
  const auto token = sessions_.create("alice", {}, false, {});
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_TRUE(sessions_.create("alice", 3u, true, {}));
  ASSERT_TRUE(sessions_.create("bob", {}, true, 100u));
  ASSERT_TRUE(sessions_.create("carol", {}, true, {}));
  EXPECT_EQ(sessions_.size(), 4u);
  EXPECT_EQ(sessions_.removeAllForUser("nobody"), 0u);
  // User names are matched case-sensitively.
  EXPECT_EQ(sessions_.removeAllForUser("Alice"), 0u);
  EXPECT_EQ(sessions_.renameUsers({}), 0u);
  // The result counts sessions, not names: alice has two, dave has none.
  EXPECT_EQ(sessions_.renameUsers({{"alice", "alice2"}, {"dave", "eve"}}), 2u);
  EXPECT_EQ(sessions_.removeAllForUser("alice"), 0u);
  EXPECT_EQ(sessions_.removeAllForUser("alice2"), 2u);
  EXPECT_EQ(sessions_.size(), 2u);
  // bob's 100 s cap runs out first; carol stays.
  now_ += 99;
  // At age 99 bob's session is still live; at exactly 100 it is swept.
  EXPECT_EQ(sessions_.sweepExpired(), 0u);
  now_ += 1;
  EXPECT_EQ(sessions_.sweepExpired(), 1u);
  EXPECT_EQ(sessions_.removeAllForUser("carol"), 1u);
}

TEST_F(WebUserSessionsTest, TokenHashesAreTheirSha256) {
  const auto hash = WebUserSessions::hashToken("abc");
  ASSERT_TRUE(hash);
  EXPECT_EQ(WebUserSessions::hexOf(*hash), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The log handle is the first 16 hex digits, that is 8 of the hash's 32 bytes.
  EXPECT_EQ(WebUserSessions::logHandle(*hash), "ba7816bf8f01cfea");
}

}  // namespace web_user_sessions_test
