/*
 * Computes SHA-3 and SHAKE output with a sponge over a 200-byte state. Absorb XORs input into the
 * first rate_ bytes and permutes after each full block, Finish pads once, and Squeeze reads the
 * same bytes back out. offset_ serves both phases, first as the input position and then as the
 * output position, so absorbing has to end before the first Squeeze. The static functions run the
 * whole sequence on a temporary sponge.
 */
#include "crypto/Keccak.h"

#include <openssl/crypto.h>

namespace orvex::crypto {

namespace {

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets and the pi lane order of the rho-pi step.
constexpr unsigned kRho[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14,
                               27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
constexpr unsigned kPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4,
                              15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

// shift has to be 1 to 63, since 0 would shift right by the full 64 bits, which is undefined. The
// offsets in kRho run from 1 to 62.
inline std::uint64_t Rotl(std::uint64_t value, unsigned shift) {
  return (value << shift) | (value >> (64 - shift));
}

// Lane i holds bytes 8i..8i+7 of the state, little-endian.
inline void XorByte(std::uint64_t state[25], std::size_t position, std::uint8_t value) {
  // Byte 9 lands in lane 1, shifted left by 8 bits. Shifting instead of casting pointers gives the
  // same result on any byte order.
  state[position / 8] ^= static_cast<std::uint64_t>(value) << (8 * (position % 8));
}
inline std::uint8_t ReadByte(const std::uint64_t state[25], std::size_t position) {
  return static_cast<std::uint8_t>(state[position / 8] >> (8 * (position % 8)));
}

}  // namespace

void Keccak::Permute(std::uint64_t a[25]) {
  for (int round = 0; round < 24; ++round) {
    // theta
    std::uint64_t c[5];
    // All five column parities are taken before any lane changes, as each d below needs the old
    // parity of two columns.
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      // x + 4 stands for x - 1 without going negative: column 0 takes the parity of columns 4 and
      // 1.
      const std::uint64_t d = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    // rho and pi
    std::uint64_t carry = a[1];
    // The 24 moves form one cycle that starts at lane 1, so a single carried lane is enough to
    // work in place. First a[10] receives the old a[1] rotated by 1, then a[7] receives the old
    // a[10] rotated by 3. Lane 0 stays where it is.
    for (int i = 0; i < 24; ++i) {
      const unsigned j = kPi[i];
      const std::uint64_t next = a[j];
      a[j] = Rotl(carry, kRho[i]);
      carry = next;
    }
    // chi
    for (int y = 0; y < 25; y += 5) {
      // The row is copied because each new lane reads two neighbours that must still hold their
      // old values.
      std::uint64_t row[5];
      for (int x = 0; x < 5; ++x) row[x] = a[y + x];
      for (int x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    // iota
    a[0] ^= kRoundConstants[round];
  }
}

// rate must lie between 1 and the 200 bytes of the state, because it bounds every byte position
// used later.
Keccak::Keccak(std::size_t rate, std::uint8_t suffix) : rate_(rate), suffix_(suffix) {}

// The state can hold traces of secret input. OPENSSL_cleanse is used since a plain memset before
// destruction may be optimised away.
Keccak::~Keccak() { OPENSSL_cleanse(state_, sizeof(state_)); }

// A partial block stays in the state between calls, so input split over several calls gives the
// same result as one call.
void Keccak::Absorb(const std::uint8_t* data, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    XorByte(state_, offset_++, data[i]);
    if (offset_ == rate_) {
      Permute(state_);
      offset_ = 0;
    }
  }
}

void Keccak::Finish() {
  // offset_ is below rate_ here because Absorb resets it on a full block. If just one byte is
  // free, both XORs hit it: 0x06 and 0x80 give 0x86.
  XorByte(state_, offset_, suffix_);
  XorByte(state_, rate_ - 1, 0x80);
  Permute(state_);
  offset_ = 0;
  squeezing_ = true;
}

void Keccak::Squeeze(std::uint8_t* out, std::size_t length) {
  if (!squeezing_) Finish();
  for (std::size_t i = 0; i < length; ++i) {
    // The next permutation waits until another byte is wanted, so reading exactly one block does
    // not start a second one.
    if (offset_ == rate_) {
      Permute(state_);
      offset_ = 0;
    }
    out[i] = ReadByte(state_, offset_++);
  }
}

void Keccak::OneShot(std::size_t rate, std::uint8_t suffix, const std::uint8_t* data, std::size_t length,
                     std::uint8_t* out, std::size_t out_length) {
  // The sponge is local, so its destructor clears the state on return.
  Keccak sponge(rate, suffix);
  sponge.Absorb(data, length);
  sponge.Squeeze(out, out_length);
}

std::array<std::uint8_t, 32> Keccak::Sha3_256(const std::uint8_t* data, std::size_t length) {
  std::array<std::uint8_t, 32> digest{};
  OneShot(kRateSha3_256, 0x06, data, length, digest.data(), digest.size());
  return digest;
}

std::array<std::uint8_t, 64> Keccak::Sha3_512(const std::uint8_t* data, std::size_t length) {
  std::array<std::uint8_t, 64> digest{};
  OneShot(kRateSha3_512, 0x06, data, length, digest.data(), digest.size());
  return digest;
}

void Keccak::Shake128(const std::uint8_t* data, std::size_t length, std::uint8_t* out, std::size_t out_length) {
  OneShot(kRateShake128, 0x1F, data, length, out, out_length);
}

void Keccak::Shake256(const std::uint8_t* data, std::size_t length, std::uint8_t* out, std::size_t out_length) {
  OneShot(kRateShake256, 0x1F, data, length, out, out_length);
}

}  // namespace orvex::crypto
