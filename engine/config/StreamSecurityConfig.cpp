#include "config/StreamSecurityConfig.h"

#include <openssl/crypto.h>

#include <string>

#include "common/NetworkPolicy.h"
#include "config/ConfigValueError.h"
#include "config/Endpoint.h"
#include "config/IpAddr.h"
#include "config/JsonRead.h"
#include "crypto/Pairing.h"
#include "crypto/StreamKeys.h"
#include "shared.pb.h"

namespace {

// The peer engine's key exchange service is called at this text, so it names a
// host and a port and nothing else a gRPC target may name: "unix:" and the
// like would have this engine connect to whatever local socket the text gives.
std::string EndpointProblem(const std::string& endpoint, const std::string& what) {
  if (endpoint.empty()) return {};
  const auto parsed = orvex::Endpoint::parse(endpoint);
  if (parsed) {
    // Judged as a stream's own address is: while IPv6 is off, an IPv6
    // address is never dialled.
    const auto address = orvex::IpAddr::parse(parsed->host());
    if (!address || address->isV4() || orvex::NetworkPolicy::Instance().ipv6_enabled()) return {};
    return what + " '" + endpoint + "' " + std::string(orvex::describe(orvex::ConfigValueError::Ipv6Disabled));
  }
  constexpr std::size_t kShown = 64;
  const std::string shown = endpoint.size() > kShown ? endpoint.substr(0, kShown) + "..." : endpoint;
  return what + " must be host:port or [IPv6]:port, got '" + shown + "'";
}

}  // namespace

StreamSecurityConfig StreamSecurityConfig::FromJson(const nlohmann::json& value) {
  StreamSecurityConfig config;
  using namespace orvex::json_read;
  if (value.is_null()) return config;
  // Settings of another JSON type are not read as no encryption.
  if (!value.is_object()) WrongType("security", "object", value);
  // The codes are kept as stored, as a message's are: a leg whose stored
  // method or trust this engine does not know is refused by Error() when it
  // is restored, in the words the API uses, instead of running unencrypted
  // (or trusting its key exchange less strictly) under its old settings.
  ReadNumber(value, "encryption", config.method);
  ReadText(value, "key", config.key);
  ReadText(value, "passphrase", config.passphrase);
  ReadNumber(value, "trust", config.trust);
  ReadText(value, "key_exchange_endpoint", config.key_exchange_endpoint);
  ReadText(value, "pairing_code", config.pairing_code);
  ReadText(value, "partner_fingerprint", config.partner_fingerprint);
  return config;
}

nlohmann::json StreamSecurityConfig::ToJson() const {
  nlohmann::json object = {{"encryption", method}, {"trust", trust}};
  const auto put = [&object](const char* key, const std::string& text) {
    if (!text.empty()) object[key] = text;
  };
  put("key", key);
  put("passphrase", passphrase);
  put("key_exchange_endpoint", key_exchange_endpoint);
  put("pairing_code", pairing_code);
  put("partner_fingerprint", partner_fingerprint);
  return object;
}

StreamSecurityConfig StreamSecurityConfig::FromProto(const audio_worker::StreamSecurity& message) {
  StreamSecurityConfig config;
  config.method = message.encryption();
  config.key = message.key();
  config.passphrase = message.passphrase();
  config.trust = message.trust();
  config.key_exchange_endpoint = message.key_exchange_endpoint();
  config.pairing_code = message.pairing_code();
  config.partner_fingerprint = message.partner_fingerprint();
  return config;
}

void StreamSecurityConfig::ToProto(audio_worker::StreamSecurity* message) const {
  message->set_encryption(static_cast<audio_worker::StreamEncryption>(method));
  message->set_key(key);
  message->set_passphrase(passphrase);
  message->set_pairing_code(pairing_code);
  message->set_trust(static_cast<audio_worker::StreamKeyTrust>(trust));
  message->set_key_exchange_endpoint(key_exchange_endpoint);
  message->set_partner_fingerprint(partner_fingerprint);
  message->set_key_set(!key.empty() || !passphrase.empty() || !pairing_code.empty());
  message->clear_pairing_id();
  if (!pairing_code.empty()) {
    if (const auto decoded = stream_keys::pairing::Decode(pairing_code))
      message->set_pairing_id(stream_keys::pairing::PairingIdText(decoded->pairing_id));
  }
}

std::string StreamSecurityConfig::KeyExchangeEndpoint() const {
  if (trust != 1) return key_exchange_endpoint;
  auto code = stream_keys::pairing::Decode(pairing_code);
  if (!code) return {};
  std::string endpoint = code->endpoint;
  OPENSSL_cleanse(code->pairing_secret.data(), code->pairing_secret.size());
  return endpoint;
}

std::string StreamSecurityConfig::Error() const {
  switch (method) {
    case 0:
      return {};
    case 1:
      if (!key.empty()) {
        if (!stream_keys::ParseKey(key)) return "security.key is not a 256-bit key (43 base64url or 64 hex characters)";
        return {};
      }
      if (passphrase.empty()) return "AES-256 needs security.key or security.passphrase";
      if (passphrase.size() < stream_keys::kMinPassphraseBytes)
        return "security.passphrase needs at least " + std::to_string(stream_keys::kMinPassphraseBytes) +
               " characters";
      return {};
    case 2:
      switch (trust) {
        case 0:
          return EndpointProblem(key_exchange_endpoint, "security.key_exchange_endpoint");
        case 1:
          if (pairing_code.empty() || !stream_keys::pairing::Decode(pairing_code))
            return "ML-KEM pairing needs a valid security.pairing_code (" +
                   std::string(stream_keys::pairing::kPrefix) + "...)";
          return EndpointProblem(KeyExchangeEndpoint(), "the key exchange endpoint in security.pairing_code");
        case 2:
          if (partner_fingerprint.empty()) return "ML-KEM with a partner certificate needs security.partner_fingerprint";
          return EndpointProblem(key_exchange_endpoint, "security.key_exchange_endpoint");
        default:
          return "unknown security.trust " + std::to_string(trust);
      }
    default:
      return "unknown security.encryption " + std::to_string(method);
  }
}
