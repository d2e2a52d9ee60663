#pragma once

// Small hand-made coded pictures for the payload and bitstream suites: VP8
// and VP9 frame headers, AV1 sequence headers and temporal units, H.264 and
// H.265 access units, written bit by bit as the codecs' bitstream formats lay
// them out, with filler bytes behind the headers.

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace orvex::testing {

using Bytes = std::vector<std::uint8_t>;

class BitWriter {
 public:
  BitWriter& Put(std::uint32_t value, unsigned bits) {
    for (unsigned i = bits; i-- > 0;) {
      if (count_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1u) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (count_ % 8));
      ++count_;
    }
    return *this;
  }
  Bytes bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  unsigned count_ = 0;
};

inline Bytes Filler(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = static_cast<std::uint8_t>((x >> 16) | 0x01);  // never 0: no accidental start codes
  }
  return b;
}

inline Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A VP8 keyframe: frame tag, start code, 14-bit width and height, filler.
inline Bytes Vp8Keyframe(std::uint16_t width, std::uint16_t height, std::size_t size = 600) {
  Bytes b = {0x10, 0x02, 0x00, 0x9D, 0x01, 0x2A, static_cast<std::uint8_t>(width),
             static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(height),
             static_cast<std::uint8_t>(height >> 8)};
  const Bytes rest = Filler(size > b.size() ? size - b.size() : 0, 3);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}
inline Bytes Vp8Interframe(std::size_t size = 300) {
  Bytes b = Filler(size, 5);
  b[0] = static_cast<std::uint8_t>(b[0] | 1);
  return b;
}

// A VP9 frame header (profile 0 unless given); a keyframe carries the sync
// code, colour space BT.709 (12 rather than 10 bits for profiles 2 and 3,
// the given subsampling for profiles 1 and 3) and its size.
inline Bytes Vp9Frame(bool key, std::uint16_t width, std::uint16_t height, std::size_t filler = 400,
                      bool show_existing = false, std::uint32_t profile = 0, bool twelve_bit = false,
                      bool subsampling_x = true, bool subsampling_y = true) {
  BitWriter w;
  w.Put(2, 2).Put(profile & 1, 1).Put(profile >> 1, 1);
  if (profile == 3) w.Put(0, 1);
  w.Put(show_existing ? 1 : 0, 1);
  if (show_existing) {
    w.Put(0, 3);
  } else {
    w.Put(key ? 0 : 1, 1).Put(1, 1).Put(0, 1);
    if (key) {
      w.Put(0x498342, 24);
      if (profile >= 2) w.Put(twelve_bit ? 1 : 0, 1);
      w.Put(2, 3).Put(0, 1);
      if (profile == 1 || profile == 3) w.Put(subsampling_x ? 1 : 0, 1).Put(subsampling_y ? 1 : 0, 1).Put(0, 1);
      w.Put(width - 1u, 16).Put(height - 1u, 16);
    }
  }
  return Join({w.bytes(), Filler(filler, 7)});
}

// The payload of an AV1 sequence header: one operating point at level idx,
// the maximum size; the main profile's 4:2:0 or the high profile's 4:4:4
// (profile 1), at 8 bits or with high_bitdepth at 10.
inline Bytes Av1SequenceHeaderPayload(std::uint32_t width, std::uint32_t height, std::uint32_t level = 13,
                                      bool reduced_still = false, std::uint32_t profile = 0,
                                      bool high_bitdepth = false) {
  BitWriter w;
  w.Put(profile, 3).Put(reduced_still ? 1 : 0, 1).Put(reduced_still ? 1 : 0, 1);
  if (reduced_still) {
    w.Put(level, 5);
  } else {
    w.Put(0, 1).Put(0, 1).Put(0, 5).Put(0, 12).Put(level, 5);
    if (level > 7) w.Put(0, 1);
  }
  w.Put(15, 4).Put(15, 4).Put(width - 1, 16).Put(height - 1, 16);
  if (!reduced_still) w.Put(0, 1);  // frame ids
  w.Put(0, 3);                      // superblock, filter intra, intra edge
  if (!reduced_still) w.Put(0, 4).Put(1, 1).Put(0, 2).Put(1, 1).Put(1, 1).Put(6, 3);
  w.Put(0, 1).Put(1, 1).Put(1, 1);  // superres, cdef, restoration
  w.Put(high_bitdepth ? 1 : 0, 1);
  if (profile == 1) {
    w.Put(0, 1).Put(0, 1);  // no description, range; 4:4:4 implied
  } else {
    w.Put(0, 1).Put(0, 1).Put(0, 1).Put(0, 2);  // not monochrome, no description, range, position
  }
  w.Put(0, 1).Put(0, 1).Put(1, 1);  // separate uv delta q, film grain, trailing one
  return w.bytes();
}

inline Bytes Av1Obu(std::uint8_t type, const Bytes& payload) {
  Bytes b = {static_cast<std::uint8_t>((type << 3) | 0x02)};
  std::size_t n = payload.size();
  do {
    std::uint8_t byte = n & 0x7F;
    n >>= 7;
    if (n != 0) byte |= 0x80;
    b.push_back(byte);
  } while (n != 0);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// A temporal unit in the engine's form: no delimiter, every OBU sized; a
// key unit leads with its sequence header.
inline Bytes Av1TemporalUnit(bool key, std::size_t frame_bytes = 500, std::uint32_t width = 1280,
                             std::uint32_t height = 720) {
  Bytes frame = Filler(frame_bytes, key ? 9 : 11);
  frame[0] = key ? 0x10 : 0x30;  // show_existing_frame 0, frame_type KEY or INTER
  if (!key) return Av1Obu(6, frame);
  return Join({Av1Obu(1, Av1SequenceHeaderPayload(width, height)), Av1Obu(6, frame)});
}

// An H.264 access unit: SPS, PPS and an IDR slice, or a non-IDR slice.
inline Bytes H264AccessUnit(bool idr, std::size_t slice_bytes = 3000) {
  const Bytes start = {0, 0, 0, 1};
  Bytes slice = Filler(slice_bytes, idr ? 13 : 17);
  slice[0] = idr ? 0x65 : 0x41;
  if (!idr) return Join({start, slice});
  return Join({start, {0x67, 0x42, 0xC0, 0x1F, 0x8C, 0x8D}, start, {0x68, 0xCE, 0x3C, 0x80}, start, slice});
}

}  // namespace orvex::testing
