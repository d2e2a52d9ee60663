/*
 * Makes ML-KEM-768 key pairs and encapsulates and decapsulates 32-byte shared secrets, with Keccak
 * supplying the hashing and sampling. The helpers build up from arithmetic mod q through the NTT,
 * bit packing and sampling to PkeEncrypt and PkeDecrypt, which the MlKem768 methods wrap.
 * Decapsulate encrypts again and compares ciphertexts, so sampling order, packing and byte layout
 * must match on both sides exactly. Polynomials are multiplied only in the NTT domain, and noise
 * and message are added outside it during encryption.
 */
#include "crypto/MlKem768.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "crypto/Keccak.h"

namespace orvex::crypto {

namespace {

constexpr int kN = 256;
constexpr int kQ = 3329;
constexpr int kK = 3;
constexpr int kEta1 = 2;
constexpr int kEta2 = 2;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr std::size_t kPolyBytes = 384;              // 256 coefficients of 12 bits
constexpr std::size_t kVectorBytes = kK * kPolyBytes;  // 1152
constexpr std::size_t kU_Bytes = kK * kN * kDu / 8;    // 960
constexpr std::size_t kV_Bytes = kN * kDv / 8;         // 128

using Poly = std::array<std::int16_t, kN>;  // coefficients in [0, q)
using Vector = std::array<Poly, kK>;

// Reduces 0 <= a < 2^26 to [0, q) without data-dependent branches.
inline std::int16_t Reduce(std::uint32_t a) {
  // Barrett with m = floor(2^26 / q) = 20158: the estimate is at most one low.
  const std::uint32_t t = static_cast<std::uint32_t>((static_cast<std::uint64_t>(a) * 20158u) >> 26);
  std::int32_t r = static_cast<std::int32_t>(a - t * kQ);
  // For a = 3329 the estimate t is 0 and r is still 3329, so q is subtracted once in every case.
  // If that goes below zero, the sign spreads into a mask that adds q back: 3328 becomes -1 and
  // then 3328 again.
  r -= kQ;
  r += (r >> 31) & kQ;
  return static_cast<std::int16_t>(r);
}

inline std::int16_t Add(std::int16_t a, std::int16_t b) { return Reduce(static_cast<std::uint32_t>(a + b)); }
// kQ is added before the cast because a negative difference would turn into a huge unsigned value.
// The smallest case is 0 - 3328 + 3329 = 1.
inline std::int16_t Sub(std::int16_t a, std::int16_t b) { return Reduce(static_cast<std::uint32_t>(a - b + kQ)); }
// Both operands must already be in [0, q): the largest product, 3328 * 3328 = 11075584, is then
// well under the 2^26 that Reduce accepts.
inline std::int16_t Mul(std::int16_t a, std::int16_t b) {
  return Reduce(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

// Mirrors the low seven bits: 1 becomes 64 and 3 becomes 96.
constexpr int BitRev7(int value) {
  int result = 0;
  for (int i = 0; i < 7; ++i) result |= ((value >> i) & 1) << (6 - i);
  return result;
}

// Square and multiply. It works in long long because a product of two residues is formed before
// each reduction; the largest exponent asked for is 255.
constexpr int PowMod(int base, int exponent) {
  long long result = 1;
  long long b = base;
  while (exponent > 0) {
    if (exponent & 1) result = result * b % kQ;
    b = b * b % kQ;
    exponent >>= 1;
  }
  return static_cast<int>(result);
}

// zeta^BitRev7(i) and zeta^(2 BitRev7(i) + 1) for zeta = 17.
struct Tables {
  // zetas[1] is 17^64 mod q = 1729. The transforms read entries 1 to 127 and leave entry 0 unread.
  std::int16_t zetas[128];
  // One constant for each coefficient pair in MultiplyAdd: gammas[0] is 17 and gammas[1] is 17^129
  // = 3312, which is -17 mod q.
  std::int16_t gammas[128];
  constexpr Tables() : zetas(), gammas() {
    for (int i = 0; i < 128; ++i) {
      zetas[i] = static_cast<std::int16_t>(PowMod(17, BitRev7(i)));
      gammas[i] = static_cast<std::int16_t>(PowMod(17, 2 * BitRev7(i) + 1));
    }
  }
};
constexpr Tables kTables;

// Works in place through seven layers, using 1 + 2 + 4 up to 64, that is 127 zetas, in table
// order. It stops at len 2 because q has no 512th root of unity, so the result is 128 pairs and
// not 256 separate values.
void Ntt(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kTables.zetas[i++];
      for (int j = start; j < start + len; ++j) {
        // t is computed first since both outputs need it, and f[j + len] is written before f[j]
        // because it needs the old f[j].
        const std::int16_t t = Mul(zeta, f[j + len]);
        f[j + len] = Sub(f[j], t);
        f[j] = Add(f[j], t);
      }
    }
  }
}

void InverseNtt(Poly& f) {
  // Undoes the layers of Ntt in reverse, so the zetas are read backwards from 127 to 1.
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kTables.zetas[i--];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = f[j];
        f[j] = Add(t, f[j + len]);
        // Subtracting in this order supplies the minus sign that lets the forward table serve in
        // place of inverse zetas, as 17^128 is -1 mod q.
        f[j + len] = Mul(zeta, Sub(f[j + len], t));
      }
    }
  }
  // Each of the seven layers doubled the values, and this removes the factor 128 at once: 128 *
  // 3303 = 422784 = 127 * 3329 + 1.
  for (auto& coefficient : f) coefficient = Mul(coefficient, 3303);  // 128^-1 mod q
}

