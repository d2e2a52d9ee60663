/*
 * Checks the VC-2 syntax layer from single bits up to whole streams: variable-length codes,
 * sequence headers, quantisers, the LeGall lifting, quantisation matrices, transform parameters,
 * slice layout and the split into data units. Where writer and reader both exist, bytes go out
 * through one and back through the other; hand-laid bits and fixed numbers pin down the format
 * itself, which a round trip alone cannot do. Parameters builds the picture payloads that the
 * transform and layout tests share, and those tests append slices to them. Refused input is
 * checked by its exact error text, so rewording a message or reordering the checks behind it
 * breaks tests here.
 */
#include <gtest/gtest.h>

#include <string>

#include "video/core/Vc2BitReader.h"
#include "video/core/Vc2BitWriter.h"
#include "video/core/Vc2Syntax.h"
#include "video/core/Vc2Transform.h"

namespace vc2_syntax_test {

using namespace orvex::video::vc2;
using orvex::video::Sampling;

// Spells bits as text, the most significant bit of a byte first: bit 9 is byte 1 shifted right by
// 6. The count is not checked against the vector, so it must not exceed eight times its size.
std::string BitsOf(const std::vector<std::uint8_t>& bytes, std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += ((bytes[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
  return s;
}

TEST(Vc2ExpGolomb, CodesOfSmallValues) {
  // A code is the value plus one in binary without its leading 1, a 0 put before each bit that is
  // left, and a closing 1. For 6 that is 7 = 111, leaving 1 and 1, so 01 01 1; for 3 it is 4 =
  // 100, so 00 00 1.
  const std::pair<std::int64_t, const char*> unsigned_codes[] = {{0, "1"}, {1, "001"}, {2, "011"}, {3, "00001"},
                                                                {6, "01011"}, {7, "0000001"}};
  for (const auto& [value, code] : unsigned_codes) {
    std::vector<std::uint8_t> out;
    BitWriter w(out);
    w.Uint(static_cast<std::uint32_t>(value));
    const std::size_t n = std::string(code).size();
    // The code rarely fills its byte. Comparing just the first n bits keeps the padding out of the
    // result.
    w.Flush(true);
    EXPECT_EQ(BitsOf(out, n), code) << value;
  }
  // The magnitude is coded as above and a sign bit follows, 1 for negative: -2 is 011 and then 1.
  // Zero has no sign bit, so it stays a single 1.
  const std::pair<std::int32_t, const char*> signed_codes[] = {{0, "1"}, {-1, "0011"}, {1, "0010"}, {-2, "0111"}};
  for (const auto& [value, code] : signed_codes) {
    std::vector<std::uint8_t> out;
    BitWriter w(out);
    w.Sint(value);
    w.Flush(true);
    EXPECT_EQ(BitsOf(out, std::string(code).size()), code) << value;
  }
}

TEST(Vc2ExpGolomb, RoundTripAndReadingPastTheEnd) {
  std::vector<std::uint8_t> out;
  BitWriter w(out);
  // The last two values sit at the edge of 32 bits. 0xFFFFFFFF plus one needs 33 bits and gives a
  // code of 65, so neither side may form the sum in 32-bit arithmetic, where it would wrap to 0.
  const std::uint32_t values[] = {0, 1, 2, 1000, 65535, 0xFFFFFFFEu, 0xFFFFFFFFu};
  const std::int32_t signed_values[] = {0, -1, 1, -12345, 2147483647, -2147483647};
  for (auto v : values) w.Uint(v);
  for (auto v : signed_values) w.Sint(v);
  // Three plain bits leave the position wherever the codes before them ended, so the alignment
  // that follows starts from an uneven place.
  w.Bits(0x5, 3);
  w.ByteAlign();
  BitReader r(out.data(), out.size());
  for (auto v : values) EXPECT_EQ(r.Uint(), v);
  for (auto v : signed_values) EXPECT_EQ(r.Sint(), v);
  EXPECT_EQ(r.Bits(3), 0x5u);
  EXPECT_EQ(r.Bits(0), 0u);
  r.ByteAlign();
  // The reader must stop exactly where the writer did; a code read one bit too long or short would
  // show here even if its value came out right.
  EXPECT_EQ(r.position(), out.size() * 8);
  // Beyond the data every bit is 1: Uint and Sint give 0, one bit each.
  EXPECT_TRUE(r.Bit());
  EXPECT_EQ(r.Uint(), 0u);
  EXPECT_EQ(r.Sint(), 0);
  // The position goes on counting beyond the data, one bit for each of the three reads, so an
  // overrun can be told from it although the reads themselves still return values.
  EXPECT_EQ(r.position(), out.size() * 8 + 3);
}

TEST(Vc2SequenceHeader, RoundTripOfEverySampling) {
  for (const Sampling sampling : {Sampling::kYCbCr422, Sampling::kYCbCr420, Sampling::kYCbCr444}) {
    SequenceHeader h;
    h.frame_width = 1920;
    h.frame_height = 1080;
    h.sampling = sampling;
    h.frame_rate_numer = 30000;
    h.frame_rate_denom = 1001;
    // Tying the flag to one sampling covers both of its values within the same loop.
    h.interlaced = sampling == Sampling::kYCbCr420;
    // Video presets of 10 and 8 bits, and a range given in full.
    const std::array<std::uint32_t, 4> range = sampling == Sampling::kYCbCr422   ? std::array<std::uint32_t, 4>{64, 876, 512, 896}
                                               : sampling == Sampling::kYCbCr420 ? std::array<std::uint32_t, 4>{16, 219, 128, 224}
                                                                                 : std::array<std::uint32_t, 4>{3, 1000, 500, 999};
    h.luma_offset = range[0];
    h.luma_excursion = range[1];
    h.color_diff_offset = range[2];
    h.color_diff_excursion = range[3];
    std::vector<std::uint8_t> out;
    WriteSequenceHeader(out, h);
    const auto back = ParseSequenceHeader(out.data(), out.size());
    ASSERT_TRUE(back);
    // The test does not set the version or the profile, so these two come from the header's
    // defaults or from the writer.
    EXPECT_EQ(back->major_version, 3u);
    EXPECT_EQ(back->profile, 3u);
    EXPECT_EQ(back->frame_width, 1920u);
    EXPECT_EQ(back->frame_height, 1080u);
    EXPECT_EQ(back->sampling, sampling);
    EXPECT_EQ(back->frame_rate_numer, 30000u);
    EXPECT_EQ(back->frame_rate_denom, 1001u);
    EXPECT_EQ(back->interlaced, h.interlaced);
    EXPECT_EQ(back->luma_offset, range[0]);
    EXPECT_EQ(back->luma_excursion, range[1]);
    EXPECT_EQ(back->color_diff_offset, range[2]);
    EXPECT_EQ(back->color_diff_excursion, range[3]);
    // The depth agrees with the bits the luma excursion needs: 219 fits in 8, while 876 and 1000
    // need 10.
    EXPECT_EQ(back->luma_depth(), sampling == Sampling::kYCbCr420 ? 8u : 10u);
    // Cut inside its last field (the coding mode, then alignment), it is refused.
    EXPECT_FALSE(ParseSequenceHeader(out.data(), out.size() - 1));
  }
}

TEST(Vc2SequenceHeader, BaseFormatsGiveTheirDefaults) {
  // Parse parameters 3 0 3 0, base format 15, no custom flags, coding mode 0.
  std::vector<std::uint8_t> out;
  BitWriter w(out);
  for (std::uint32_t v : {3u, 0u, 3u, 0u, 15u}) w.Uint(v);
  // Eight flags, one for each group of fields that may replace the base format's defaults. A false
  // flag is followed by no values, so the coding mode comes right after them.
  for (int i = 0; i < 8; ++i) w.Bit(false);
  w.Uint(0);
  w.ByteAlign();
  const auto dc2k = ParseSequenceHeader(out.data(), out.size());
  ASSERT_TRUE(dc2k);
  EXPECT_EQ(dc2k->frame_width, 2048u);
  EXPECT_EQ(dc2k->frame_height, 1080u);
  EXPECT_EQ(dc2k->frame_rate_numer, 24u);
  EXPECT_EQ(dc2k->frame_rate_denom, 1u);
  EXPECT_EQ(dc2k->sampling, Sampling::kYCbCr444);
  EXPECT_FALSE(dc2k->interlaced);
  EXPECT_EQ(dc2k->luma_offset, 256u);
  EXPECT_EQ(dc2k->luma_excursion, 3504u);
  EXPECT_EQ(dc2k->color_diff_excursion, 3584u);
  EXPECT_EQ(dc2k->luma_depth(), 12u);

  // An unknown base format takes the custom format's defaults; a preset
  // frame rate and signal range replace them; a zero width is refused.
  out.clear();
  // A new writer starts on the emptied vector, so no bit position is carried over from the header
  // before.
  BitWriter v(out);
  for (std::uint32_t x : {2u, 0u, 3u, 3u, 99u}) v.Uint(x);
  v.Bit(false);
  v.Bit(false);
  v.Bit(false);
  v.Bit(true);
  v.Uint(10);  // 25/2
  v.Bit(true);
  // Index 0 announces that the ratio follows as two numbers. They have to be consumed although
  // nothing keeps them, or the flags behind them would be read from the wrong bits.
  v.Uint(0);
  v.Uint(4);
  v.Uint(3);  // pixel aspect ratio, read and dropped
  v.Bit(false);
  v.Bit(true);
  v.Uint(2);  // 8-bit video range
  v.Bit(false);
  v.Uint(0);
  v.ByteAlign();
  const auto custom = ParseSequenceHeader(out.data(), out.size());
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->frame_width, 640u);
  EXPECT_EQ(custom->frame_height, 480u);
  EXPECT_EQ(custom->sampling, Sampling::kYCbCr420);
  EXPECT_EQ(custom->frame_rate_numer, 25u);
  EXPECT_EQ(custom->frame_rate_denom, 2u);
  EXPECT_EQ(custom->luma_offset, 16u);
  EXPECT_EQ(custom->luma_excursion, 219u);
  EXPECT_EQ(custom->luma_depth(), 8u);

  out.clear();
  BitWriter z(out);
  for (std::uint32_t x : {3u, 0u, 3u, 0u, 0u}) z.Uint(x);
  // The first flag opens the frame size, here 0 by 480. The remaining seven flags and the coding
  // mode are complete, so the refusal comes from the width and not from missing data.
  z.Bit(true);
  z.Uint(0);
  z.Uint(480);
  for (int i = 0; i < 7; ++i) z.Bit(false);
  z.Uint(0);
  z.ByteAlign();
  EXPECT_FALSE(ParseSequenceHeader(out.data(), out.size()));
}

TEST(Vc2Quantisers, FactorsOffsetsAndBothDirections) {
  // Index, factor, offset. The factor is four times two to the power of index / 4, rounded, so it
  // doubles every four steps: 4, 8, 16 at 0, 4, 8. The offset is half the factor rounded up,
  // except at indexes 0 and 1, where factors 4 and 5 give 1 and 2.
  const std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> table[] = {
      {0, 4, 1}, {1, 5, 2}, {2, 6, 3}, {3, 7, 4}, {4, 8, 4}, {8, 16, 8}, {9, 19, 10}, {63, 220436, 110218}};
  for (const auto& [index, factor, offset] : table) {
    EXPECT_EQ(QuantFactor(index), factor) << index;
    EXPECT_EQ(QuantOffset(index), offset) << index;
  }
  // Factors count in quarters, so a value is multiplied by 4 and divided by the factor, dropping
  // the remainder towards zero. At index 4 the factor is 8: -3 becomes -12 / 8 = -1, and 1 becomes
  // 4 / 8 = 0.
  EXPECT_EQ(ForwardQuant(3, 0), 3);
  EXPECT_EQ(ForwardQuant(-3, 4), -1);
  EXPECT_EQ(ForwardQuant(1, 4), 0);
  EXPECT_EQ(InverseQuant(1, 4), 3);
  EXPECT_EQ(InverseQuant(-1, 4), -3);
  // Zero has to be handled apart: adding the offset of 4 to it, as for other values, would bring
  // it back as 1.
  EXPECT_EQ(InverseQuant(0, 4), 0);
  // Garbage indexes and values wrap instead of overflowing.
  EXPECT_EQ(QuantFactor(255), static_cast<std::uint32_t>((440253ull * (1ull << 63) + 32722) / 65444));
  (void)InverseQuant(-2147483647 - 1, 200);
}

// ForwardQuantiser is built once for an index and then applied to many values. It must agree with
// ForwardQuant to the last unit, since a difference of one would change the coded coefficients.
TEST(Vc2Quantisers, TheEncodersQuantiserDividesExactly) {
  std::uint64_t state = 12345;
  for (std::uint32_t index = 0; index < 64; ++index) {
    const ForwardQuantiser quantise(index);
    for (const std::int32_t v : {0, 1, -1, 3, 7, 2147483647, -2147483647 - 1}) ASSERT_EQ(quantise(v), ForwardQuant(v, index));
    for (int i = 0; i < 2000; ++i) {
      // A linear congruential generator with a fixed start: the unsigned product wraps by design,
      // and a failure comes back with the same values on the next run.
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // The shift runs from 32 to 55, leaving 32 down to 9 bits, so large and small magnitudes are
      // both tried. Negative values arise just at a shift of 32 (indexes 0, 24 and 48); the fixed
      // list above supplies them for the other indexes.
      const auto v = static_cast<std::int32_t>(state >> (32 + index % 24));
      ASSERT_EQ(quantise(v), ForwardQuant(v, index)) << v << " " << index;
    }
  }
}

TEST(Vc2LeGall, LiftingIsExactlyInvertible) {
  for (const std::size_t n : {2u, 4u, 6u, 16u, 64u}) {
    std::vector<std::int32_t> line(n);
    for (std::size_t i = 0; i < n; ++i) line[i] = static_cast<std::int32_t>((i * 7919) % 1024) - 512;
    auto copy = line;
    AnalyzeLeGall(copy);
    // Without this, a pair of functions that did nothing would pass the round trip.
    EXPECT_NE(copy, line);
    SynthesizeLeGall(copy);
    EXPECT_EQ(copy, line) << n;
  }
  std::vector<std::int32_t> single{42};
  AnalyzeLeGall(single);
  SynthesizeLeGall(single);
  EXPECT_EQ(single, std::vector<std::int32_t>{42});
  // A flat line has no high-pass energy; the edges mirror.
  std::vector<std::int32_t> flat(8, 100);
  AnalyzeLeGall(flat);
  // Low-pass values stay at the even places and high-pass values at the odd ones; the line is not
  // split into halves.
  EXPECT_EQ(flat, (std::vector<std::int32_t>{100, 0, 100, 0, 100, 0, 100, 0}));
  std::vector<std::int32_t> ramp{0, 2, 4, 6};
  AnalyzeLeGall(ramp);
  // Odd places first: 2 - (0 + 4 + 1 >> 1) = 0, and 6 - (4 + 4 + 1 >> 1) = 2 with the 4 mirrored
  // at the edge. Then the even ones, from those results: 0 + (0 + 0 + 2 >> 2) = 0 and 4 + (0 + 2 +
  // 2 >> 2) = 5. Synthesis has to undo the two steps in reverse order.
  EXPECT_EQ(ramp, (std::vector<std::int32_t>{0, 0, 5, 2}));
}

TEST(Vc2LeGall, PlaneTransformRoundTripsAtEveryDepth) {
  for (std::uint32_t depth = 1; depth <= 6; ++depth) {
    const std::uint32_t side = 64;
    // 32 rows are not a multiple of 2^6, so depth 6 also covers a height that cannot be halved
    // evenly at each level.
    WaveletPlane plane(side, side / 2, depth);
    std::vector<std::int32_t> original;
    for (std::uint32_t y = 0; y < side / 2; ++y) {
      for (std::uint32_t x = 0; x < side; ++x) {
        plane.sample(x, y) = static_cast<std::int32_t>((x * 31 + y * 17) % 1024) - 512;
        original.push_back(plane.sample(x, y));
      }
    }
    plane.Analyze();
    plane.Synthesize();
    std::vector<std::int32_t> back;
    for (std::uint32_t y = 0; y < side / 2; ++y) {
      for (std::uint32_t x = 0; x < side; ++x) back.push_back(plane.sample(x, y));
    }
    EXPECT_EQ(back, original) << depth;
    // Band 0 is the coarsest and the band numbered like the depth is the finest: at depth 3 they
    // are 8 and 32 samples wide.
    EXPECT_EQ(plane.band_width(0), side >> depth);
    EXPECT_EQ(plane.band_width(depth), side / 2);
  }
}

TEST(Vc2QuantMatrices, EncoderDefaultAndTheStandardsLeGall) {
  const QuantMatrix three = DefaultEncoderQuantMatrix(3);
  // One entry more than the depth: entry 0 uses just its first slot, for the low-pass band, and
  // the later entries leave that slot at 0 and use the other three. Here the values fall by 2 from
  // one level to the next finer one.
  ASSERT_EQ(three.size(), 4u);
  EXPECT_EQ(three[0], (std::array<std::uint32_t, 4>{10, 0, 0, 0}));
  EXPECT_EQ(three[1], (std::array<std::uint32_t, 4>{0, 6, 6, 4}));
  EXPECT_EQ(three[2], (std::array<std::uint32_t, 4>{0, 4, 4, 2}));
  EXPECT_EQ(three[3], (std::array<std::uint32_t, 4>{0, 2, 2, 0}));
  EXPECT_EQ(StandardLeGallQuantMatrix(1), (QuantMatrix{{4, 0, 0, 0}, {0, 2, 2, 0}}));
  EXPECT_EQ(StandardLeGallQuantMatrix(4).back(), (std::array<std::uint32_t, 4>{0, 7, 7, 5}));
  // Empty means that no default exists for this depth. The decoder then needs a matrix in the
  // picture, which is the depth 5 error tested further down.
  EXPECT_TRUE(StandardLeGallQuantMatrix(5).empty());
}

// Transform parameters after a 4-byte picture number, as a writer lays them out.
std::vector<std::uint8_t> Parameters(std::uint32_t wavelet, std::uint32_t depth, bool asymmetric,
                                     std::uint32_t slices_x, std::uint32_t slices_y, std::uint32_t scaler,
                                     bool custom, std::uint32_t major = 3) {
  // Picture number 7, big-endian. The writer appends after these four bytes, so the parameters
  // begin at byte 4, or bit 32.
  std::vector<std::uint8_t> out{0, 0, 0, 7};
  BitWriter w(out);
  w.Uint(wavelet);
  w.Uint(depth);
  // The two flags exist from version 3 on. The version used to write must be the one given to the
  // reader, or the flags and the slice counts are taken for one another.
  if (major > 2) {
    w.Bit(false);
    w.Bit(asymmetric);
    if (asymmetric) w.Uint(1);  // one horizontal-only level
  }
  w.Uint(slices_x);
  w.Uint(slices_y);
  // No prefix bytes, so a slice starts directly with its quantiser index.
  w.Uint(0);
  w.Uint(scaler);
  w.Bit(custom);
  if (custom) {
    // One value for the low-pass band, three for each level and one for the extra horizontal-only
    // level: 10 at depth 3, or 11 when asymmetric. One value too few or too many would shift the
    // slice data behind them.
    for (std::uint32_t i = 0; i < 3 * depth + 1 + (asymmetric ? 1 : 0); ++i) w.Uint(i);
  }
  w.ByteAlign();
  return out;
}

TEST(Vc2TransformParameters, EverySentence) {
  struct Case {
    std::vector<std::uint8_t> data;
    std::uint32_t major;
    const char* error;
  };
  // What the decoder does not take.
  const Case cases[] = {
      {Parameters(1, 3, true, 2, 2, 1, true), 3, "VC-2 asymmetric transforms are not supported"},
      {Parameters(0, 3, false, 2, 2, 1, true), 3, "only the LeGall (5,3) VC-2 wavelet is supported"},
      {Parameters(1, 7, false, 2, 2, 1, true), 3, "VC-2 transform depth must be 1 to 6"},
      {Parameters(1, 0, false, 2, 2, 1, true), 3, "VC-2 transform depth must be 1 to 6"},
      {Parameters(1, 3, false, 0, 2, 1, true), 3, "invalid VC-2 slice parameters"},
      {Parameters(1, 3, false, 2, 2, 0, true), 3, "invalid VC-2 slice parameters"},
      {Parameters(1, 5, false, 2, 2, 1, false), 3, "a VC-2 picture of transform depth 5 needs its own quantisation matrix"},
      {{0, 0, 0, 7}, 3, "VC-2 asymmetric transforms are not supported"},
  };
  for (const Case& c : cases) {
    // The reader starts at bit 32, past the picture number. In the last case that is already the
    // end, where bits read as 1: wavelet 0, depth 0 and a set asymmetry flag. Each of these is
    // refused, so the expected message shows that asymmetry is checked before wavelet and depth.
    BitReader reader(c.data.data(), c.data.size(), 32);
    TransformParameters p;
    std::string error;
    EXPECT_FALSE(ReadTransformParameters(reader, p, c.major, error));
    EXPECT_EQ(error, c.error);
  }
  // What cutting a picture into slices refuses.
  const Case layouts[] = {
      {Parameters(1, 3, false, 0, 2, 1, true), 3, "invalid VC-2 slice parameters"},
      {Parameters(0, 3, false, 2, 2, 0, true), 3, "invalid VC-2 slice parameters"},
      {{0, 0, 0, 7}, 3, "VC-2 transform parameters truncated"},
      {{0, 0, 0}, 3, "VC-2 picture too short"},
  };
  // AnalyzePicture takes the payload from its first byte and passes over the picture number
  // itself. The same four bytes that gave the asymmetry message above are reported as truncated
  // here, and wavelet 0 gets no message of its own.
  for (const Case& c : layouts) {
    std::string error;
    EXPECT_FALSE(AnalyzePicture(c.data.data(), c.data.size(), c.major, error));
    EXPECT_EQ(error, c.error);
  }
  // Version 2 has no asymmetric flags; no matrix gives the standard's.
  const auto v2 = Parameters(1, 2, false, 1, 1, 1, false, 2);
  BitReader r(v2.data(), v2.size(), 32);
  TransformParameters p;
  std::string error;
  ASSERT_TRUE(ReadTransformParameters(r, p, 2, error));
  EXPECT_EQ(p.quant_matrix, StandardLeGallQuantMatrix(2));
}

// Another encoder's pictures are cut into their slices whatever their wavelet
// and transform: where a slice lies does not depend on them.
TEST(Vc2PictureLayout, AnyWaveletAndTransformIsCut) {
  // Index 8, then three components, each a length and its data: 0, then 1 with the byte 5, then 0.
  // That makes five bytes at a scaler of 1.
  const std::vector<std::uint8_t> slice{8, 0, 1, 5, 0};
  const std::vector<std::uint8_t> cases[] = {
      Parameters(0, 3, false, 1, 1, 1, true),     // Deslauriers-Dubuc (9,7)
      Parameters(4, 2, false, 1, 1, 1, false),    // Haar, the standard's matrix
      Parameters(1, 5, false, 1, 1, 1, false),    // deeper than the standard's LeGall matrices
      Parameters(1, 8, false, 1, 1, 1, true),     // deeper than this decoder goes
      Parameters(1, 3, true, 1, 1, 1, true),      // a horizontal-only level
      Parameters(1, 3, true, 1, 1, 1, false),
      Parameters(0, 2, false, 1, 1, 1, false, 2),
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto data = cases[i];
    const std::size_t slice_data = data.size();
    data.insert(data.end(), slice.begin(), slice.end());
    std::string error;
    // The last case was written without the version 3 flags, so it must be read as version 2.
    const auto layout = AnalyzePicture(data.data(), data.size(), i + 1 == std::size(cases) ? 2 : 3, error);
    ASSERT_TRUE(layout) << i << ": " << error;
    EXPECT_EQ(layout->slice_data_offset, slice_data) << i;
    EXPECT_EQ(layout->slice_sizes, std::vector<std::uint64_t>{slice.size()}) << i;
  }
  // A depth no payload holds ends at the payload's end, holding nothing.
  std::vector<std::uint8_t> deep{0, 0, 0, 7};
  BitWriter w(deep);
  // Depth 0xFFFFFFFE would call for more than 12 billion matrix values, while five follow. The
  // reader has to notice the end of the payload instead of looping on, and the count must not be
  // trusted to fit 32 bits.
  for (const std::uint32_t value : {0u, 0xFFFFFFFEu}) w.Uint(value);
  w.Bit(false);
  w.Bit(false);
  for (const std::uint32_t value : {1u, 1u, 0u, 1u}) w.Uint(value);
  w.Bit(true);
  for (std::uint32_t value = 0; value < 5; ++value) w.Uint(value);
  w.ByteAlign();
  std::string error;
  EXPECT_FALSE(AnalyzePicture(deep.data(), deep.size(), 3, error));
  EXPECT_EQ(error, "VC-2 transform parameters truncated");
}

TEST(Vc2PictureLayout, SlicesAreFoundAndBoundsChecked) {
  auto data = Parameters(1, 3, false, 2, 1, 2, true);
  const std::size_t slice_data = data.size();
  // Two slices: index byte, then three lengths (in units of the scaler 2).
  const std::vector<std::uint8_t> first{8, 1, 0xAA, 0xAA, 0, 2, 1, 2, 3, 4};
  const std::vector<std::uint8_t> second{9, 0, 0, 1, 5, 6};
  data.insert(data.end(), first.begin(), first.end());
  data.insert(data.end(), second.begin(), second.end());
  std::string error;
  const auto layout = AnalyzePicture(data.data(), data.size(), 3, error);
  ASSERT_TRUE(layout) << error;
  EXPECT_EQ(layout->picture_number, 7u);
  EXPECT_EQ(layout->transform_offset, 4u);
  EXPECT_EQ(layout->slice_data_offset, slice_data);
  // Offsets count from the start of the payload, picture number included, and a slice begins where
  // the one before it ends.
  EXPECT_EQ(layout->slice_offsets, (std::vector<std::uint64_t>{slice_data, slice_data + first.size()}));
  EXPECT_EQ(layout->slice_sizes, (std::vector<std::uint64_t>{first.size(), second.size()}));
  // The last slice claiming one byte more than the payload holds.
  data.pop_back();
  EXPECT_FALSE(AnalyzePicture(data.data(), data.size(), 3, error));
  EXPECT_EQ(error, "VC-2 slice data truncated");
}

TEST(Vc2DataUnits, SplitFollowsTheOffsets) {
  std::vector<std::uint8_t> stream;
  // 16 is the distance to the next header: 13 bytes of parse info and 3 of payload. The last
  // argument is the distance back to the previous header, 0 for the first.
  WriteParseInfo(stream, kParseSequenceHeader, 16, 0);
  stream.insert(stream.end(), {1, 2, 3});
  WriteParseInfo(stream, kParseEndOfSequence, 0, 16);  // 0: to the end
  stream.insert(stream.end(), {4, 5});
  EXPECT_EQ(stream[4], kParseSequenceHeader);
  // The parse code follows the four prefix bytes, and the next offset takes bytes 5 to 8,
  // big-endian, so its low byte is at 8. The changes below rely on this place.
  EXPECT_EQ(stream[8], 16);
  auto units = SplitDataUnits(stream.data(), stream.size());
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].payload_size, 3u);
  EXPECT_EQ(units[0].payload[0], 1);
  EXPECT_EQ(units[1].parse_code, kParseEndOfSequence);
  EXPECT_EQ(units[1].payload_size, 2u);
  // An offset below 13 ends the scan; so does a missing prefix.
  stream[8] = 5;
  // The unit with the bad offset is not returned either, as its payload size cannot be derived
  // from it.
  EXPECT_TRUE(SplitDataUnits(stream.data(), stream.size()).empty());
  stream[8] = 16;
  // Byte 16 is the first prefix byte of the second header. The unit before it was already
  // complete, so it is kept.
  stream[16] = 'X';
  EXPECT_EQ(SplitDataUnits(stream.data(), stream.size()).size(), 1u);
}

}  // namespace vc2_syntax_test
