// Sign-in decisions by account kind and input, the throttle's schedule on an
// injected clock, first-password setup with a reset code, new accounts, the
// end of sessions on reset and deletion, and monitor tokens.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/LowerHex.h"
#include "events/SystemEventManager.h"
#include "web_users/WebUserService.h"
#include "web_users/WebUserServiceFactory.h"
#include "web_users/WebUserTestSupport.h"
#include "support/TempFolder.h"
#include "support/ThreadCpuTime.h"
#include "support/WaitUntil.h"

namespace web_user_sign_in_test {

using namespace std::chrono_literals;
using orvex::testing::ManualClock;
using orvex::testing::MakeTestWebUsers;
using orvex::testing::TempFolder;

constexpr char kInvalid[] = "Invalid User ID or password";

std::string Pbkdf2Hash(const std::string& password, int iterations) {
  const std::vector<unsigned char> salt(16, 0x5a);
  std::vector<unsigned char> key(32);
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), 16, iterations, EVP_sha256(), 32,
                    key.data());
  return "pbkdf2_sha256$" + std::to_string(iterations) + "$" + orvex::LowerHex(salt) + "$" + orvex::LowerHex(key);
}

class WebUserSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nlohmann::json users = nlohmann::json::array();
    const auto user = [&](const std::string& id, nlohmann::json fields) {
      fields["userId"] = id;
      users.push_back(std::move(fields));
    };
    user("local", {{"hasCompletedSetup", true}, {"passwordHash", *WebUserService::hashPassword("right pass")}});
    user("empty", {{"hasCompletedSetup", true}, {"passwordHash", ""}, {"allowEmptyPassword", true}});
    // Password-less, and no longer allowed to be.
    user("closed", {{"hasCompletedSetup", true}, {"passwordHash", ""}});
    user("reset", {{"resetToken", "ABCD23"}, {"allowEmptyPassword", true}});
    user("dashes", {{"resetToken", "- -"}});
    user("dir", {{"directory", true}});
    user("ms", {{"directory", true}, {"entra", true}});
    user("legacy", {{"hasCompletedSetup", true}, {"passwordHash", WebUserService::legacyHashPassword("legacy pass")}});
    user("old", {{"hasCompletedSetup", true}, {"passwordHash", Pbkdf2Hash("correct horse", 1000)}});
    std::ofstream(path_) << nlohmann::json{{"users", users}}.dump();
    service_ = MakeTestWebUsers(path_, clock_);
  }

  audio_worker::WebUser User(const std::string& id) {
    audio_worker::GetWebUsersResponse users;
    service_->GetUsers(nullptr, nullptr, &users);
    for (const auto& user : users.users())
      if (user.user_id() == id) return user;
    return {};
  }

  TempFolder folder_;
  const std::string path_ = folder_.file("web_users.json");
  ManualClock clock_;
  std::unique_ptr<WebUserService> service_;
};

