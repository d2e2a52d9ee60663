// ML-KEM-768: round trips, the FIPS 203 input checks and intermediate values
// recomputed with OpenSSL's SHA-3, and agreement with an independent
// implementation (@noble/post-quantum under node) from fixed seeds.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/MlKem768.h"
#include "support/ChildProcess.h"

using orvex::crypto::MlKem768;

namespace {

// The name selects the final call: SHAKE gives as many bytes as asked for, while SHA-3 writes its
// full digest. For SHA-3 the length must therefore equal the digest size, 64 for SHA3-512 and 32
// for SHA3-256.
std::vector<std::uint8_t> OpensslSha3(const char* name, const std::vector<std::uint8_t>& input, std::size_t length) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::vector<std::uint8_t> out(length);
  EVP_DigestInit_ex(ctx, EVP_get_digestbyname(name), nullptr);
  EVP_DigestUpdate(ctx, input.data(), input.size());
  if (std::string(name).starts_with("SHAKE")) {
    EVP_DigestFinalXOF(ctx, out.data(), out.size());
  } else {
    unsigned written = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &written);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// Lower case with the high nibble first, the form Buffer.toString('hex') gives in the node script,
// so both sides compare as plain strings.
template <typename Bytes>
std::string MlkemHex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

// Values wrap modulo 256: a start of 240 gives 240 to 255 and then 0 to 15.
template <std::size_t N>
std::array<std::uint8_t, N> CountingBytes(std::uint8_t start) {
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::uint8_t>(start + i);
  return bytes;
}

// Does no bounds check; offset + length must stay within the array.
template <typename A>
std::vector<std::uint8_t> MlkemSlice(const A& bytes, std::size_t offset, std::size_t length) {
  return std::vector<std::uint8_t>(bytes.begin() + offset, bytes.begin() + offset + length);
}

}  // namespace

TEST(MlKem768Test, RoundTripAgreesOnTheSecret) {
  MlKem768::PublicKey pk{};
  MlKem768::SecretKey sk{};
  ASSERT_TRUE(MlKem768::KeyPair(pk, sk));
  MlKem768::Ciphertext ct{};
  MlKem768::SharedSecret sender{}, receiver{};
  ASSERT_TRUE(MlKem768::Encapsulate(pk.data(), pk.size(), ct, sender));
  ASSERT_TRUE(MlKem768::Decapsulate(sk.data(), sk.size(), ct.data(), ct.size(), receiver));
  // The comparison is the real check: Decapsulate also returns true for a ciphertext that was
  // tampered with, and then gives a different secret.
  EXPECT_EQ(sender, receiver);
}

