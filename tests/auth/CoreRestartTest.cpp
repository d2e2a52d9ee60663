// The two-step restart gate with injected clocks: tokens, callers, actions,
// the cooldown, the process refusal and the restart for certificates.

#include "auth/CoreRestart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "events/SystemEventManager.h"
#include "auth/GrpcAuth.h"
#include "config/SystemConfig.h"
#include "support/FileDamages.h"
#include "support/TempFolder.h"
#include "system/StoredFile.h"

namespace {

using namespace std::chrono_literals;
using orvex::AuthMode;
using orvex::AuthPrincipal;
using orvex::AuthPrincipalKind;
using orvex::AuthRole;
using orvex::CoreRestart;
using RestartAction = orvex::CoreRestart::Action;

AuthPrincipal Principal(AuthPrincipalKind kind, const std::string& id, const std::string& name, AuthRole role) {
  AuthPrincipal principal;
  principal.kind = kind;
  principal.id = id;
  principal.name = name;
  principal.role = role;
  return principal;
}
AuthPrincipal LocalSocketAdmin() { return Principal(AuthPrincipalKind::kLocalSocket, "", "local socket", AuthRole::kAdmin); }
// The name, such as "key a", is what the gate quotes in its events; the id is what tells one key
// from another.
AuthPrincipal ApiKeyCaller(const std::string& id, AuthRole role) {
  return Principal(AuthPrincipalKind::kApiKey, id, "key " + id, role);
}

// Runs the shared gate against a temporary folder and a faked environment. The environment's
// lambdas read the fixture's members when called, so a test moves a clock, makes the reset fail or
// forbids restarting by assigning to a member, and then reads the counters and events_ to see what
// the gate did.
class CoreRestartTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kEventWatcher = 9;

  void SetUp() override {
    SystemEventManager::Instance().ResetForTesting();
    SystemEventManager::Instance().Subscribe(kEventWatcher, {}, [this](const SystemEventManager::Event& e) {
      // Conditions raised or cleared are left out, so events_ holds plain events as "title:
      // detail" in the order of publication, and tests can compare the whole list or its last
      // entry.
      if (e.kind == SystemEventManager::Kind::kEvent) events_.push_back(e.title + ": " + e.detail);
    });
    SetMode(AuthMode::Required);
    SetCooldown(300);
    CoreRestart::Environment environment;
    // The gate uses two clocks. Wall time is written to the restart file and reported as a token's
    // expiry; steady time decides whether the token has in fact expired, so setting the system
    // clock can't lengthen or shorten its life.
    environment.unix_ms = [this] { return wall_ms_; };
    environment.steady = [this] { return steady_; };
    environment.auth_folder = [this] { return data_.path() / "auth"; };
    environment.restart_supported = [this] { return supported_; };
    environment.schedule = [this] { ++scheduled_; };
    // An empty text means the reset was scheduled. The call is counted even when it returns an
    // error, so resets_ counts attempts and scheduled_ the restarts that followed.
    environment.schedule_reset = [this] {
      ++resets_;
      return reset_error_;
    };
    gate().SetEnvironmentForTesting(std::move(environment));
  }

  void TearDown() override {
    // The subscriber captures this fixture, which is destroyed after the test, so it has to go
    // before any later event is published. The mode is put back to Off because GrpcAuth is one
    // shared instance too.
    SystemEventManager::Instance().Unsubscribe(kEventWatcher);
    SystemEventManager::Instance().ResetForTesting();
    SetMode(AuthMode::Off);
  }

  static CoreRestart& gate() { return CoreRestart::Instance(); }

  void SetMode(AuthMode mode) {
    orvex::GrpcAuth::Setup setup;
    setup.auth_folder = data_.path() / "auth";
    setup.mode = mode;
    orvex::GrpcAuth::Instance().Load(setup);
  }

  // Everything but the cooldown keeps its default. Zero seconds turns the cooldown off, even with
  // a recent restart on file.
  void SetCooldown(int64_t seconds) {
    auto data = orvex::SystemConfigData::defaults();
    data.restart_cooldown_s = std::chrono::seconds(seconds);
    gate().UseConfig(*orvex::SystemConfig::inMemory(data));
  }

  std::string LastRestart() const { return orvex::testing::ReadWholeFile(data_.file("auth/last_restart_unix_ms")); }

  orvex::testing::TempFolder data_;
  int64_t wall_ms_ = 1'800'000'000'000;
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1)};
  bool supported_ = true;
  int scheduled_ = 0;
  int resets_ = 0;
  std::string reset_error_;
  std::vector<std::string> events_;
};

