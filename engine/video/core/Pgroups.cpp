/*
 * Converts between planar frames, one 16-bit element per sample, and packed ST 2110-20 pixel
 * groups. PackPgroups and UnpackPgroups mirror each other: both check the format and the planes,
 * size a line with PackedLineBytes and walk it in Cb, Y, Cr order through a bit cursor. Each line
 * starts on a whole byte with a new cursor. A change of sample order on one side has to be made on
 * the other.
 */
#include "video/core/Pgroups.h"

namespace orvex::video {

namespace {

// Writes depth-bit samples most significant bit first into a line.
class LineWriter {
 public:
  explicit LineWriter(std::uint8_t* line) : line_(line) {}
  // Only sets bits and never clears them, so the line must start as zeros. The 10-bit value 0x3FF
  // at position 0 turns the first two bytes into FF C0; bits of the value above the given count
  // are ignored.
  void Put(std::uint32_t value, std::uint32_t bits) {
    for (std::uint32_t i = bits; i-- > 0;) {
      if ((value >> i) & 1u) line_[position_ >> 3] |= static_cast<std::uint8_t>(0x80u >> (position_ & 7));
      ++position_;
    }
  }

 private:
  std::uint8_t* line_;
  std::uint64_t position_ = 0;
};

// The inverse of LineWriter: 10 bits read from FF C0 give 0x3FF. It does not know where the line
// ends; UnpackPgroups checks the data size before making one.
class LineReader {
 public:
  explicit LineReader(const std::uint8_t* line) : line_(line) {}
  std::uint16_t Get(std::uint32_t bits) {
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < bits; ++i) {
      value = (value << 1) | ((line_[position_ >> 3] >> (7 - (position_ & 7))) & 1u);
      ++position_;
    }
    return static_cast<std::uint16_t>(value);
  }

 private:
  const std::uint8_t* line_;
  std::uint64_t position_ = 0;
};

// True when every row of each plane can be reached through its stride. The last row needs only its
// width: 1920 by 1080 with a stride of 2048 takes 2048 * 1079 + 1920 = 2,211,712 samples. Planes
// without samples pass.
bool PlanesHold(const Frame& frame) {
  for (int i = 0; i < 3; ++i) {
    const std::uint32_t w = frame.plane_width(i), h = frame.plane_height(i);
    if (h == 0 || w == 0) continue;
    if (frame.stride[i] < w || frame.planes[i].size() < static_cast<std::size_t>(frame.stride[i]) * (h - 1) + w) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool PgroupSupported(Sampling sampling, std::uint32_t depth) {
  if (sampling == Sampling::kYCbCr422) return depth == 8 || depth == 10 || depth == 12;
  if (sampling == Sampling::kYCbCr444) return depth == 8 || depth == 10;
  return false;
}

// The last branch of each choice takes any remaining depth, so the answer holds only for what
// PgroupSupported accepts. In 10-bit 4:2:2, four samples make 40 bits, or 5 bytes.
std::uint32_t PgroupBytes(Sampling sampling, std::uint32_t depth) {
  if (sampling == Sampling::kYCbCr422) return depth == 8 ? 4 : depth == 10 ? 5 : 6;
  if (sampling == Sampling::kYCbCr444) return depth == 8 ? 3 : 15;
  return 0;
}

// A group ends where the samples fill whole bytes: a 10-bit 4:4:4 pixel has 30 bits, so it takes
// four pixels to reach 120 bits, or 15 bytes.
std::uint32_t PgroupPixels(Sampling sampling, std::uint32_t depth) {
  if (sampling == Sampling::kYCbCr422) return 2;
  if (sampling == Sampling::kYCbCr444) return depth == 8 ? 1 : 4;
  return 0;
}

// Rounds up to whole groups: 1921 pixels of 10-bit 4:2:2 take 961 groups, or 4805 bytes. The width
// is widened first so that adding 1 or 3 cannot wrap.
std::uint64_t PackedLineBytes(std::uint32_t width, Sampling sampling, std::uint32_t depth) {
  const std::uint64_t w = width;
  if (sampling == Sampling::kYCbCr422) return ((w + 1) / 2) * PgroupBytes(sampling, depth);
  if (sampling == Sampling::kYCbCr444) return depth == 8 ? 3 * w : 15 * ((w + 3) / 4);
  return 0;
}

std::vector<std::uint8_t> PackPgroups(const Frame& frame) {
  // An empty result stands for a refused frame, but a frame of zero width or height gives one too.
  if (!PgroupSupported(frame.sampling, frame.depth) || !PlanesHold(frame)) return {};
  const std::uint64_t line_bytes = PackedLineBytes(frame.width, frame.sampling, frame.depth);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(line_bytes * frame.height), 0);
  const std::uint32_t d = frame.depth;
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    LineWriter line(out.data() + y * line_bytes);
    const std::uint16_t* luma = frame.planes[0].data() + static_cast<std::size_t>(y) * frame.stride[0];
    const std::uint16_t* cb = frame.planes[1].data() + static_cast<std::size_t>(y) * frame.stride[1];
    const std::uint16_t* cr = frame.planes[2].data() + static_cast<std::size_t>(y) * frame.stride[2];
    if (frame.sampling == Sampling::kYCbCr422) {
      for (std::uint32_t x = 0; x < frame.width; x += 2) {
        line.Put(cb[x / 2], d);
        line.Put(luma[x], d);
        line.Put(cr[x / 2], d);
        // At an odd width the last luma sample is repeated to fill the group: with width 5, the
        // group at x = 4 holds luma[4] twice.
        line.Put(x + 1 < frame.width ? luma[x + 1] : luma[x], d);
      }
    } else {
      for (std::uint32_t x = 0; x < frame.width; ++x) {
        line.Put(cb[x], d);
        line.Put(luma[x], d);
        line.Put(cr[x], d);
      }
      // The rest of the last group stays zero, as the buffer starts.
    }
  }
  return out;
}

bool UnpackPgroups(const std::uint8_t* data, std::size_t size, Frame& frame) {
  if (!PgroupSupported(frame.sampling, frame.depth) || !PlanesHold(frame)) return false;
  const std::uint64_t line_bytes = PackedLineBytes(frame.width, frame.sampling, frame.depth);
  // Short data is refused before any sample is written; bytes beyond the last line are ignored.
  if (size < line_bytes * frame.height) return false;
  if (frame.height == 0) return true;
  const std::uint32_t d = frame.depth;
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    LineReader line(data + y * line_bytes);
    std::uint16_t* luma = frame.planes[0].data() + static_cast<std::size_t>(y) * frame.stride[0];
    std::uint16_t* cb = frame.planes[1].data() + static_cast<std::size_t>(y) * frame.stride[1];
    std::uint16_t* cr = frame.planes[2].data() + static_cast<std::size_t>(y) * frame.stride[2];
    if (frame.sampling == Sampling::kYCbCr422) {
      for (std::uint32_t x = 0; x < frame.width; x += 2) {
        cb[x / 2] = line.Get(d);
        luma[x] = line.Get(d);
        cr[x / 2] = line.Get(d);
        const std::uint16_t y1 = line.Get(d);
        // The filler sample of an odd width is read but dropped, as x + 1 lies outside the
        // picture.
        if (x + 1 < frame.width) luma[x + 1] = y1;
      }
    } else {
      // Filler after the last pixel stays unread; the next line's reader starts from its own
      // offset.
      for (std::uint32_t x = 0; x < frame.width; ++x) {
        cb[x] = line.Get(d);
        luma[x] = line.Get(d);
        cr[x] = line.Get(d);
      }
    }
  }
  return true;
}

}  // namespace orvex::video
