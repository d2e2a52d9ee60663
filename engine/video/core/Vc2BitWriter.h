#pragma once

// Bit fields of a VC-2 stream, most significant bit first, with the
// standard's interleaved exp-Golomb codes. Appends to a byte vector the
// caller owns; a byte is appended as soon as its eighth bit arrives.

#include <cstdint>
#include <vector>

namespace orvex::video::vc2 {

class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  void Bit(bool bit);
  // The count low bits of value (count at most 32), most significant first.
  void Bits(std::uint32_t value, int count);
  void Uint(std::uint32_t value);
  // Magnitude, then a sign bit (1 = negative) only for a non-zero value.
  void Sint(std::int32_t value);
  // Completes a pending byte with 0 bits (ByteAlign) or with the given bit.
  void ByteAlign() { Flush(false); }
  void Flush(bool bit);

 private:
  std::vector<std::uint8_t>& out_;
  std::uint32_t pending_ = 0;
  int count_ = 0;
};

}  // namespace orvex::video::vc2