// h += f * g in the NTT domain.
void MultiplyAdd(Poly& h, const Poly& f, const Poly& g) {
  for (int i = 0; i < 128; ++i) {
    const std::int16_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    // Each pair is a polynomial a0 + a1 X multiplied modulo X^2 - gamma, so the X^2 term a1 * b1
    // folds back into c0 times gamma. h must hold valid coefficients beforehand, zeros for a fresh
    // sum.
    const std::int16_t c0 = Add(Mul(a0, b0), Mul(Mul(a1, b1), kTables.gammas[i]));
    const std::int16_t c1 = Add(Mul(a0, b1), Mul(a1, b0));
    h[2 * i] = Add(h[2 * i], c0);
    h[2 * i + 1] = Add(h[2 * i + 1], c1);
  }
}

void ByteEncode(const Poly& f, int d, std::uint8_t* out) {
  // The bits are ORed in below, so old contents of out have to be cleared first. With d = 12 that
  // is 384 bytes.
  std::memset(out, 0, static_cast<std::size_t>(kN * d / 8));
  int bit = 0;
  for (int i = 0; i < kN; ++i) {
    const std::uint32_t value = static_cast<std::uint16_t>(f[i]);
    // Low bits go first and values run across byte borders: with d = 12 the second value starts at
    // bit 4 of byte 1.
    for (int b = 0; b < d; ++b, ++bit) out[bit / 8] |= static_cast<std::uint8_t>(((value >> b) & 1u) << (bit % 8));
  }
}

// Raw d-bit values (not reduced).
void ByteDecode(const std::uint8_t* in, int d, std::array<std::uint16_t, kN>& f) {
  int bit = 0;
  for (int i = 0; i < kN; ++i) {
    std::uint32_t value = 0;
    for (int b = 0; b < d; ++b, ++bit) value |= static_cast<std::uint32_t>((in[bit / 8] >> (bit % 8)) & 1u) << b;
    f[i] = static_cast<std::uint16_t>(value);
  }
}

void Decode12(const std::uint8_t* in, Poly& f) {
  std::array<std::uint16_t, kN> raw{};
  ByteDecode(in, 12, raw);
  // Twelve bits reach 4095, so a packed 3400 becomes 71 here. CheckPublicKey looks at the raw
  // values instead, because this step would hide such an entry.
  for (int i = 0; i < kN; ++i) f[i] = Reduce(raw[i]);
}

