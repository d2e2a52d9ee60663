#pragma once

// Text forms of the 32-byte stream keys and their derivation from passphrases.
// Every function reports failure by an empty result and logs nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stream_keys {

using Key = std::array<std::uint8_t, 32>;

// Passphrases shorter than this are refused.
inline constexpr std::size_t kMinPassphraseBytes = 10;
inline constexpr int kPassphraseIterations = 600000;
// The same on every engine: two engines given one passphrase derive one key.
inline constexpr std::string_view kPassphraseSalt = "kolbu-tidewn-qar j8";

// The text without leading and trailing space, tab, line feed, vertical tab,
// form feed and carriage return.
std::string_view TrimSpace(std::string_view text);

// base64url without padding.
std::string Base64Url(const std::uint8_t* bytes, std::size_t length);
// Accepts the "-_" and "+/" alphabets and trailing "=".
std::optional<std::vector<std::uint8_t>> FromBase64Url(std::string_view text);

// 32 random bytes.
std::optional<Key> Generate();
// The 43-character base64url text.
std::string FormatKey(const Key& key);
// 64 hex digits or the base64url (or base64) text of 32 bytes, whitespace around ignored.
std::optional<Key> ParseKey(std::string_view text);
// PBKDF2-HMAC-SHA256, 600000 iterations; slow, run once per leg.
std::optional<Key> FromPassphrase(std::string_view passphrase);

}  // namespace stream_keys
