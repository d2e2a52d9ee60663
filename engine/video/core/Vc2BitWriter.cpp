/*
 * Collects bits in pending_ and appends each full byte to the caller's vector; the exp-Golomb
 * writers build on Bits and Bit.
 */
#include "video/core/Vc2BitWriter.h"

#include <bit>

namespace orvex::video::vc2 {

void BitWriter::Bit(bool bit) {
  pending_ = (pending_ << 1) | (bit ? 1u : 0u);
  if (++count_ == 8) {
    out_.push_back(static_cast<std::uint8_t>(pending_));
    pending_ = 0;
    count_ = 0;
  }
}

void BitWriter::Bits(std::uint32_t value, int count) {
  // Whole bytes leave the pending bits at once.
  for (int i = count - 1; i >= 0; --i) {
    pending_ = (pending_ << 1) | ((value >> i) & 1u);
    if (++count_ == 8) {
      out_.push_back(static_cast<std::uint8_t>(pending_));
      pending_ = 0;
      count_ = 0;
    }
  }
}

void BitWriter::Uint(std::uint32_t value) {
  const std::uint64_t x = std::uint64_t{value} + 1;
  const int top = std::bit_width(x) - 1;
  // Values up to 2^31 - 1 fit one 64-bit code: each bit below the top
  // preceded by a 0, then the final 1.
  if (top <= 31) {
    std::uint64_t code = 0;
    // For value 4, x is 101 in binary and top is 2: the loop gives 0001, the final 1 makes 00011,
    // 5 bits.
    for (int i = top - 1; i >= 0; --i) code = (code << 2) | ((x >> i) & 1u);
    const int length = 2 * top + 1;
    code = (code << 1) | 1u;
    // Bits takes at most 32 bits, so the upper part goes first.
    if (length > 32) Bits(static_cast<std::uint32_t>(code >> 32), length - 32);
    Bits(static_cast<std::uint32_t>(code), length > 32 ? 32 : length);
    return;
  }
  // Only 0xFFFFFFFF gets here: x is 2^32 and the code has 65 bits.
  for (int i = top - 1; i >= 0; --i) {
    Bit(false);
    Bit(((x >> i) & 1u) != 0);
  }
  Bit(true);
}

void BitWriter::Sint(std::int32_t value) {
  // Negating as unsigned also handles the smallest int32, whose magnitude is 2^31.
  const std::uint32_t magnitude =
      value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
  Uint(magnitude);
  if (value != 0) Bit(value < 0);
}

// Adds nothing when already on a byte boundary.
void BitWriter::Flush(bool bit) {
  while (count_ != 0) Bit(bit);
}

}  // namespace orvex::video::vc2
