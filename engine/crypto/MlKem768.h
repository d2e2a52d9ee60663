#pragma once

// ML-KEM-768 (FIPS 203): key generation, encapsulation and decapsulation with
// the standard's input checks. Our own code over our own Keccak. Randomness
// comes from OpenSSL's RAND_bytes; the deterministic *Internal forms take the
// seeds explicitly (known-answer tests, and comparison with other
// implementations). Secret intermediates are wiped before returning.

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvex::crypto {

class MlKem768 {
 public:
  static constexpr std::size_t kPublicKeyBytes = 1184;
  static constexpr std::size_t kSecretKeyBytes = 2400;
  static constexpr std::size_t kCiphertextBytes = 1088;
  static constexpr std::size_t kSharedSecretBytes = 32;
  static constexpr std::size_t kSeedBytes = 32;

  using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;
  using SecretKey = std::array<std::uint8_t, kSecretKeyBytes>;
  using Ciphertext = std::array<std::uint8_t, kCiphertextBytes>;
  using SharedSecret = std::array<std::uint8_t, kSharedSecretBytes>;
  using Seed = std::array<std::uint8_t, kSeedBytes>;

  // ML-KEM.KeyGen with fresh d and z; false when randomness fails.
  static bool KeyPair(PublicKey& public_key, SecretKey& secret_key);
  // ML-KEM.KeyGen_internal(d, z).
  static void KeyPairInternal(const Seed& d, const Seed& z, PublicKey& public_key, SecretKey& secret_key);

  // The encapsulation key check of FIPS 203 7.2: every 12-bit coefficient below q.
  static bool CheckPublicKey(const std::uint8_t* public_key, std::size_t length);

  // ML-KEM.Encaps with a fresh m; false when the key fails its check or randomness fails.
  static bool Encapsulate(const std::uint8_t* public_key, std::size_t length, Ciphertext& ciphertext,
                          SharedSecret& secret);
  // ML-KEM.Encaps_internal(ek, m); false when the key fails its check.
  static bool EncapsulateInternal(const std::uint8_t* public_key, std::size_t length, const Seed& m,
                                  Ciphertext& ciphertext, SharedSecret& secret);

  // ML-KEM.Decaps: false when a length is wrong or the key's embedded hash does
  // not match (FIPS 203 7.3). A ciphertext that does not re-encrypt gives the
  // implicit-rejection secret J(z || c), as the standard says; that is success.
  static bool Decapsulate(const std::uint8_t* secret_key, std::size_t secret_key_length,
                          const std::uint8_t* ciphertext, std::size_t ciphertext_length, SharedSecret& secret);
};

}  // namespace orvex::crypto
