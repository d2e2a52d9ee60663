// The session table: lifetimes at their boundary seconds, ending a user's
// sessions, renaming users, and the sweep.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "web_users/WebUserSessions.h"

namespace web_user_sessions_test {

class WebUserSessionsTest : public ::testing::Test {
 protected:
  // The settings' defaults: three days idle, seven days in all.
  WebUserSessions sessions_{259200, 604800, [this] { return now_.load(); }};
  std::atomic<std::uint64_t> now_{1767225600};
};

TEST_F(WebUserSessionsTest, LifetimesEndAtTheirBoundarySecond) {
  EXPECT_EQ(sessions_.idleSecondsFor(false), 86400u);
  EXPECT_EQ(sessions_.idleSecondsFor(true), 259200u);
  WebUserSessions::Session session{"u", 0, 1000, 1000, 0, false};
  EXPECT_TRUE(sessions_.isLive(session, 1000 + 86399));
  EXPECT_FALSE(sessions_.isLive(session, 1000 + 86400));
  session.rememberMe = true;
  session.lastActiveAt = 1000 + 604800 - 10;
  EXPECT_TRUE(sessions_.isLive(session, 1000 + 604799));
  EXPECT_FALSE(sessions_.isLive(session, 1000 + 604800));
  session.hardCapSeconds = 28800;
  EXPECT_EQ(sessions_.hardSecondsFor(session), 28800u);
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
  EXPECT_EQ(sessions_.removeAllForUser("Alice"), 0u);
  EXPECT_EQ(sessions_.renameUsers({}), 0u);
  EXPECT_EQ(sessions_.renameUsers({{"alice", "alice2"}, {"dave", "eve"}}), 2u);
  EXPECT_EQ(sessions_.removeAllForUser("alice"), 0u);
  EXPECT_EQ(sessions_.removeAllForUser("alice2"), 2u);
  EXPECT_EQ(sessions_.size(), 2u);
  // bob's 100 s cap runs out first; carol stays.
  now_ += 99;
  EXPECT_EQ(sessions_.sweepExpired(), 0u);
  now_ += 1;
  EXPECT_EQ(sessions_.sweepExpired(), 1u);
  EXPECT_EQ(sessions_.removeAllForUser("carol"), 1u);
}

TEST_F(WebUserSessionsTest, TokenHashesAreTheirSha256) {
  const auto hash = WebUserSessions::hashToken("abc");
  ASSERT_TRUE(hash);
  EXPECT_EQ(WebUserSessions::hexOf(*hash), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(WebUserSessions::logHandle(*hash), "ba7816bf8f01cfea");
}

// Revocations count whole seconds and end every session of the user made at
// or before theirs: a sign-in in the second its user's sessions were ended,
// here or by the mesh, is dated after it and outlives it, in the mesh's next
// state (which holds the revocation) as in the mesh's own rule.
TEST_F(WebUserSessionsTest, ASignInInTheSecondOfARevocationOutlivesItButNotTheNext) {
  std::vector<WebUserSessions::Replication> published;
  sessions_.setReplicator([&](const WebUserSessions::Replication& r) { published.push_back(r); });
  const std::uint64_t t = now_.load();
  const auto before = *sessions_.create("alice", {}, true, {});
  sessions_.removeAllForUser("alice");
  const auto after = *sessions_.create("alice", {}, true, {});
  ASSERT_FALSE(published.empty());
  ASSERT_EQ(published.back().upserts.size(), 1u);
  EXPECT_GT(published.back().upserts[0].second.created_at, t);
  const WebUserSessions::Replica minted = published.back().upserts[0].second;
  // The mesh's revocation of bob in this second, then bob's sign-in.
  sessions_.importReplicas({}, {}, {{"alice", t}, {"bob", t}}, nullptr, 0);
  const auto bob = *sessions_.create("bob", {}, true, {});
  sessions_.importReplicas({}, {}, {{"alice", t}, {"bob", t}}, nullptr, 0);
  EXPECT_FALSE(sessions_.validate(before));
  EXPECT_TRUE(sessions_.validate(after));
  EXPECT_TRUE(sessions_.validate(bob));
  // Ended again in that second (a password reset): the mesh's copy of the
  // sign-in, dated past its revocation, is not taken back. The mesh's state
  // holds the published removals as tombstones.
  const std::string afterKey = WebUserSessions::hexOf(*WebUserSessions::hashToken(after));
  sessions_.removeAllForUser("alice");
  std::map<std::string, std::uint64_t> tombstones;
  for (const std::string& key : published.back().removed) tombstones.emplace(key, t);
  sessions_.importReplicas({{afterKey, minted}}, tombstones, {{"alice", t}}, nullptr, 0);
  EXPECT_FALSE(sessions_.validate(after));
  // Only this logical core's sessions are named: another core's stays its own.
  const std::string othersKey(64, 'd');
  sessions_.importReplicas({{othersKey, {"dave", 0, t, t, 604800, 259200, true, 2}}}, {}, {}, nullptr, 1);
  const auto daves = *sessions_.create("dave", {}, true, {});
  sessions_.removeAllForUser("dave");
  EXPECT_EQ(published.back().removed,
            std::vector<std::string>{WebUserSessions::hexOf(*WebUserSessions::hashToken(daves))});
  // In the next second the sessions are dated as they are made.
  now_ += 1;
  sessions_.create("carol", {}, true, {});
  EXPECT_EQ(published.back().upserts[0].second.created_at, t + 1);
}

}  // namespace web_user_sessions_test

namespace web_user_sessions_test {

TEST_F(WebUserSessionsTest, ValidationRolesLogoutAndOtherSessions) {
  std::vector<WebUserSessions::Replication> published;
  sessions_.setReplicator([&](const WebUserSessions::Replication& r) { published.push_back(r); });
  const auto token = *sessions_.create("alice", {}, false, {});
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].upserts[0].second.idle_seconds, 86400u);
  EXPECT_FALSE(sessions_.validate("unknown"));
  // Activity reaches the mesh at most once per 600 s.
  now_ += 599;
  ASSERT_TRUE(sessions_.validate(token));
  EXPECT_EQ(published.size(), 1u);
  now_ += 1;
  ASSERT_TRUE(sessions_.validate(token));
  EXPECT_EQ(published.size(), 2u);
  sessions_.setActiveRole(token, 4);
  sessions_.setActiveRole(token, 4);
  EXPECT_EQ(published.size(), 3u);
  EXPECT_EQ(sessions_.validate(token)->activeRoleId, 4u);

