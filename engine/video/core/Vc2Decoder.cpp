/*
 * Walks the data units of a VC-2 stream and rebuilds each high-quality picture as a frame. Decode
 * keeps the latest accepted sequence header in header_ and hands picture payloads to
 * DecodePicture, which cannot work without it. There the slices fill three wavelet planes with
 * dequantised coefficients, and only when all slices are read are the planes synthesised, shifted
 * back to unsigned samples and cropped to the frame.
 */
#include "video/core/Vc2Decoder.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "video/core/Vc2Transform.h"
#include "video/core/VideoFrame.h"

namespace orvex::video::vc2 {

namespace {
constexpr std::uint32_t kMaxSampleBits = 16;
}  // namespace

std::string Vc2Decoder::HeaderRefusal(const SequenceHeader& header) {
  if (std::string problem = PictureSizeProblem(header.frame_width, header.frame_height); !problem.empty()) {
    return problem;
  }
  // Frame samples are stored in 16 bits.
  if (header.luma_depth() > kMaxSampleBits || header.color_depth() > kMaxSampleBits) {
    return "VC-2 video deeper than 16 bits is not supported";
  }
  // A field picture holds half the lines of the frame; decoded as a whole
  // frame it would come out as a picture of noise.
  if (header.picture_coding_mode != 0) return "VC-2 field pictures are not supported";
  return {};
}

// Frames decoded before an error stay in out, and the result tells whether there were any.
bool Vc2Decoder::Decode(const EncodedPicture& picture, std::vector<std::shared_ptr<Frame>>& out,
                        std::string& error) {
  const std::uint8_t* data = picture.data.data();
  const std::size_t size = picture.data.size();
  bool decoded = false;
  std::size_t at = 0;
  // The subtraction is unsigned, so the walk relies on at never passing size; DataUnitLength is
  // given the remaining bytes for that reason.
  while (size - at >= kParseInfoBytes) {
    const std::uint8_t* unit = data + at;
    if (std::memcmp(unit, kParseInfoPrefix, 4) != 0) {
      error = "VC-2 parse info prefix missing";
      return decoded;
    }
    const std::size_t length = DataUnitLength(unit, size - at);
    // A shorter length would make payload_size wrap below zero, and a length of 0 would keep the
    // walk on the same unit.
    if (length < kParseInfoBytes) {
      error = "VC-2 data unit too short";
      return decoded;
    }
    const std::uint8_t* payload = unit + kParseInfoBytes;
    const std::size_t payload_size = length - kParseInfoBytes;
    switch (unit[4]) {
      case kParseSequenceHeader: {
        // Replaces the old header even when parsing fails, so later pictures are refused rather
        // than decoded with a header that no longer applies.
        header_ = ParseSequenceHeader(payload, payload_size);
        if (!header_) {
          error = "VC-2 sequence header could not be read";
          return decoded;
        }
        if (std::string refusal = HeaderRefusal(*header_); !refusal.empty()) {
          // A refused header must not stay in force, or the next picture would be allocated and
          // decoded by it.
          header_.reset();
          error = std::move(refusal);
          return decoded;
        }
        break;
      }
      case kParseHighQualityPicture:
        if (!header_) {
          error = "VC-2 picture before any sequence header";
          return decoded;
        }
        if (!DecodePicture(payload, payload_size, out, error)) return decoded;
        decoded = true;
        break;
      case kParseLowDelayPicture:
        error = "VC-2 low delay pictures are not supported";
        return decoded;
      default:
        break;  // end of sequence, auxiliary data, padding
    }
    at += length;
  }
  return decoded;
}

// Appends the frame only at the very end; a picture that fails halfway adds nothing to out.
bool Vc2Decoder::DecodePicture(const std::uint8_t* payload, std::size_t size,
                               std::vector<std::shared_ptr<Frame>>& out, std::string& error) {
  if (!header_) {
    error = "VC-2 picture before any sequence header";
    return false;
  }
  if (size < 4) {
    error = "VC-2 picture too short";
    return false;
  }
  const SequenceHeader& header = *header_;
  // Starts at bit 32, behind the 4-byte picture number, which is not used; the size check above
  // covers those bytes.
  BitReader reader(payload, size, 32);
  TransformParameters p;
  std::string why;
  if (!ReadTransformParameters(reader, p, header.major_version, why)) {
    error = why.empty() ? "VC-2 transform parameters truncated" : why;
    return false;
  }
  auto frame = Frame::Allocate(header.frame_width, header.frame_height, header.sampling, header.luma_depth());
  // Every transform level halves both sides, so planes are padded to multiples of 2^depth: at
  // depth 3 a chroma height of 540 becomes 544.
  const std::uint32_t align = 1u << p.dwt_depth;
  std::array<WaveletPlane, 3> planes = [&] {
    auto padded = [&](int i) {
      const std::uint32_t w = frame->plane_width(i), h = frame->plane_height(i);
      return WaveletPlane((w + align - 1) / align * align, (h + align - 1) / align * align, p.dwt_depth);
    };
    return std::array<WaveletPlane, 3>{padded(0), padded(1), padded(2)};
  }();

  // From here the position counts whole bytes. It has 64 bits, so adding a prefix or a scaled
  // length from the stream cannot wrap before it is compared with size.
  std::uint64_t o = reader.position() / 8;
  for (std::uint32_t sy = 0; sy < p.slices_y; ++sy) {
    for (std::uint32_t sx = 0; sx < p.slices_x; ++sx) {
      o += p.slice_prefix_bytes;
      if (o >= size) {
        error = "VC-2 picture data truncated";
        return false;
      }
      // One quantisation index serves all three components of the slice.
      const std::uint32_t q = payload[o++];
      for (int c = 0; c < 3; ++c) {
        if (o >= size) {
          error = "VC-2 slice truncated";
          return false;
        }
        // The length byte counts units of the scaler: 5 with a scaler of 2 means 10 bytes.
        const std::uint64_t length = std::uint64_t{payload[o]} * p.slice_size_scaler;
        if (o + 1 + length > size) {
          error = "VC-2 slice component overruns the picture";
          return false;
        }
        // Bounded to this component's bytes. Coefficients beyond them read as 1 bits and so come
        // out as zero, which lets an encoder leave out trailing zeros.
        BitReader bits(payload + o + 1, static_cast<std::size_t>(length));
        WaveletPlane& plane = planes[c];
        ForEachSliceBand(plane, p.dwt_depth, p.slices_x, p.slices_y, sx, sy,
                         [&](std::uint32_t level, int orientation, std::uint32_t x0, std::uint32_t x1,
                             std::uint32_t y0, std::uint32_t y1) {
                           const std::uint32_t m = p.quant_matrix[level][orientation];
                           // The matrix value lowers the slice's index for this band, not below 0:
                           // q = 8 and m = 3 give 5, q = 2 and m = 3 give 0.
                           const std::uint32_t index = m > q ? 0 : q - m;
                           for (std::uint32_t y = y0; y < y1; ++y) {
                             for (std::uint32_t x = x0; x < x1; ++x) {
                               const std::int32_t v = bits.Sint();
                               plane.at(level, orientation, x, y) = v == 0 ? 0 : InverseQuant(v, index);
                             }
                           }
                         });
        // Advances by the stated length, not by the bits consumed, so padding after the last
        // coefficient is skipped.
        o += 1 + length;
      }
    }
  }

  for (int c = 0; c < 3; ++c) {
    WaveletPlane& plane = planes[c];
    plane.Synthesize();
    const std::uint32_t d = c == 0 ? header.luma_depth() : header.color_depth();
    // The coefficients describe samples centred on zero. At 10 bits 512 is added back and the sum
    // held to 0..1023, since quantisation can push it outside: 600 + 512 ends as 1023.
    const std::int64_t centre = std::int64_t{1} << (d - 1);
    const std::int64_t top = (std::int64_t{1} << d) - 1;
    // The frame's own size, so the padded columns and rows are left behind.
    const std::uint32_t w = frame->plane_width(c), h = frame->plane_height(c);
    for (std::uint32_t y = 0; y < h; ++y) {
      std::uint16_t* line = frame->planes[c].data() + std::size_t{y} * frame->stride[c];
      for (std::uint32_t x = 0; x < w; ++x) {
        line[x] = static_cast<std::uint16_t>(std::clamp<std::int64_t>(plane.sample(x, y) + centre, 0, top));
      }
    }
    // A header may give the colour difference its own depth; the frame holds
    // the luma's, and every consumer reads its samples at that depth.
    if (d != frame->depth) ShiftDepth(frame->planes[c], d, frame->depth);
  }
  out.push_back(std::move(frame));
  return true;
}

}  // namespace orvex::video::vc2
