#pragma once

// Reads the bit fields of VP9 and AV1 headers, most significant bit first,
// over bytes it does not own; a read past the end fails and reads nothing.

#include <cstddef>
#include <cstdint>

namespace orvex::video {

class HeaderBitReader {
 public:
  HeaderBitReader(const std::uint8_t* data, std::size_t size) : data_(data), bits_(size * 8) {}

  // count bits (up to 32) into out; count 0 reads 0.
  bool Read(unsigned count, std::uint32_t& out) {
    out = 0;
    if (position_ + count > bits_) return false;
    for (unsigned i = 0; i < count; ++i, ++position_) {
      out = (out << 1) | ((data_[position_ >> 3] >> (7 - (position_ & 7))) & 1u);
    }
    return true;
  }
  bool Flag(bool& out) {
    std::uint32_t value = 0;
    if (!Read(1, value)) return false;
    out = value != 0;
    return true;
  }
  // Skips one uvlc() number of the AV1 syntax; its value is not needed.
  bool Uvlc() {
    unsigned zeros = 0;
    for (;;) {
      std::uint32_t bit = 0;
      if (!Read(1, bit)) return false;
      if (bit != 0) break;
      if (++zeros >= 32) return false;
    }
    std::uint32_t skipped = 0;
    return Read(zeros, skipped);
  }

 private:
  const std::uint8_t* data_;
  std::size_t bits_;
  std::size_t position_ = 0;
};

}  // namespace orvex::video
