/*
 * Turns timecodes into 80-bit frames and back, and steps a timecode on by one frame. Encode and
 * Decode use the same table of digit positions, so a valid timecode that one writes is read back
 * unchanged by the other. The functions work on their arguments alone and keep no state between
 * calls.
 */
#include "audio/LtcTimecode.h"

#include <algorithm>

namespace orvex::ltc {
namespace {

// BCD digit fields: first bit and width of units and tens.
struct DigitField {
  int units_bit;
  int tens_bit;
  int tens_width;
};
constexpr DigitField kFramesField{0, 8, 2};
constexpr DigitField kSecondsField{16, 24, 3};
constexpr DigitField kMinutesField{32, 40, 3};
constexpr DigitField kHoursField{48, 56, 2};
constexpr int kDropFrameBit = 10;

void WriteBits(Frame& f, int first, int width, unsigned value) {
  for (int k = 0; k < width; ++k) f[first + k] = static_cast<std::uint8_t>((value >> k) & 1u);
}

unsigned ReadBits(const Frame& f, int first, int width) {
  unsigned value = 0;
  for (int k = 0; k < width; ++k) value |= static_cast<unsigned>(f[first + k] & 1u) << k;
  return value;
}

// Frame 23 becomes units 3 (bits 0 and 1 set) and tens 2 (bit 9 set), lowest bit first. Negative
// values are written as 0, and tens too large for their field lose their upper bits.
void WriteDigits(Frame& f, const DigitField& field, std::int32_t value) {
  const unsigned v = static_cast<unsigned>(std::max(value, 0));
  WriteBits(f, field.units_bit, 4, v % 10);
  WriteBits(f, field.tens_bit, field.tens_width, v / 10);
}

}  // namespace

double FramesPerSecond(FrameRate rate) {
  switch (rate) {
    case FrameRate::Fps24:
      return 24.0;
    case FrameRate::Fps25:
      return 25.0;
    case FrameRate::Fps2997:
      return 30000.0 / 1001.0;
    case FrameRate::Fps30:
      return 30.0;
    default:
      return 0.0;
  }
}

int NominalFrames(FrameRate rate) {
  switch (rate) {
    case FrameRate::Fps24:
      return 24;
    case FrameRate::Fps25:
      return 25;
    default:
      return 30;
  }
}

double BitsPerSecond(FrameRate rate) { return 80.0 * FramesPerSecond(rate); }

Timecode Next(const Timecode& t, FrameRate rate) {
  Timecode n = t;
  n.frames += 1;
  if (n.frames >= NominalFrames(rate)) {
    n.frames = 0;
    n.seconds += 1;
    if (n.seconds >= 60) {
      n.seconds = 0;
      n.minutes += 1;
      if (n.minutes >= 60) {
        n.minutes = 0;
        n.hours += 1;
        if (n.hours >= 24) n.hours = 0;
      }
    }
  }
  // Runs after the carries, so it sees the new minute: 10:00:59:29 is followed by 10:01:00:02, but
  // 10:09:59:29 by 10:10:00:00.
  if (rate == FrameRate::Fps2997 && n.drop_frame && n.seconds == 0 && n.frames < 2 && n.minutes % 10 != 0) {
    n.frames = 2;
  }
  return n;
}

Frame Encode(const Timecode& t, FrameRate rate, const Frame& base) {
  Frame f{};
  // Only the first 64 bits are taken over; the digits, the drop-frame flag and the sync word are
  // then written fresh.
  std::copy(base.begin(), base.begin() + 64, f.begin());
  WriteDigits(f, kFramesField, t.frames);
  WriteDigits(f, kSecondsField, t.seconds);
  WriteDigits(f, kMinutesField, t.minutes);
  WriteDigits(f, kHoursField, t.hours);
  f[kDropFrameBit] = t.drop_frame ? 1 : 0;
  std::copy(kSyncWord.begin(), kSyncWord.end(), f.begin() + 64);
  const int correction = rate == FrameRate::Fps25 ? 59 : 27;
  // The bit is cleared first so that it counts as a zero itself: 41 zeros set it, which leaves 40.
  // With an even count each frame flips the level an even number of times, so all frames start at
  // the same polarity.
  f[correction] = 0;
  const auto zeros = std::count(f.begin(), f.end(), std::uint8_t{0});
  f[correction] = static_cast<std::uint8_t>(zeros % 2);
  return f;
}

std::optional<Timecode> Decode(const Frame& f) {
  if (!std::equal(kSyncWord.begin(), kSyncWord.end(), f.begin() + 64)) return std::nullopt;
  const DigitField* fields[] = {&kFramesField, &kSecondsField, &kMinutesField, &kHoursField};
  int values[4] = {};
  for (int i = 0; i < 4; ++i) {
    const unsigned units = ReadBits(f, fields[i]->units_bit, 4);
    if (units > 9) return std::nullopt;
    values[i] = static_cast<int>(units + 10 * ReadBits(f, fields[i]->tens_bit, fields[i]->tens_width));
  }
  // The rate is not known here, so frames are checked against 30, the highest count of any rate.
  if (values[0] >= 30 || values[1] >= 60 || values[2] >= 60 || values[3] >= 24) return std::nullopt;
  return Timecode{values[3], values[2], values[1], values[0], f[kDropFrameBit] != 0};
}

}  // namespace orvex::ltc
