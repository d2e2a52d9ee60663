#pragma once

// The stored record of one test tone.

#include <algorithm>
#include <cstdint>
#include <string>

struct ToneChannelConfig {
  std::uint32_t session_id = 0;
  std::string stream_name;
  std::int32_t frequency = 1000;    // Hz
  std::int32_t gain = 0;            // dB, -72..+18
  std::int32_t sample_rate = 48000;  // Hz
  std::int32_t shape = 1;           // ToneShape: 1 sine, 2 square, 3 triangle, 4 sawtooth, 0 unknown

  // The gain as every reader takes it: clamped to -72..+18 dB.
  std::int32_t clamped_gain() const { return std::clamp(gain, -72, 18); }
};