// round(2^d / q * x) mod 2^d; the division is by a constant (a multiplication).
inline std::uint16_t Compress(std::int16_t x, int d) {
  // Adding half of q makes the division round to nearest. The mask wraps the top end: x = 3328
  // with d = 10 rounds to 1024 and becomes 0.
  const std::uint32_t scaled = (static_cast<std::uint32_t>(x) << d) + kQ / 2;
  return static_cast<std::uint16_t>((scaled / kQ) & ((1u << d) - 1));
}
inline std::int16_t Decompress(std::uint16_t y, int d) {
  // Adding 2^(d-1) rounds to nearest, and the result stays below q: y = 15 with d = 4 gives 49943
  // >> 4 = 3121.
  return static_cast<std::int16_t>((static_cast<std::uint32_t>(y) * kQ + (1u << (d - 1))) >> d);
}

void CompressEncode(const Poly& f, int d, std::uint8_t* out) {
  Poly compressed{};
  for (int i = 0; i < kN; ++i) compressed[i] = static_cast<std::int16_t>(Compress(f[i], d));
  ByteEncode(compressed, d, out);
}

void DecodeDecompress(const std::uint8_t* in, int d, Poly& f) {
  std::array<std::uint16_t, kN> raw{};
  ByteDecode(in, d, raw);
  for (int i = 0; i < kN; ++i) f[i] = Decompress(raw[i], d);
}

// Algorithm 7: a polynomial in the NTT domain from SHAKE128(rho || j || i).
void SampleNtt(const std::uint8_t rho[32], std::uint8_t j, std::uint8_t i, Poly& a) {
  Keccak xof(Keccak::kRateShake128, 0x1F);
  std::uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  seed[32] = j;
  seed[33] = i;
  xof.Absorb(seed, sizeof(seed));
  int count = 0;
  std::uint8_t block[Keccak::kRateShake128];
  // A block of 168 bytes holds 56 triples, so no triple crosses a block border. It yields at most
  // 112 coefficients, so at least three blocks are read. The varying run time depends on rho
  // alone, which is part of the public key.
  while (count < kN) {
    xof.Squeeze(block, sizeof(block));
    for (std::size_t p = 0; p + 3 <= sizeof(block) && count < kN; p += 3) {
      const int d1 = block[p] | ((block[p + 1] & 0x0F) << 8);
      const int d2 = (block[p + 1] >> 4) | (block[p + 2] << 4);
      // Values from 3329 to 4095 are dropped, not reduced, since reducing would make small
      // coefficients more likely.
      if (d1 < kQ) a[count++] = static_cast<std::int16_t>(d1);
      // count is tested again because d1 may just have filled the last place.
      if (d2 < kQ && count < kN) a[count++] = static_cast<std::int16_t>(d2);
    }
  }
}

// Algorithm 8 for eta = 2 over PRF(s, n) = SHAKE256(s || n), 128 bytes.
void SampleCbd(const std::uint8_t s[32], std::uint8_t n, int eta, Poly& f) {
  std::uint8_t input[33];
  std::memcpy(input, s, 32);
  input[32] = n;
  // Has room for eta up to 3; with eta = 2 the first 128 bytes are used.
  std::uint8_t bytes[64 * 3];
  const std::size_t length = static_cast<std::size_t>(64 * eta);
  Keccak::Shake256(input, sizeof(input), bytes, length);
  auto bit = [&](int index) { return (bytes[index / 8] >> (index % 8)) & 1; };
  for (int i = 0; i < kN; ++i) {
    int x = 0, y = 0;
    for (int j = 0; j < eta; ++j) {
      x += bit(2 * i * eta + j);
      y += bit(2 * i * eta + eta + j);
    }
    // x - y lies between -eta and eta, and kQ keeps it positive for the cast: -2 is stored as
    // 3327.
    f[i] = Reduce(static_cast<std::uint32_t>(x - y + kQ));
  }
  OPENSSL_cleanse(bytes, sizeof(bytes));
  OPENSSL_cleanse(input, sizeof(input));
}

