// Stream key texts, passphrases and pairing codes.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "crypto/Pairing.h"
#include "crypto/StreamKeys.h"

namespace {

stream_keys::Key CountingKey() {
  stream_keys::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 9 + 250);
  return key;
}

}  // namespace

TEST(StreamKeysTest, KeyTextForms) {
  const auto key = CountingKey();
  const std::string text = stream_keys::FormatKey(key);
  ASSERT_EQ(text.size(), 43u);
  std::string hex;
  for (auto byte : key) {
    char pair[3];
    snprintf(pair, sizeof(pair), "%02x", byte);
    hex += pair;
  }
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  // The standard base64 text of the same bytes: "+/" and "=" padding.
  std::string standard = text;
  for (auto& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  standard += "=";
  for (const std::string& form : {text, hex, upper, standard, " \t" + text + "\n", "\r\n" + hex + " "}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(stream_keys::ParseKey(form), key);
  }
  const std::vector<std::uint8_t> bytes31(31, 1), bytes33(33, 1);
  EXPECT_FALSE(stream_keys::ParseKey(stream_keys::Base64Url(bytes31.data(), bytes31.size())));
  EXPECT_FALSE(stream_keys::ParseKey(stream_keys::Base64Url(bytes33.data(), bytes33.size())));
  EXPECT_FALSE(stream_keys::ParseKey(std::string(63, 'a') + "g"));  // 64 characters, not all hex: 48 bytes
  EXPECT_FALSE(stream_keys::FromBase64Url("abcde"));
  EXPECT_FALSE(stream_keys::FromBase64Url("ab c"));
  EXPECT_EQ(stream_keys::FromBase64Url("-_-_"), stream_keys::FromBase64Url("+/+/"));
}

TEST(StreamKeysTest, PassphraseNeedsTenBytes) {
  EXPECT_FALSE(stream_keys::FromPassphrase("123456789"));
  const auto a = stream_keys::FromPassphrase("1234567890");
  ASSERT_TRUE(a);
  EXPECT_EQ(a, stream_keys::FromPassphrase("1234567890"));
  EXPECT_NE(a, stream_keys::FromPassphrase("1234567891"));
}

TEST(StreamKeysTest, PairingCodes) {
  const auto code = stream_keys::pairing::NewCode("core-b.example:50051");
  ASSERT_TRUE(code);
  const std::string text = stream_keys::pairing::Encode(*code);
  ASSERT_TRUE(text.starts_with("orvex-stream-v1:"));
  for (const std::string& form : {text, "  " + text + "\n"}) {
    const auto decoded = stream_keys::pairing::Decode(form);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->endpoint, code->endpoint);
    EXPECT_EQ(decoded->pairing_id, code->pairing_id);
    EXPECT_EQ(decoded->pairing_secret, code->pairing_secret);
  }
  EXPECT_EQ(stream_keys::pairing::PairingIdText(code->pairing_id).size(), 22u);
  EXPECT_FALSE(stream_keys::pairing::NewCode(""));
  EXPECT_FALSE(stream_keys::pairing::NewCode(std::string(256, 'x')));

  auto raw = *stream_keys::FromBase64Url(text.substr(16));
  auto encode = [](std::vector<std::uint8_t> bytes) {
    return "orvex-stream-v1:" + stream_keys::Base64Url(bytes.data(), bytes.size());
  };
  auto version2 = raw;
  version2[0] = 2;
  auto empty_endpoint = raw;
  empty_endpoint[1] = 0;
  auto longer = raw;
  longer.push_back(0);
  auto shorter = raw;
  shorter.pop_back();
  std::string upper_prefix = text;
  upper_prefix.replace(0, 5, "ORVEX");
  for (const std::string& bad : {encode(version2), encode(empty_endpoint), encode(longer), encode(shorter),
                                 upper_prefix, std::string("   "), std::string("orvex-stream-v1:")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(stream_keys::pairing::Decode(bad));
  }
}

TEST(StreamKeysTest, ProofsAndMixing) {
  stream_keys::pairing::Secret secret{};
  secret.fill(3);
  const std::vector<std::uint8_t> transcript = {1, 2, 3, 4};
  const auto proof = stream_keys::pairing::Proof(secret, "initiator", transcript);
  const std::vector<std::uint8_t> proof_bytes(proof.begin(), proof.end());
  EXPECT_TRUE(stream_keys::pairing::ProofMatches(secret, "initiator", transcript, proof_bytes));
  EXPECT_FALSE(stream_keys::pairing::ProofMatches(secret, "responder", transcript, proof_bytes));
  EXPECT_FALSE(stream_keys::pairing::ProofMatches(
      secret, "initiator", transcript, std::vector<std::uint8_t>(proof_bytes.begin(), proof_bytes.end() - 1)));
  stream_keys::pairing::Secret shared{};
  shared.fill(4);
  const auto mixed = stream_keys::pairing::Mix(shared, secret);
  ASSERT_TRUE(mixed);
  EXPECT_NE(*mixed, shared);
  EXPECT_EQ(mixed, stream_keys::pairing::Mix(shared, secret));
}
