#include "video/Vc2BitWriter.h"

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
  for (int i = count - 1; i >= 0; --i) Bit(((value >> i) & 1u) != 0);
}

void BitWriter::Uint(std::uint32_t value) {
  const std::uint64_t x = std::uint64_t{value} + 1;
  int top = 63;
  while (((x >> top) & 1u) == 0) --top;
  for (int i = top - 1; i >= 0; --i) {
    Bit(false);
    Bit(((x >> i) & 1u) != 0);
  }
  Bit(true);
}

void BitWriter::Sint(std::int32_t value) {
  const std::uint32_t magnitude =
      value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
  Uint(magnitude);
  if (value != 0) Bit(value < 0);
}

void BitWriter::Flush(bool bit) {
  while (count_ != 0) Bit(bit);
}

}  // namespace orvex::video::vc2