void ExpandMatrix(const std::uint8_t rho[32], std::array<Vector, kK>& a) {
  // The column index goes into the seed before the row index. Key generation and encryption must
  // expand the same matrix, so the order cannot change on one side alone.
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) SampleNtt(rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i), a[i][j]);
}

template <typename T>
void Wipe(T& value) {
  OPENSSL_cleanse(&value, sizeof(value));
}

// K-PKE.Encrypt (Algorithm 14).
void PkeEncrypt(const std::uint8_t* ek, const std::uint8_t m[32], const std::uint8_t r[32], std::uint8_t* c) {
  Vector t_hat{};
  for (int i = 0; i < kK; ++i) Decode12(ek + i * kPolyBytes, t_hat[i]);
  const std::uint8_t* rho = ek + kVectorBytes;
  std::array<Vector, kK> a{};
  ExpandMatrix(rho, a);
  std::uint8_t n = 0;
  Vector y{}, e1{};
  Poly e2{};
  // n numbers the noise polynomials: y takes 0 to 2, e1 takes 3 to 5 and e2 takes 6. Decapsulate
  // has to reproduce the same noise from r, so neither the order nor the counter may change.
  for (int i = 0; i < kK; ++i) SampleCbd(r, n++, kEta1, y[i]);
  for (int i = 0; i < kK; ++i) SampleCbd(r, n++, kEta2, e1[i]);
  SampleCbd(r, n++, kEta2, e2);
  for (auto& poly : y) Ntt(poly);

  for (int i = 0; i < kK; ++i) {
    Poly u{};
    for (int j = 0; j < kK; ++j) MultiplyAdd(u, a[j][i], y[j]);  // A^T
    InverseNtt(u);
    // The noise is added after the inverse transform because e1, unlike y, was never taken into
    // the NTT domain.
    for (int c_index = 0; c_index < kN; ++c_index) u[c_index] = Add(u[c_index], e1[i][c_index]);
    CompressEncode(u, kDu, c + i * (kN * kDu / 8));
  }
  Poly v{};
  for (int j = 0; j < kK; ++j) MultiplyAdd(v, t_hat[j], y[j]);
  InverseNtt(v);
  for (int i = 0; i < kN; ++i) {
    const int bit = (m[i / 8] >> (i % 8)) & 1;
    const std::int16_t mu = static_cast<std::int16_t>(bit * ((kQ + 1) / 2));  // Decompress_1
    // A set message bit adds 1665, about half of q, so that it can still be told from 0 once noise
    // and compression have shifted the value.
    v[i] = Add(Add(v[i], e2[i]), mu);
  }
  CompressEncode(v, kDv, c + kU_Bytes);
  Wipe(y);
  Wipe(e1);
  Wipe(e2);
  Wipe(v);
}

// K-PKE.Decrypt (Algorithm 15).
void PkeDecrypt(const std::uint8_t* dk, const std::uint8_t* c, std::uint8_t m[32]) {
  Vector u{};
  for (int i = 0; i < kK; ++i) {
    DecodeDecompress(c + i * (kN * kDu / 8), kDu, u[i]);
    Ntt(u[i]);
  }
  Poly v{};
  DecodeDecompress(c + kU_Bytes, kDv, v);
  Vector s_hat{};
  for (int i = 0; i < kK; ++i) Decode12(dk + i * kPolyBytes, s_hat[i]);
  Poly w{};
  for (int i = 0; i < kK; ++i) MultiplyAdd(w, s_hat[i], u[i]);
  InverseNtt(w);
  std::memset(m, 0, 32);
  for (int i = 0; i < kN; ++i) {
    // Subtracting the product with the secret leaves the message plus small noise.
    const std::int16_t value = Sub(v[i], w[i]);
    // Rounding to one bit gives 1 for values from 833 to 2496, those nearer to q/2, and 0 for the
    // rest.
    m[i / 8] |= static_cast<std::uint8_t>(Compress(value, 1) << (i % 8));
  }
  Wipe(s_hat);
  Wipe(w);
}

