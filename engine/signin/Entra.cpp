// The rules of Microsoft Entra ID sign-in: encodings, the authorization URL
// and token request, the ID-token checks, role grants and settings checks.

#include "signin/Entra.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "common/PercentEncoding.h"
#include "signin/Directory.h"
#include "signin/HttpsTokenClient.h"

namespace orvex::entra {
namespace {

using audio_worker::EntraConfig;
using nlohmann::json;

constexpr char kScope[] = "openid profile";

Identity Refused(std::string error) {
  Identity identity;
  identity.error = std::move(error);
  return identity;
}

std::string StringClaim(const json& claims, const char* name) {
  const auto found = claims.find(name);
  return found != claims.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A JSON integer, or a floating-point number with its fraction dropped.
std::optional<std::int64_t> NumberClaim(const json& claims, const char* name) {
  const auto found = claims.find(name);
  if (found == claims.end()) return std::nullopt;
  if (found->is_number_integer()) {
    if (found->is_number_unsigned()) {
      const auto value = found->get<std::uint64_t>();
      return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
    }
    return found->get<std::int64_t>();
  }
  if (found->is_number_float()) {
    const double value = found->get<double>();
    if (!(value == value)) return std::nullopt;
    if (value >= 9.2e18) return INT64_MAX;
    if (value <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(value);
  }
  return std::nullopt;
}

bool HasAudience(const json& aud, std::string_view clientId) {
  const auto matches = [&](const json& value) {
    return value.is_string() && directory::Lower(value.get<std::string>()) == directory::Lower(clientId);
  };
  if (aud.is_string()) return matches(aud);
  if (aud.is_array()) return std::any_of(aud.begin(), aud.end(), matches);
  return false;
}

void AppendStrings(const json& claims, const char* name, std::vector<std::string>& out) {
  const auto found = claims.find(name);
  if (found == claims.end() || !found->is_array()) return;
  for (const json& value : *found)
    if (value.is_string()) out.push_back(value.get<std::string>());
}

bool HostBytesOnly(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    if (rest == 2) out += kAlphabet[n >> 6 & 63];
  }
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z')
      value = c - 'A';
    else if (c >= 'a' && c <= 'z')
      value = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      value = c - '0' + 52;
    else if (c == '+' || c == '-')
      value = 62;
    else if (c == '/' || c == '_')
      value = 63;
    else
      return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

std::string UrlEncode(std::string_view text) { return orvex::PercentEncoding::Encode(text, "-._~"); }

std::optional<std::string> RandomToken(std::size_t bytes) {
  std::string random(bytes, '\0');
  if (bytes > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), static_cast<int>(bytes)) != 1)
    return std::nullopt;
  return Base64UrlEncode(random);
}

std::optional<Pkce> MakePkce() {
  auto verifier = RandomToken(32);
  if (!verifier) return std::nullopt;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (SHA256(reinterpret_cast<const unsigned char*>(verifier->data()), verifier->size(), digest) == nullptr)
    return std::nullopt;
  Pkce pkce;
  pkce.challenge = Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  pkce.verifier = std::move(*verifier);
  return pkce;
}

std::string AuthorityHost(const EntraConfig& config) {
  const std::string host = directory::Lower(directory::Trim(config.authority_host()));
  return host.empty() ? std::string(kDefaultAuthorityHost) : host;
}

std::string AuthorizeUrl(const EntraConfig& config, std::string_view redirectUri, std::string_view state,
                         std::string_view nonce, std::string_view challenge) {
  return "https://" + AuthorityHost(config) + "/" + UrlEncode(directory::Trim(config.tenant_id())) +
         "/oauth2/v2.0/authorize" + "?client_id=" + UrlEncode(directory::Trim(config.client_id())) +
         "&response_type=code" + "&redirect_uri=" + UrlEncode(redirectUri) + "&response_mode=query" +
         "&scope=" + UrlEncode(kScope) + "&state=" + UrlEncode(state) + "&nonce=" + UrlEncode(nonce) +
         "&code_challenge=" + UrlEncode(challenge) + "&code_challenge_method=S256" + "&prompt=select_account";
}

std::string TokenPath(const EntraConfig& config) {
  return "/" + UrlEncode(directory::Trim(config.tenant_id())) + "/oauth2/v2.0/token";
}

std::string TokenForm(const EntraConfig& config, std::string_view code, std::string_view redirectUri,
                      std::string_view verifier) {
  return "client_id=" + UrlEncode(directory::Trim(config.client_id())) + "&grant_type=authorization_code" +
         "&scope=" + UrlEncode(kScope) + "&code=" + UrlEncode(code) + "&redirect_uri=" + UrlEncode(redirectUri) +
         "&code_verifier=" + UrlEncode(verifier);
}

bool IsGuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

bool IsHostName(std::string_view text) { return !text.empty() && text.size() <= 253 && HostBytesOnly(text); }

Identity ReadIdToken(const EntraConfig& config, std::string_view token, std::string_view nonce, std::int64_t now) {
  const std::size_t first = token.find('.');
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (first == std::string_view::npos || first + 1 >= token.size() || second == std::string_view::npos)
    return Refused("Microsoft didn't send a usable ID token");
  const auto payload = Base64UrlDecode(token.substr(first + 1, second - first - 1));
  if (!payload) return Refused("Microsoft didn't send a usable ID token");
  const json claims = json::parse(*payload, nullptr, false);
  if (!claims.is_object()) return Refused("Microsoft didn't send a usable ID token");

  Identity identity;
  identity.tenant_id = StringClaim(claims, "tid");
  identity.object_id = StringClaim(claims, "oid");
  if (identity.tenant_id.empty() || identity.object_id.empty()) return Refused("The ID token has no tenant or user");
  const std::string tenant = directory::Trim(config.tenant_id());
  if (IsGuid(tenant) && directory::Lower(identity.tenant_id) != directory::Lower(tenant))
    return Refused("The account belongs to another Microsoft Entra tenant");
  if (StringClaim(claims, "iss") != "https://" + AuthorityHost(config) + "/" + identity.tenant_id + "/v2.0")
    return Refused("The ID token was issued by someone else");
  const auto aud = claims.find("aud");
  if (aud == claims.end() || !HasAudience(*aud, directory::Trim(config.client_id())))
    return Refused("The ID token is for another application");
  const auto exp = NumberClaim(claims, "exp");
  if (!exp || (*exp < INT64_MAX - kClockSkewSeconds && *exp + kClockSkewSeconds < now))
    return Refused("The ID token has expired");
  if (const auto nbf = NumberClaim(claims, "nbf"); nbf && *nbf > INT64_MIN + kClockSkewSeconds &&
                                                   now < *nbf - kClockSkewSeconds)
    return Refused("The ID token isn't valid yet");
  if (nonce.empty() || StringClaim(claims, "nonce") != nonce)
    return Refused("The ID token doesn't belong to this sign-in");
  identity.username = StringClaim(claims, "preferred_username");
  if (identity.username.empty()) identity.username = StringClaim(claims, "upn");
  if (identity.username.empty()) identity.username = StringClaim(claims, "email");
  if (identity.username.empty()) return Refused("The ID token has no user name");
  identity.display_name = StringClaim(claims, "name");
  AppendStrings(claims, "groups", identity.groups);
  AppendStrings(claims, "roles", identity.groups);
  if (const auto names = claims.find("_claim_names"); names != claims.end() && names->is_object())
    identity.groups_overage = names->contains("groups");
  identity.ok = true;
  return identity;
}

Identity Redeem(TokenClient& client, const EntraConfig& config, std::string_view code, std::string_view redirectUri,
                std::string_view verifier, std::string_view nonce, std::int64_t now) {
  const TokenResponse response =
      client.Post(AuthorityHost(config), TokenPath(config), TokenForm(config, code, redirectUri, verifier));
  if (!response.ok) return Refused("Could not reach Microsoft: " + response.error);
  const json body = json::parse(response.body, nullptr, false);
  if (response.status == 200) {
    if (body.is_object()) {
      if (const auto token = body.find("id_token"); token != body.end() && token->is_string())
        return ReadIdToken(config, token->get<std::string>(), nonce, now);
    }
    return Refused("Microsoft didn't send an ID token");
  }
  std::string detail = "HTTP " + std::to_string(response.status);
  if (body.is_object()) {
    if (const auto description = body.find("error_description");
        description != body.end() && description->is_string())
      detail = description->get<std::string>();
  }
  if (detail.size() > kMaxErrorDetailBytes) detail = detail.substr(0, kMaxErrorDetailBytes) + "...";
  return Refused("Microsoft refused the sign-in: " + detail);
}

std::vector<std::uint32_t> RolesFor(const EntraConfig& config, const std::vector<std::string>& groups) {
  return directory::GrantedRoles(config.group_roles(), [&](const std::string& configured) {
    const std::string wanted = directory::Lower(directory::Trim(configured));
    return !wanted.empty() && std::any_of(groups.begin(), groups.end(), [&](const std::string& group) {
      return directory::Lower(group) == wanted;
    });
  });
}

std::uint64_t SessionSeconds(const EntraConfig& config) { return directory::SessionSecondsFor(config.session_hours()); }

std::string Validate(const EntraConfig& config) {
  if (config.session_hours() > 168) return "entra session_hours must be 168 or less";
  if (const std::string host = directory::Trim(config.authority_host()); !host.empty() && !IsHostName(host))
    return "entra authority_host must be a host name";
  const std::string tenant = directory::Trim(config.tenant_id());
  const std::string lowerTenant = directory::Lower(tenant);
  if (lowerTenant == "organizations" || lowerTenant == "consumers" || lowerTenant == "common")
    return "entra tenant_id must be a single tenant";
  if (!tenant.empty() && !IsGuid(tenant) && !IsHostName(tenant)) return "entra tenant_id must be a GUID or a domain";
  const std::string clientId = directory::Trim(config.client_id());
  if (!clientId.empty() && !IsGuid(clientId)) return "entra client_id must be a GUID";
  if (config.enabled() && (tenant.empty() || clientId.empty())) return "entra needs tenant_id and client_id";
  return {};
}

std::string ValidateAll(const audio_worker::DirectoryConfig& config) {
  if (!directory::UsesLists(config)) return Validate(config.entra());
  for (const auto& tenant : config.entra_tenants()) {
    if (const std::string message = Validate(tenant.config()); !message.empty()) {
      const std::string& label = tenant.name().empty() ? tenant.id() : tenant.name();
      return label.empty() ? message : label + ": " + message;
    }
    if (tenant.id().empty()) return "every entra tenant needs an id";
  }
  // The sign-in page and a pending sign-in name a tenant by its id: of two
  // with one id the second could never be reached, and its users would be
  // sent to the first.
  for (int i = 0; i < config.entra_tenants_size(); ++i)
    for (int j = 0; j < i; ++j)
      if (config.entra_tenants(i).id() == config.entra_tenants(j).id())
        return "entra tenant id '" + config.entra_tenants(i).id() + "' is used twice";
  return {};
}

std::string RedirectUri(std::string_view host) {
  const std::string trimmed = directory::Trim(host);
  if (trimmed.empty() || trimmed.size() > 300) return {};
  const bool acceptable = std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '[' || c == ']';
  });
  return acceptable ? "https://" + trimmed + "/auth/entra/callback" : std::string();
}

std::vector<Tenant> Tenants(const audio_worker::DirectoryConfig& config) {
  std::vector<Tenant> tenants;
  if (directory::UsesLists(config)) {
    for (const auto& entry : config.entra_tenants())
      if (entry.config().enabled()) tenants.push_back(Tenant{entry.id(), entry.name(), entry.config()});
    return tenants;
  }
  if (config.has_entra() && config.entra().enabled()) tenants.push_back(Tenant{{}, {}, config.entra()});
  return tenants;
}

std::optional<Tenant> FindTenant(const std::vector<Tenant>& tenants, std::string_view id) {
  for (const Tenant& tenant : tenants)
    if (tenant.id == id) return tenant;
  if (id.empty() && tenants.size() == 1) return tenants.front();
  return std::nullopt;
}

TokenClientPtr MakeHttpsTokenClient() { return std::make_shared<HttpsTokenClient>(); }

}  // namespace orvex::entra