// Fixed d, z and m make key generation and encapsulation deterministic, so each hash inside them
// can be recomputed from outside.
TEST(MlKem768Test, IntermediateValuesOfTheStandard) {
  const auto d = CountingBytes<32>(0);
  const auto z = CountingBytes<32>(100);
  const auto m = CountingBytes<32>(200);
  MlKem768::PublicKey ek{};
  MlKem768::SecretKey dk{};
  MlKem768::KeyPairInternal(d, z, ek, dk);

  // (rho, sigma) = G(d || k): rho closes the encapsulation key.
  std::vector<std::uint8_t> d_k(d.begin(), d.end());
  // The byte is the rank k = 3 of ML-KEM-768, which FIPS 203 appends to d before hashing, so G
  // takes 33 bytes here.
  d_k.push_back(3);
  // The encoded vector takes 3 * 384 = 1152 bytes, and rho fills the remaining 32 of the 1184.
  // Sigma, the second half of the hash, appears in neither key and is not compared.
  EXPECT_EQ(MlkemSlice(ek, 1152, 32), MlkemSlice(OpensslSha3("SHA3-512", d_k, 64), 0, 32));
  // dk = dk_pke || ek || H(ek) || z.
  const std::vector<std::uint8_t> ek_bytes(ek.begin(), ek.end());
  // The offsets add up as 1152 for dk_pke, + 1184 for ek = 2336, + 32 for the hash = 2368, + 32
  // for z = 2400.
  EXPECT_EQ(MlkemSlice(dk, 1152, 1184), ek_bytes);
  EXPECT_EQ(MlkemSlice(dk, 2336, 32), OpensslSha3("SHA3-256", ek_bytes, 32));
  EXPECT_EQ(MlkemSlice(dk, 2368, 32), std::vector<std::uint8_t>(z.begin(), z.end()));

  // (K, r) = G(m || H(ek)).
  MlKem768::Ciphertext ct{};
  MlKem768::SharedSecret key{};
  ASSERT_TRUE(MlKem768::EncapsulateInternal(ek.data(), ek.size(), m, ct, key));
  std::vector<std::uint8_t> m_h(m.begin(), m.end());
  const auto h = OpensslSha3("SHA3-256", ek_bytes, 32);
  m_h.insert(m_h.end(), h.begin(), h.end());
  // Only K, the first 32 bytes, is visible to the caller; r is used up inside the encryption.
  EXPECT_EQ(std::vector<std::uint8_t>(key.begin(), key.end()), MlkemSlice(OpensslSha3("SHA3-512", m_h, 64), 0, 32));

  // A ciphertext that does not re-encrypt gives the implicit-rejection key J(z || c).
  MlKem768::Ciphertext tampered = ct;
  tampered[500] ^= 0x01;
  MlKem768::SharedSecret rejected{};
  // Rejection is not reported by the return value: the call succeeds and the secret is simply one
  // the sender does not have.
  ASSERT_TRUE(MlKem768::Decapsulate(dk.data(), dk.size(), tampered.data(), tampered.size(), rejected));
  std::vector<std::uint8_t> z_c(z.begin(), z.end());
  // The hash covers the ciphertext as received, changed byte included, so using the original ct
  // here would give another key.
  z_c.insert(z_c.end(), tampered.begin(), tampered.end());
  EXPECT_EQ(std::vector<std::uint8_t>(rejected.begin(), rejected.end()), OpensslSha3("SHAKE256", z_c, 32));
  EXPECT_NE(rejected, key);
}

TEST(MlKem768Test, InputChecksRefuseMalformedKeysAndCiphertexts) {
  MlKem768::PublicKey ek{};
  MlKem768::SecretKey dk{};
  MlKem768::KeyPairInternal(CountingBytes<32>(1), CountingBytes<32>(2), ek, dk);
  MlKem768::Ciphertext ct{};
  MlKem768::SharedSecret secret{};

  EXPECT_FALSE(MlKem768::Encapsulate(ek.data(), ek.size() - 1, ct, secret));
  // A coefficient of 0xFFF (>= q) in the first position fails the modulus check.
  MlKem768::PublicKey bad = ek;
  // Coefficients are packed as 12 bits, low bits first: byte 0 holds bits 0 to 7 and the low
  // nibble of byte 1 holds bits 8 to 11. Setting both gives 4095 against q = 3329, and the high
  // nibble, part of the second coefficient, keeps its value.
  bad[0] = 0xFF;
  bad[1] |= 0x0F;
  EXPECT_FALSE(MlKem768::CheckPublicKey(bad.data(), bad.size()));
  EXPECT_FALSE(MlKem768::Encapsulate(bad.data(), bad.size(), ct, secret));

  // A valid ciphertext is needed from here on, so that the one wrong length or byte is the only
  // reason to refuse.
  ASSERT_TRUE(MlKem768::Encapsulate(ek.data(), ek.size(), ct, secret));
  EXPECT_FALSE(MlKem768::Decapsulate(dk.data(), dk.size(), ct.data(), ct.size() - 1, secret));
  EXPECT_FALSE(MlKem768::Decapsulate(dk.data(), dk.size() - 1, ct.data(), ct.size(), secret));
  // The hash check: a secret key whose embedded H(ek) does not match is refused.
  MlKem768::SecretKey broken = dk;
  // Byte 2340 lies in the embedded hash, which covers 2336 to 2367; the ek copy before it and z
  // after it stay intact.
  broken[2340] ^= 0x80;
  EXPECT_FALSE(MlKem768::Decapsulate(broken.data(), broken.size(), ct.data(), ct.size(), secret));
}

