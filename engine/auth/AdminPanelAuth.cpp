// The relay envelope: settings checks, the sealed and MAC'd request, the
// signed and sealed reply, the HTTP transport and the cryptography under them.

#include "auth/AdminPanelAuth.h"

#include <chrono>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "auth/Signing.h"
#include "common/BoundedHttpPost.h"
#include "common/HttpClientFor.h"

namespace orvex::panel_auth {
namespace {

using nlohmann::json;

constexpr std::size_t kCoreSecretBytes = 32;
constexpr std::size_t kRequestIdBytes = 16;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kPointBytes = 65;

Reply Unreachable(std::string error) {
  Reply reply;
  reply.error = std::move(error);
  return reply;
}

signing::Bytes BytesOf(std::string_view text) { return signing::Bytes(text.begin(), text.end()); }
std::string TextOf(const signing::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::string Base64(std::string_view bytes) { return signing::EncodeBase64(BytesOf(bytes)); }

const unsigned char* Data(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

std::optional<std::string> Base64Field(const json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  const auto bytes = signing::DecodeBase64(found->get<std::string>());
  if (!bytes) return std::nullopt;
  return TextOf(*bytes);
}

std::string StringField(const json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A JSON integer, negative values as 0; anything else 0.
std::int64_t CountField(const json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_number_integer()) return 0;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
  }
  return std::max<std::int64_t>(found->get<std::int64_t>(), 0);
}

std::optional<Result> ParseResult(std::string_view text) {
  if (text == "ok") return kOk;
  if (text == "invalid") return kInvalid;
  if (text == "needs_setup") return kNeedsSetup;
  if (text == "throttled") return kThrottled;
  if (text == "refused") return kRefused;
  return std::nullopt;
}

// Compact, keys in ascending byte order; none for text that is not UTF-8.
std::optional<std::string> Serialise(const json& value) {
  try {
    return value.dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string RequestLabel(std::string_view coreId) { return "orvex-panel-auth-v1|" + std::string(coreId); }

std::string ReplyLabel(std::string_view coreId, std::string_view rid) {
  return std::string(kReplySignatureLabel) + "|" + std::string(coreId) + "|" + std::string(rid);
}

std::string Unusable(const Settings& settings) {
  if (settings.admin_url.empty()) return std::string(kNoUrl);
  if (settings.core_id.empty()) return "this core has no core id yet";
  if (settings.panel_auth_public_key.empty() || settings.panel_auth_key_endorsement.empty())
    return "Orvex Admin hasn't sent its panel sign-in key";
  if (settings.panel_auth_core_secret.size() != kCoreSecretBytes)
    return "Orvex Admin hasn't sent this core's panel sign-in secret";
  if (settings.signing_key.empty()) return "this core doesn't trust a signing key for Orvex Admin yet";
  return {};
}

bool EndorsementValid(std::string_view signingKey, std::string_view panelKey, std::string_view endorsement) {
  if (panelKey.empty() || !signing::IsP256Key(BytesOf(panelKey))) return false;
  return signing::Verify(BytesOf(signingKey), kKeyEndorsementLabel, panelKey, BytesOf(endorsement));
}

std::string ExchangeUrl(std::string_view adminUrl) {
  while (!adminUrl.empty() && adminUrl.back() == '/') adminUrl.remove_suffix(1);
  return std::string(adminUrl) + "/api/PanelAuth/Exchange";
}

std::string Canonical(std::string_view requestId, std::int64_t unixMs, std::string_view op, std::string_view username,
                      std::string_view password, std::string_view newPassword) {
  std::string text(requestId);
  text += '\n';
  text += std::to_string(unixMs);
  for (const std::string_view part : {op, username, password, newPassword}) {
    text += '\n';
    text += part;
  }
  return text;
}

std::string OpName(Op op) {
  switch (op) {
    case kVerify: return "verify";
    case kSetup: return "setup";
    case kChange: return "change";
  }
  return "verify";
}

std::string ResultName(Result result) {
  switch (result) {
    case kOk: return "ok";
    case kInvalid: return "invalid";
    case kNeedsSetup: return "needs_setup";
    case kThrottled: return "throttled";
    case kRefused: return "refused";
    case kUnreachable: return "unreachable";
  }
  return "unreachable";
}

Reply EnvelopeClient::Exchange(const Settings& settings, const Request& request) {
  if (std::string reason = Unusable(settings); !reason.empty()) return Unreachable(std::move(reason));
  if (!transport) return Unreachable("there is no way to reach Orvex Admin");
  if (!EndorsementValid(settings.signing_key, settings.panel_auth_public_key, settings.panel_auth_key_endorsement))
    return Unreachable("Orvex Admin's panel sign-in key isn't endorsed by the signing key this core trusts");
  const crypto::Key panelKey = crypto::ReadSpki(settings.panel_auth_public_key);
  const crypto::Key ephemeral = crypto::GenerateP256();
  if (!panelKey || !ephemeral) return Unreachable("could not create a key for the exchange");
  const auto epk = crypto::PublicPoint(ephemeral.get());
  const auto shared = crypto::Derive(ephemeral.get(), panelKey.get());
  if (!epk || !shared) return Unreachable("could not agree a key with Orvex Admin");
  const std::string label = RequestLabel(settings.core_id);
  const auto key = crypto::Hkdf(*shared, *epk, label, 32);
  const auto requestId = crypto::RandomBytes(kRequestIdBytes);
  const auto nonce = crypto::RandomBytes(kNonceBytes);
  if (!key || !requestId || !nonce) return Unreachable("could not create the exchange");

  const std::string rid = Base64(*requestId);
  const std::int64_t now = NowUnixMs();
  const std::string op = OpName(request.op);
  const bool carriesNew = request.op == kSetup || request.op == kChange;
  const std::string newPassword = carriesNew ? request.new_password : std::string();
  const auto mac = crypto::HmacSha256(settings.panel_auth_core_secret,
                                      Canonical(rid, now, op, request.username, request.password, newPassword));
  if (!mac) return Unreachable("could not sign the exchange");

  json inner = {{"request_id", rid},         {"unix_ms", now},
                {"op", op},                  {"username", request.username},
                {"password", request.password}, {"mac", Base64(*mac)}};
  if (carriesNew) inner["new_password"] = request.new_password;
  const auto innerText = Serialise(inner);
  if (!innerText) return Unreachable("the user name or password can't be sent to Orvex Admin (it isn't UTF-8)");
  const auto sealed = crypto::SealGcm(*key, *nonce, label, *innerText);
  if (!sealed) return Unreachable("could not encrypt the exchange");
  const json envelope = {{"v", 1},
                         {"core_id", settings.core_id},
                         {"epk", Base64(*epk)},
                         {"nonce", Base64(*nonce)},
                         {"ct", Base64(*sealed)}};
  const auto envelopeText = Serialise(envelope);
  if (!envelopeText) return Unreachable("could not encrypt the exchange");

  const HttpResult posted = transport->Post(ExchangeUrl(settings.admin_url), *envelopeText);
  if (!posted.ok) return Unreachable("Orvex Admin didn't answer: " + posted.error);
  if (posted.status != 200) return Unreachable("Orvex Admin answered HTTP " + std::to_string(posted.status));
  return OpenReply(settings, *key, *requestId, rid, posted.body);
}

Reply EnvelopeClient::OpenReply(const Settings& settings, const std::string& key, const std::string& requestId,
                                const std::string& rid, const std::string& body) {
  const json outer = json::parse(body, nullptr, false);
  if (!outer.is_object()) return Unreachable("Orvex Admin's reply isn't JSON");
  const auto version = outer.find("v");
  const bool versionOne = version != outer.end() && version->is_number_integer() &&
                          (version->is_number_unsigned() ? version->get<std::uint64_t>() == 1
                                                         : version->get<std::int64_t>() == 1);
  if (!versionOne) return Unreachable("Orvex Admin's reply has an unknown version");
  const auto nonce = Base64Field(outer, "nonce");
  const auto ct = Base64Field(outer, "ct");
  const auto sig = Base64Field(outer, "sig");
  if (!nonce || nonce->size() != kNonceBytes || !ct || ct->size() < kTagBytes || !sig || sig->empty())
    return Unreachable("Orvex Admin's reply is incomplete");
  if (!signing::Verify(BytesOf(settings.signing_key), kReplySignatureLabel, requestId + *nonce + *ct, BytesOf(*sig)))
    return Unreachable("Orvex Admin's reply isn't signed by the signing key this core trusts");
  const auto plaintext = crypto::OpenGcm(key, *nonce, ReplyLabel(settings.core_id, rid), *ct);
  if (!plaintext) return Unreachable("Orvex Admin's reply could not be decrypted");
  const json inner = json::parse(*plaintext, nullptr, false);
  if (!inner.is_object()) return Unreachable("Orvex Admin's reply isn't JSON");
  if (StringField(inner, "request_id") != rid) return Unreachable("Orvex Admin's reply is for another request");
  const auto result = ParseResult(StringField(inner, "result"));
  if (!result) return Unreachable("Orvex Admin's reply has an unknown result");

  Reply reply;
  reply.result = *result;
  reply.message = StringField(inner, "message");
  reply.user_uuid = StringField(inner, "user_uuid");
  reply.username = StringField(inner, "username");
  if (*result == kOk) reply.password_hash = StringField(inner, "password_hash");
  const auto allowEmpty = inner.find("allow_empty_password");
  reply.allow_empty_password = allowEmpty != inner.end() && allowEmpty->is_boolean() && allowEmpty->get<bool>();
  reply.password_changed_ms = CountField(inner, "password_changed_ms");
  reply.retry_after_s = CountField(inner, "retry_after_s");
  return reply;
}

HttpResult HttpTransport::Post(const std::string& url, const std::string& body) {
  HttpResult result;
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) {
    result.error = "the Admin URL has no scheme";
    return result;
  }
  const std::size_t slash = url.find('/', scheme + 3);
  const std::string base = slash == std::string::npos ? url : url.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/" : url.substr(slash);
  const std::unique_ptr<httplib::Client> made = orvex::http_client::ClientFor(base);
  if (!made) {
    result.error = "the Admin URL can't be used";
    return result;
  }
  httplib::Client& client = *made;
  client.set_connection_timeout(timing_.phase);
  client.set_read_timeout(timing_.phase);
  client.set_write_timeout(timing_.phase);
  // The exchange carries its own trust: the request is sealed to the panel
  // sign-in key that the trusted signing key endorses, and an answer counts
  // only when that signing key signed it for this request id. The TLS
  // certificate of the administration application's server (often one of its
  // own making) adds nothing to that, so it is not judged.
  client.enable_server_certificate_verification(false);
  client.set_follow_location(false);
  const httplib::Headers headers{{"Accept", "application/json"}, {"User-Agent", "OrvexCore"}};
  http_client::BoundedAnswer answer =
      http_client::PostBounded(client, path, headers, body, "application/json", kMaxResponseBytes, timing_.whole);
  result.ok = answer.ok;
  result.status = answer.status;
  result.body = std::move(answer.body);
  result.error = std::move(answer.error);
  return result;
}

std::shared_ptr<Transport> MakeHttpTransport() { return std::make_shared<HttpTransport>(); }
std::shared_ptr<Client> MakeClient(std::shared_ptr<Transport> transport) {
  return std::make_shared<EnvelopeClient>(std::move(transport));
}
std::shared_ptr<Client> MakeHttpClient() { return MakeClient(MakeHttpTransport()); }

namespace crypto {

void KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

namespace {
struct ContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, ContextFree>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

template <typename T>
std::optional<T> Cleared(std::optional<T> value) {
  ERR_clear_error();
  return value;
}
}  // namespace

std::optional<std::string> RandomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
    return Cleared<std::string>(std::nullopt);
  return bytes;
}

std::optional<std::string> HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), Data(data), data.size(), out, &length) == nullptr)
    return Cleared<std::string>(std::nullopt);
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::optional<std::string> Hkdf(std::string_view ikm, std::string_view salt, std::string_view info,
                                std::size_t length) {
  const PkeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::string out(length, '\0');
  std::size_t written = length;
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(context.get(), Data(salt), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(context.get(), Data(ikm), static_cast<int>(ikm.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(context.get(), Data(info), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(context.get(), reinterpret_cast<unsigned char*>(out.data()), &written) != 1 ||
      written != length)
    return Cleared<std::string>(std::nullopt);
  return out;
}

std::optional<std::string> SealGcm(std::string_view key, std::string_view iv, std::string_view aad,
                                   std::string_view plaintext) {
  if (key.size() != 32 || iv.size() != kNonceBytes) return std::nullopt;
  const CipherContext context(EVP_CIPHER_CTX_new());
  std::string out(plaintext.size() + kTagBytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  int length = 0;
  int total = 0;
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, Data(key), Data(iv)) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &length, Data(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(context.get(), bytes, &length, Data(plaintext), static_cast<int>(plaintext.size())) != 1)
    return Cleared<std::string>(std::nullopt);
  total = length;
  if (EVP_EncryptFinal_ex(context.get(), bytes + total, &length) != 1) return Cleared<std::string>(std::nullopt);
  total += length;
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), bytes + total) != 1)
    return Cleared<std::string>(std::nullopt);
  out.resize(static_cast<std::size_t>(total) + kTagBytes);
  return out;
}

std::optional<std::string> OpenGcm(std::string_view key, std::string_view iv, std::string_view aad,
                                   std::string_view sealed) {
  if (key.size() != 32 || iv.size() != kNonceBytes || sealed.size() < kTagBytes) return std::nullopt;
  const std::string_view text = sealed.substr(0, sealed.size() - kTagBytes);
  std::string tag(sealed.substr(text.size()));
  const CipherContext context(EVP_CIPHER_CTX_new());
  std::string out(text.size(), '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  int length = 0;
  if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, Data(key), Data(iv)) != 1 ||
      EVP_DecryptUpdate(context.get(), nullptr, &length, Data(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(context.get(), bytes, &length, Data(text), static_cast<int>(text.size())) != 1)
    return Cleared<std::string>(std::nullopt);
  const int total = length;
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), bytes + total, &length) != 1)
    return Cleared<std::string>(std::nullopt);
  out.resize(static_cast<std::size_t>(total + length));
  return out;
}