// A request only issues a token and announces itself; the confirmation records the time and
// schedules the restart. The steps are checked through the counter, the file and the exact list of
// two events.
TEST_F(CoreRestartTest, RequestThenConfirmRestartsOnceAndRecordsTheTime) {
  const auto requested = gate().Request(LocalSocketAdmin(), "new firmware", RestartAction::Restart);
  ASSERT_EQ(requested.error, "");
  EXPECT_TRUE(std::regex_match(requested.token, std::regex("[0-9a-f]{32}"))) << requested.token;
  EXPECT_EQ(requested.expires_unix_ms, wall_ms_ + 30000);

  // One second short of the 30 s lifetime. The wall clock stays put, so the recorded time equals
  // the one at the request.
  steady_ += 29s;
  EXPECT_EQ(gate().Confirm(LocalSocketAdmin(), requested.token, RestartAction::Restart), "");
  EXPECT_EQ(scheduled_, 1);
  EXPECT_EQ(LastRestart(), std::to_string(wall_ms_) + "\n");
  EXPECT_EQ(events_, (std::vector<std::string>{
                         "Core restart requested: local socket (new firmware); waiting up to 30 s for confirmation",
                         "Core restarting: Confirmed by local socket (new firmware)"}));

  // The next request, confirmation or restart for certificates finds the
  // restart under way, within the cooldown or without one.
  EXPECT_EQ(gate().Request(LocalSocketAdmin(), "", RestartAction::Restart).error, "a restart is already under way");
  EXPECT_EQ(gate().Request(LocalSocketAdmin(), "", RestartAction::ResetToDefaults).error,
            "a restart is already under way");
  SetCooldown(0);
  // With the cooldown off, the refusal can come only from the restart under way. The refused
  // request gave no token, yet confirming with it reports the restart rather than an unknown
  // token, so that check precedes the token lookup.
  const auto second = gate().Request(LocalSocketAdmin(), "", RestartAction::Restart);
  EXPECT_EQ(second.error, "a restart is already under way");
  EXPECT_EQ(gate().Confirm(LocalSocketAdmin(), second.token, RestartAction::Restart), "a restart is already under way");
  EXPECT_EQ(gate().RestartForCertificates(LocalSocketAdmin(), "grpc"), "a restart is already under way");
  EXPECT_EQ(scheduled_, 1);
}

// Both callers are admins with API keys, so the role can't explain a refusal: the token is tied to
// the caller's identity. A wrong caller's attempt uses it up, and the rightful owner has to
// request again.
TEST_F(CoreRestartTest, TokensAreBoundToTheirCallerActionAndLifetime) {
  const auto admin = ApiKeyCaller("a1", AuthRole::kAdmin);
  const auto other = ApiKeyCaller("b2", AuthRole::kAdmin);
  const std::string unknown = "unknown or already used token; call RequestRestart again";

  // Another caller's attempt consumes the token.
  auto token = gate().Request(admin, "", RestartAction::Restart).token;
  EXPECT_EQ(gate().Confirm(other, token, RestartAction::Restart), "the token belongs to another caller");
  EXPECT_EQ(gate().Confirm(admin, token, RestartAction::Restart), unknown);

  // A restart token does not confirm a reset.
  token = gate().Request(admin, "", RestartAction::Restart).token;
  EXPECT_EQ(gate().Confirm(admin, token, RestartAction::ResetToDefaults), "the token was issued by RequestRestart");
  // This token has the right form but was not issued. The message names the request that belongs
  // to the action being confirmed, here the reset.
  EXPECT_EQ(gate().Confirm(admin, "0123456789abcdef0123456789abcdef", RestartAction::ResetToDefaults),
            "unknown or already used token; call RequestResetToDefault again");

  // 30 s on the monotonic clock, whatever the wall clock does.
  token = gate().Request(admin, "", RestartAction::Restart).token;
  steady_ += 31s;
  // Set back by an hour, the wall clock is far before the reported expiry, so a check against it
  // would still accept the token. The steady clock has passed 31 s of the 30 allowed and refuses
  // it.
  wall_ms_ -= 3'600'000;
  EXPECT_EQ(gate().Confirm(admin, token, RestartAction::Restart), "the token expired; call RequestRestart again");
  EXPECT_EQ(gate().Confirm(admin, "", RestartAction::Restart), unknown);
  EXPECT_EQ(scheduled_, 0);
  EXPECT_EQ(LastRestart(), "");
}

