#pragma once

// ITU-T G.711 companding tables, computed here from the standard's segment
// rules (8 segments of 16 steps, mu-law with the bias of 33 on the 14-bit
// magnitude, A-law with the 0x55 inversion).

#include <array>
#include <cstdint>

namespace orvex::g711 {

// Positive mu-law code (sign bit set) of the magnitudes 4 + 8i .. 11 + 8i.
extern const std::array<std::uint8_t, 4096> kLinearToUlaw;
// Positive A-law code (sign bit set) of the 12-bit magnitude i.
extern const std::array<std::uint8_t, 2048> kLinearToAlaw;
// 16-bit linear value of each code; the mu-law zero codes 0x7F and 0xFF
// expand to -2 and +2.
extern const std::array<std::int16_t, 256> kUlawToLinear;
extern const std::array<std::int16_t, 256> kAlawToLinear;

// One 16-bit linear sample as a mu-law or A-law byte.
inline std::uint8_t EncodeUlaw(std::int32_t x) {
  const std::uint8_t mask = x < 0 ? 0x7F : 0xFF;
  const std::int32_t m = x < 0 ? -x : x;
  if (m < 4) return 0xFF & mask;
  return kLinearToUlaw[static_cast<std::uint32_t>(m - 4) >> 3] & mask;
}
inline std::uint8_t EncodeAlaw(std::int32_t x) {
  const std::uint8_t mask = x < 0 ? 0x7F : 0xFF;
  const std::int32_t v = x < 0 ? ~x : x;
  return kLinearToAlaw[static_cast<std::uint32_t>(v) >> 4] & mask;
}

}  // namespace orvex::g711