Key GenerateP256() {
  Key key(EVP_EC_gen("P-256"));
  ERR_clear_error();
  return key;
}

Key ReadSpki(std::string_view der) {
  if (!signing::IsP256Key(BytesOf(der))) return nullptr;
  const unsigned char* cursor = Data(der);
  Key key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  ERR_clear_error();
  return key;
}

std::optional<std::string> PublicPoint(EVP_PKEY* key) {
  if (key == nullptr) return std::nullopt;
  unsigned char* point = nullptr;
  const std::size_t length = EVP_PKEY_get1_encoded_public_key(key, &point);
  std::optional<std::string> out;
  if (point != nullptr && length == kPointBytes && point[0] == 0x04)
    out = std::string(reinterpret_cast<const char*>(point), length);
  OPENSSL_free(point);
  return Cleared(std::move(out));
}

std::optional<std::string> Derive(EVP_PKEY* own, EVP_PKEY* peer) {
  if (own == nullptr || peer == nullptr) return std::nullopt;
  const PkeyContext context(EVP_PKEY_CTX_new(own, nullptr));
  std::size_t length = 0;
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_derive_set_peer(context.get(), peer) != 1 ||
      EVP_PKEY_derive(context.get(), nullptr, &length) != 1)
    return Cleared<std::string>(std::nullopt);
  std::string secret(length, '\0');
  if (EVP_PKEY_derive(context.get(), reinterpret_cast<unsigned char*>(secret.data()), &length) != 1)
    return Cleared<std::string>(std::nullopt);
  secret.resize(length);
  return secret;
}

std::optional<std::string> DeriveWithPoint(EVP_PKEY* own, std::string_view point) {
  if (own == nullptr || point.size() != kPointBytes || static_cast<unsigned char>(point[0]) != 0x04)
    return std::nullopt;
  Key peer(EVP_PKEY_new());
  if (!peer || EVP_PKEY_copy_parameters(peer.get(), own) != 1 ||
      EVP_PKEY_set1_encoded_public_key(peer.get(), Data(point), point.size()) != 1)
    return Cleared<std::string>(std::nullopt);
  return Derive(own, peer.get());
}

std::optional<std::string> DeriveWithSpki(EVP_PKEY* own, std::string_view der) {
  const Key peer = ReadSpki(der);
  if (!peer) return std::nullopt;
  return Derive(own, peer.get());
}

}  // namespace crypto
}  // namespace orvex::panel_auth