TEST_F(CoreRestartTest, CallerAndProcessRefusals) {
  const std::string admin_role = "restarting the core needs the admin role";
  struct Case {
    const char* what;
    AuthPrincipal caller;
    AuthMode mode;
    std::string refusal;
  };
  // In permissive mode an API key is refused even with the admin role, while the local socket
  // passes in that mode too. A refused request carries neither token nor expiry.
  const std::vector<Case> cases = {
      {"anonymous", AuthPrincipal{}, AuthMode::Required, admin_role},
      {"viewer", ApiKeyCaller("v", AuthRole::kViewer), AuthMode::Required, admin_role},
      {"engineer", ApiKeyCaller("e", AuthRole::kEngineer), AuthMode::Required, admin_role},
      {"admin key, permissive", ApiKeyCaller("a", AuthRole::kAdmin), AuthMode::Permissive,
       "restarting the core needs authentication mode required (or the local socket), so the caller is known"},
      {"local socket, permissive", LocalSocketAdmin(), AuthMode::Permissive, ""},
      {"admin key, required", ApiKeyCaller("a", AuthRole::kAdmin), AuthMode::Required, ""},
  };
  for (const auto& c : cases) {
    SetMode(c.mode);
    const auto requested = gate().Request(c.caller, "", RestartAction::Restart);
    EXPECT_EQ(requested.error, c.refusal) << c.what;
    EXPECT_EQ(requested.token.empty(), !c.refusal.empty()) << c.what;
    if (!c.refusal.empty()) {
      EXPECT_EQ(requested.expires_unix_ms, 0) << c.what;
    }
  }
  SetMode(AuthMode::Permissive);
  EXPECT_EQ(gate().DataRefusal(ApiKeyCaller("a", AuthRole::kAdmin)),
            "reading or replacing the core's data folder needs authentication mode required (or the local socket), "
            "so the caller is known");
  EXPECT_EQ(gate().DataRefusal(LocalSocketAdmin()), "");
  // The loop's refused request left this event, with the caller's name before the reason.
  // DataRefusal applies the same rule but words it differently, so it can't be the source.
  const std::string audited =
      "Core restart refused: key a: restarting the core needs authentication mode required (or the local socket), "
      "so the caller is known";
  EXPECT_NE(std::find(events_.begin(), events_.end(), audited), events_.end());

  // The cooldown, checked at the request and again at the confirmation.
  const auto token = gate().Request(LocalSocketAdmin(), "", RestartAction::Restart).token;
  // Written after the token was issued, so the confirmation has to read the file anew. 100500 ms
  // ago is shown as 100 whole seconds, which leaves 300 - 100 = 200 s to wait.
  orvex::testing::WriteWholeFile(data_.file("auth/last_restart_unix_ms"), std::to_string(wall_ms_ - 100'500) + "\n");
  const std::string cooldown = "the core restarted 100 s ago; try again in 200 s";
  EXPECT_EQ(gate().Request(LocalSocketAdmin(), "", RestartAction::Restart).error, cooldown);
  EXPECT_EQ(gate().Confirm(LocalSocketAdmin(), token, RestartAction::Restart), cooldown);
  EXPECT_EQ(gate().RestartForCertificates(LocalSocketAdmin(), "grpc"), cooldown);
  SetCooldown(0);
  EXPECT_EQ(gate().ProcessRefusal(RestartAction::Restart), "");

  supported_ = false;
  EXPECT_EQ(gate().Request(LocalSocketAdmin(), "", RestartAction::ResetToDefaults).error,
            "this core can't restart itself (it runs as a Windows service), so resetting the core to defaults isn't "
            "available here; restart the service");
  EXPECT_EQ(scheduled_, 0);
}

TEST_F(CoreRestartTest, ResetToDefaultsSchedulesTheResetBeforeTheRestart) {
  reset_error_ = "the data folder is read-only";
  auto token = gate().Request(LocalSocketAdmin(), "", RestartAction::ResetToDefaults).token;
  // The error from scheduling the reset reaches the caller unchanged, and no restart is scheduled:
  // restarting without the reset would bring the core back with its old data.
  EXPECT_EQ(gate().Confirm(LocalSocketAdmin(), token, RestartAction::ResetToDefaults), "the data folder is read-only");
  EXPECT_EQ(scheduled_, 0);

  // A failed scheduling leaves the gate idle.
  reset_error_.clear();
  // The wall clock has not moved, so had the failed attempt recorded a restart time, the 300 s
  // cooldown would refuse this request.
  token = gate().Request(LocalSocketAdmin(), "", RestartAction::ResetToDefaults).token;
  EXPECT_EQ(gate().Confirm(LocalSocketAdmin(), token, RestartAction::ResetToDefaults), "");
  EXPECT_EQ(resets_, 2);
  EXPECT_EQ(scheduled_, 1);
  EXPECT_EQ(events_.back(), "Core resetting to defaults: Confirmed by local socket");
  // Until the process has restarted, a second reset is refused as under way.
  EXPECT_EQ(gate().Request(LocalSocketAdmin(), "", RestartAction::ResetToDefaults).error,
            "a restart is already under way");
}

// An anonymous caller gets through because no role is checked here. The time is recorded all the
// same, so this restart counts towards the next cooldown.
TEST_F(CoreRestartTest, RestartForCertificatesNeedsNoTokenButTheProcessChecks) {
  EXPECT_EQ(gate().RestartForCertificates(AuthPrincipal{}, "grpc, web"), "");
  EXPECT_EQ(scheduled_, 1);
  EXPECT_EQ(LastRestart(), std::to_string(wall_ms_) + "\n");
  EXPECT_EQ(events_.back(),
            "Core restarting: An anonymous caller installed certificates that grpc, web can only use after a restart");
}

// The recorded time damaged as a disk fault leaves it (its modification time
// unchanged) is never read as another time: it comes back from its earlier
// generation with a warning, or with that one damaged too is refused with an
// alarm; the damaged bytes are kept aside as they were.
TEST_F(CoreRestartTest, ADamagedRestartTimeComesBackFromItsEarlierGenerationOrIsRefused) {
  // A digit for another one (the middle one would make the earlier time, which the digests list).
  const auto damages =
      orvex::testing::FileDamages("one flipped byte near the start", [](const std::string&) { return std::size_t{2}; });
  const std::string path = data_.file("auth/last_restart_unix_ms");
  // Filtering by kUnspecified lets both severities through, so the same lookup finds the warning
  // and later the alarm.
  const auto condition = [] {
    for (const auto& event : SystemEventManager::Instance().Active(SystemEventManager::Severity::kUnspecified))
      if (event.condition_id == CoreRestart::kStoredCondition) return std::optional(event);
    return std::optional<SystemEventManager::Event>();
  };
  const auto damage_in_place = [](const std::string& file, const std::string& bytes) {
    const auto modified = std::filesystem::last_write_time(file);
    orvex::testing::WriteWholeFile(file, bytes);
    std::filesystem::last_write_time(file, modified);
  };
  const int64_t now = wall_ms_;
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    // The rounds share one folder, so the file, its earlier generation and its digests go first;
    // removing a file that doesn't exist is no error.
    for (const char* suffix : {"", ".prev", ".sum"}) std::filesystem::remove(path + suffix);
    SystemEventManager::Instance().ResetForTesting();
    // Two restarts recorded as the gate records them.
    std::filesystem::create_directories(data_.path() / "auth");
    // Two writes leave the older time in ".prev". The texts are 1799999900000 and 1799999800000,
    // which differ only in the eighth digit, the middle of the file. A flip there could turn one
    // valid time into the other.
    for (const int64_t at : {now - 200'000, now - 100'000})
      ASSERT_TRUE(StoredFile::write(path, std::to_string(at) + "\n", false));
    ASSERT_EQ(gate().ProcessRefusal(RestartAction::Restart), "the core restarted 100 s ago; try again in 200 s");
    const std::string damaged = damage(LastRestart());
    damage_in_place(path, damaged);
    // The answer now rests on the older time: 200 s ago, 300 - 200 = 100 s left. The check also
    // repairs, since the file itself holds the older time afterwards.
    EXPECT_EQ(gate().ProcessRefusal(RestartAction::Restart), "the core restarted 200 s ago; try again in 100 s");
    EXPECT_EQ(LastRestart(), std::to_string(now - 200'000) + "\n");
    auto raised = condition();
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->severity, SystemEventManager::Severity::kWarning);
    EXPECT_NE(raised->detail.find(path + ".prev"), std::string::npos) << raised->detail;
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(data_.path() / "auth"))
      if (entry.path().filename().string().starts_with("last_restart_unix_ms.damaged-"))
        kept.push_back(orvex::testing::ReadWholeFile(entry.path().string()));
    EXPECT_EQ(kept, std::vector<std::string>{damaged});

    damage_in_place(path, damage(LastRestart()));
    // "17" could pass for a number, and as a time so long ago it would also end in no refusal. The
    // empty result below therefore proves little by itself; the alarm shows that the value was
    // rejected.
    damage_in_place(path + ".prev", "17");
    EXPECT_EQ(gate().ProcessRefusal(RestartAction::Restart), "") << "no time is known";
    raised = condition();
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->severity, SystemEventManager::Severity::kAlarm);
    // Copies set aside in this round would otherwise be counted in the next, where exactly one is
    // expected.
    for (const auto& entry : std::filesystem::directory_iterator(data_.path() / "auth"))
      if (entry.path().filename().string().starts_with("last_restart_unix_ms.damaged-") ||
          entry.path().filename().string().starts_with("last_restart_unix_ms.refused-"))
        std::filesystem::remove(entry.path());
  }
}

}  // namespace
