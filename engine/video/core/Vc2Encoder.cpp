/*
 * Codes each frame as a self-contained VC-2 high-quality picture behind its own sequence header.
 * Encode converts the frame to the target format, transforms its planes, and gives every slice a
 * quantisation index, either the fixed one or the one found by searching for the slice's share of
 * the bit rate. All slices are coded into separate buffers first, because the length unit written
 * ahead of them depends on the longest. Then parameters, slices and parse infos are put together
 * in stream order.
 */
#include "video/core/Vc2Encoder.h"

#include <algorithm>
#include <array>
#include <bit>

#include "video/core/Vc2BitWriter.h"
#include "video/core/Vc2Syntax.h"
#include "video/core/Vc2Transform.h"

namespace orvex::video::vc2 {

namespace {

constexpr std::uint32_t kDepth = 3;        // transform levels
constexpr std::uint32_t kFixedIndex = 8;   // quantisation index without a bitrate
// The 64 candidates 0 to 63 take six halvings to search.
constexpr std::uint32_t kMaxIndex = 63;    // rate control's search range
// With three levels one LL coefficient stands for 8 samples per side, so a slice covers about 32 x
// 32 luma samples.
constexpr std::uint32_t kSliceLLSide = 4;  // LL coefficients per slice side
// Estimated bits of a slice beyond its coefficients: the index and the
// three length bytes.
constexpr std::uint64_t kSliceOverheadBits = 24;
constexpr std::uint64_t kComponentOverheadBits = 8;

// Must give the same index as the decoder's rule, or coefficients would be scaled back by the
// wrong step.
std::uint32_t BandIndex(std::uint32_t q, const QuantMatrix& matrix, std::uint32_t level, int orientation) {
  const std::uint32_t m = matrix[level][orientation];
  return m > q ? 0 : q - m;
}

// The length BitWriter::Sint would produce, without writing: -2 has magnitude 2, 2 + 1 = 3 has top
// bit 1, so 2 + 1 bits and a sign make 4. A zero costs 1 bit.
std::uint64_t CodeBits(std::int32_t v) {
  const std::uint64_t magnitude = v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
  const auto top = static_cast<std::uint64_t>(std::bit_width(magnitude + 1) - 1);
  return 2 * top + 1 + (v != 0 ? 1 : 0);
}

// The planes of one picture, padded to multiples of 2^depth by repeating
// the last column and row, centred on zero and transformed.
WaveletPlane Transformed(const Frame& frame, int plane_index, std::uint32_t depth_bits) {
  const std::uint32_t w = frame.plane_width(plane_index), h = frame.plane_height(plane_index);
  const std::uint32_t align = 1u << kDepth;
  // The outer maximum gives a plane without samples one 8 x 8 block, filled with zeros below, so
  // the slice code needs no special case.
  const std::uint32_t pw = std::max<std::uint32_t>((w + align - 1) / align * align, align);
  const std::uint32_t ph = std::max<std::uint32_t>((h + align - 1) / align * align, align);
  WaveletPlane plane(pw, ph, kDepth);
  const std::int32_t centre = 1 << (depth_bits - 1);
  const std::uint16_t* samples = frame.planes[plane_index].data();
  const std::uint32_t stride = frame.stride[plane_index];
  for (std::uint32_t y = 0; y < ph; ++y) {
    // Rows past the end repeat the last one: with 540 rows padded to 544, rows 540 to 543 read row
    // 539. Columns do the same.
    const std::uint32_t sy = h == 0 ? 0 : std::min(y, h - 1);
    for (std::uint32_t x = 0; x < pw; ++x) {
      const std::uint32_t sx = w == 0 ? 0 : std::min(x, w - 1);
      plane.sample(x, y) = (w == 0 || h == 0) ? 0 : samples[std::size_t{sy} * stride + sx] - centre;
    }
  }
  plane.Analyze();
  return plane;
}

}  // namespace

Vc2Encoder::Vc2Encoder(const Format& format) : format_(format) {
  // Without a bitrate the index is fixed; an empty fixed_index_ is what switches the search on in
  // Encode.
  if (format.bitrate_kbps == 0) fixed_index_ = kFixedIndex;
}

bool Vc2Encoder::Encode(const Frame& frame, std::vector<EncodedPicture>& out, std::string& error) {
  const Format target = TargetFormat(format_, frame);
  const std::uint32_t depth = target.bit_depth;
  // Also keeps the shift by depth - 8 below from being negative.
  if (depth < 8 || depth > 16) {
    error = "VC-2 encoder supports 8 to 16 bit video";
    return false;
  }
  std::shared_ptr<Frame> converted;
  // The source may be the converted frame, so converted has to live as long as source is read.
  const Frame* source = &FrameFor(frame, target, converted);

  SequenceHeader header;
  header.frame_width = target.width;
  header.frame_height = target.height;
  header.sampling = target.sampling;
  // Either part that is 0 gets its own default, so the rate control below does not divide by zero.
  header.frame_rate_numer = format_.fps_num != 0 ? format_.fps_num : 25;
  header.frame_rate_denom = format_.fps_den != 0 ? format_.fps_den : 1;
  header.interlaced = false;
  // The 8-bit video range scaled to the depth: at 10 bits the scale is 4, giving a luma offset of
  // 64 and excursion of 876.
  const std::uint32_t scale = 1u << (depth - 8);
  header.luma_offset = 16 * scale;
  header.luma_excursion = 219 * scale;
  header.color_diff_offset = 128 * scale;
  header.color_diff_excursion = 224 * scale;

  const std::array<WaveletPlane, 3> planes = {Transformed(*source, 0, depth), Transformed(*source, 1, depth),
                                              Transformed(*source, 2, depth)};
  // A 1920 x 1080 picture has 240 x 135 LL coefficients and so 60 x 33 slices. Tiny pictures still
  // get one.
  const std::uint32_t slices_x = std::max<std::uint32_t>(planes[0].band_width(0) / kSliceLLSide, 1);
  const std::uint32_t slices_y = std::max<std::uint32_t>(planes[0].band_height(0) / kSliceLLSide, 1);
  const QuantMatrix matrix = DefaultEncoderQuantMatrix(kDepth);
  const std::uint64_t slice_count = std::uint64_t{slices_x} * slices_y;

  // Visits every coefficient of a slice with its band's index at q.
  auto for_each_coefficient = [&](int component, std::uint32_t sx, std::uint32_t sy, std::uint32_t q, auto&& fn) {
    const WaveletPlane& plane = planes[component];
    ForEachSliceBand(plane, kDepth, slices_x, slices_y, sx, sy,
                     [&](std::uint32_t level, int orientation, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0,
                         std::uint32_t y1) {
                       const ForwardQuantiser quantise(BandIndex(q, matrix, level, orientation));
                       for (std::uint32_t y = y0; y < y1; ++y) {
                         for (std::uint32_t x = x0; x < x1; ++x) fn(quantise(plane.at(level, orientation, x, y)));
                       }
                     });
  };

  // With rate control these are placeholders, each overwritten by the search.
  std::vector<std::uint32_t> indexes(slice_count, fixed_index_.value_or(0));
  if (!fixed_index_) {
    // The rate is held to at least 1, so a picture never gets more than one second's bits.
    // Example: 100000 kbps at 25 pictures gives 4000000 bits, and 1980 slices get 2020 each.
    const double rate = std::max(static_cast<double>(header.frame_rate_numer) / header.frame_rate_denom, 1.0);
    const auto picture_bits = static_cast<std::uint64_t>(static_cast<double>(format_.bitrate_kbps) * 1000.0 / rate);
    const std::uint64_t slice_bits = picture_bits / slice_count;
    // A slice's coefficients gathered once, band by band, for the up to six
    // estimates of the search.
    struct BandRun {
      // The band's matrix value; its coefficients are values[begin] up to but not including
      // values[end].
      std::uint32_t matrix;
      std::size_t begin, end;
    };
    // Declared outside the loops so that their storage is reused from slice to slice.
    std::vector<std::int32_t> values;
    std::vector<BandRun> runs;
    for (std::uint32_t sy = 0; sy < slices_y; ++sy) {
      for (std::uint32_t sx = 0; sx < slices_x; ++sx) {
        values.clear();
        runs.clear();
        for (int c = 0; c < 3; ++c) {
          const WaveletPlane& plane = planes[c];
          ForEachSliceBand(plane, kDepth, slices_x, slices_y, sx, sy,
                           [&](std::uint32_t level, int orientation, std::uint32_t x0, std::uint32_t x1,
                               std::uint32_t y0, std::uint32_t y1) {
                             const std::size_t begin = values.size();
                             for (std::uint32_t y = y0; y < y1; ++y) {
                               for (std::uint32_t x = x0; x < x1; ++x) values.push_back(plane.at(level, orientation, x, y));
                             }
                             runs.push_back({matrix[level][orientation], begin, values.size()});
                           });
        }
        // Starts from 24 + 3 * 8 = 48 bits. Padding to whole length units is not worked out, as
        // the scaler is known only after all slices are coded.
        auto estimate = [&](std::uint32_t q) {
          std::uint64_t bits = kSliceOverheadBits + 3 * kComponentOverheadBits;
          for (const BandRun& run : runs) {
            const ForwardQuantiser quantise(run.matrix > q ? 0 : q - run.matrix);
            for (std::size_t i = run.begin; i < run.end; ++i) bits += CodeBits(quantise(values[i]));
          }
          return bits;
        };
        // Finds the lowest index whose estimate fits, taking it that a higher index does not cost
        // more bits: 31 is tried first, then 15 or 47. If nothing up to 62 fits, 63 is used
        // without an estimate, so the budget is a target and not a hard limit.
        std::uint32_t lo = 0, hi = kMaxIndex;
        while (lo < hi) {
          const std::uint32_t mid = (lo + hi) / 2;
          if (estimate(mid) > slice_bits) {
            lo = mid + 1;
          } else {
            hi = mid;
          }
        }
        indexes[std::size_t{sy} * slices_x + sx] = lo;
      }
    }
  }

  std::vector<std::array<std::vector<std::uint8_t>, 3>> coded(slice_count);
  // Starting at 1 keeps the scaler at 1 or more even if nothing is coded; it is a divisor below.
  std::size_t longest = 1;
  for (std::uint32_t sy = 0; sy < slices_y; ++sy) {
    for (std::uint32_t sx = 0; sx < slices_x; ++sx) {
      const std::size_t s = std::size_t{sy} * slices_x + sx;
      for (int c = 0; c < 3; ++c) {
        BitWriter writer(coded[s][c]);
        for_each_coefficient(c, sx, sy, indexes[s], [&](std::int32_t v) { writer.Sint(v); });
        // Fills the last byte with 1 bits, the value a VC-2 reader also sees beyond a block's end.
        writer.Flush(true);
        longest = std::max(longest, coded[s][c].size());
      }
    }
  }
  // The smallest unit with which the longest component still fits a length byte: 600 bytes give
  // (600 + 254) / 255 = 3, and 600 / 3 = 200 units.
  const std::size_t scaler = (longest + 254) / 255;

  std::vector<std::uint8_t> payload;
  // The picture number, most significant byte first.
  for (int shift = 24; shift >= 0; shift -= 8) payload.push_back(static_cast<std::uint8_t>(picture_number_ >> shift));
  {
    BitWriter w(payload);
    w.Uint(kLeGallWavelet);
    w.Uint(kDepth);
    w.Bit(false);  // no asymmetric transform index
    w.Bit(false);  // no asymmetric transform
    w.Uint(slices_x);
    w.Uint(slices_y);
    w.Uint(0);  // no slice prefix bytes
    w.Uint(static_cast<std::uint32_t>(scaler));
    w.Bit(true);  // the matrix follows
    w.Uint(matrix[0][kLL]);
    for (std::uint32_t level = 1; level <= kDepth; ++level) {
      w.Uint(matrix[level][kHL]);
      w.Uint(matrix[level][kLH]);
      w.Uint(matrix[level][kHH]);
    }
    // Writes out the last pending bits; the slices after this are appended to payload directly,
    // past the writer, and must start on a byte boundary.
    w.ByteAlign();
  }
  for (std::size_t s = 0; s < coded.size(); ++s) {
    payload.push_back(static_cast<std::uint8_t>(indexes[s]));
    for (const auto& bytes : coded[s]) {
      // Rounded up to whole units: 100 bytes with a scaler of 3 take 34 units, 102 bytes, so 2
      // bytes of 0xFF follow.
      const std::size_t units = (bytes.size() + scaler - 1) / scaler;
      payload.push_back(static_cast<std::uint8_t>(units));
      payload.insert(payload.end(), bytes.begin(), bytes.end());
      payload.insert(payload.end(), units * scaler - bytes.size(), 0xFF);
    }
  }

  std::vector<std::uint8_t> sequence;
  WriteSequenceHeader(sequence, header);
  // Used twice: as the distance from the first parse info to the next, and as the second one's
  // distance back.
  const auto sequence_unit = static_cast<std::uint32_t>(kParseInfoBytes + sequence.size());
  std::vector<std::uint8_t> data;
  data.reserve(sequence_unit + kParseInfoBytes + payload.size());
  WriteParseInfo(data, kParseSequenceHeader, sequence_unit, 0);
  data.insert(data.end(), sequence.begin(), sequence.end());
  WriteParseInfo(data, kParseHighQualityPicture, static_cast<std::uint32_t>(kParseInfoBytes + payload.size()),
                 sequence_unit);
  data.insert(data.end(), payload.begin(), payload.end());
  out.push_back(KeyframePicture(Codec::kVc2, std::move(data), frame, target));
  // Counts only pictures handed out; a refused frame leaves no gap in the numbers.
  ++picture_number_;
  return true;
}

}  // namespace orvex::video::vc2