TEST_F(WebUserSignInTest, EachKindOfAccountGetsItsAnswer) {
  struct Case {
    const char* user;
    const char* password;
    bool ok;
    bool needs_setup;
    const char* error;
  };
  const Case cases[] = {
      {"ms", "any", false, false, "This account signs in with Microsoft. Use \"Sign in with Microsoft\"."},
      {"dir", "any", false, false, "Directory sign-in is turned off"},
      {"nobody", "any", false, false, kInvalid},
      {"local", "right pass", true, false, ""},
      {"local", "wrong pass", false, false, kInvalid},
      {"local", "", false, false, kInvalid},
      {"empty", "whatever is typed", true, false, ""},
      {"closed", "", false, false, kInvalid},
      {"closed", "whatever is typed", false, false, kInvalid},
      {"reset", "abcd-23", true, true, ""},
      {"reset", " AbCd 23 ", true, true, ""},
      {"reset", "ABCD24", false, false, kInvalid},
      {"reset", "", false, false, kInvalid},
      {"dashes", "", false, false, kInvalid},
      {"dashes", "- -", false, false, kInvalid},
      {"Local", "right pass", false, false, kInvalid},
      {"legacy", "legacy pass", true, false, ""},
      {"old", "correct horse", true, false, ""},
  };
  for (const Case& c : cases) {
    const AuthResult result = service_->login(c.user, c.password);
    EXPECT_EQ(result.ok, c.ok) << c.user << " / " << c.password;
    EXPECT_EQ(result.needsPasswordSetup, c.needs_setup) << c.user << " / " << c.password;
    EXPECT_EQ(result.error, c.error) << c.user << " / " << c.password;
    if (c.needs_setup) {
      EXPECT_TRUE(result.allowEmptyPassword);
    }
  }
  EXPECT_EQ(User("local").last_login(), clock_.epochSeconds());
  EXPECT_EQ(User("reset").last_login(), 0);
  // Older hashes were replaced by new ones of the same password, and saved.
  const std::string saved = orvex::testing::StoredUsers(path_).dump();
  for (const char* id : {"legacy", "old"}) {
    const std::string hash = User(id).password_hash();
    EXPECT_TRUE(hash.starts_with("pbkdf2_sha256$100000$")) << id << ": " << hash;
    EXPECT_NE(saved.find(hash), std::string::npos) << id;
  }
  EXPECT_TRUE(service_->login("legacy", "legacy pass").ok);
  EXPECT_TRUE(service_->login("old", "correct horse").ok);
  // The Microsoft message never counts a failure.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(service_->login("ms", "x").error.substr(0, 12), "This account");
}

TEST_F(WebUserSignInTest, FiveFailuresAreFreeThenTheLockGrowsFromFiveSecondsToFiveMinutes) {
  const auto locked_for = [](std::int64_t seconds) {
    return "Too many attempts. Try again in " + std::to_string(seconds) + " seconds";
  };
  // A success forgets earlier failures.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(service_->login("local", "wrong").error, kInvalid);
  ASSERT_TRUE(service_->login("local", "right pass").ok);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(service_->login("local", "wrong").error, kInvalid) << i;
  for (const std::int64_t lock : {5, 10, 20, 40, 80, 160, 300, 300}) {
    EXPECT_EQ(service_->login("local", "wrong").error, kInvalid);
    // While locked even the right password is not checked.
    EXPECT_EQ(service_->login("local", "right pass").error, locked_for(lock));
    clock_.advance(2s);
    EXPECT_EQ(service_->login("local", "wrong").error, locked_for(lock - 2));
    clock_.advance(std::chrono::seconds(lock - 2));
  }
  ASSERT_TRUE(service_->login("local", "right pass").ok);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(service_->login("local", "wrong").error, kInvalid);
  EXPECT_TRUE(service_->login("local", "right pass").ok);
  // Names are counted apart, unknown ones too.
  for (int i = 0; i < 6; ++i) service_->login("nobody", "x");
  EXPECT_EQ(service_->login("nobody", "x").error, locked_for(5));
  EXPECT_TRUE(service_->login("local", "right pass").ok);
  // The hourly sweep forgets locks that ran out, and counts that never locked.
  clock_.advance(5s);
  service_->pruneAuthThrottle();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(service_->login("nobody", "x").error, kInvalid);
}

// A lock lasts its length while the wall clock is set back or forward: the
// name is neither locked out for the hour the clock went back nor let in at
// once when it went ahead.
TEST_F(WebUserSignInTest, ALockLastsItsLengthWhenTheWallClockIsSet) {
  const std::string locked = "Too many attempts. Try again in 5 seconds";
  for (const auto step : {-1h, 1h, -24h * 365}) {
    ASSERT_TRUE(service_->login("local", "right pass").ok);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(service_->login("local", "wrong").error, kInvalid);
    clock_.stepWall(step);
    EXPECT_EQ(service_->login("local", "right pass").error, locked) << step.count();
    clock_.advance(4s);
    EXPECT_EQ(service_->login("local", "right pass").error, "Too many attempts. Try again in 1 seconds")
        << step.count();
    clock_.advance(1s);
    EXPECT_TRUE(service_->login("local", "right pass").ok) << step.count();
    // The sweep forgets the lock once it has run out, whatever the wall clock says.
    service_->pruneAuthThrottle();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(service_->login("local", "wrong").error, kInvalid) << step.count();
  }
}

