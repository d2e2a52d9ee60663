#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace orvex::testing {

// The frequency of a tone from the spacing of its rising zero crossings. A
// stretch a busy machine made the sender skip gives one odd spacing; spacings
// more than 10 % off their median are left out, so such jumps don't bias the
// figure the way a plain count of crossings over the stretch would. 0 when
// the stretch holds fewer than three crossings.
inline double ToneFrequency(const std::vector<float>& samples, std::size_t from, std::size_t count,
                            double sample_rate) {
  std::vector<std::size_t> spacings;
  std::size_t last = 0;
  bool seen = false;
  for (std::size_t i = std::max<std::size_t>(from, 1); i < from + count && i < samples.size(); ++i) {
    if (!(samples[i - 1] < 0.0f && samples[i] >= 0.0f)) continue;
    if (seen) spacings.push_back(i - last);
    last = i;
    seen = true;
  }
  if (spacings.size() < 2) return 0;
  std::vector<std::size_t> sorted = spacings;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const double median = static_cast<double>(sorted[sorted.size() / 2]);
  double sum = 0;
  std::size_t kept = 0;
  for (std::size_t s : spacings) {
    if (s < median * 0.9 || s > median * 1.1) continue;
    sum += static_cast<double>(s);
    ++kept;
  }
  return kept == 0 ? 0 : sample_rate * static_cast<double>(kept) / sum;
}

// The amplitude of one frequency in the samples (Goertzel), for a check of
// the tones in a mix without an FFT.
inline double ToneLevel(const std::vector<float>& x, double frequency, double rate) {
  const double w = 2.0 * std::numbers::pi * frequency / rate;
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = v + 2.0 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return std::sqrt(s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2) * 2.0 / static_cast<double>(x.size());
}

// The RMS of a tone, leaving out the runs of exact silence a held-up sender
// leaves (a tone never holds exact zero for 16 samples in a row, a gap does).
// 0 when nothing but silence is there.
inline double ToneRms(const std::vector<float>& samples, std::size_t from, std::size_t count) {
  constexpr std::size_t kGapRun = 16;
  double sum = 0;
  std::size_t counted = 0, zeros = 0;
  for (std::size_t i = from; i < from + count && i < samples.size(); ++i) {
    if (samples[i] == 0.0f) {
      ++zeros;
      continue;
    }
    if (zeros < kGapRun) counted += zeros;
    zeros = 0;
    sum += double{samples[i]} * samples[i];
    ++counted;
  }
  if (zeros < kGapRun) counted += zeros;
  return counted == 0 ? 0 : std::sqrt(sum / static_cast<double>(counted));
}

// What is left of a tone of one frequency in samples [from, from + count)
// once the best least-squares fit of a sine at that frequency plus an offset
// is taken away, in dB relative to the fitted sine's power: the distortion
// and noise of a tone whatever its phase and level, and over any stretch (no
// whole number of periods needed).
inline double ToneResidualDb(const std::vector<float>& samples, std::size_t from, std::size_t count,
                             double frequency, double rate) {
  const std::size_t end = std::min(samples.size(), from + count);
  if (end <= from) return 0;
  auto basis = [&](std::size_t i, double out[3]) {
    const double w = 2.0 * std::numbers::pi * frequency * static_cast<double>(i - from) / rate;
    out[0] = std::cos(w);
    out[1] = std::sin(w);
    out[2] = 1.0;
  };
  // The normal equations for the cosine, the sine and the offset, solved by elimination.
  double m[3][4] = {};
  for (std::size_t i = from; i < end; ++i) {
    double b[3];
    basis(i, b);
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m[r][c] += b[r] * b[c];
      m[r][3] += b[r] * samples[i];
    }
  }
  for (int p = 0; p < 3; ++p) {
    for (int r = 0; r < 3; ++r) {
      if (r == p) continue;
      const double f = m[r][p] / m[p][p];
      for (int c = 0; c < 4; ++c) m[r][c] -= f * m[p][c];
    }
  }
  const double k[3] = {m[0][3] / m[0][0], m[1][3] / m[1][1], m[2][3] / m[2][2]};
  double residual = 0;
  for (std::size_t i = from; i < end; ++i) {
    double b[3];
    basis(i, b);
    const double e = samples[i] - (k[0] * b[0] + k[1] * b[1] + k[2] * b[2]);
    residual += e * e;
  }
  const double tone_power = (k[0] * k[0] + k[1] * k[1]) / 2.0;
  if (!(tone_power > 0)) return 0;
  return 10.0 * std::log10(std::max(residual, 1e-300) / static_cast<double>(end - from) / tone_power);
}

}  // namespace orvex::testing
