// Microsoft sign-in in the web-user service, with a scripted token endpoint
// and clocks the test moves: every reason code of the start and the finish,
// the 600 s bound, the 1000 pending sign-ins and each client address's
// share of them, and the grant and names a verified identity gives.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "web_users/WebUserService.h"
#include "web_users/WebUserTestSupport.h"
#include "support/TempFolder.h"

namespace web_user_entra_sign_in_test {

namespace entra = orvex::entra;
using nlohmann::json;
using orvex::testing::ManualClock;
using orvex::testing::TempFolder;

// The tenant id goes into the configuration, the token's tid and iss and the expected authorize
// URL, the client id into the configuration and aud, so a scripted token fits the tenants of
// Tenant().
constexpr const char* kTenant = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr const char* kClient = "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d";
constexpr const char* kHost = "panel.example.test:8443";

// Answers every redemption with an unsigned ID token for the user and groups
// the test sets, carrying the nonce the test read from the authorize URL.
class ScriptedTokenEndpoint final : public entra::TokenClient {
 public:
  // Keeps the form, then runs the hook before it builds the answer, so what the hook changes lands
  // after the redemption began and before the service sees the token. A status other than 200
  // gives an error body and no token.
  entra::TokenResponse Post(std::string_view, std::string_view, std::string_view form) override {
    forms.emplace_back(form);
    if (duringPost) duringPost();
    if (status != 200) return {true, status, R"({"error":"invalid_grant"})", ""};
    // exp counts from now, which a test must move along with its clock: the token lasts 600 s from
    // the redemption, not from the start of the sign-in.
    const json claims = {{"tid", kTenant},
                         {"oid", "object-1"},
                         {"iss", std::string("https://login.example.test/") + kTenant + "/v2.0"},
                         {"aud", kClient},
                         {"exp", now + 600},
                         {"nonce", nonce},
                         {"preferred_username", user},
                         {"groups", groups}};
    const std::string token =
        entra::Base64UrlEncode(R"({"alg":"none"})") + "." + entra::Base64UrlEncode(claims.dump()) + ".";
    return {true, 200, json{{"id_token", token}}.dump(), ""};
  }
  std::int64_t now = 0;
  // Start() overwrites this with each sign-in it begins, so a token fits just the latest one.
  std::string nonce;
  std::string user = "Alice@Example.test";
  std::vector<std::string> groups = {"g-ops"};
  std::int32_t status = 200;
  std::vector<std::string> forms;
  // Runs while the code is being redeemed (the service's lock let go).
  std::function<void()> duringPost;
};

// Tenants made here differ in id and name alone: t1 and t2 share the directory tenant id, the
// client and the host, so the tests tell them apart by the configured id.
audio_worker::EntraTenant Tenant(const std::string& id) {
  audio_worker::EntraTenant tenant;
  tenant.set_id(id);
  tenant.set_name("Tenant " + id);
  auto& config = *tenant.mutable_config();
  config.set_enabled(true);
  config.set_tenant_id(kTenant);
  config.set_client_id(kClient);
  config.set_authority_host("login.example.test");
  config.set_session_hours(2);
  auto* grant = config.add_group_roles();
  grant->set_group("g-ops");
  grant->add_role_ids(3);
  return tenant;
}

// Looks for the leading ampersand, so a parameter right after the question mark is not found and
// gives an empty string. For "nonce" the value starts 5 + 2 characters on, past the ampersand and
// the equals sign. For the last parameter find gives npos, and substr cuts the huge count to the
// end of the string.
std::string QueryValue(const std::string& url, const std::string& key) {
  const auto at = url.find("&" + key + "=");
  if (at == std::string::npos) return {};
  const auto begin = at + key.size() + 2;
  return url.substr(begin, url.find('&', begin) - begin);
}

// Runs the service on a users file, a manual clock and the scripted endpoint. A test begins with
// Start(), which hands the nonce to the endpoint, may then move the clock or change the tenants,
// and finishes with the state and browser key it got.
class EntraSignInTest : public ::testing::Test {
 protected:
  // The finish test also calls this for each of its cases, which gives each a new service and
  // endpoint with no sign-in pending, while clock_ keeps the time earlier cases reached.
  void SetUp() override {
    // The two names a Microsoft identity can run into: bob is a local user, whose name it must not
    // take over; Carol is a Microsoft user and keeps the spelling stored here.
    const json users = {{"users",
                         {{{"userId", "bob@example.test"}, {"hasCompletedSetup", true}, {"passwordHash", ""}},
                          {{"userId", "Carol@Example.Test"}, {"directory", true}, {"entra", true}}}}};
    std::ofstream(folder_.file("web_users.json")) << users.dump();
    service_ = orvex::testing::MakeTestWebUsers(folder_.file("web_users.json"), clock_);
    endpoint_ = std::make_shared<ScriptedTokenEndpoint>();
    endpoint_->now = clock_.epochSeconds();
    service_->setEntraTokenClient(endpoint_);
    SetTenants({Tenant("t1")});
  }
  // Replaces the whole list of tenants, so leaving t1 out removes it. A failed assertion ends this
  // helper, not the test that called it.
  void SetTenants(const std::vector<audio_worker::EntraTenant>& tenants) {
    audio_worker::SetDirectoryConfigRequest request;
    for (const auto& tenant : tenants) *request.mutable_config()->add_entra_tenants() = tenant;
    audio_worker::SetDirectoryConfigResponse response;
    service_->SetDirectoryConfig(nullptr, &request, &response);
    ASSERT_EQ(response.status(), audio_worker::WEB_USER_ACTION_STATUS_SUCCESS) << response.error();
  }
  std::optional<WebUserService::EntraStart> Start(std::string* error, std::string_view tenant = "",
                                                  std::string_view host = kHost, bool remember = false,
                                                  std::string_view address = "192.0.2.1") {
    auto started = service_->beginEntraSignIn(host, remember, error, tenant, address);
    if (started) endpoint_->nonce = QueryValue(started->authorizeUrl, "nonce");
    return started;
  }

