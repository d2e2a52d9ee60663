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

// Each sample clamped to [-1, 1] (NaN as 0), scaled by 2^23 - 1 in double and
// truncated toward zero: the integers of an L24 payload.
inline void ToL24Integers(const float* in, std::int32_t* out, std::size_t n) {
  constexpr double full = 8388607.0;
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    float clamped[kLanes];
    for (std::size_t k = 0; k < kLanes; ++k) {
      const float x = std::min(std::max(in[i + k], -1.0f), 1.0f);
      clamped[k] = x == x ? x : 0.0f;
    }
    for (std::size_t k = 0; k < kLanes; ++k) out[i + k] = static_cast<std::int32_t>(static_cast<double>(clamped[k]) * full);
  }
  for (; i < n; ++i) {
    const float x = std::min(std::max(in[i], -1.0f), 1.0f);
    out[i] = static_cast<std::int32_t>(static_cast<double>(x == x ? x : 0.0f) * full);
  }
}

// Each sample clamped to [-1, 1] (NaN as 0), scaled by 2^15 - 1 in float and
// truncated toward zero: the integers of an L16 payload.
inline void ToL16Integers(const float* in, std::int32_t* out, std::size_t n) {
  constexpr float full = 32767.0f;
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    float clamped[kLanes];
    for (std::size_t k = 0; k < kLanes; ++k) {
      const float x = std::min(std::max(in[i + k], -1.0f), 1.0f);
      clamped[k] = x == x ? x : 0.0f;
    }
    for (std::size_t k = 0; k < kLanes; ++k) out[i + k] = static_cast<std::int32_t>(clamped[k] * full);
  }
  for (; i < n; ++i) {
    const float x = std::min(std::max(in[i], -1.0f), 1.0f);
    out[i] = static_cast<std::int32_t>((x == x ? x : 0.0f) * full);
  }
}

// The samples of L24 and L16 payload integers (sign-extended), as floats in
// [-1, 1]: the L24 product with the reciprocal in double rounds to the same
// float as the quotient (a quotient of 2^23 - 1 never lies within double
// precision of a float midpoint); L16 divides by 2^15 - 1 in float.
inline void FromL24Integers(const std::int32_t* in, float* out, std::size_t n) {
  constexpr double reciprocal = 1.0 / 8388607.0;
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t k = 0; k < kLanes; ++k) out[i + k] = static_cast<float>(in[i + k] * reciprocal);
  for (; i < n; ++i) out[i] = static_cast<float>(in[i] * reciprocal);
}

inline void FromL16Integers(const std::int32_t* in, float* out, std::size_t n) {
  constexpr float full = 32767.0f;
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t k = 0; k < kLanes; ++k) out[i + k] = static_cast<float>(in[i + k]) / full;
  for (; i < n; ++i) out[i] = static_cast<float>(in[i]) / full;
}

}  // namespace orvex::samples
