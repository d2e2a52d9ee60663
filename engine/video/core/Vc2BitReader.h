#pragma once

// Reads VC-2 bit fields over bytes it does not own. A bit at or beyond the
// end reads as 1, as the standard prescribes for bounded blocks, so a read
// past the data never fails: it yields 0 from Uint and Sint.

#include <cstddef>
#include <cstdint>

namespace orvex::video::vc2 {

class BitReader {
 public:
  BitReader(const std::uint8_t* data, std::size_t size, std::uint64_t start_bit = 0)
      : data_(data), length_(std::uint64_t{size} * 8), position_(start_bit) {}
  bool Bit();
  std::uint32_t Bits(int count);
  std::uint32_t Uint();
  std::int32_t Sint();
  void ByteAlign() { position_ = (position_ + 7) & ~std::uint64_t{7}; }

  std::uint64_t position() const { return position_; }
  std::uint64_t length() const { return length_; }

 private:
  const std::uint8_t* data_;
  std::uint64_t length_;
  std::uint64_t position_;
};

}  // namespace orvex::video::vc2
