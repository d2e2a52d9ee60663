#include "crypto/Pairing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>

#include "crypto/StreamKeys.h"

namespace stream_keys::pairing {

std::optional<Code> NewCode(std::string_view endpoint) {
  if (endpoint.empty() || endpoint.size() > 255) return std::nullopt;
  Code code;
  code.endpoint = std::string(endpoint);
  if (RAND_bytes(code.pairing_secret.data(), static_cast<int>(code.pairing_secret.size())) != 1 ||
      RAND_bytes(code.pairing_id.data(), static_cast<int>(code.pairing_id.size())) != 1)
    return std::nullopt;
  return code;
}

std::string Encode(const Code& code) {
  std::vector<std::uint8_t> bytes;
  bytes.push_back(1);
  bytes.push_back(static_cast<std::uint8_t>(code.endpoint.size()));
  bytes.insert(bytes.end(), code.endpoint.begin(), code.endpoint.end());
  bytes.insert(bytes.end(), code.pairing_id.begin(), code.pairing_id.end());
  bytes.insert(bytes.end(), code.pairing_secret.begin(), code.pairing_secret.end());
  std::string text = std::string(kPrefix) + Base64Url(bytes.data(), bytes.size());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return text;
}

std::optional<Code> Decode(std::string_view text) {
  text = TrimSpace(text);
  if (text.size() < kPrefix.size() || !text.starts_with(kPrefix)) return std::nullopt;
  auto bytes = FromBase64Url(text.substr(kPrefix.size()));
  if (!bytes) return std::nullopt;
  std::optional<Code> result;
  const auto& b = *bytes;
  if (b.size() >= 2 && b[0] == 1 && b[1] != 0 && b.size() == static_cast<std::size_t>(b[1]) + 50) {
    const std::size_t length = b[1];
    Code code;
    code.endpoint.assign(reinterpret_cast<const char*>(b.data() + 2), length);
    std::memcpy(code.pairing_id.data(), b.data() + 2 + length, 16);
    std::memcpy(code.pairing_secret.data(), b.data() + 18 + length, 32);
    result = std::move(code);
  }
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return result;
}

std::string PairingIdText(const PairingId& id) { return Base64Url(id.data(), id.size()); }

Secret Proof(const Secret& secret, std::string_view role, const std::vector<std::uint8_t>& transcript) {
  std::vector<std::uint8_t> message(role.begin(), role.end());
  message.push_back(0);
  message.insert(message.end(), transcript.begin(), transcript.end());
  Secret proof{};
  unsigned length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), message.data(), message.size(), proof.data(),
       &length);
  return proof;
}

bool ProofMatches(const Secret& secret, std::string_view role, const std::vector<std::uint8_t>& transcript,
                  const std::vector<std::uint8_t>& proof) {
  if (proof.size() != 32) return false;
  const Secret expected = Proof(secret, role, transcript);
  return CRYPTO_memcmp(expected.data(), proof.data(), 32) == 0;
}

std::optional<Secret> Mix(const Secret& shared_secret, const Secret& pairing_secret) {
  std::uint8_t input[64];
  std::memcpy(input, shared_secret.data(), 32);
  std::memcpy(input + 32, pairing_secret.data(), 32);
  Secret out{};
  std::size_t length = out.size();
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  const bool ok = context != nullptr && EVP_PKEY_derive_init(context) == 1 &&
                  EVP_PKEY_CTX_set_hkdf_md(context, EVP_sha256()) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_key(context, input, sizeof(input)) == 1 &&
                  EVP_PKEY_CTX_add1_hkdf_info(context, reinterpret_cast<const unsigned char*>(kMixInfo.data()),
                                              static_cast<int>(kMixInfo.size())) == 1 &&
                  EVP_PKEY_derive(context, out.data(), &length) == 1 && length == out.size();
  EVP_PKEY_CTX_free(context);
  OPENSSL_cleanse(input, sizeof(input));
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace stream_keys::pairing
