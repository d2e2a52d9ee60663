#pragma once

// Hand-made H.264 and H.265 sequence parameter sets, written field by field
// as an encoder would (emulation prevention added at the end), for the suites
// of the parameter-set reader and of what reads picture sizes from it.

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace orvex::testing {

using SpsBytes = std::vector<std::uint8_t>;

// Writes SPS fields most significant bit first, with emulation prevention
// added at the end as an encoder would.
class SpsWriter {
 public:
  void Bits(std::uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) Bit((value >> i) & 1);
  }
  void Ue(std::uint32_t value) {
    const std::uint64_t coded = std::uint64_t{value} + 1;
    int length = 0;
    while ((coded >> length) > 1) ++length;
    Bits(0, length);
    Bits(coded, length + 1);
  }
  SpsBytes Finish(std::initializer_list<std::uint8_t> header) {
    Bit(1);  // rbsp stop bit
    while (bits_ % 8 != 0) Bit(0);
    SpsBytes out(header);
    int zeros = 0;
    for (const std::uint8_t byte : raw_) {
      if (zeros >= 2 && byte <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(byte);
      zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  void Bit(int bit) {
    if (bits_ % 8 == 0) raw_.push_back(0);
    if (bit != 0) raw_.back() |= static_cast<std::uint8_t>(0x80 >> (bits_ % 8));
    ++bits_;
  }
  SpsBytes raw_;
  std::size_t bits_ = 0;
};

struct H264SpsFields {
  int profile = 100;
  int chroma = 1;
  std::uint32_t width_mbs = 120;
  std::uint32_t height_units = 68;
  int frame_mbs_only = 1;
  std::uint32_t crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
  bool cropping = false;
  int depth_minus8 = 0;
};

inline SpsBytes H264Sps(const H264SpsFields& f) {
  SpsWriter w;
  w.Bits(f.profile, 8);
  w.Bits(0, 8);   // constraint flags
  w.Bits(40, 8);  // level
  w.Ue(0);
  if (f.profile == 100 || f.profile == 122 || f.profile == 244) {
    w.Ue(f.chroma);
    if (f.chroma == 3) w.Bits(0, 1);
    w.Ue(f.depth_minus8);
    w.Ue(f.depth_minus8);
    w.Bits(0, 1);
    w.Bits(0, 1);
  }
  w.Ue(0);  // log2_max_frame_num_minus4
  w.Ue(0);  // poc type 0
  w.Ue(0);
  w.Ue(1);
  w.Bits(0, 1);
  w.Ue(f.width_mbs - 1);
  w.Ue(f.height_units - 1);
  w.Bits(f.frame_mbs_only, 1);
  if (f.frame_mbs_only == 0) w.Bits(0, 1);
  w.Bits(1, 1);
  w.Bits(f.cropping ? 1 : 0, 1);
  if (f.cropping) {
    for (const std::uint32_t offset : f.crop) w.Ue(offset);
  }
  w.Bits(0, 1);  // no VUI
  return w.Finish({0x67});
}

struct H265SpsFields {
  int chroma = 1;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  bool window = false;
  std::uint32_t window_offsets[4] = {0, 0, 0, 0};  // left, right, top, bottom
  int depth_minus8 = 0;
  int sub_layers_minus1 = 0;
};

inline SpsBytes H265Sps(const H265SpsFields& f) {
  SpsWriter w;
  w.Bits(0, 4);
  w.Bits(f.sub_layers_minus1, 3);
  w.Bits(1, 1);
  w.Bits(0, 2);
  w.Bits(1, 1);   // tier
  w.Bits(4, 5);   // RExt profile
  w.Bits(0x08000000u, 32);
  w.Bits(0x900000000000ull, 48);
  w.Bits(123, 8);
  for (int i = 0; i < f.sub_layers_minus1; ++i) w.Bits(0, 2);
  if (f.sub_layers_minus1 > 0) {
    for (int i = f.sub_layers_minus1; i < 8; ++i) w.Bits(0, 2);
  }
  w.Ue(0);
  w.Ue(f.chroma);
  if (f.chroma == 3) w.Bits(0, 1);
  w.Ue(f.width);
  w.Ue(f.height);
  w.Bits(f.window ? 1 : 0, 1);
  if (f.window) {
    for (const std::uint32_t offset : f.window_offsets) w.Ue(offset);
  }
  w.Ue(f.depth_minus8);
  w.Ue(f.depth_minus8);
  w.Ue(4);
  return w.Finish({0x42, 0x01});
}

}  // namespace orvex::testing
