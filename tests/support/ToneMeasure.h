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

}  // namespace orvex::testing