// The condition of a burst of failed sign-ins clears a quiet minute after
// the burst while the wall clock is set back or forward, and with no sign-in
// after the burst at all.
TEST_F(WebUserSignInTest, TheBurstConditionClearsAQuietMinuteLaterWhenTheWallClockIsSet) {
  auto& events = SystemEventManager::Instance();
  for (const auto step : {-1h, 1h}) {
    events.ResetForTesting();
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(service_->login("local", "wrong", "10.0.3." + std::to_string(i)).error, kInvalid) << i;
    EXPECT_TRUE(events.IsActive("web_panel/sign_in_failures")) << step.count();
    clock_.stepWall(step);
    clock_.advance(30s);
    EXPECT_TRUE(service_->login("local", "right pass", "10.0.0.7").ok) << step.count();
    EXPECT_TRUE(events.IsActive("web_panel/sign_in_failures")) << step.count() << ": within the minute";
    clock_.advance(31s);
    EXPECT_TRUE(service_->login("local", "right pass", "10.0.0.7").ok) << step.count();
    EXPECT_FALSE(events.IsActive("web_panel/sign_in_failures")) << step.count();
  }
  events.ResetForTesting();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(service_->login("local", "wrong", "10.0.4." + std::to_string(i)).error, kInvalid);
  ASSERT_TRUE(events.IsActive("web_panel/sign_in_failures"));
  clock_.advance(61s);
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return !events.IsActive("web_panel/sign_in_failures"); }, 10s))
      << "a quiet minute after the burst, with no sign-in since";
  events.ResetForTesting();
}