  const auto other = *sessions_.create("alice", {}, true, {});
  const auto bobs = *sessions_.create("bob", {}, true, {});
  EXPECT_EQ(sessions_.removeOthersForUser("alice", bobs), 2u);
  EXPECT_EQ(sessions_.size(), 1u);
  const auto again = *sessions_.create("alice", {}, true, {});
  EXPECT_EQ(sessions_.removeOthersForUser("alice", again), 0u);
  published.clear();
  sessions_.remove("never seen");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].removed, std::vector<std::string>{WebUserSessions::hexOf(*WebUserSessions::hashToken("never seen"))});
  sessions_.remove(again);
  EXPECT_FALSE(sessions_.validate(again));
  EXPECT_EQ(sessions_.removeAllForUser("carol"), 0u);
  EXPECT_EQ(published.back().removedUsers, std::vector<std::string>{"carol"});
  (void)other;
}

TEST_F(WebUserSessionsTest, ExpiryAtTheBoundaryAndCookieLifetimes) {
  const auto token = *sessions_.create("alice", {}, false, {});
  now_ += 86400;
  EXPECT_FALSE(sessions_.validate(token));
  EXPECT_EQ(sessions_.size(), 0u);
  // Remember-me near the end of its seven days: the cookie lasts what is left.
  WebUserSessions::Session session{"u", 0, now_.load() - (604800 - 3600), now_.load(), 0, true};
  EXPECT_EQ(sessions_.cookieMaxAge(session), 3600u);
  session.createdAt = now_.load() - 700000;
  EXPECT_EQ(sessions_.cookieMaxAge(session), 0u);
  session = WebUserSessions::Session{"u", 0, now_.load(), now_.load(), 0, false};
  EXPECT_EQ(sessions_.cookieMaxAge(session), 86400u);
  EXPECT_FALSE(WebUserSessions::hashOfHex(std::string(64, 'A')));
  EXPECT_FALSE(WebUserSessions::hashOfHex(std::string(63, 'a')));
  EXPECT_TRUE(WebUserSessions::hashOfHex(std::string(64, 'a')));
}

