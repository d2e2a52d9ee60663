// The rules of Microsoft Entra ID sign-in as tables, with an injected now:
// encodings, the authorization URL and token request, the ID-token checks,
// the redemption answers (through a scripted token client), roles, tenants
// and settings validation.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "signin/Entra.h"

namespace entra_test {

namespace entra = orvex::entra;
using audio_worker::EntraConfig;
using nlohmann::json;

// Every time claim is set relative to this fixed instant, which is also passed in as now, so the
// limits of the time checks can be tested to the exact second.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr const char* kTenant = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr const char* kClient = "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d";

// A configuration that passes Validate as it stands, so a test that changes one field knows which
// rule answered. The tenant can also be a domain name, which changes how the tid claim is checked.
EntraConfig Config(const std::string& tenant = kTenant) {
  EntraConfig config;
  config.set_enabled(true);
  config.set_tenant_id(tenant);
  config.set_client_id(kClient);
  config.set_authority_host("login.example.test");
  return config;
}

// Claims that pass each check against Config() with the nonce "n-1" at kNow. The number among the
// groups is there on purpose: it has to be skipped without the token being refused.
json Claims() {
  return {{"tid", kTenant},
          {"oid", "user-object"},
          {"iss", std::string("https://login.example.test/") + kTenant + "/v2.0"},
          {"aud", kClient},
          {"exp", kNow + 600},
          {"nbf", kNow - 60},
          {"nonce", "n-1"},
          {"preferred_username", "alice@example.test"},
          {"name", "Alice"},
          {"groups", {"g-1", 5, "g-2"}},
          {"roles", {"Panel.Operator"}}};
}

// Only the middle part varies. The header and the last part are fixed text, so the result of a
// case depends on its claims alone.
std::string Token(const json& claims) {
  return entra::Base64UrlEncode(R"({"alg":"none"})") + "." + entra::Base64UrlEncode(claims.dump()) + ".sig";
}

TEST(EntraEncodingTest, Base64UrlAndPercentEncoding) {
  EXPECT_EQ(entra::Base64UrlEncode("a"), "YQ");
  EXPECT_EQ(entra::Base64UrlEncode("ab"), "YWI");
  EXPECT_EQ(entra::Base64UrlEncode("abc"), "YWJj");
  // The bytes FB FF split into the six-bit values 62, 63 and 60. The first two are the ones where
  // the URL alphabet differs from the standard one, giving "-_8" where the standard form is
  // "+/8=".
  EXPECT_EQ(entra::Base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(entra::Base64UrlDecode("-_8"), "\xfb\xff");
  // The decoder also takes the standard alphabet and trailing padding, though the encoder writes
  // neither.
  EXPECT_EQ(entra::Base64UrlDecode("+/8="), "\xfb\xff");
  EXPECT_EQ(entra::Base64UrlDecode(""), "");
  // Four characters make three bytes; the fifth carries only six bits, too few for another byte,
  // so the whole input is refused.
  EXPECT_FALSE(entra::Base64UrlDecode("YWJjZ").has_value());
  EXPECT_FALSE(entra::Base64UrlDecode("YW=j").has_value());
  EXPECT_FALSE(entra::Base64UrlDecode("YW*j").has_value());
  EXPECT_EQ(entra::UrlEncode("openid profile"), "openid%20profile");
  EXPECT_EQ(entra::UrlEncode("a~b/c-d._e"), "a~b%2Fc-d._e");
  // Escaping works on the UTF-8 bytes, so one accented letter becomes two escapes, with hex digits
  // in capitals.
  EXPECT_EQ(entra::UrlEncode("\xc3\xa9"), "%C3%A9");

  const auto token = entra::RandomToken(32);
  ASSERT_TRUE(token.has_value());
  // 32 bytes are 256 bits: 42 characters hold 252 of them and a 43rd the last four, with no
  // padding. A SHA-256 digest is as long, hence the same size for the challenge below.
  EXPECT_EQ(token->size(), 43u);
  const auto pkce = entra::MakePkce();
  ASSERT_TRUE(pkce.has_value());
  EXPECT_EQ(pkce->verifier.size(), 43u);
  EXPECT_EQ(pkce->challenge.size(), 43u);
  EXPECT_NE(entra::MakePkce()->verifier, pkce->verifier);
  // The challenge is the S256 form; the verifier and challenge of RFC 7636, appendix B.
  const auto s256 = [](const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    // The length is passed explicitly because a digest can contain zero bytes, which would end a C
    // string early. It is the raw digest that is encoded, not its hex form.
    return entra::Base64UrlEncode(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
  };
  EXPECT_EQ(pkce->challenge, s256(pkce->verifier));
  // This known pair checks the lambda itself; without it, a mistake shared by the lambda and
  // MakePkce would go unnoticed.
  EXPECT_EQ(s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(EntraRequestTest, AuthorizeUrlTokenFormAndRedirectUri) {
  EntraConfig config = Config("Contoso.Example");
  // The host is trimmed and lowered, while the tenant keeps its capitals in the URL and in the
  // token path.
  config.set_authority_host("  LOGIN.Example.TEST ");
  EXPECT_EQ(entra::AuthorityHost(config), "login.example.test");
  // State, nonce and challenge each hold a character that must be escaped. A bare plus, for one,
  // is commonly read as a space in a query.
  EXPECT_EQ(entra::AuthorizeUrl(config, "https://core:8443/auth/entra/callback", "s t", "n/1", "c+h"),
            "https://login.example.test/Contoso.Example/oauth2/v2.0/authorize?client_id=" + std::string(kClient) +
                "&response_type=code&redirect_uri=https%3A%2F%2Fcore%3A8443%2Fauth%2Fentra%2Fcallback"
                "&response_mode=query&scope=openid%20profile&state=s%20t&nonce=n%2F1&code_challenge=c%2Bh"
                "&code_challenge_method=S256&prompt=select_account");
  EXPECT_EQ(entra::TokenPath(config), "/Contoso.Example/oauth2/v2.0/token");
  EXPECT_EQ(entra::TokenForm(config, "co&de", "https://h/cb", "v"),
            "client_id=" + std::string(kClient) +
                "&grant_type=authorization_code&scope=openid%20profile&code=co%26de&redirect_uri=https%3A%2F%2Fh%2Fcb"
                "&code_verifier=v");
  EXPECT_EQ(entra::AuthorityHost(EntraConfig{}), entra::kDefaultAuthorityHost);

  // The callback URI is built from the host the browser asked for. Outer spaces are trimmed, and a
  // port or the brackets of an IPv6 address are kept; a slash or space inside, or 301 characters,
  // yields no URI.
  for (const auto& [host, uri] : std::vector<std::pair<std::string, std::string>>{
           {"core.example:8443", "https://core.example:8443/auth/entra/callback"},
           {" [::1]:9443 ", "https://[::1]:9443/auth/entra/callback"},
           {"10.0.0.1", "https://10.0.0.1/auth/entra/callback"},
           {"core/evil", ""},
           {"core evil", ""},
           {"", ""},
           {std::string(301, 'a'), ""}}) {
    EXPECT_EQ(entra::RedirectUri(host), uri) << host;
  }
}

TEST(EntraTokenTest, EachClaimCheckGivesItsMessage) {
  // The defaults of the last two members let most cases give only a name, a change and an error.
  // An empty error also means that the identity must be ok.
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string error;
    EntraConfig config = Config();
    std::string nonce = "n-1";
  };
  // Each change leaves the other claims valid, so the message shows which check refused. Clocks
  // may differ by 300 seconds: an exp of kNow - 300 still passes and kNow - 301 doesn't. A missing
  // or textual exp counts as expired, while a missing nbf is accepted.
  const std::vector<Case> cases{
      {"good", [](json&) {}, ""},
      {"exp 299 s ago", [](json& c) { c["exp"] = kNow - 299; }, ""},
      {"exp 300 s ago", [](json& c) { c["exp"] = kNow - 300; }, ""},
      {"exp 301 s ago", [](json& c) { c["exp"] = kNow - 301; }, "The ID token has expired"},
      {"exp as float", [](json& c) { c["exp"] = static_cast<double>(kNow) - 299.9; }, ""},
      {"no exp", [](json& c) { c.erase("exp"); }, "The ID token has expired"},
      {"exp as text", [](json& c) { c["exp"] = std::to_string(kNow + 600); }, "The ID token has expired"},
      {"nbf in 299 s", [](json& c) { c["nbf"] = kNow + 299; }, ""},
      {"nbf in 301 s", [](json& c) { c["nbf"] = kNow + 301; }, "The ID token isn't valid yet"},
      {"no nbf", [](json& c) { c.erase("nbf"); }, ""},
      {"no tid", [](json& c) { c.erase("tid"); }, "The ID token has no tenant or user"},
      {"oid not text", [](json& c) { c["oid"] = 7; }, "The ID token has no tenant or user"},
      {"other tenant", [](json& c) { c["tid"] = "00000000-0000-0000-0000-000000000000"; },
       "The account belongs to another Microsoft Entra tenant"},
      {"tenant in capitals",
       [](json& c) {
         // The configured tenant is in small letters, so this passes only if GUIDs are compared
         // without regard to case.
         c["tid"] = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
         c["iss"] = "https://login.example.test/3F2504E0-4F89-41D3-9A0C-0305E82C3301/v2.0";
       },
       ""},
      {"domain tenant takes any tid",
       [](json& c) {
         // A domain name gives no GUID to compare with tid, so any tid is accepted as long as the
         // issuer names the same one. The next case changes tid alone and fails on the issuer.
         c["tid"] = "11111111-2222-3333-4444-555555555555";
         c["iss"] = "https://login.example.test/11111111-2222-3333-4444-555555555555/v2.0";
       },
       "", Config("contoso.example")},
      {"issuer of the configured tenant, not the token's", [](json& c) { c["tid"] = "11111111-2222-3333-4444-555555555555"; },
       "The ID token was issued by someone else", Config("contoso.example")},
      {"other issuer host", [](json& c) { c["iss"] = std::string("https://evil.test/") + kTenant + "/v2.0"; },
       "The ID token was issued by someone else"},
      {"no aud", [](json& c) { c.erase("aud"); }, "The ID token is for another application"},
      {"other aud", [](json& c) { c["aud"] = "someone-else"; }, "The ID token is for another application"},
      {"aud array in capitals", [](json& c) { c["aud"] = {"x", "9B1DEB4D-3B7D-4BAD-9BDD-2B0D7B3DCB6D"}; }, ""},
      {"aud number", [](json& c) { c["aud"] = 5; }, "The ID token is for another application"},
      {"other nonce", [](json& c) { c["nonce"] = "n-2"; }, "The ID token doesn't belong to this sign-in"},
      {"no nonce expected", [](json&) {}, "The ID token doesn't belong to this sign-in", Config(), ""},
      {"upn when no preferred name",
       [](json& c) {
         // The user name falls back to upn; with neither claim, as in the next case, the token is
         // refused.
         c.erase("preferred_username");
         c["upn"] = "a@upn";
       },
       ""},
      {"no user name", [](json& c) { c.erase("preferred_username"); }, "The ID token has no user name"},
  };
  for (const Case& c : cases) {
    // The claims are built anew for each case, since the change edits them in place and would
    // otherwise leak into the next one.
    json claims = Claims();
    c.change(claims);
    const entra::Identity identity = entra::ReadIdToken(c.config, Token(claims), c.nonce, kNow);
    EXPECT_EQ(identity.ok, c.error.empty()) << c.name << ": " << identity.error;
    EXPECT_EQ(identity.error, c.error) << c.name;
  }

  const entra::Identity identity = entra::ReadIdToken(Config(), Token(Claims()), "n-1", kNow);
  EXPECT_EQ(identity.object_id, "user-object");
  EXPECT_EQ(identity.tenant_id, kTenant);
  EXPECT_EQ(identity.username, "alice@example.test");
  EXPECT_EQ(identity.display_name, "Alice");
  // App roles are appended to the groups, so one list feeds RolesFor and a role can be granted
  // like a group.
  EXPECT_EQ(identity.groups, (std::vector<std::string>{"g-1", "g-2", "Panel.Operator"}));
  EXPECT_FALSE(identity.groups_overage);
  json overage = Claims();
  // Entra names the groups claim here when a user has too many groups to list in the token. The
  // flag is set even though this token still has its groups list.
  overage["_claim_names"] = {{"groups", "src1"}};
  EXPECT_TRUE(entra::ReadIdToken(Config(), Token(overage), "n-1", kNow).groups_overage);

  // Too few parts, a payload outside the alphabet, JSON that isn't an object and text that isn't
  // JSON all end in the same message.
  for (const std::string& broken : {std::string("abc"), std::string("abc."), std::string("a.b"),
                                    std::string("a.!!.c"), "a." + entra::Base64UrlEncode("[1]") + ".c",
                                    "a." + entra::Base64UrlEncode("{nope") + ".c"}) {
    EXPECT_EQ(entra::ReadIdToken(Config(), broken, "n-1", kNow).error, "Microsoft didn't send a usable ID token")
        << broken;
  }
}

// Stands in for the network in Redeem: it gives the same answer to every Post and keeps the last
// request for the test to compare.
class ScriptedTokenClient final : public entra::TokenClient {
 public:
  explicit ScriptedTokenClient(entra::TokenResponse answer) : answer_(std::move(answer)) {}
  entra::TokenResponse Post(std::string_view host, std::string_view path, std::string_view form) override {
    // The views are copied into strings because the text they point to may be gone once Post
    // returns.
    posted = {std::string(host), std::string(path), std::string(form)};
    return answer_;
  }
  std::vector<std::string> posted;

 private:
  entra::TokenResponse answer_;
};

TEST(EntraTokenTest, RedemptionAnswers) {
  const std::string longText(400, 'x');
  struct Case {
    // The fields are ok, status, body and error. Ok means that an HTTP answer arrived, whatever
    // its status: the 400 and 503 cases have it true, and only the failed connection has it false.
    entra::TokenResponse answer;
    std::string error;
  };
  // A description of 400 characters is cut to 300 and gets dots, while one of exactly 300 stays
  // whole. A refusal whose body isn't JSON is reported by its status.
  for (const Case& c : std::vector<Case>{
           {{true, 200, json{{"id_token", Token(Claims())}}.dump(), ""}, ""},
           {{true, 200, R"({"access_token":"a"})", ""}, "Microsoft didn't send an ID token"},
           {{true, 200, "not json", ""}, "Microsoft didn't send an ID token"},
           {{true, 400, json{{"error_description", longText}}.dump(), ""},
            "Microsoft refused the sign-in: " + longText.substr(0, 300) + "..."},
           {{true, 400, json{{"error_description", std::string(300, 'y')}}.dump(), ""},
            "Microsoft refused the sign-in: " + std::string(300, 'y')},
           {{true, 503, "<html>", ""}, "Microsoft refused the sign-in: HTTP 503"},
           {{false, 0, "", "Connection"}, "Could not reach Microsoft: Connection"},
       }) {
    ScriptedTokenClient client(c.answer);
    const entra::Identity identity = entra::Redeem(client, Config(), "code", "https://h/cb", "v", "n-1", kNow);
    EXPECT_EQ(identity.error, c.error);
    EXPECT_EQ(client.posted, (std::vector<std::string>{"login.example.test", entra::TokenPath(Config()),
                                                       entra::TokenForm(Config(), "code", "https://h/cb", "v")}));
  }
}

TEST(EntraSettingsTest, RolesTenantsAndValidation) {
  EntraConfig config = Config();
  auto* operators = config.add_group_roles();
  // Group names match without regard to case or outer spaces, so this entry applies to
  // "Panel.Operator".
  operators->set_group(" panel.OPERATOR ");
  operators->add_role_ids(3);
  // Role id 0 is dropped from the result. Role 3, granted by both entries, appears once, and the
  // ids come out in ascending order.
  operators->add_role_ids(0);
  auto* group = config.add_group_roles();
  group->set_group("g-2");
  group->add_role_ids(1);
  group->add_role_ids(3);
  config.add_group_roles()->set_group(" ");
  EXPECT_EQ(entra::RolesFor(config, {"g-1", "g-2", "Panel.Operator"}), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_TRUE(entra::RolesFor(config, {}).empty());
  // Zero hours means the default of 12, or 43200 seconds. SessionSeconds caps at 168 hours by
  // itself, so 900 gives 604800 even though Validate refuses such a value.
  for (const auto& [hours, seconds] :
       std::vector<std::pair<std::uint32_t, std::uint64_t>>{{0, 43200}, {2, 7200}, {168, 604800}, {900, 604800}}) {
    config.set_session_hours(hours);
    EXPECT_EQ(entra::SessionSeconds(config), seconds);
  }

  struct Refusal {
    std::function<void(EntraConfig&)> change;
    const char* message;
  };
  for (const Refusal& c : std::vector<Refusal>{
           {[](EntraConfig&) {}, ""},
           {[](EntraConfig& e) { e.set_session_hours(169); }, "entra session_hours must be 168 or less"},
           {[](EntraConfig& e) { e.set_authority_host("bad host"); }, "entra authority_host must be a host name"},
           {[](EntraConfig& e) { e.set_tenant_id(" Common "); }, "entra tenant_id must be a single tenant"},
           {[](EntraConfig& e) { e.set_tenant_id("organizations"); }, "entra tenant_id must be a single tenant"},
           {[](EntraConfig& e) { e.set_tenant_id("contoso.example"); }, ""},
           {[](EntraConfig& e) { e.set_tenant_id("con toso"); }, "entra tenant_id must be a GUID or a domain"},
           {[](EntraConfig& e) { e.set_client_id(std::string(kClient).substr(1)); }, "entra client_id must be a GUID"},
           {[](EntraConfig& e) { e.set_client_id(""); }, "entra needs tenant_id and client_id"},
           {[](EntraConfig& e) {
              // A disabled configuration may be incomplete; the same empty client_id is refused in
              // the case above, where sign-in is enabled.
              e.set_client_id("");
              e.set_enabled(false);
            },
            ""},
       }) {
    EntraConfig changed = Config();
    c.change(changed);
    EXPECT_EQ(entra::Validate(changed), c.message);
  }

  audio_worker::DirectoryConfig single;
  *single.mutable_entra() = Config();
  EXPECT_EQ(entra::Tenants(single).size(), 1u);
  single.mutable_entra()->set_client_id("x");
  EXPECT_EQ(entra::ValidateAll(single), "entra client_id must be a GUID");

  audio_worker::DirectoryConfig lists;
  for (const auto& [id, enabled] : std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", false}, {"c", true}}) {
    auto* tenant = lists.add_entra_tenants();
    tenant->set_id(id);
    *tenant->mutable_config() = Config();
    tenant->mutable_config()->set_enabled(enabled);
  }
  const auto tenants = entra::Tenants(lists);
  ASSERT_EQ(tenants.size(), 2u);
  EXPECT_EQ(entra::FindTenant(tenants, "c")->id, "c");
  EXPECT_FALSE(entra::FindTenant(tenants, "b").has_value());
  // With two tenants to choose from, a missing id selects none; with just one, as in the next
  // line, it selects that one.
  EXPECT_FALSE(entra::FindTenant(tenants, "").has_value());
  EXPECT_EQ(entra::FindTenant({tenants[0]}, "")->id, "a");
  EXPECT_EQ(entra::ValidateAll(lists), "");
  // Entry 1 is the disabled "b": ValidateAll checks it although Tenants leaves it out, and puts
  // its name before the message.
  lists.mutable_entra_tenants(1)->set_name("Branch");
  lists.mutable_entra_tenants(1)->mutable_config()->set_tenant_id("common");
  EXPECT_EQ(entra::ValidateAll(lists), "Branch: entra tenant_id must be a single tenant");
  lists.mutable_entra_tenants(1)->mutable_config()->set_tenant_id(kTenant);
  lists.mutable_entra_tenants(2)->set_id("");
  EXPECT_EQ(entra::ValidateAll(lists), "every entra tenant needs an id");
  // The id clashes with the disabled entry, so ids must be unique across the whole list, not just
  // among the enabled tenants.
  lists.mutable_entra_tenants(2)->set_id("b");
  EXPECT_EQ(entra::ValidateAll(lists), "entra tenant id 'b' is used twice");
}

}  // namespace entra_test