std::array<std::uint8_t, 64> G(const std::uint8_t* a, std::size_t a_length, const std::uint8_t* b,
                               std::size_t b_length) {
  // Both parts together must fit these 1152 bytes. The calls pass 33 bytes for key generation and
  // 64 for the shared secret.
  std::uint8_t input[64 + 1088];
  std::memcpy(input, a, a_length);
  std::memcpy(input + a_length, b, b_length);
  auto out = Keccak::Sha3_512(input, a_length + b_length);
  OPENSSL_cleanse(input, sizeof(input));
  return out;
}

}  // namespace

void MlKem768::KeyPairInternal(const Seed& d, const Seed& z, PublicKey& public_key, SecretKey& secret_key) {
  // K-PKE.KeyGen (Algorithm 13): (rho, sigma) = G(d || k).
  const std::uint8_t k_byte = kK;
  auto rho_sigma = G(d.data(), d.size(), &k_byte, 1);
  const std::uint8_t* rho = rho_sigma.data();
  const std::uint8_t* sigma = rho_sigma.data() + 32;
  std::array<Vector, kK> a{};
  ExpandMatrix(rho, a);
  std::uint8_t n = 0;
  Vector s{}, e{};
  // The counter runs on from s (0 to 2) to e (3 to 5), which gives each polynomial its own noise
  // from the one sigma.
  for (int i = 0; i < kK; ++i) SampleCbd(sigma, n++, kEta1, s[i]);
  for (int i = 0; i < kK; ++i) SampleCbd(sigma, n++, kEta1, e[i]);
  for (auto& poly : s) Ntt(poly);
  for (auto& poly : e) Ntt(poly);
  for (int i = 0; i < kK; ++i) {
    // The sum starts from the noise, so t becomes A * s + e entirely in the NTT domain and is
    // stored that way.
    Poly t = e[i];
    for (int j = 0; j < kK; ++j) MultiplyAdd(t, a[i][j], s[j]);
    ByteEncode(t, 12, public_key.data() + i * kPolyBytes);
  }
  std::memcpy(public_key.data() + kVectorBytes, rho, 32);
  // s is stored in its NTT form too, so PkeDecrypt can multiply by it without a transform.
  for (int i = 0; i < kK; ++i) ByteEncode(s[i], 12, secret_key.data() + i * kPolyBytes);

  // dk = dk_pke || ek || H(ek) || z.
  std::memcpy(secret_key.data() + kVectorBytes, public_key.data(), kPublicKeyBytes);
  // The hash is kept in the secret key so Decapsulate can check the embedded public key and feed
  // the same value to G.
  const auto h = Keccak::Sha3_256(public_key.data(), kPublicKeyBytes);
  std::memcpy(secret_key.data() + kVectorBytes + kPublicKeyBytes, h.data(), 32);
  std::memcpy(secret_key.data() + kVectorBytes + kPublicKeyBytes + 32, z.data(), 32);
  Wipe(s);
  Wipe(e);
  Wipe(rho_sigma);
}

// On false neither key has been written, because both seeds are drawn before anything is built.
bool MlKem768::KeyPair(PublicKey& public_key, SecretKey& secret_key) {
  Seed d{}, z{};
  if (RAND_bytes(d.data(), static_cast<int>(d.size())) != 1 || RAND_bytes(z.data(), static_cast<int>(z.size())) != 1) {
    Wipe(d);
    Wipe(z);
    return false;
  }
  KeyPairInternal(d, z, public_key, secret_key);
  Wipe(d);
  Wipe(z);
  return true;
}

// Rejects coefficients of q or more, which Decode12 would quietly reduce. The last 32 bytes are
// rho, where every value is allowed.
bool MlKem768::CheckPublicKey(const std::uint8_t* public_key, std::size_t length) {
  if (public_key == nullptr || length != kPublicKeyBytes) return false;
  for (int i = 0; i < kK; ++i) {
    std::array<std::uint16_t, kN> raw{};
    ByteDecode(public_key + i * kPolyBytes, 12, raw);
    for (auto value : raw)
      if (value >= kQ) return false;
  }
  return true;
}

