/*
 * Turns 8 kHz companded bytes into 48 kHz floats. Decode keeps the last 16 samples in a ring that
 * outlives the call, so the filter runs on smoothly across packet borders; Conceal and Reset clear
 * it. The concealer is made by Decode, so a loss before the first packet gives plain silence.
 */
#include "panel/G711Decoder.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "audio/G711.h"
#include "panel/L16Decoder.h"

namespace orvex {

const std::array<float, 96>& G711Decoder::Coefficients() {
  static const std::array<float, 96> table = [] {
    std::array<float, 96> taps{};
    constexpr double pi = std::numbers::pi;
    // The centre, 47.5, lies between two taps, so x is never 0 and the division holds. The factor
    // 6 restores the level lost by spreading one input sample over six outputs.
    for (int i = 0; i < 96; ++i) {
      const double x = i - 47.5;
      const double h = std::sin(x * pi * 0.95 / 6) / (pi * x);
      const double w = 0.42 - 0.5 * std::cos(2 * pi * i / 95) + 0.08 * std::cos(4 * pi * i / 95);
      taps[static_cast<std::size_t>(i)] = static_cast<float>(6 * w * h);
    }
    return taps;
  }();
  return table;
}

G711Decoder::G711Decoder(Law law) : law_(law) { Coefficients(); }

int G711Decoder::Decode(const std::uint8_t* data, std::size_t length, float* out, int capacity) {
  if (!data || length == 0) return -1;
  const std::size_t n = std::min(length, static_cast<std::size_t>(std::max(capacity, 0)) / 6);
  const auto& table = law_ == Law::ulaw ? g711::kUlawToLinear : g711::kAlawToLinear;
  const auto& taps = Coefficients();
  for (std::size_t i = 0; i < n; ++i) {
    // Stepping back one slot overwrites the oldest sample, so index_ + j is the sample j steps
    // ago.
    index_ = (index_ + 15) % 16;
    history_[index_] = static_cast<float>(table[data[i]]) / 32768.0f;
    for (std::size_t p = 0; p < 6; ++p) {
      float sum = 0;
      for (std::size_t j = 0; j < 16; ++j) sum += history_[(index_ + j) % 16] * taps[p + 6 * j];
      out[6 * i + p] = sum;
    }
  }
  // The first packet sets the size the concealer counts in: 160 bytes make it 960 frames.
  if (!concealer_) concealer_ = MakeReceiveConcealer(48000, 6 * n);
  concealer_->Process(out, 6 * n, true);
  return static_cast<int>(6 * n);
}

int G711Decoder::Conceal(float* out, int frames) {
  if (frames <= 0) return 0;
  std::fill_n(out, frames, 0.0f);
  history_.fill(0.0f);
  if (concealer_) concealer_->Process(out, static_cast<std::size_t>(frames), false);
  return frames;
}

void G711Decoder::Reset() {
  history_.fill(0.0f);
  index_ = 0;
  concealer_.reset();  // made again, for the new packet size, by the next Decode
}

}  // namespace orvex