TEST_F(WebUserSessionsTest, MeshStatesMergeIntoTheTable) {
  std::uint64_t steady = 100000;
  WebUserSessions sessions{259200, 604800, [this] { return now_.load(); }, [&] { return steady; }};
  const auto local = *sessions.create("alice", {}, true, {});
  const std::string localKey = WebUserSessions::hexOf(*WebUserSessions::hashToken(local));
  const std::string remoteKey(64, 'b');
  const std::uint64_t t = now_.load();
  std::map<std::string, WebUserSessions::Replica> replicas{
      {remoteKey, {"bob", 2, t - 10, t - 5, 604800, 259200, true, 2}},
      {std::string(64, 'C'), {"eve", 0, t, t, 0, 0, true, 0}},       // upper-case key: ignored
      {localKey, {"alice", 9, t, t + 50, 604800, 259200, true, 0}}};  // within the hold: role kept
  sessions.importReplicas(replicas, {}, {}, nullptr, 1);
  EXPECT_EQ(sessions.size(), 2u);
  auto mine = sessions.validate(local);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->activeRoleId, 0u);
  EXPECT_EQ(mine->lastActiveAt, t);
  // A later state without the local session, once known to the mesh, ends it; bob revoked at his creation.
  steady += 6000;
  sessions.importReplicas({{remoteKey, replicas[remoteKey]}}, {}, {{"bob", t - 10}}, nullptr, 1);
  EXPECT_EQ(sessions.size(), 0u);
  // A replica of another logical core for a user unknown here is not taken.
  const std::set<std::string> known{"alice"};
  sessions.importReplicas({{remoteKey, replicas[remoteKey]}}, {}, {}, &known, 1);
  EXPECT_EQ(sessions.size(), 0u);
}

// A core whose clock runs a year ahead dates its sessions a year ahead: here
// they are dated no later than this core's now, so they end at their
// absolute and idle lifetimes as this core counts them, as a new copy and as
// a later copy of a session held already.
TEST_F(WebUserSessionsTest, SessionsOfACoreWhoseClockRunsAheadEndInTime) {
  std::uint64_t steady = 100000;
  WebUserSessions sessions{259200, 604800, [this] { return now_.load(); }, [&] { return steady; }};
  const std::uint64_t t = now_.load();
  const std::uint64_t ahead = t + 365ull * 86400;
  const std::string token(64, '7');
  const std::string key = WebUserSessions::hexOf(*WebUserSessions::hashToken(token));
  const std::string idleKey(64, 'd');
  sessions.importReplicas({{key, {"carol", 0, ahead, ahead, 604800, 259200, true, 2}},
                           {idleKey, {"dave", 0, ahead, ahead, 604800, 259200, true, 2}}},
                          {}, {}, nullptr, 1);
  const auto carol = sessions.validate(token);
  ASSERT_TRUE(carol);
  EXPECT_LE(carol->createdAt, t + 5);
  // A later state that still carries the dates ahead moves nothing past now.
  sessions.importReplicas({{key, {"carol", 0, ahead, ahead, 604800, 259200, true, 2}},
                           {idleKey, {"dave", 0, ahead, ahead, 604800, 259200, true, 2}}},
                          {}, {}, nullptr, 1);
  // dave idles out three days after this core's now; carol, validated every
  // two days or so, ends seven days after it.
  now_ = t + 200000;
  EXPECT_TRUE(sessions.validate(token));
  now_ = t + 259200 + 5;
  EXPECT_EQ(sessions.sweepExpired(), 1u);
  now_ = t + 400000;
  EXPECT_TRUE(sessions.validate(token));
  now_ = t + 604800 + 5;
  EXPECT_FALSE(sessions.validate(token));
  EXPECT_EQ(sessions.size(), 0u);
}

