/*
 * Reads single bits, fixed-width fields and interleaved exp-Golomb codes, all through Bit, which
 * advances the position even beyond the end.
 */
#include "video/core/Vc2BitReader.h"

namespace orvex::video::vc2 {

namespace {
// A code longer than this many prefix pairs cannot come from a 32-bit value.
constexpr int kMaxCodePairs = 41;
constexpr std::uint64_t kMaxMagnitude = 0x7FFFFFFF;
}  // namespace

bool BitReader::Bit() {
  const std::uint64_t at = position_++;
  if (at >= length_) return true;
  return ((data_[at >> 3] >> (7 - (at & 7))) & 1u) != 0;
}

std::uint32_t BitReader::Bits(int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 1) | (Bit() ? 1u : 0u);
  return value;
}

// A 0 announces another data bit and a 1 ends the code: 001 builds 2 and returns 1.
std::uint32_t BitReader::Uint() {
  std::uint32_t value = 1;
  for (int i = 0; i < kMaxCodePairs; ++i) {
    if (Bit()) break;
    value = value * 2 + (Bit() ? 1u : 0u);
  }
  return value - 1;
}

// The sign follows a non-zero magnitude: 0111 gives -2. Clamping in the loop keeps the magnitude
// within 2^31 - 1.
std::int32_t BitReader::Sint() {
  std::uint64_t value = 1;
  for (int i = 0; i < kMaxCodePairs; ++i) {
    if (Bit()) break;
    value = value * 2 + (Bit() ? 1u : 0u);
    if (value > kMaxMagnitude + 1) value = kMaxMagnitude + 1;
  }
  const auto magnitude = static_cast<std::int32_t>(value - 1);
  if (magnitude == 0) return 0;
  return Bit() ? -magnitude : magnitude;
}

}  // namespace orvex::video::vc2
