#pragma once

// Loops over blocks of float samples, written in runs of a fixed number of
// lanes so that the compiler turns each run into vector instructions at the
// build's optimisation level; the tail runs sample by sample. Every packet
// period and every received packet goes through these.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace orvex::samples {

inline constexpr std::size_t kLanes = 8;

inline float SumOfSquares(const float* x, std::size_t n) {
  float lanes[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t k = 0; k < kLanes; ++k) lanes[k] += x[i + k] * x[i + k];
  float sum = 0.0f;
  for (float lane : lanes) sum += lane;
  for (; i < n; ++i) sum += x[i] * x[i];
  return sum;
}

// The largest magnitude in the block (NaN samples are passed over).
inline float PeakMagnitude(const float* x, std::size_t n) {
  float lanes[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t k = 0; k < kLanes; ++k) lanes[k] = std::max(lanes[k], std::fabs(x[i + k]));
  float peak = 0.0f;
  for (float lane : lanes) peak = std::max(peak, lane);
  for (; i < n; ++i) peak = std::max(peak, std::fabs(x[i]));
  return peak;
}

// out = in x gain.
inline void Scale(float* __restrict out, const float* __restrict in, float gain, std::size_t n) {
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t k = 0; k < kLanes; ++k) out[i + k] = in[i + k] * gain;
  for (; i < n; ++i) out[i] = in[i] * gain;
}

// out += in x gain.
inline void AddScaled(float* __restrict out, const float* __restrict in, float gain, std::size_t n) {
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t k = 0; k < kLanes; ++k) out[i + k] += in[i + k] * gain;
  for (; i < n; ++i) out[i] += in[i] * gain;
}

// out += in x (from + step x (i + 1)): a gain ramp that ends at from + step x n.
inline void AddRamped(float* __restrict out, const float* __restrict in, float from, float step, std::size_t n) {
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t k = 0; k < kLanes; ++k)
      out[i + k] += in[i + k] * (from + step * static_cast<float>(i + k + 1));
  for (; i < n; ++i) out[i] += in[i] * (from + step * static_cast<float>(i + 1));
}

// PCM integers and floats share one scale, 2^(bits - 1), both ways, so that a
// float holding a decoded sample encodes back to the same integer: every 16-
// and 24-bit integer is exact in a float, and so is its product with a power
// of two. A float that is not such a sample (after a gain or a mix) rounds to
// the nearest integer (ties to even) and only what lies beyond full scale is
// clipped, to -2^(bits - 1) .. 2^(bits - 1) - 1; NaN codes as 0.
inline constexpr double kL24FullScale = 8388608.0;  // 2^23
inline constexpr double kL16FullScale = 32768.0;    // 2^15

namespace detail {

// Adding and taking away 1.5 x 2^52 leaves x rounded to an integer by the
// double addition itself (to nearest, ties to even) for |x| < 2^51: the same
// as nearbyint, but in vector lanes rather than a library call per sample.
inline double RoundToInteger(double x) {
  constexpr double kShift = 6755399441055744.0;
  return (x + kShift) - kShift;
}

inline std::int32_t ToInteger(float x, double full) {
  const double scaled = static_cast<double>(x == x ? x : 0.0f) * full;
  const double clipped = std::min(std::max(scaled, -full), full - 1.0);
  return static_cast<std::int32_t>(RoundToInteger(clipped));
}

inline void ToIntegers(const float* in, std::int32_t* out, std::size_t n, double full) {
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t k = 0; k < kLanes; ++k) out[i + k] = ToInteger(in[i + k], full);
  for (; i < n; ++i) out[i] = ToInteger(in[i], full);
}

inline void FromIntegers(const std::int32_t* in, float* out, std::size_t n, float reciprocal) {
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t k = 0; k < kLanes; ++k) out[i + k] = static_cast<float>(in[i + k]) * reciprocal;
  for (; i < n; ++i) out[i] = static_cast<float>(in[i]) * reciprocal;
}

}  // namespace detail

// One float sample as the integer of a PCM payload of the given full scale.
inline std::int32_t ToPcmInteger(float x, double full) { return detail::ToInteger(x, full); }

// The integers of an L24 payload: x 2^23, rounded, within -8388608 .. 8388607.
inline void ToL24Integers(const float* in, std::int32_t* out, std::size_t n) {
  detail::ToIntegers(in, out, n, kL24FullScale);
}

// The integers of an L16 payload: x 2^15, rounded, within -32768 .. 32767.
inline void ToL16Integers(const float* in, std::int32_t* out, std::size_t n) {
  detail::ToIntegers(in, out, n, kL16FullScale);
}

// The samples of L24 and L16 payload integers (sign-extended) as floats in
// [-1, 1): the integer over 2^23 or 2^15, exact.
inline void FromL24Integers(const std::int32_t* in, float* out, std::size_t n) {
  detail::FromIntegers(in, out, n, static_cast<float>(1.0 / kL24FullScale));
}

inline void FromL16Integers(const std::int32_t* in, float* out, std::size_t n) {
  detail::FromIntegers(in, out, n, static_cast<float>(1.0 / kL16FullScale));
}

}  // namespace orvex::samples
