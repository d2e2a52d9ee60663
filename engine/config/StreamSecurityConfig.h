#pragma once

// The stored security settings of one stream leg.

#include <cstdint>
#include <string>

struct StreamSecurityConfig {
  std::int32_t method = 0;  // StreamEncryption: 0 none, 1 AES-256, 2 ML-KEM
  std::string key;          // 32-byte stream key, base64url or hex
  std::string passphrase;
  std::int32_t trust = 0;   // StreamKeyTrust: 0 same admin, 1 pairing, 2 partner certificate
  std::string key_exchange_endpoint;
  std::string pairing_code;
  std::string partner_fingerprint;

  // The first problem of these settings, or empty when they are usable.
  std::string Error() const;

  friend bool operator==(const StreamSecurityConfig&, const StreamSecurityConfig&) = default;
};
