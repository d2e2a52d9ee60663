#pragma once

// What concealment of forwarded RTP packets is told: the stream's payload
// geometry and its fade rules, and the callbacks it reports through.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace orvex {

struct ConcealmentSettings {
  std::uint32_t l24 = 0;       // 0: L16 payload, anything else: L24
  std::uint32_t channels = 1;  // channels per frame; 0 counts as 1
  std::uint32_t frames = 48;   // frames per packet
  std::uint32_t sample_rate = 48000;
  std::uint32_t fade_after_lost_packets = 4;  // consecutive losses before the fade-out
  std::uint32_t restore_after_packets = 8;    // consecutive real packets before the fade-in
  std::uint32_t fade_milliseconds = 20;       // duration of a full fade
  std::uint32_t ltc_channel = 0;              // 0-based channel carrying linear timecode
  bool ltc_enabled = false;
};

// Any of the callbacks may be empty.
struct ConcealmentEvents {
  std::function<void(std::uint32_t consecutive_lost)> faded_out;  // a fade-out starts from normal
  std::function<void()> restored;                                 // a fade-in completed
  std::function<void(std::size_t expected, std::size_t actual)> size_mismatch;  // reported once
};

// Channel concealment's settings (source concealment reads the LTC fields).
struct ConcealmentOptions {
  std::uint32_t fade_after_lost_packets = 4;
  std::uint32_t restore_after_packets = 8;
  std::uint32_t fade_milliseconds = 20;
  std::uint32_t ltc_channel = 0;  // 0-based channel of the consumer
  std::uint32_t ltc_enabled = 0;  // 1 enables
};

// The fade state shared by the concealers.
enum class FadeState : std::uint32_t { kNormal = 0, kFadingOut = 1, kMuted = 2, kFadingIn = 3 };

// Gain change per frame for a full fade of `milliseconds` at `sample_rate`;
// 1.0 (an immediate fade) when the fade is shorter than a frame. The gain and
// its step are doubles: a float gain near 1 moves by no step smaller than
// 3e-8, so a fade of more than 33.5 million frames (about 12 minutes at 48
// kHz, 90 s at 384 kHz) never left full gain and a fade-in stopped at half
// gain; a double follows every step of the fades the settings can name.
inline double FadeGainStep(std::uint32_t milliseconds, std::uint32_t sample_rate) {
  const double frames = static_cast<double>(milliseconds) * static_cast<double>(sample_rate) / 1000.0;
  return frames >= 1.0 ? 1.0 / frames : 1.0;
}

}  // namespace orvex
