#pragma once

// orvex::entra: browser-panel sign-in with Microsoft Entra ID by the OpenID
// Connect authorization-code flow with PKCE, as a public client (a tenant id
// and a client id per tenant, no client secret). Free functions that build
// the authorization URL, the token request and the redirect URI, read and
// check the ID token, map its groups and app roles to panel roles and check
// the settings; and the abstract TokenClient that posts the code redemption
// (HttpsTokenClient). Nothing here keeps state between calls.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web_user.pb.h"

namespace orvex::entra {

// The global Microsoft Entra ID sign-in host, used when a tenant names none.
inline constexpr std::string_view kDefaultAuthorityHost = "login.microsoftonline.com";
// Token endpoint answers above this are refused unread.
inline constexpr std::size_t kMaxTokenResponseBytes = 262144;
// An error description is cut to this many bytes before it reaches a message.
inline constexpr std::size_t kMaxErrorDetailBytes = 300;
// Clock skew allowed on "exp" and "nbf".
inline constexpr std::int64_t kClockSkewSeconds = 300;

struct Tenant {
  std::string id;
  std::string name;
  audio_worker::EntraConfig config;
};

struct Pkce {
  std::string verifier;
  std::string challenge;
};

// The outcome of a sign-in.
struct Identity {
  bool ok = false;
  std::string error;
  std::string object_id;
  std::string tenant_id;
  std::string username;
  std::string display_name;
  std::vector<std::string> groups;
  bool groups_overage = false;
};

// The outcome of one POST to a token endpoint.
struct TokenResponse {
  bool ok = false;
  std::int32_t status = 0;
  std::string body;
  std::string error;
};

// Posts a form to a token endpoint; never throws.
class TokenClient {
 public:
  virtual ~TokenClient() = default;
  virtual TokenResponse Post(std::string_view host, std::string_view path, std::string_view form) = 0;
};
using TokenClientPtr = std::shared_ptr<TokenClient>;

std::string Base64UrlEncode(std::string_view bytes);
std::optional<std::string> Base64UrlDecode(std::string_view text);
std::string UrlEncode(std::string_view text);
std::optional<std::string> RandomToken(std::size_t bytes);
std::optional<Pkce> MakePkce();
std::string AuthorityHost(const audio_worker::EntraConfig& config);
std::string AuthorizeUrl(const audio_worker::EntraConfig& config, std::string_view redirectUri, std::string_view state,
                         std::string_view nonce, std::string_view challenge);
std::string TokenPath(const audio_worker::EntraConfig& config);
std::string TokenForm(const audio_worker::EntraConfig& config, std::string_view code, std::string_view redirectUri,
                      std::string_view verifier);
bool IsGuid(std::string_view text);
bool IsHostName(std::string_view text);
Identity ReadIdToken(const audio_worker::EntraConfig& config, std::string_view token, std::string_view nonce,
                     std::int64_t now);
Identity Redeem(TokenClient& client, const audio_worker::EntraConfig& config, std::string_view code,
                std::string_view redirectUri, std::string_view verifier, std::string_view nonce, std::int64_t now);
std::vector<std::uint32_t> RolesFor(const audio_worker::EntraConfig& config, const std::vector<std::string>& groups);
std::uint64_t SessionSeconds(const audio_worker::EntraConfig& config);
std::string Validate(const audio_worker::EntraConfig& config);
std::string ValidateAll(const audio_worker::DirectoryConfig& config);
std::string RedirectUri(std::string_view host);
std::vector<Tenant> Tenants(const audio_worker::DirectoryConfig& config);
std::optional<Tenant> FindTenant(const std::vector<Tenant>& tenants, std::string_view id);
TokenClientPtr MakeHttpsTokenClient();

}  // namespace orvex::entra