  TempFolder folder_;
  ManualClock clock_;
  std::unique_ptr<WebUserService> service_;
  std::shared_ptr<ScriptedTokenEndpoint> endpoint_;
};

TEST_F(EntraSignInTest, EveryReasonCodeOfTheStart) {
  struct Case {
    const char* name;
    std::vector<audio_worker::EntraTenant> tenants;
    const char* tenant;
    const char* host;
    const char* error;  // empty: started
  };
  const std::vector<Case> cases = {
      {"one tenant, none asked for", {Tenant("t1")}, "", kHost, ""},
      {"the tenant asked for", {Tenant("t1"), Tenant("t2")}, "t2", kHost, ""},
      {"an id that is not configured", {Tenant("t1")}, "t9", kHost, "off"},
      {"no id while two are configured", {Tenant("t1"), Tenant("t2")}, "", kHost, "off"},
      {"no tenant at all", {}, "", kHost, "off"},
      {"no Host header", {Tenant("t1")}, "", "", "failed"},
      {"a Host header that is no host", {Tenant("t1")}, "", "evil.test/x?y", "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetTenants(c.tenants);
    std::string error;
    const auto started = Start(&error, c.tenant, c.host);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(started.has_value(), std::string(c.error).empty());
    if (!started) continue;
    EXPECT_EQ(started->authorizeUrl.rfind(std::string("https://login.example.test/") + kTenant + "/oauth2/v2.0/authorize?", 0),
              0u);
    EXPECT_EQ(QueryValue(started->authorizeUrl, "state"), started->state);
    EXPECT_EQ(started->state.size(), 43u);
    EXPECT_EQ(started->browserKey.size(), 43u);
    // The state is visible in the authorize URL; if the browser key were the same, the URL alone
    // would answer the finish's browser check.
    EXPECT_NE(started->state, started->browserKey);
  }
}

TEST_F(EntraSignInTest, EveryReasonCodeOfTheFinish) {
  // What the administrator changes while the code is being redeemed.
  enum class Midway { kNothing, kTenantRemoved, kRolesRemapped };
  struct Case {
    const char* name;
    std::chrono::seconds wait;
    bool rightBrowser;
    const char* code;
    const char* user;
    std::vector<std::string> groups;
    // Removed before the finish is called; midway covers a removal during it.
    bool tenantRemoved;
    std::int32_t endpointStatus;
    const char* reason;  // empty: signed in
    const char* signedInAs;
    Midway midway = Midway::kNothing;
  };
  const std::vector<Case> cases = {
      {"signed in at once", std::chrono::seconds(0), true, "c", "Alice@Example.test", {"g-ops"}, false, 200, "",
       "alice@example.test"},
      {"exactly 600 s later still proceeds", std::chrono::seconds(600), true, "c", "alice@example.test", {"g-ops"}, false,
       200, "", "alice@example.test"},
      {"601 s later has expired", std::chrono::seconds(601), true, "c", "alice@example.test", {"g-ops"}, false, 200,
       "expired", ""},
      {"another browser", std::chrono::seconds(0), false, "c", "alice@example.test", {"g-ops"}, false, 200, "failed", ""},
      {"no code", std::chrono::seconds(0), true, "", "alice@example.test", {"g-ops"}, false, 200, "failed", ""},
      {"the tenant was removed meanwhile", std::chrono::seconds(0), true, "c", "alice@example.test", {"g-ops"}, true,
       200, "off", ""},
      {"the code is refused", std::chrono::seconds(0), true, "c", "alice@example.test", {"g-ops"}, false, 400, "failed",
       ""},
      {"a local panel user's name", std::chrono::seconds(0), true, "c", "BOB@example.test", {"g-ops"}, false, 200,
       "no_access", ""},
      {"a new account without roles", std::chrono::seconds(0), true, "c", "dan@example.test", {"g-other"}, false, 200,
       "no_access", ""},
      {"a Microsoft panel user in another case, without roles", std::chrono::seconds(0), true, "c", "carol@example.test",
       {}, false, 200, "", "Carol@Example.Test"},
      {"the tenant was removed while the code was redeemed", std::chrono::seconds(0), true, "c", "alice@example.test",
       {"g-ops"}, false, 200, "off", "", Midway::kTenantRemoved},
      {"the tenant's roles changed while the code was redeemed", std::chrono::seconds(0), true, "c",
       "alice@example.test", {"g-ops"}, false, 200, "failed", "", Midway::kRolesRemapped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::string error;
    const auto started = Start(&error, "", kHost, true);
    ASSERT_TRUE(started.has_value()) << error;
    clock_.advance(c.wait);
    // Without this, the token of the 600 s case would carry an exp equal to the current time.
    endpoint_->now = clock_.epochSeconds();
    endpoint_->user = c.user;
    endpoint_->groups = c.groups;
    endpoint_->status = c.endpointStatus;
    if (c.tenantRemoved) SetTenants({Tenant("t2")});
    // Runs inside finishEntraSignIn and calls back into the same service, so a lock held across
    // the redemption could hang the test here.
    endpoint_->duringPost = [this, midway = c.midway] {
      if (midway == Midway::kTenantRemoved) SetTenants({Tenant("t2")});
      if (midway != Midway::kRolesRemapped) return;
      audio_worker::EntraTenant remapped = Tenant("t1");
      // t1 stays configured, but g-ops now gives role 4 instead of 3. That is why the case expects
      // "failed" and not the "off" of a removed tenant.
      remapped.mutable_config()->mutable_group_roles(0)->set_role_ids(0, 4);
      SetTenants({remapped});
    };
    bool remember = false;
    const AuthResult result =
        service_->finishEntraSignIn(started->state, c.code, c.rightBrowser ? started->browserKey : "other", &remember);
    // The choice made at the start comes back even from a finish that fails, the one 601 s late
    // included.
    EXPECT_TRUE(remember);
    EXPECT_EQ(result.ok, std::string(c.reason).empty());
    EXPECT_EQ(result.errorCode, c.reason);
    EXPECT_EQ(result.sessionUserId, c.signedInAs);
    // Used once, whatever the outcome.
    EXPECT_EQ(service_->finishEntraSignIn(started->state, "c", started->browserKey, &remember).errorCode, "expired");
    if (!result.ok) {
      EXPECT_FALSE(service_->directoryGrant(c.user).has_value());
      continue;
    }
    EXPECT_EQ(result.sessionSeconds, 7200u);
    const auto grant = service_->directoryGrant(c.signedInAs);
    ASSERT_TRUE(grant.has_value());
    EXPECT_TRUE(grant->fromEntra);
    EXPECT_EQ(grant->sourceId, "t1");
    // Empty for Carol: her stored record lets her in without any group that maps to a role, and
    // she still has a grant.
    EXPECT_EQ(grant->groups, c.groups);
  }
  // The redemption posted the code with the PKCE verifier and the redirect URI.
  ASSERT_FALSE(endpoint_->forms.empty());
  // endpoint_ is the one the last SetUp() made, so this is the form of the last case, which does
  // reach the redemption.
  EXPECT_NE(endpoint_->forms.front().find("code_verifier="), std::string::npos);
  EXPECT_NE(endpoint_->forms.front().find("panel.example.test%3A8443%2Fauth%2Fentra%2Fcallback"), std::string::npos);
  bool remember = true;
  EXPECT_EQ(service_->finishEntraSignIn("never started", "c", "", &remember).errorCode, "expired");
}

TEST_F(EntraSignInTest, AThousandWaitEachAddressItsShareAndTheOneHoldingTheMostMakesRoom) {
  std::string error;
  // Asks by finishing without a code: a waiting sign-in answers "failed", one that is gone
  // "expired". Asking uses the sign-in up, so each can be asked about once, and the count must be
  // read first.
  const auto pending = [&](const WebUserService::EntraStart& start) {
    bool remember = false;
    return service_->finishEntraSignIn(start.state, "", start.browserKey, &remember).errorCode != "expired";
  };
  const auto from = [&](const std::string& address) {
    auto started = Start(&error, "", kHost, false, address);
    EXPECT_TRUE(started.has_value()) << address << ": " << error;
    return started.value_or(WebUserService::EntraStart{});
  };
  // One address holds at most 50: its 51st start takes the place of its oldest.
  const auto first = from("192.0.2.1");
  clock_.advance(std::chrono::seconds(1));
  const auto second = from("192.0.2.1");
  clock_.advance(std::chrono::seconds(1));
  for (int i = 2; i < 50; ++i) from("192.0.2.1");
  EXPECT_EQ(service_->pendingEntraCount(), 50u);
  from("192.0.2.1");
  EXPECT_EQ(service_->pendingEntraCount(), 50u);
  EXPECT_FALSE(pending(first));
  // 50 (192.0.2.1), 18 addresses of 49 and 68 of one fill the 1000 places.
  for (int a = 2; a < 20; ++a)
    for (int i = 0; i < 49; ++i) from("192.0.2." + std::to_string(a));
  std::vector<WebUserService::EntraStart> singles;
  for (int a = 0; a < 68; ++a) singles.push_back(from("198.51.100." + std::to_string(a)));
  EXPECT_EQ(service_->pendingEntraCount(), 1000u);
  // A newcomer takes the place of the oldest of the address holding the most.
  clock_.advance(std::chrono::seconds(300));
  // second is 301 s old by now, well within the 600 s, so the "expired" it answers below means
  // that its place was taken and not that its time ran out.
  const auto newcomer = from("203.0.113.7");
  EXPECT_EQ(service_->pendingEntraCount(), 1000u);
  EXPECT_FALSE(pending(second));
  EXPECT_TRUE(pending(singles.front()));
  EXPECT_TRUE(pending(newcomer));
  // Once all are older than 600 s, a start sweeps them all.
  clock_.advance(std::chrono::seconds(601));
  from("192.0.2.1");
  // The sign-ins still waiting were 901 s old when this start came, so it is the one left.
  EXPECT_EQ(service_->pendingEntraCount(), 1u);
}

}  // namespace web_user_entra_sign_in_test