// Every end of a session reaches the end observer once, with the session's
// key, user and cause, whichever path decides it; and the table knows when
// its first session ends, so that the end is found at its second.
TEST_F(WebUserSessionsTest, EachEndOfASessionIsToldWithItsCause) {
  std::vector<WebUserSessions::Ended> told;
  sessions_.setEndObserver([&told](const std::vector<WebUserSessions::Ended>& ended) {
    told.insert(told.end(), ended.begin(), ended.end());
  });
  using Cause = WebUserSessions::EndCause;
  const auto keyOf = [](const std::string& token) { return WebUserSessions::hexOf(*WebUserSessions::hashToken(token)); };
  const auto expect = [&](const std::string& key, const std::string& user, Cause cause) {
    ASSERT_EQ(told.size(), 1u) << user;
    EXPECT_EQ(told[0].key, key) << user;
    EXPECT_EQ(told[0].userId, user);
    EXPECT_EQ(told[0].cause, cause) << user;
    told.clear();
  };
  EXPECT_FALSE(sessions_.secondsToNextEnd());
  // Idle: a day without remember-me; found by the sweep at its second.
  const auto idle = *sessions_.create("idle", {}, false, {});
  EXPECT_EQ(sessions_.secondsToNextEnd(), 86400u);
  now_ += 86399;
  EXPECT_EQ(sessions_.secondsToNextEnd(), 1u);
  EXPECT_EQ(sessions_.sweepExpired(), 0u);
  EXPECT_TRUE(told.empty());
  now_ += 1;
  EXPECT_EQ(sessions_.secondsToNextEnd(), 0u);
  EXPECT_EQ(sessions_.sweepExpired(), 1u);
  expect(keyOf(idle), "idle", Cause::Expired);
  // A cap (a Microsoft sign-in's): found by a validation at its second.
  const auto capped = *sessions_.create("capped", {}, true, 30u);
  EXPECT_EQ(sessions_.secondsToNextEnd(), 30u);
  now_ += 30;
  EXPECT_FALSE(sessions_.validate(capped));
  expect(keyOf(capped), "capped", Cause::Expired);
  const auto role = *sessions_.create("role", {}, true, 30u);
  now_ += 30;
  sessions_.setActiveRole(role, 2);
  expect(keyOf(role), "role", Cause::Expired);
  const auto out = *sessions_.create("out", {}, true, {});
  sessions_.remove(out);
  expect(keyOf(out), "out", Cause::SignedOut);
  sessions_.remove(out);
  EXPECT_TRUE(told.empty());
  const auto keep = *sessions_.create("pw", {}, true, {});
  const auto other = *sessions_.create("pw", {}, true, {});
  EXPECT_EQ(sessions_.removeOthersForUser("pw", keep), 1u);
  expect(keyOf(other), "pw", Cause::PasswordChanged);
  EXPECT_EQ(sessions_.removeAllForUser("pw"), 1u);
  expect(keyOf(keep), "pw", Cause::Revoked);
  const auto gone = *sessions_.create("gone", {}, true, {});
  EXPECT_EQ(sessions_.removeAllForUser("gone", Cause::Removed), 1u);
  expect(keyOf(gone), "gone", Cause::Removed);
  EXPECT_EQ(sessions_.size(), 0u);
  EXPECT_FALSE(sessions_.secondsToNextEnd());
  // A session the mesh knew and no longer carries ended on another core.
  const auto meshed = *sessions_.create("meshed", {}, true, {});
  std::map<std::string, WebUserSessions::Replica> replicas;
  replicas[keyOf(meshed)] = WebUserSessions::Replica{"meshed", 0, now_, now_, 604800, 259200, true, 0};
  sessions_.importReplicas(replicas, {}, {}, nullptr, 0);
  EXPECT_TRUE(told.empty());
  sessions_.importReplicas({}, {}, {}, nullptr, 0);
  expect(keyOf(meshed), "meshed", Cause::EndedElsewhere);
  for (const Cause cause : {Cause::Expired, Cause::SignedOut, Cause::PasswordChanged, Cause::Revoked, Cause::Removed,
                            Cause::EndedElsewhere, Cause::Superseded}) {
    const std::string reason = WebUserSessions::EndReason(cause);
    EXPECT_EQ(reason.rfind("Signed out", 0), 0u) << reason;
    EXPECT_LE(reason.size(), 123u) << reason;
  }
}

}  // namespace web_user_sessions_test
