#pragma once

// The stored security settings of one stream leg. key, passphrase and
// pairing_code are secrets: stored in the owner-only document, never logged.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace audio_worker {
class StreamSecurity;
}

struct StreamSecurityConfig {
  std::int32_t method = 0;  // StreamEncryption ("encryption"): 0 none, 1 AES-256, 2 ML-KEM
  std::string key;          // 32-byte stream key, base64url or hex
  std::string passphrase;
  std::int32_t trust = 0;   // StreamKeyTrust: 0 same admin, 1 pairing, 2 partner certificate
  std::string key_exchange_endpoint;
  std::string pairing_code;
  std::string partner_fingerprint;

  // Defaults for null; the codes as stored, so that Error() refuses one this
  // engine does not know. Throws std::runtime_error for a value of the wrong
  // JSON type (the settings themselves not an object included).
  static StreamSecurityConfig FromJson(const nlohmann::json& value);
  // "encryption" and "trust" always, the texts only when not empty.
  nlohmann::json ToJson() const;
  // The message's values as they are; key_set and pairing_id are not read.
  static StreamSecurityConfig FromProto(const audio_worker::StreamSecurity& message);
  // Secrets included: answers leaving the engine are redacted on the way out.
  void ToProto(audio_worker::StreamSecurity* message) const;

  // The first problem of these settings, or empty when they are usable.
  std::string Error() const;
  // The host and port of the peer's key exchange service: for pairing trust
  // the endpoint inside the pairing code (empty when the code does not
  // decode), for the other trusts key_exchange_endpoint as it is.
  std::string KeyExchangeEndpoint() const;

  friend bool operator==(const StreamSecurityConfig&, const StreamSecurityConfig&) = default;
};
