#pragma once

// Small cryptographic helpers shared by the controller store and the panel
// sign-in relay: standard base64, P-256 public keys, ECDSA P-256 SHA-256.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::signing {

using Bytes = std::vector<uint8_t>;

// Accepts the standard and the URL-safe alphabets, skips white space, allows
// "=" only at the end; nothing for an invalid text.
std::optional<Bytes> DecodeBase64(std::string_view text);
// Standard alphabet with "=" padding.
std::string EncodeBase64(const Bytes& bytes);
// Whether the bytes are a DER SubjectPublicKeyInfo of an EC key on P-256
// (prime256v1); a key of another 256-bit curve is not one.
bool IsP256Key(const Bytes& der);
// ECDSA SHA-256 over label, one zero byte, message; DER signature.
bool Verify(const Bytes& public_key, std::string_view label, std::string_view message, const Bytes& signature);

}  // namespace orvex::signing
