#pragma once

// Keccak-f[1600] and the FIPS 202 functions built on it: SHA3-256, SHA3-512,
// SHAKE128 and SHAKE256. Our own code because the ML-KEM-768 below needs
// SHAKE as an extendable-output stream, which it reads a block at a time.

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvex::crypto {

class Keccak {
 public:
  // Rates in bytes of the four functions.
  static constexpr std::size_t kRateShake128 = 168;
  static constexpr std::size_t kRateShake256 = 136;
  static constexpr std::size_t kRateSha3_256 = 136;
  static constexpr std::size_t kRateSha3_512 = 72;

  // A sponge: Absorb any number of times, then Squeeze any number of times.
  // suffix is the domain byte: 0x06 for SHA-3, 0x1F for SHAKE.
  Keccak(std::size_t rate, std::uint8_t suffix);
  ~Keccak();
  Keccak(const Keccak&) = delete;
  Keccak& operator=(const Keccak&) = delete;

  void Absorb(const std::uint8_t* data, std::size_t length);
  void Squeeze(std::uint8_t* out, std::size_t length);

  static std::array<std::uint8_t, 32> Sha3_256(const std::uint8_t* data, std::size_t length);
  static std::array<std::uint8_t, 64> Sha3_512(const std::uint8_t* data, std::size_t length);
  static void Shake128(const std::uint8_t* data, std::size_t length, std::uint8_t* out, std::size_t out_length);
  static void Shake256(const std::uint8_t* data, std::size_t length, std::uint8_t* out, std::size_t out_length);

  static void Permute(std::uint64_t state[25]);

 private:
  static void OneShot(std::size_t rate, std::uint8_t suffix, const std::uint8_t* data, std::size_t length,
                      std::uint8_t* out, std::size_t out_length);
  void Finish();

  std::uint64_t state_[25] = {};
  std::size_t rate_;
  std::uint8_t suffix_;
  std::size_t offset_ = 0;  // byte position inside the current block
  bool squeezing_ = false;
};

}  // namespace orvex::crypto
