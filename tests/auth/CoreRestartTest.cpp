// The two-step restart gate with injected clocks: tokens, callers, actions,
// the cooldown, the process refusal and the restart for certificates.

#include "auth/CoreRestart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "events/SystemEventManager.h"
#include "auth/GrpcAuth.h"
#include "config/SystemConfig.h"
#include "support/TempFolder.h"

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
AuthPrincipal ApiKeyCaller(const std::string& id, AuthRole role) {
  return Principal(AuthPrincipalKind::kApiKey, id, "key " + id, role);
}

class CoreRestartTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kEventWatcher = 9;

  void SetUp() override {
    SystemEventManager::Instance().ResetForTesting();
    SystemEventManager::Instance().Subscribe(kEventWatcher, {}, [this](const SystemEventManager::Event& e) {
      if (e.kind == SystemEventManager::Kind::kEvent) events_.push_back(e.title + ": " + e.detail);
    });
    SetMode(AuthMode::Required);
    SetCooldown(300);
    CoreRestart::Environment environment;
    environment.unix_ms = [this] { return wall_ms_; };
    environment.steady = [this] { return steady_; };
    environment.auth_folder = [this] { return data_.path() / "auth"; };
    environment.restart_supported = [this] { return supported_; };
    environment.schedule = [this] { ++scheduled_; };
    environment.schedule_reset = [this] {
      ++resets_;
      return reset_error_;
    };
    gate().SetEnvironmentForTesting(std::move(environment));
  }

  void TearDown() override {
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

TEST_F(CoreRestartTest, RequestThenConfirmRestartsOnceAndRecordsTheTime) {
  const auto requested = gate().Request(LocalSocketAdmin(), "new firmware", RestartAction::Restart);
  ASSERT_EQ(requested.error, "");
  EXPECT_TRUE(std::regex_match(requested.token, std::regex("[0-9a-f]{32}"))) << requested.token;
  EXPECT_EQ(requested.expires_unix_ms, wall_ms_ + 30000);

  steady_ += 29s;
  EXPECT_EQ(gate().Confirm(LocalSocketAdmin(), requested.token, RestartAction::Restart), "");
  EXPECT_EQ(scheduled_, 1);
  EXPECT_EQ(LastRestart(), std::to_string(wall_ms_) + "\n");
  EXPECT_EQ(events_, (std::vector<std::string>{
                         "Core restart requested: local socket (new firmware); waiting up to 30 s for confirmation",
                         "Core restarting: Confirmed by local socket (new firmware)"}));

  // The next confirmation finds the restart under way; certificates too.
  const auto again = gate().Request(LocalSocketAdmin(), "", RestartAction::Restart);
  SetCooldown(0);
  const auto second = gate().Request(LocalSocketAdmin(), "", RestartAction::Restart);
  EXPECT_EQ(gate().Confirm(LocalSocketAdmin(), second.token, RestartAction::Restart), "a restart is already under way");
  EXPECT_EQ(gate().RestartForCertificates(LocalSocketAdmin(), "grpc"), "a restart is already under way");
  EXPECT_EQ(scheduled_, 1);
  (void)again;
}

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
  EXPECT_EQ(gate().Confirm(admin, "0123456789abcdef0123456789abcdef", RestartAction::ResetToDefaults),
            "unknown or already used token; call RequestResetToDefault again");

  // 30 s on the monotonic clock, whatever the wall clock does.
  token = gate().Request(admin, "", RestartAction::Restart).token;
  steady_ += 31s;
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
  const std::string audited =
      "Core restart refused: key a: restarting the core needs authentication mode required (or the local socket), "
      "so the caller is known";
  EXPECT_NE(std::find(events_.begin(), events_.end(), audited), events_.end());

  // The cooldown, checked at the request and again at the confirmation.
  const auto token = gate().Request(LocalSocketAdmin(), "", RestartAction::Restart).token;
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
  EXPECT_EQ(gate().Confirm(LocalSocketAdmin(), token, RestartAction::ResetToDefaults), "the data folder is read-only");
  EXPECT_EQ(scheduled_, 0);

  // A failed scheduling leaves the gate idle.
  reset_error_.clear();
  token = gate().Request(LocalSocketAdmin(), "", RestartAction::ResetToDefaults).token;
  EXPECT_EQ(gate().Confirm(LocalSocketAdmin(), token, RestartAction::ResetToDefaults), "");
  EXPECT_EQ(resets_, 2);
  EXPECT_EQ(scheduled_, 1);
  EXPECT_EQ(events_.back(), "Core resetting to defaults: Confirmed by local socket");
}

TEST_F(CoreRestartTest, RestartForCertificatesNeedsNoTokenButTheProcessChecks) {
  EXPECT_EQ(gate().RestartForCertificates(AuthPrincipal{}, "grpc, web"), "");
  EXPECT_EQ(scheduled_, 1);
  EXPECT_EQ(LastRestart(), std::to_string(wall_ms_) + "\n");
  EXPECT_EQ(events_.back(),
            "Core restarting: An anonymous caller installed certificates that grpc, web can only use after a restart");
}

}  // namespace
