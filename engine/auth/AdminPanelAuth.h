#pragma once

// orvex::panel_auth: the sealed sign-in relay to the administration
// application (Orvex Admin) for the panel users it manages. A request is
// encrypted to the application's panel sign-in key (used only when the
// trusted signing key endorses it) and carries a MAC under the secret shared
// with this core; the reply must be signed by the trusted signing key and is
// bound to the request. Every failure comes back as a Reply with result
// "unreachable" and an error; nothing throws.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace orvex::panel_auth {

// Keys and signatures are raw bytes held in strings.
struct Settings {
  std::string admin_url;
  std::string core_id;
  std::string panel_auth_public_key;       // DER SubjectPublicKeyInfo, P-256
  std::string panel_auth_key_endorsement;  // DER ECDSA by the signing key
  std::string panel_auth_core_secret;      // exactly 32 bytes
  std::string signing_key;                 // DER SubjectPublicKeyInfo, P-256
};

enum Op : std::int32_t { kVerify = 0, kSetup = 1, kChange = 2 };
enum Result : std::int32_t { kOk = 0, kInvalid = 1, kNeedsSetup = 2, kThrottled = 3, kRefused = 4, kUnreachable = 5 };

struct Request {
  Op op = kVerify;
  std::string username;
  std::string password;
  std::string new_password;
};

struct Reply {
  Result result = kUnreachable;
  std::string message;
  std::string user_uuid;
  std::string username;
  std::string password_hash;
  bool allow_empty_password = false;
  std::int64_t password_changed_ms = 0;
  std::int64_t retry_after_s = 0;
  std::string error;
};

struct HttpResult {
  bool ok = false;
  std::int32_t status = 0;
  std::string body;
  std::string error;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual HttpResult Post(const std::string& url, const std::string& body) = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual Reply Exchange(const Settings& settings, const Request& request) = 0;
};

// The envelope over a transport. No state between calls: each exchange makes
// a fresh ephemeral key, request id and nonce.
class EnvelopeClient final : public Client {
 public:
  explicit EnvelopeClient(std::shared_ptr<Transport> transport) : transport(std::move(transport)) {}
  Reply Exchange(const Settings& settings, const Request& request) override;
  // Checks and opens the application's answer to the request `requestId`
  // (raw bytes; `rid` its base64) sealed under `key`.
  static Reply OpenReply(const Settings& settings, const std::string& key, const std::string& requestId,
                         const std::string& rid, const std::string& body);

  const std::shared_ptr<Transport> transport;
};

// Posts over HTTP or HTTPS: 3 s time-outs for each phase (connection,
// sending, receiving) and the three of them for the whole exchange, no
// redirects, the server's certificate not verified (the envelope's own
// checks authenticate it).
class HttpTransport final : public Transport {
 public:
  static constexpr int kTimeoutSeconds = 3;
  static constexpr std::size_t kMaxResponseBytes = 65536;
  struct Timing {
    std::chrono::milliseconds phase{kTimeoutSeconds * 1000};
    std::chrono::milliseconds whole{3 * kTimeoutSeconds * 1000};
  };
  HttpTransport() = default;
  explicit HttpTransport(Timing timing) : timing_(timing) {}
  HttpResult Post(const std::string& url, const std::string& body) override;

 private:
  Timing timing_;
};

inline constexpr std::string_view kKeyEndorsementLabel = "orvex-panel-auth-key-v1";
inline constexpr std::string_view kReplySignatureLabel = "orvex-panel-auth-reply-v1";
inline constexpr std::string_view kNoUrl = "Orvex Admin hasn't told this Core instance what URL to access it from.";

std::string RequestLabel(std::string_view coreId);
std::string ReplyLabel(std::string_view coreId, std::string_view rid);
std::string Unusable(const Settings& settings);
bool EndorsementValid(std::string_view signingKey, std::string_view panelKey, std::string_view endorsement);
std::string ExchangeUrl(std::string_view adminUrl);
std::string Canonical(std::string_view requestId, std::int64_t unixMs, std::string_view op, std::string_view username,
                      std::string_view password, std::string_view newPassword);
std::string OpName(Op op);
std::string ResultName(Result result);

std::shared_ptr<Transport> MakeHttpTransport();
std::shared_ptr<Client> MakeClient(std::shared_ptr<Transport> transport);
std::shared_ptr<Client> MakeHttpClient();

namespace crypto {

struct KeyFree {
  void operator()(EVP_PKEY* key) const;
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

std::optional<std::string> RandomBytes(std::size_t count);
std::optional<std::string> HmacSha256(std::string_view key, std::string_view data);
std::optional<std::string> Hkdf(std::string_view ikm, std::string_view salt, std::string_view info, std::size_t length);
std::optional<std::string> SealGcm(std::string_view key, std::string_view iv, std::string_view aad,
                                   std::string_view plaintext);
std::optional<std::string> OpenGcm(std::string_view key, std::string_view iv, std::string_view aad,
                                   std::string_view sealed);
// A fresh P-256 key pair; a P-256 public key read from DER SubjectPublicKeyInfo.
Key GenerateP256();
Key ReadSpki(std::string_view der);
std::optional<std::string> PublicPoint(EVP_PKEY* key);
std::optional<std::string> Derive(EVP_PKEY* own, EVP_PKEY* peer);
std::optional<std::string> DeriveWithPoint(EVP_PKEY* own, std::string_view point);
std::optional<std::string> DeriveWithSpki(EVP_PKEY* own, std::string_view der);

}  // namespace crypto
}  // namespace orvex::panel_auth
