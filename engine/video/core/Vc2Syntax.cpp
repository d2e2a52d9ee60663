#include "video/core/Vc2Syntax.h"

#include <algorithm>
#include <cstring>

#include "video/core/Vc2BitWriter.h"

namespace orvex::video::vc2 {

namespace {


struct Rate {
  std::uint32_t numer;
  std::uint32_t denom;
};

// The standard's preset frame rates, indexes 1 to 11.
constexpr Rate kPresetRates[12] = {{0, 0},     {24000, 1001}, {24, 1}, {25, 1},  {30000, 1001}, {30, 1},
                                   {50, 1},    {60000, 1001}, {60, 1}, {15000, 1001}, {25, 2},  {48, 1}};

struct SignalRange {
  std::uint32_t luma_offset, luma_excursion, color_diff_offset, color_diff_excursion;
};

// The standard's preset signal ranges, indexes 1 to 4.
constexpr SignalRange kPresetRanges[5] = {
    {0, 0, 0, 0}, {0, 255, 128, 255}, {16, 219, 128, 224}, {64, 876, 512, 896}, {256, 3504, 2048, 3584}};

struct BaseFormat {
  std::uint32_t width, height;
  std::uint32_t color_diff_index;  // 0 4:4:4, 1 4:2:2, 2 4:2:0
  std::uint32_t source_sampling;   // 0 progressive, 1 interlaced
  std::uint32_t rate_index;
  std::uint32_t range_index;
};

// The standard's 23 base video formats.
constexpr BaseFormat kBaseFormats[23] = {
    {640, 480, 2, 0, 1, 1},     // custom
    {176, 120, 2, 0, 9, 1},     // QSIF525
    {176, 144, 2, 0, 10, 1},    // QCIF
    {352, 240, 2, 0, 9, 1},     // SIF525
    {352, 288, 2, 0, 10, 1},    // CIF
    {704, 480, 2, 0, 9, 1},     // 4SIF525
    {704, 576, 2, 0, 10, 1},    // 4CIF
    {720, 480, 1, 1, 4, 3},     // SD480I-60
    {720, 576, 1, 1, 3, 3},     // SD576I-50
    {1280, 720, 1, 0, 7, 3},    // HD720P-60
    {1280, 720, 1, 0, 6, 3},    // HD720P-50
    {1920, 1080, 1, 1, 4, 3},   // HD1080I-60
    {1920, 1080, 1, 1, 3, 3},   // HD1080I-50
    {1920, 1080, 1, 0, 7, 3},   // HD1080P-60
    {1920, 1080, 1, 0, 6, 3},   // HD1080P-50
    {2048, 1080, 0, 0, 2, 4},   // DC2K
    {4096, 2160, 0, 0, 2, 4},   // DC4K
    {3840, 2160, 1, 0, 7, 3},   // UHDTV 4K-60
    {3840, 2160, 1, 0, 6, 3},   // UHDTV 4K-50
    {7680, 4320, 1, 0, 7, 3},   // UHDTV 8K-60
    {7680, 4320, 1, 0, 6, 3},   // UHDTV 8K-50
    {1920, 1080, 1, 0, 1, 3},   // HD1080P-24
    {720, 486, 1, 1, 4, 3},     // SD Pro486
};

Sampling SamplingOfIndex(std::uint32_t index) {
  return index == 0 ? Sampling::kYCbCr444 : index == 2 ? Sampling::kYCbCr420 : Sampling::kYCbCr422;
}

std::uint32_t IndexOfSampling(Sampling sampling) {
  return sampling == Sampling::kYCbCr444 ? 0 : sampling == Sampling::kYCbCr420 ? 2 : 1;
}

void SetRange(SequenceHeader& header, const SignalRange& range) {
  header.luma_offset = range.luma_offset;
  header.luma_excursion = range.luma_excursion;
  header.color_diff_offset = range.color_diff_offset;
  header.color_diff_excursion = range.color_diff_excursion;
}

std::uint32_t SignificantBits(std::uint32_t value) {
  std::uint32_t bits = 0;
  while (value != 0) {
    ++bits;
    value >>= 1;
  }
  return bits == 0 ? 1 : bits;
}

void PutBigEndian32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint32_t BigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

std::uint32_t SequenceHeader::luma_depth() const { return SignificantBits(luma_excursion); }
std::uint32_t SequenceHeader::color_depth() const { return SignificantBits(color_diff_excursion); }

QuantMatrix DefaultEncoderQuantMatrix(std::uint32_t depth) {
  QuantMatrix matrix(depth + 1, {0, 0, 0, 0});
  matrix[0][kLL] = 2 * depth + 4;
  for (std::uint32_t level = 1; level <= depth; ++level) {
    matrix[level][kHL] = matrix[level][kLH] = 2 * (depth - level) + 2;
    matrix[level][kHH] = 2 * (depth - level);
  }
  return matrix;
}

bool StandardLeGallQuantMatrix(std::uint32_t depth, QuantMatrix& matrix) {
  // LL, then HL/LH and HH of levels 1 to 4, coarsest first; a shallower
  // transform takes the first levels.
  constexpr std::uint32_t kLowPass = 4;
  constexpr std::array<std::uint32_t, 4> kDetail[4] = {{0, 2, 2, 0}, {0, 4, 4, 2}, {0, 5, 5, 3}, {0, 7, 7, 5}};
  matrix.clear();
  if (depth > 4) return false;
  matrix.assign(depth + 1, {0, 0, 0, 0});
  matrix[0][kLL] = kLowPass;
  for (std::uint32_t level = 1; level <= depth; ++level) matrix[level] = kDetail[level - 1];
  return true;
}

QuantMatrix StandardLeGallQuantMatrix(std::uint32_t depth) {
  QuantMatrix matrix;
  StandardLeGallQuantMatrix(depth, matrix);
  return matrix;
}

void WriteParseInfo(std::vector<std::uint8_t>& out, std::uint8_t parse_code, std::uint32_t next_parse_offset,
                    std::uint32_t previous_parse_offset) {
  out.insert(out.end(), std::begin(kParseInfoPrefix), std::end(kParseInfoPrefix));
  out.push_back(parse_code);
  PutBigEndian32(out, next_parse_offset);
  PutBigEndian32(out, previous_parse_offset);
}

void WriteSequenceHeader(std::vector<std::uint8_t>& out, const SequenceHeader& header) {
  BitWriter w(out);
  w.Uint(header.major_version);
  w.Uint(header.minor_version);
  w.Uint(header.profile);
  w.Uint(header.level);
  w.Uint(0);  // base video format: custom
  w.Bit(true);
  w.Uint(header.frame_width);
  w.Uint(header.frame_height);
  w.Bit(true);
  w.Uint(IndexOfSampling(header.sampling));
  w.Bit(true);
  w.Uint(header.interlaced ? 1 : 0);
  w.Bit(true);
  w.Uint(0);  // frame rate given as a fraction
  w.Uint(header.frame_rate_numer);
  w.Uint(header.frame_rate_denom);
  w.Bit(true);
  w.Uint(1);  // square pixels
  w.Bit(false);  // no clean area
  w.Bit(true);
  // A range of the standard's video presets is written by its index, which
  // every decoder knows (ffmpeg's refuses ranges given in full); any other
  // range in full.
  std::uint32_t preset = 0;
  for (std::uint32_t i = 2; i <= 4; ++i) {
    const SignalRange& r = kPresetRanges[i];
    if (r.luma_offset == header.luma_offset && r.luma_excursion == header.luma_excursion &&
        r.color_diff_offset == header.color_diff_offset && r.color_diff_excursion == header.color_diff_excursion) {
      preset = i;
    }
  }
  w.Uint(preset);
  if (preset == 0) {
    w.Uint(header.luma_offset);
    w.Uint(header.luma_excursion);
    w.Uint(header.color_diff_offset);
    w.Uint(header.color_diff_excursion);
  }
  w.Bit(false);  // default colour specification
  w.Uint(header.picture_coding_mode);
  w.ByteAlign();
}

std::optional<SequenceHeader> ParseSequenceHeader(const std::uint8_t* data, std::size_t size) {
  BitReader r(data, size);
  SequenceHeader h;
  h.major_version = r.Uint();
  h.minor_version = r.Uint();
  h.profile = r.Uint();
  h.level = r.Uint();
  const std::uint32_t base_index = r.Uint();
  const BaseFormat& base = kBaseFormats[base_index < 23 ? base_index : 0];
  h.frame_width = base.width;
  h.frame_height = base.height;
  h.sampling = SamplingOfIndex(base.color_diff_index);
  h.interlaced = base.source_sampling != 0;
  h.frame_rate_numer = kPresetRates[base.rate_index].numer;
  h.frame_rate_denom = kPresetRates[base.rate_index].denom;
  SetRange(h, kPresetRanges[base.range_index >= 2 && base.range_index <= 4 ? base.range_index : 1]);

  if (r.Bit()) {
    h.frame_width = r.Uint();
    h.frame_height = r.Uint();
  }
  if (r.Bit()) h.sampling = SamplingOfIndex(r.Uint());
  if (r.Bit()) h.interlaced = r.Uint() != 0;
  if (r.Bit()) {
    const std::uint32_t index = r.Uint();
    if (index == 0) {
      h.frame_rate_numer = r.Uint();
      h.frame_rate_denom = r.Uint();
    } else if (index <= 11) {
      h.frame_rate_numer = kPresetRates[index].numer;
      h.frame_rate_denom = kPresetRates[index].denom;
    }
  }
  if (r.Bit()) {  // pixel aspect ratio
    if (r.Uint() == 0) {
      r.Uint();
      r.Uint();
    }
  }
  if (r.Bit()) {  // clean area
    for (int i = 0; i < 4; ++i) r.Uint();
  }
  if (r.Bit()) {
    const std::uint32_t index = r.Uint();
    if (index == 0) {
      h.luma_offset = r.Uint();
      h.luma_excursion = r.Uint();
      h.color_diff_offset = r.Uint();
      h.color_diff_excursion = r.Uint();
    } else if (index <= 4) {
      SetRange(h, kPresetRanges[index]);
    }
  }
  if (r.Bit()) {  // colour specification
    if (r.Uint() == 0) {
      for (int i = 0; i < 3; ++i) {
        if (r.Bit()) r.Uint();
      }
    }
  }
  h.picture_coding_mode = r.Uint();
  if (r.position() > r.length()) return std::nullopt;
  if (h.frame_width == 0 || h.frame_height == 0) return std::nullopt;
  return h;
}

bool ReadTransformParameters(BitReader& reader, TransformParameters& p, std::uint32_t major_version,
                             std::string& error) {
  p.wavelet_index = reader.Uint();
  p.dwt_depth = reader.Uint();
  if (major_version > 2) {
    const bool beyond = reader.position() + 2 > reader.length();
    const bool index_flag = reader.Bit();
    const bool transform_flag = reader.Bit();
    if (index_flag || transform_flag || beyond) {
      error = "VC-2 asymmetric transforms are not supported";
      return false;
    }
  }
  if (p.wavelet_index != kLeGallWavelet) {
    error = "only the LeGall (5,3) VC-2 wavelet is supported";
    return false;
  }
  if (p.dwt_depth < 1 || p.dwt_depth > 6) {
    error = "VC-2 transform depth must be 1 to 6";
    return false;
  }
  p.slices_x = reader.Uint();
  p.slices_y = reader.Uint();
  p.slice_prefix_bytes = reader.Uint();
  p.slice_size_scaler = reader.Uint();
  if (p.slices_x == 0 || p.slices_y == 0 || p.slice_size_scaler == 0) {
    error = "invalid VC-2 slice parameters";
    return false;
  }
  if (reader.Bit()) {
    p.quant_matrix.assign(p.dwt_depth + 1, {0, 0, 0, 0});
    p.quant_matrix[0][kLL] = reader.Uint();
    for (std::uint32_t level = 1; level <= p.dwt_depth; ++level) {
      p.quant_matrix[level][kHL] = reader.Uint();
      p.quant_matrix[level][kLH] = reader.Uint();
      p.quant_matrix[level][kHH] = reader.Uint();
    }
  } else {
    // A picture that sends no matrix is dequantised with the standard's
    // default matrix of its wavelet and depth, as every VC-2 decoder does,
    // not with this engine's encoder matrix: another encoder's picture would
    // otherwise be dequantised with other weights than it was quantised
    // with. This engine's encoder always sends its matrix. The standard
    // gives LeGall (5,3) defaults up to depth 4 only.
    if (!StandardLeGallQuantMatrix(p.dwt_depth, p.quant_matrix)) {
      error = "a VC-2 picture of transform depth " + std::to_string(p.dwt_depth) +
              " needs its own quantisation matrix";
      return false;
    }
  }
  reader.ByteAlign();
  return reader.position() <= reader.length();
}

namespace {

// What cutting a picture into its slices needs of its transform parameters:
// the slice grid, the prefix bytes, the scaler and where the slices begin.
// The wavelet, an asymmetric transform and the matrix's values move no
// slice, so whatever the standard's syntax carries is read past: a sender
// whose pictures this decoder does not take (another wavelet, an asymmetric
// transform, a deep transform without its matrix) is still carried over
// RTP as it came.
bool ReadSliceParameters(BitReader& reader, TransformParameters& p, std::uint32_t major_version,
                         std::string& error) {
  p.wavelet_index = reader.Uint();
  p.dwt_depth = reader.Uint();
  std::uint64_t depth_ho = 0;
  if (major_version > 2) {
    if (reader.Bit()) reader.Uint();  // the horizontal-only wavelet
    if (reader.Bit()) depth_ho = reader.Uint();
  }
  p.slices_x = reader.Uint();
  p.slices_y = reader.Uint();
  p.slice_prefix_bytes = reader.Uint();
  p.slice_size_scaler = reader.Uint();
  if (reader.position() > reader.length()) return false;
  if (p.slices_x == 0 || p.slices_y == 0 || p.slice_size_scaler == 0) {
    error = "invalid VC-2 slice parameters";
    return false;
  }
  p.quant_matrix.clear();
  if (reader.Bit()) {
    // One value for level 0, one per horizontal-only level, three per
    // level after; each takes a bit at least, so a depth no payload can
    // hold ends at the payload's end.
    const std::uint64_t values = 1 + depth_ho + 3 * std::uint64_t{p.dwt_depth};
    // Kept as the decoder reads it (LL of level 0, then HL, LH, HH of each
    // level) when the payload can hold it.
    if (depth_ho == 0 && values <= reader.length() - std::min(reader.position(), reader.length()))
      p.quant_matrix.assign(p.dwt_depth + 1, {0, 0, 0, 0});
    for (std::uint64_t i = 0; i < values && reader.position() <= reader.length(); ++i) {
      const std::uint32_t value = reader.Uint();
      if (!p.quant_matrix.empty()) p.quant_matrix[(i + 2) / 3][i == 0 ? std::uint64_t{kLL} : kHL + (i - 1) % 3] = value;
    }
  }
  reader.ByteAlign();
  return reader.position() <= reader.length();
}

}  // namespace

bool AnalyzePicture(const std::uint8_t* payload, std::size_t size, std::uint32_t major_version,
                    PictureLayout& layout, std::string& error) {
  layout.slice_offsets.clear();
  layout.slice_sizes.clear();
  if (size < 4) {
    error = "VC-2 picture too short";
    return false;
  }
  layout.picture_number = BigEndian32(payload);
  layout.transform_offset = 4;
  BitReader reader(payload, size, 32);
  std::string why;
  if (!ReadSliceParameters(reader, layout.parameters, major_version, why)) {
    error = why.empty() ? "VC-2 transform parameters truncated" : why;
    return false;
  }
  layout.slice_data_offset = reader.position() / 8;
  const TransformParameters& p = layout.parameters;
  std::uint64_t o = layout.slice_data_offset;
  for (std::uint32_t sy = 0; sy < p.slices_y; ++sy) {
    for (std::uint32_t sx = 0; sx < p.slices_x; ++sx) {
      const std::uint64_t start = o;
      o += std::uint64_t{p.slice_prefix_bytes} + 1;
      for (int component = 0; component < 3; ++component) {
        if (o >= size) {
          error = "VC-2 slice data truncated";
          return false;
        }
        o += std::uint64_t{payload[o]} * p.slice_size_scaler + 1;
      }
      if (o > size) {
        error = "VC-2 slice data truncated";
        return false;
      }
      layout.slice_offsets.push_back(start);
      layout.slice_sizes.push_back(o - start);
    }
  }
  return true;
}

std::optional<PictureLayout> AnalyzePicture(const std::uint8_t* payload, std::size_t size,
                                            std::uint32_t major_version, std::string& error) {
  PictureLayout layout;
  if (!AnalyzePicture(payload, size, major_version, layout, error)) return std::nullopt;
  return layout;
}

std::size_t DataUnitLength(const std::uint8_t* data, std::size_t size) {
  const std::uint32_t next = BigEndian32(data + 5);
  return next != 0 && next <= size ? next : size;
}

std::vector<DataUnit> SplitDataUnits(const std::uint8_t* data, std::size_t size) {
  std::vector<DataUnit> units;
  SplitDataUnits(data, size, units);
  return units;
}

void SplitDataUnits(const std::uint8_t* data, std::size_t size, std::vector<DataUnit>& units) {
  units.clear();
  std::size_t at = 0;
  while (size - at >= kParseInfoBytes && std::memcmp(data + at, kParseInfoPrefix, 4) == 0) {
    const std::size_t length = DataUnitLength(data + at, size - at);
    if (length < kParseInfoBytes) break;
    units.push_back({data[at + 4], data + at + kParseInfoBytes, length - kParseInfoBytes});
    at += length;
  }
}

}  // namespace orvex::video::vc2
