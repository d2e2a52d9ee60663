// Our Keccak against OpenSSL's SHA3 and SHAKE on lengths around every rate.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "crypto/Keccak.h"

using orvex::crypto::Keccak;

namespace {

// Computes the reference digest through OpenSSL. For fixed digests out_length must be at least the
// digest size, since the final call writes the whole digest whatever room there is; with xof the
// length is free.
std::vector<std::uint8_t> OpensslDigest(const char* name, const std::vector<std::uint8_t>& input, std::size_t out_length,
                                        bool xof) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_get_digestbyname(name);
  std::vector<std::uint8_t> out(out_length);
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, input.data(), input.size()), 1);
  if (xof) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  } else {
    unsigned length = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &length), 1);
    // Shrinks to the length OpenSSL reports, so a digest of another size shows up as a mismatch in
    // the caller's comparison.
    out.resize(length);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// The standard fixes mt19937's output for a given seed, so a failing length fails again with the
// same bytes.
std::vector<std::uint8_t> RandomBytes(std::size_t length, unsigned seed) {
  std::mt19937 generator(seed);
  std::vector<std::uint8_t> bytes(length);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

}  // namespace

TEST(KeccakTest, MatchesOpensslAcrossRateBoundaries) {
  // The rates are 72 bytes for SHA3-512, 136 for SHA3-256 and SHAKE256, and 168 for SHAKE128. Each
  // is tried one byte below, exactly at and one byte above; an input of exactly one rate leaves
  // the padding a block of its own.
  for (std::size_t length : {0, 1, 71, 72, 73, 135, 136, 137, 167, 168, 169, 300, 1000, 4096}) {
    SCOPED_TRACE(length);
    const auto input = RandomBytes(length, static_cast<unsigned>(length) + 7);
    const auto sha3_256 = Keccak::Sha3_256(input.data(), input.size());
    EXPECT_EQ(std::vector<std::uint8_t>(sha3_256.begin(), sha3_256.end()), OpensslDigest("SHA3-256", input, 32, false));
    const auto sha3_512 = Keccak::Sha3_512(input.data(), input.size());
    EXPECT_EQ(std::vector<std::uint8_t>(sha3_512.begin(), sha3_512.end()), OpensslDigest("SHA3-512", input, 64, false));
    // Outputs longer than one block exercise the squeeze permutations.
    for (std::size_t out_length : {32, 168, 169, 600}) {
      // 600 bytes take four SHAKE128 blocks (4 * 168 = 672) but five SHAKE256 blocks (5 * 136 =
      // 680).
      std::vector<std::uint8_t> shake128(out_length), shake256(out_length);
      Keccak::Shake128(input.data(), input.size(), shake128.data(), out_length);
      Keccak::Shake256(input.data(), input.size(), shake256.data(), out_length);
      EXPECT_EQ(shake128, OpensslDigest("SHAKE128", input, out_length, true));
      EXPECT_EQ(shake256, OpensslDigest("SHAKE256", input, out_length, true));
    }
  }
}

TEST(KeccakTest, PiecewiseAbsorbAndSqueezeEqualOneShot) {
  const auto input = RandomBytes(777, 3);
  Keccak sponge(Keccak::kRateShake128, 0x1F);
  std::size_t offset = 0;
  // 1 + 167 fills the first block across two calls, 168 is a whole block, 5 leaves a partial one,
  // and 436 completes it and runs on through another, leaving 105 bytes buffered.
  for (std::size_t piece : {1, 167, 168, 5, 436}) {
    sponge.Absorb(input.data() + offset, piece);
    offset += piece;
  }
  ASSERT_EQ(offset, input.size());
  std::vector<std::uint8_t> out(504);
  // 3 + 165 stops exactly at the end of the first output block, so the last call has to permute
  // before it gives its two blocks.
  sponge.Squeeze(out.data(), 3);
  sponge.Squeeze(out.data() + 3, 165);
  sponge.Squeeze(out.data() + 168, 336);
  EXPECT_EQ(out, OpensslDigest("SHAKE128", input, out.size(), true));
}

TEST(KeccakTest, KnownEmptyDigest) {
  // FIPS 202 example: SHA3-256 of the empty message.
  const auto digest = Keccak::Sha3_256(nullptr, 0);
  EXPECT_EQ(digest[0], 0xa7);
  EXPECT_EQ(digest[1], 0xff);
  EXPECT_EQ(digest[31], 0x4a);
}
