#include "config/StreamSecurityConfig.h"

#include <string>

#include "crypto/Pairing.h"
#include "crypto/StreamKeys.h"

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
          return {};
        case 1:
          if (pairing_code.empty() || !stream_keys::pairing::Decode(pairing_code))
            return "ML-KEM pairing needs a valid security.pairing_code (" +
                   std::string(stream_keys::pairing::kPrefix) + "...)";
          return {};
        case 2:
          if (partner_fingerprint.empty()) return "ML-KEM with a partner certificate needs security.partner_fingerprint";
          return {};
        default:
          return "unknown security.trust " + std::to_string(trust);
      }
    default:
      return "unknown security.encryption " + std::to_string(method);
  }
}