// Sign-ins of one name sent at once from one address, each deriving its key
// for real: no more are checked than back-to-back ones would be (five
// failures free, the sixth locks; once a lock has run out, one); the rest
// wait for those and are answered with the lock.
TEST_F(WebUserSignInTest, SignInsSentAtOnceAreCheckedNoMoreThanBackToBackOnes) {
  struct Case {
    const char* name;
    std::chrono::seconds before;  // the clock moved before the burst
    const char* user;
    int checked;  // at most this many answered as checked and wrong
  };
  const std::vector<Case> cases{
      {"a known name", 0s, "local", 6},
      {"the same once its lock ran out", 5s, "local", 1},
      {"the same once its second lock ran out", 10s, "local", 1},
      {"an unknown name", 0s, "nobody", 6},
      {"a wrong reset code", 0s, "reset", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.advance(c.before);
    std::vector<AuthResult> results(12);
    std::vector<std::thread> threads;
    for (AuthResult& result : results)
      threads.emplace_back([&] { result = service_->login(c.user, "wrong", "10.0.0.5"); });
    for (auto& thread : threads) thread.join();
    int checked = 0;
    for (const AuthResult& result : results) {
      EXPECT_FALSE(result.ok);
      if (result.error == kInvalid) {
        ++checked;
      } else {
        EXPECT_EQ(result.error.rfind("Too many attempts. Try again in ", 0), 0u) << result.error;
      }
    }
    EXPECT_GE(checked, 1);
    EXPECT_LE(checked, c.checked);
    EXPECT_EQ(service_->login(c.user, "right pass", "10.0.0.5").error.rfind("Too many attempts", 0), 0u);
  }
}

// One address guessing a name locks it out for that address only; a refused
// unknown name costs the same key derivation as a wrong password. The cost is
// the processor time of the signing-in thread, which derives on it, so a busy
// machine slowing one of the two runs cannot decide the comparison.
TEST_F(WebUserSignInTest, LockOutsCountPerAddressAndUnknownNamesCostTheDerivation) {
  for (int i = 0; i < 6; ++i) EXPECT_EQ(service_->login("local", "wrong", "10.0.0.66").error, kInvalid) << i;
  EXPECT_EQ(service_->login("local", "right pass", "10.0.0.66").error,
            "Too many attempts. Try again in 5 seconds");
  EXPECT_TRUE(service_->login("local", "right pass", "10.0.0.7").ok) << "another address is not locked out";
  EXPECT_EQ(service_->login("local", "right pass", "10.0.0.66").error, "Too many attempts. Try again in 5 seconds");

  const auto timeOf = [this](const char* name) {
    const auto start = orvex::testing::ThreadCpuTime();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(service_->login(name, "wrong", "10.0.0." + std::to_string(20 + i)).error, kInvalid);
    return orvex::testing::ThreadCpuTime() - start;
  };
  const auto known = timeOf("local");
  const auto unknown = timeOf("nobody at all");
  EXPECT_GT(unknown * 2, known) << "an unknown name answers much faster than a known one";
}

// Password setup counts wrong codes per name and address, as sign-in does; a
// burst of failures raises the panel's condition, which clears once a quiet
// minute has passed.
TEST_F(WebUserSignInTest, PasswordSetupCountsPerAddressAndABurstOfFailuresRaisesTheCondition) {
  auto& events = SystemEventManager::Instance();
  events.ResetForTesting();
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(service_->resetPassword("reset", "WRONG9", "fine pass", "10.0.0.66").error, kInvalid) << i;
  EXPECT_EQ(service_->resetPassword("reset", "ABCD23", "fine pass", "10.0.0.66").error,
            "Too many attempts. Try again in 5 seconds");
  EXPECT_FALSE(events.IsActive("web_panel/sign_in_failures"));
  // Failures from many addresses, 20 within a minute in all.
  for (int i = 6; i < 19; ++i) {
    EXPECT_EQ(service_->login("local", "wrong", "10.0.1." + std::to_string(i)).error, kInvalid);
    clock_.advance(1s);
  }
  EXPECT_FALSE(events.IsActive("web_panel/sign_in_failures"));
  EXPECT_EQ(service_->login("nobody", "x", "10.0.2.1").error, kInvalid);
  EXPECT_TRUE(events.IsActive("web_panel/sign_in_failures"));
  ASSERT_FALSE(events.Active(SystemEventManager::Severity::kWarning).empty());
  EXPECT_NE(events.Active(SystemEventManager::Severity::kWarning).front().detail.find("'nobody' from 10.0.2.1"),
            std::string::npos);
  // Another address sets the password meanwhile.
  ASSERT_TRUE(service_->resetPassword("reset", "ABCD23", "fine pass", "10.0.0.7").ok);
  clock_.advance(61s);
  EXPECT_TRUE(service_->login("local", "right pass", "10.0.0.7").ok);
  EXPECT_FALSE(events.IsActive("web_panel/sign_in_failures"));
  events.ResetForTesting();
}

// The key derivation runs without the service's lock: other calls are
// answered while sign-ins follow each other on several threads.
TEST_F(WebUserSignInTest, OtherCallsAreAnsweredWhileSignInsDeriveTheirKeys) {
  auto one = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(service_->login("local", "right pass").ok);
    one = std::min(one, std::chrono::steady_clock::now() - start);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> signing;
  // Two, so that a loaded machine's cores are not all taken by them.
  for (int i = 0; i < 2; ++i)
    signing.emplace_back([&] {
      while (!stop) service_->login("local", "right pass");
    });
  std::vector<std::chrono::steady_clock::duration> waits;
  for (int i = 0; i < 21; ++i) {
    const auto start = std::chrono::steady_clock::now();
    audio_worker::GetWebUsersResponse users;
    service_->GetUsers(nullptr, nullptr, &users);
    waits.push_back(std::chrono::steady_clock::now() - start);
    std::this_thread::sleep_for(5ms);
  }
  stop = true;
  for (auto& thread : signing) thread.join();
  std::sort(waits.begin(), waits.end());
  EXPECT_LT(waits[waits.size() / 2], one / 2)
      << "median listing " << std::chrono::duration<double, std::milli>(waits[waits.size() / 2]).count()
      << " ms, one sign-in " << std::chrono::duration<double, std::milli>(one).count() << " ms";
}

// The first of two sign-ins that checked an older hash at once replaces it
// with a new hash of the same password: the other is checked again against
// that one, not refused.
TEST_F(WebUserSignInTest, SignInsAtOnceWithAnOlderHashBothGetIn) {
  TempFolder folder;
  const std::string path = folder.file("web_users.json");
  // Slow enough that both are checking it before either has replaced it.
  std::ofstream(path) << nlohmann::json{{"users",
                                         {{{"userId", "twice"},
                                           {"hasCompletedSetup", true},
                                           {"passwordHash", Pbkdf2Hash("same pass", 400000)}}}}}
                             .dump();
  const std::unique_ptr<WebUserService> service = MakeTestWebUsers(path, clock_);
  auto first = std::async(std::launch::async, [&] { return service->login("twice", "same pass", "10.0.0.1"); });
  auto second = std::async(std::launch::async, [&] { return service->login("twice", "same pass", "10.0.0.2"); });
  const AuthResult one = first.get();
  const AuthResult other = second.get();
  EXPECT_TRUE(one.ok) << one.error;
  EXPECT_TRUE(other.ok) << other.error;
  audio_worker::GetWebUsersResponse users;
  service->GetUsers(nullptr, nullptr, &users);
  ASSERT_EQ(users.users_size(), 1);
  EXPECT_TRUE(users.users(0).password_hash().starts_with("pbkdf2_sha256$100000$")) << users.users(0).password_hash();
}

TEST_F(WebUserSignInTest, FirstPasswordIsSetWithTheResetCode) {
  // Wrong lengths count nothing: six of them leave the name free.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(service_->resetPassword("reset", "ABCD23", "four").error, "Password must be between 5 and 64 characters");
  EXPECT_EQ(service_->resetPassword("reset", "ABCD23", std::string(65, 'x')).error,
            "Password must be between 5 and 64 characters");
  EXPECT_EQ(service_->resetPassword("reset", "ABCD24", "fine pass").error, kInvalid);
  EXPECT_EQ(service_->resetPassword("dir", "", "fine pass").error, kInvalid);
  EXPECT_EQ(service_->resetPassword("local", "", "fine pass").error, kInvalid);
  EXPECT_EQ(service_->resetPassword("nobody", "ABCD23", "fine pass").error, kInvalid);
  // 64 two-byte characters are 64 characters.
  std::string accents;
  for (int i = 0; i < 64; ++i) accents += "\xc3\xa9";
  const AuthResult set = service_->resetPassword("reset", "abcd-23", accents);
  ASSERT_TRUE(set.ok) << set.error;
  EXPECT_FALSE(User("reset").password_is_reset());
  EXPECT_EQ(User("reset").reset_token(), "");
  EXPECT_TRUE(service_->login("reset", accents).ok);
  EXPECT_EQ(service_->login("reset", "ABCD23").error, kInvalid);
  EXPECT_EQ(service_->resetPassword("reset", "ABCD23", "again pass").error, kInvalid);

  // An empty password only where the account allows it.
  ASSERT_TRUE(service_->createUser("strict").ok);
  const std::string code = User("strict").reset_token();
  EXPECT_EQ(service_->resetPassword("strict", code, "").error, "A password is required");
  ASSERT_TRUE(service_->resetPassword("strict", code, "strict pass").ok);

  audio_worker::ResetWebUserRequest reset;
  reset.set_user_id("reset");
  audio_worker::ResetWebUserResponse reset_answer;
  service_->ResetUser(nullptr, &reset, &reset_answer);
  ASSERT_EQ(reset_answer.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(User("reset").auth_generation(), 1u);
  ASSERT_TRUE(service_->resetPassword("reset", reset_answer.reset_token(), "").ok);
  EXPECT_TRUE(service_->login("reset", "anything at all").ok);
}

TEST_F(WebUserSignInTest, NewAccountsStartInResetStateWithTheirCode) {
  EXPECT_EQ(service_->createUser("").error, "User ID must be between 1 and 64 characters");
  EXPECT_EQ(service_->createUser(std::string(65, 'u')).error, "User ID must be between 1 and 64 characters");
  EXPECT_EQ(service_->createUser("local").error, "User ID already exists");
  const AuthResult created = service_->createUser(std::string(64, 'u'));
  ASSERT_TRUE(created.ok) << created.error;
  EXPECT_EQ(created.resetCode.size(), 6u);
  const auto user = User(std::string(64, 'u'));
  EXPECT_TRUE(user.password_is_reset());
  EXPECT_EQ(user.reset_token(), created.resetCode);
  EXPECT_EQ(user.created_at(), clock_.epochSeconds());
  const AuthResult first = service_->login(std::string(64, 'u'), created.resetCode);
  EXPECT_TRUE(first.ok && first.needsPasswordSetup);
  EXPECT_FALSE(first.allowEmptyPassword);
}

TEST_F(WebUserSignInTest, ResetDeleteAndSourceChangesEndTheUsersSessions) {
  auto& sessions = service_->sessions();
  // The panel service hears of each, so that the user's bound panels end too.
  std::vector<std::string> revoked;
  WebAudioHooks audio;
  audio.revokeUser = [&revoked](const std::string& user, const std::string& keep) {
    revoked.push_back(user + (keep.empty() ? "" : " keeping " + keep));
  };
  audio.removeUser = [&revoked](const std::string& user) { revoked.push_back("removed " + user); };
  SetWebUserAudio(*service_, audio);
  for (const char* id : {"local", "local", "empty", "dir", "old"}) ASSERT_TRUE(sessions.create(id, {}, false, {}));
  audio_worker::ResetWebUserRequest reset;
  reset.set_user_id("local");
  audio_worker::ResetWebUserResponse reset_answer;
  service_->ResetUser(nullptr, &reset, &reset_answer);
  ASSERT_EQ(reset_answer.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(sessions.size(), 3u);
  audio_worker::DeleteWebUserRequest remove;
  remove.set_user_id("empty");
  audio_worker::DeleteWebUserResponse removed;
  service_->DeleteUser(nullptr, &remove, &removed);
  ASSERT_EQ(removed.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(sessions.size(), 2u);
  // dir turns local: new code, reset state, generation raised, sessions ended.
  audio_worker::UpdateWebUserRequest update;
  update.set_user_id("dir");
  update.set_auth_source(audio_worker::WEB_USER_AUTH_SOURCE_LOCAL);
  audio_worker::UpdateWebUserResponse updated;
  service_->UpdateUser(nullptr, &update, &updated);
  ASSERT_EQ(updated.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS) << updated.error();
  EXPECT_EQ(sessions.size(), 1u);
  const auto dir = User("dir");
  EXPECT_EQ(dir.auth_source(), audio_worker::WEB_USER_AUTH_SOURCE_LOCAL);
  EXPECT_TRUE(dir.password_is_reset());
  EXPECT_EQ(dir.reset_token().size(), 6u);
  EXPECT_EQ(dir.auth_generation(), 1u);
  EXPECT_TRUE(service_->login("dir", dir.reset_token()).needsPasswordSetup);
  EXPECT_EQ(revoked, (std::vector<std::string>{"removed local", "removed empty", "dir"}));
}

TEST_F(WebUserSignInTest, APasswordlessAccountNoLongerAllowedAnEmptyPasswordSignsNobodyIn) {
  std::vector<std::string> revoked;
  WebAudioHooks audio;
  audio.revokeUser = [&revoked](const std::string& user, const std::string&) { revoked.push_back(user); };
  SetWebUserAudio(*service_, audio);
  ASSERT_TRUE(service_->login("empty", "").ok);
  ASSERT_TRUE(service_->sessions().create("empty", {}, false, {}));
  ASSERT_TRUE(service_->sessions().create("local", {}, false, {}));
  audio_worker::UpdateWebUserRequest update;
  update.set_user_id("empty");
  update.set_allow_empty_password(false);
  audio_worker::UpdateWebUserResponse updated;
  service_->UpdateUser(nullptr, &update, &updated);
  ASSERT_EQ(updated.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS) << updated.error();
  EXPECT_FALSE(User("empty").allow_empty_password());
  // Its sessions end with it; another user's stay.
  EXPECT_EQ(service_->sessions().size(), 1u);
  EXPECT_EQ(revoked, std::vector<std::string>{"empty"});
  for (const char* typed : {"", "whatever is typed"}) EXPECT_EQ(service_->login("empty", typed).error, kInvalid);
  // So it stays after a restart; a reset lets the user choose a password.
  service_.reset();
  service_ = MakeTestWebUsers(path_, clock_);
  EXPECT_EQ(service_->login("empty", "").error, kInvalid);
  audio_worker::ResetWebUserRequest reset;
  reset.set_user_id("empty");
  audio_worker::ResetWebUserResponse code;
  service_->ResetUser(nullptr, &reset, &code);
  ASSERT_EQ(code.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS) << code.error();
  EXPECT_TRUE(service_->login("empty", code.reset_token()).needsPasswordSetup);
  EXPECT_EQ(service_->resetPassword("empty", code.reset_token(), "").error, "A password is required");
  EXPECT_TRUE(service_->resetPassword("empty", code.reset_token(), "a password").ok);
  EXPECT_TRUE(service_->login("empty", "a password").ok);
}

TEST_F(WebUserSignInTest, ThePanelStatusCountsOnlySessionsThatStillSignIn) {
  ASSERT_TRUE(service_->createSession("local", false, 0));
  ASSERT_TRUE(service_->createSession("local", true, 0));
  ASSERT_TRUE(service_->createSession("empty", true, 3600));
  EXPECT_EQ(service_->sessionCount(), 3u);
  // A day idle ends the session without remember-me and the one capped at an
  // hour; the table forgets them only at its next sweep, the count at once.
  clock_.advance(std::chrono::hours(24));
  EXPECT_EQ(service_->sessions().size(), 3u);
  EXPECT_EQ(service_->sessionCount(), 1u);
  service_->sessions().sweepExpired();
  EXPECT_EQ(service_->sessionCount(), 1u);
}

TEST_F(WebUserSignInTest, MonitorTokensOpenOneConnectionWithinThirtySeconds) {
  const auto make = [&](const std::string& by) {
    audio_worker::CreateMonitorTokenRequest request;
    request.set_user_data(9);
    request.set_requested_by(by);
    audio_worker::CreateMonitorTokenResponse response;
    EXPECT_TRUE(service_->CreateMonitorToken(nullptr, &request, &response).ok());
    EXPECT_EQ(response.user_data(), 9);
    EXPECT_EQ(response.token().size(), 64u);
    EXPECT_EQ(response.token().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(response.expires_unix_ms(), clock_.epochSeconds() * 1000 + 30000);
    return response.token();
  };
  const std::string first = make("Console A");
  EXPECT_EQ(service_->consumeMonitorToken(first), "Console A");
  EXPECT_EQ(service_->consumeMonitorToken(first), std::nullopt);
  EXPECT_EQ(service_->consumeMonitorToken(""), std::nullopt);
  const std::string early = make("Console B");
  const std::string late = make("Console C");
  clock_.advance(29999ms);
  EXPECT_EQ(service_->consumeMonitorToken(early), "Console B");
  clock_.advance(2ms);
  EXPECT_EQ(service_->consumeMonitorToken(late), std::nullopt);
}

}  // namespace web_user_sign_in_test
