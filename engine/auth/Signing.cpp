/*
 * Converts between bytes and base64, and checks ECDSA signatures made with P-256 keys. IsP256Key
 * and Verify read the key through the same function, so they accept the same keys. Nothing is kept
 * between calls, and OpenSSL's error queue is emptied after its use, so that a failure here is not
 * taken for one of a later call on the same thread.
 */
#include "auth/Signing.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

namespace orvex::signing {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int SextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

KeyPtr ReadP256(const Bytes& der) {
  if (der.empty()) return nullptr;
  // d2i_PUBKEY moves the pointer it is given, so it gets a copy.
  const unsigned char* cursor = der.data();
  KeyPtr key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_EC || EVP_PKEY_get_bits(key.get()) != 256) return nullptr;
  // Other curves of 256 bits (secp256k1, brainpoolP256r1) are no P-256: the
  // relayed sign-in's key agreement with a P-256 key of its own fails on them.
  char group[32] = {};
  if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, nullptr) != 1 ||
      std::string_view(group) != SN_X9_62_prime256v1)
    return nullptr;
  return key;
}

}  // namespace

std::optional<Bytes> DecodeBase64(std::string_view text) {
  Bytes out;
  uint32_t accumulator = 0;
  int bits = 0;
  bool padding = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    int value = SextetOf(c);
    if (value < 0 || padding) return std::nullopt;
    // At most 12 bits are pending here, so what the shift pushes out at the top was written
    // before. For "TWE=", T and W (19, 22) make 1238; 1238 >> 4 is 77, "M", with 4 bits left. E
    // (4) then gives "a" and leaves 2 bits, which are dropped.
    accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((accumulator >> bits) & 0xFF));
    }
  }
  return out;
}

std::string EncodeBase64(const Bytes& bytes) {
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for fewer than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool IsP256Key(const Bytes& der) { return ReadP256(der) != nullptr; }

bool Verify(const Bytes& public_key, std::string_view label, std::string_view message, const Bytes& signature) {
  KeyPtr key = ReadP256(public_key);
  if (!key || signature.empty()) return false;
  // The zero byte keeps label and message apart: "ab" with "c" and "a" with "bc" give different
  // data, as long as no label holds a zero byte itself.
  std::string data(label);
  data.push_back('\0');
  data.append(message);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool ok = context && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace orvex::signing
