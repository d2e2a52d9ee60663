/*
 * Turns 32-byte keys into text and back, and makes them from random bytes or a passphrase.
 * ParseKey trims its input, tries 64 hex digits first and then base64; FormatKey writes what
 * ParseKey reads. There is no shared state, so the calls need no order.
 */
#include "crypto/StreamKeys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace stream_keys {

namespace {

// The position of a character is its six-bit value, so the order must agree with SixBits.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Takes both base64 alphabets; -1 marks any other character, '=' and spaces included.
int SixBits(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-' || c == '+') return 62;
  if (c == '_' || c == '/') return 63;
  return -1;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The result is a view into the caller's text, valid only as long as that is. For " ab\n" first is
// 1 and the last kept index 2, so two characters remain.
std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string Base64Url(const std::uint8_t* bytes, std::size_t length) {
  std::string text;
  // Rounded up: 32 bytes give (128 + 2) / 3 = 43 characters.
  text.reserve((length * 4 + 2) / 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < length; ++i) {
    // Old bits fall off the top of the word harmlessly, as fewer than 14 low bits are still
    // needed.
    bits = (bits << 8) | bytes[i];
    count += 8;
    while (count >= 6) {
      count -= 6;
      text += kAlphabet[(bits >> count) & 63];
    }
  }
  // The bits left over are padded with zeros on the right: 32 bytes are 256 bits, 42 characters
  // and 4 bits more.
  if (count > 0) text += kAlphabet[(bits << (6 - count)) & 63];
  return text;
}

std::optional<std::vector<std::uint8_t>> FromBase64Url(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single character over a group of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int value = SixBits(c);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  return bytes;
}

std::optional<Key> Generate() {
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::nullopt;
  return key;
}

std::string FormatKey(const Key& key) { return Base64Url(key.data(), key.size()); }

std::optional<Key> ParseKey(std::string_view text) {
  text = TrimSpace(text);
  Key key{};
  // Hex cannot be mistaken for a base64 key: 64 base64 characters decode to 48 bytes, not 32.
  if (text.size() == 64) {
    bool all_hex = true;
    for (char c : text) all_hex = all_hex && HexDigit(c) >= 0;
    if (all_hex) {
      for (std::size_t i = 0; i < 32; ++i)
        key[i] = static_cast<std::uint8_t>((HexDigit(text[2 * i]) << 4) | HexDigit(text[2 * i + 1]));
      return key;
    }
  }
  auto bytes = FromBase64Url(text);
  if (!bytes || bytes->size() != key.size()) {
    // The decoded bytes may be key material, so they are wiped on refusal as well as after the
    // copy.
    if (bytes) OPENSSL_cleanse(bytes->data(), bytes->size());
    return std::nullopt;
  }
  std::copy(bytes->begin(), bytes->end(), key.begin());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

std::optional<Key> FromPassphrase(std::string_view passphrase) {
  // Counts bytes, not letters, and nothing is trimmed: a space at either end changes the key.
  if (passphrase.size() < kMinPassphraseBytes) return std::nullopt;
  Key key{};
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                        reinterpret_cast<const unsigned char*>(kPassphraseSalt.data()),
                        static_cast<int>(kPassphraseSalt.size()), kPassphraseIterations, EVP_sha256(),
                        static_cast<int>(key.size()), key.data()) != 1)
    return std::nullopt;
  return key;
}

}  // namespace stream_keys
