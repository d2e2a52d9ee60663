#pragma once

// SMPTE 12M linear timecode: the 80-bit frame, its timecode and the counting
// of frames at 24, 25, 29.97 (drop-frame) and 30 frames per second. A frame is
// held as 80 bytes, one per bit (0 or 1), in transmission order, bit 0 first.

#include <array>
#include <cstdint>
#include <optional>

namespace orvex::ltc {

enum class FrameRate : std::uint32_t { Unknown = 0, Fps24 = 1, Fps25 = 2, Fps2997 = 3, Fps30 = 4 };

struct Timecode {
  std::int32_t hours = 0;
  std::int32_t minutes = 0;
  std::int32_t seconds = 0;
  std::int32_t frames = 0;
  bool drop_frame = false;

  friend bool operator==(const Timecode&, const Timecode&) = default;
};

using Frame = std::array<std::uint8_t, 80>;

// The sync word that ends every frame (bits 64..79).
inline constexpr std::array<std::uint8_t, 16> kSyncWord = {0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1};

// Frames per second of the rate (0.0 for Unknown).
double FramesPerSecond(FrameRate rate);
// Frames counted per second: 24, 25 or 30 (Unknown counts 30).
int NominalFrames(FrameRate rate);
// 80 x frames per second; 0 for Unknown.
double BitsPerSecond(FrameRate rate);

// The timecode of the following frame; at 29.97 with the drop-frame flag,
// frames 0 and 1 of every minute not divisible by ten are skipped.
Timecode Next(const Timecode& t, FrameRate rate);

// The frame for a timecode: user bits and flags come from `base`, the
// polarity correction bit (59 at 25 fps, 27 otherwise) makes the zeros even.
Frame Encode(const Timecode& t, FrameRate rate, const Frame& base);

// The timecode of a frame, or none when its sync word or digits are invalid.
std::optional<Timecode> Decode(const Frame& frame);

// Where a timecode signal stood after the last sample a decoder was fed:
// what a generator needs to continue it without a jump.
struct Continuation {
  Timecode timecode;  // of the frame being transmitted
  FrameRate rate = FrameRate::Unknown;
  Frame bits{};            // that frame's bits
  std::int32_t bit_index = 0;  // the bit being transmitted
  double phase = 0.0;          // samples into the current bit
  bool half_done = false;      // the middle transition of a one bit happened
  std::int32_t polarity = 1;
  float level = 0.5f;
  double bit_period = 0.0;  // samples
};

}  // namespace orvex::ltc