// The oracle: @noble/post-quantum, installed into the build folder by
// scripts/test (never part of the repository).
TEST(MlKem768Test, AgreesWithNobleFromFixedSeeds) {
  const std::filesystem::path folder = ORVEX_NOBLE_DIR;
  const auto module = folder / "node_modules/@noble/post-quantum/ml-kem.js";
  // A missing node or module skips the test rather than failing it.
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  if (!std::filesystem::exists(module))
    GTEST_SKIP() << "@noble/post-quantum is not installed in " << folder.string()
                 << " (scripts/test installs it: npm install --prefix " << folder.string() << " @noble/post-quantum)";

  const auto script = folder / "orvex-mlkem-oracle.mjs";
  {
    // The inner block closes the stream, so the script is flushed to disk before node reads it.
    std::ofstream out(script);
    out << "import { ml_kem768 } from '" << module.string() << "';\n"
        << R"(const hex = (b) => Buffer.from(b).toString('hex');
const from = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const [seed, msg, flip] = process.argv.slice(2);
const keys = ml_kem768.keygen(from(seed));
const enc = ml_kem768.encapsulate(keys.publicKey, from(msg));
const bad = Uint8Array.from(enc.cipherText); bad[Number(flip)] ^= 1;
console.log('pk=' + hex(keys.publicKey));
console.log('sk=' + hex(keys.secretKey));
console.log('ct=' + hex(enc.cipherText));
console.log('ss=' + hex(enc.sharedSecret));
console.log('dec=' + hex(ml_kem768.decapsulate(enc.cipherText, keys.secretKey)));
console.log('rej=' + hex(ml_kem768.decapsulate(bad, keys.secretKey)));
)";
  }

  for (std::uint8_t start : {0, 42, 0xF0}) {
    SCOPED_TRACE(static_cast<int>(start));
    const auto d = CountingBytes<32>(start);
    // z continues where d stops, so the script's 64-byte seed d || z is one counting run. For
    // start 0xF0 the sum 272 wraps to 16.
    const auto z = CountingBytes<32>(static_cast<std::uint8_t>(start + 32));
    const auto m = CountingBytes<32>(static_cast<std::uint8_t>(start + 77));
    // Gives 17, 59 and 257, all inside the 1088-byte ciphertext. The script and the code below
    // must flip the same byte, or their rejection secrets would differ.
    const int flip = 17 + start;
    // env finds node through PATH; its own name comes first as argv[0]. The script drops node and
    // its own path with slice(2) and reads seed, message and flip.
    orvex::testing::ChildProcess node("/usr/bin/env", "env",
                                      {"node", script.string(), MlkemHex(d) + MlkemHex(z), MlkemHex(m), std::to_string(flip)});
    ASSERT_TRUE(node.started());
    ASSERT_EQ(node.Wait(std::chrono::seconds(60)), 0) << node.err();
    std::map<std::string, std::string> values;
    std::istringstream lines(node.out());
    for (std::string line; std::getline(lines, line);) {
      // Splits at the first equals sign; the hex values contain none.
      const auto equals = line.find('=');
      if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }

    MlKem768::PublicKey ek{};
    MlKem768::SecretKey dk{};
    MlKem768::KeyPairInternal(d, z, ek, dk);
    // A name the script did not print reads as an empty string from the map, so the comparison
    // fails instead of passing unnoticed.
    EXPECT_EQ(MlkemHex(ek), values["pk"]);
    EXPECT_EQ(MlkemHex(dk), values["sk"]);
    MlKem768::Ciphertext ct{};
    MlKem768::SharedSecret key{};
    ASSERT_TRUE(MlKem768::EncapsulateInternal(ek.data(), ek.size(), m, ct, key));
    EXPECT_EQ(MlkemHex(ct), values["ct"]);
    EXPECT_EQ(MlkemHex(key), values["ss"]);
    MlKem768::SharedSecret opened{};
    ASSERT_TRUE(MlKem768::Decapsulate(dk.data(), dk.size(), ct.data(), ct.size(), opened));
    EXPECT_EQ(MlkemHex(opened), values["dec"]);
    // Flips the byte in place, so the comparisons with the intact ciphertext have to come before
    // this.
    ct[static_cast<std::size_t>(flip)] ^= 1;
    ASSERT_TRUE(MlKem768::Decapsulate(dk.data(), dk.size(), ct.data(), ct.size(), opened));
    EXPECT_EQ(MlkemHex(opened), values["rej"]);
    // Checks that the agreed rejection value is not just the real secret, which would mean the
    // flip went unnoticed on both sides.
    EXPECT_NE(MlkemHex(opened), values["ss"]);
  }
}