// The result depends only on the key and m, with no randomness drawn here, so a given m reproduces
// the same ciphertext and secret.
bool MlKem768::EncapsulateInternal(const std::uint8_t* public_key, std::size_t length, const Seed& m,
                                   Ciphertext& ciphertext, SharedSecret& secret) {
  if (!CheckPublicKey(public_key, length)) return false;
  const auto h = Keccak::Sha3_256(public_key, kPublicKeyBytes);
  auto k_r = G(m.data(), m.size(), h.data(), h.size());
  // The first half of k_r is the shared secret and the second half seeds the encryption noise.
  PkeEncrypt(public_key, m.data(), k_r.data() + 32, ciphertext.data());
  std::memcpy(secret.data(), k_r.data(), 32);
  Wipe(k_r);
  return true;
}

bool MlKem768::Encapsulate(const std::uint8_t* public_key, std::size_t length, Ciphertext& ciphertext,
                           SharedSecret& secret) {
  // Checked before drawing m so that a bad key costs no randomness.
  if (!CheckPublicKey(public_key, length)) return false;
  Seed m{};
  if (RAND_bytes(m.data(), static_cast<int>(m.size())) != 1) return false;
  const bool ok = EncapsulateInternal(public_key, length, m, ciphertext, secret);
  Wipe(m);
  return ok;
}

bool MlKem768::Decapsulate(const std::uint8_t* secret_key, std::size_t secret_key_length,
                           const std::uint8_t* ciphertext, std::size_t ciphertext_length, SharedSecret& secret) {
  if (secret_key == nullptr || ciphertext == nullptr || secret_key_length != kSecretKeyBytes ||
      ciphertext_length != kCiphertextBytes)
    return false;
  const std::uint8_t* dk_pke = secret_key;
  const std::uint8_t* ek = secret_key + kVectorBytes;
  const std::uint8_t* h = ek + kPublicKeyBytes;
  const std::uint8_t* z = h + 32;
  const auto check = Keccak::Sha3_256(ek, kPublicKeyBytes);
  // A secret key whose embedded public key does not match its stored hash is refused before any
  // decryption.
  if (CRYPTO_memcmp(check.data(), h, 32) != 0) return false;

  std::uint8_t m[32];
  PkeDecrypt(dk_pke, ciphertext, m);
  auto k_r = G(m, sizeof(m), h, 32);

  // Implicit rejection key J(z || c).
  std::uint8_t rejection[32];
  {
    Keccak j(Keccak::kRateShake256, 0x1F);
    j.Absorb(z, 32);
    j.Absorb(ciphertext, kCiphertextBytes);
    j.Squeeze(rejection, sizeof(rejection));
  }
  Ciphertext again{};
  // Encrypting the recovered message again gives the received ciphertext only if that was formed
  // properly from m.
  PkeEncrypt(ek, m, k_r.data() + 32, again.data());
  // Constant-time choice between K' and the rejection key.
  const std::uint8_t differ = static_cast<std::uint8_t>(CRYPTO_memcmp(again.data(), ciphertext, kCiphertextBytes) != 0);
  // differ = 1 gives 0xFF and selects the rejection key, 0 gives 0x00 and selects the derived one.
  // Both keys are computed every time, so no branch depends on the outcome.
  const std::uint8_t mask = static_cast<std::uint8_t>(-static_cast<int>(differ));
  for (int i = 0; i < 32; ++i)
    secret[i] = static_cast<std::uint8_t>((k_r[i] & ~mask) | (rejection[i] & mask));
  OPENSSL_cleanse(m, sizeof(m));
  OPENSSL_cleanse(rejection, sizeof(rejection));
  Wipe(k_r);
  // True is returned for a mismatching ciphertext too. The caller then holds a secret the sender
  // does not share, and the mismatch shows only when that secret is used.
  return true;
}

}  // namespace orvex::crypto
