/*
 * Checks how H.264 and H.265 parameter sets are read, packed into decoder configuration records
 * and moved between the Annex B and length-prefixed forms. The SPS tests encode chosen field
 * values with the support builders and parse the bytes back, so an expected size follows from the
 * fields by arithmetic. The avcC and hvcC tests build a record, look at single bytes of it and
 * parse it again; hand-written records then cover damaged input. The last test covers the
 * byte-level helpers. A refused SPS is expected with a size of 0, so a caller can't pick up a
 * half-computed one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/TestParameterSets.h"
#include "video/containers/ParameterSets.h"

namespace orvex::video {
namespace {

using testing::H264Sps;
using testing::H264SpsFields;
using testing::H265Sps;
using testing::H265SpsFields;

TEST(SpsParsing, H264Table) {
  struct Case {
    const char* name;
    H264SpsFields fields;
    bool valid;
    int width, height, chroma, depth;
  };
  // The builder's defaults describe a 1920x1088 picture, 120 by 68 macroblocks. Crop offsets run
  // left, right, top, bottom and count units of two samples in 4:2:0, so a bottom offset of 4
  // takes 8 rows and leaves 1080.
  H264SpsFields cropped;
  cropped.cropping = true;
  cropped.crop[3] = 4;
  // 480 + 480 units of two samples are the full 1920, leaving no picture at all.
  H264SpsFields whole_width;
  whole_width.cropping = true;
  whole_width.crop[0] = 480;
  whole_width.crop[1] = 480;
  // Without chroma a crop unit is one sample: 2 macroblocks are 32 samples, less 3 on the right is
  // 29.
  H264SpsFields mono;
  mono.chroma = 0;
  mono.width_mbs = 2;
  mono.height_units = 2;
  mono.cropping = true;
  mono.crop[1] = 3;
  H264SpsFields baseline;
  baseline.profile = 66;
  baseline.width_mbs = 20;
  baseline.height_units = 15;
  // With frame_mbs_only at 0 a map unit covers two macroblock rows: 34 x 2 x 16 is 1088. The
  // vertical crop unit doubles too, to 4 rows, so an offset of 2 takes 8 and leaves 1080.
  H264SpsFields interlaced;
  interlaced.frame_mbs_only = 0;
  interlaced.height_units = 34;
  interlaced.cropping = true;
  interlaced.crop[3] = 2;
  H264SpsFields high422;
  high422.profile = 122;
  high422.chroma = 2;
  high422.depth_minus8 = 2;
  high422.height_units = 67;
  const Case cases[] = {
      {"1920x1088 with a bottom offset of 4", cropped, true, 1920, 1080, 1, 8},
      {"offsets removing the whole width", whole_width, false, 0, 0, 1, 8},
      {"monochrome crops in single samples", mono, true, 29, 32, 0, 8},
      {"baseline keeps 4:2:0 at 8 bits", baseline, true, 320, 240, 1, 8},
      {"field coding doubles the map units", interlaced, true, 1920, 1080, 1, 8},
      {"4:2:2 10-bit high profile", high422, true, 1920, 1072, 2, 10},
  };
  for (const Case& c : cases) {
    const Bytes sps = H264Sps(c.fields);
    const SpsInfo info = ParseH264Sps(sps.data(), sps.size());
    EXPECT_EQ(info.valid, c.valid) << c.name;
    EXPECT_EQ(info.width, c.width) << c.name;
    EXPECT_EQ(info.height, c.height) << c.name;
    EXPECT_EQ(info.chroma_format_idc, c.chroma) << c.name;
    EXPECT_EQ(info.bit_depth_luma, c.depth) << c.name;
    // Compared for the refused row as well: profile and level stay readable when the size doesn't
    // hold.
    EXPECT_EQ(info.profile_idc, c.fields.profile) << c.name;
    EXPECT_EQ(info.level_idc, 40) << c.name;
  }
}

TEST(SpsParsing, H265Table) {
  H265SpsFields rext;
  rext.chroma = 2;
  rext.depth_minus8 = 2;
  // The field is stored less one, so 1 here must be read as two sub-layers; the depth likewise is
  // 8 + 2.
  rext.sub_layers_minus1 = 1;
  const Bytes sps = H265Sps(rext);
  const SpsInfo info = ParseH265Sps(sps.data(), sps.size());
  EXPECT_TRUE(info.valid);
  EXPECT_EQ(info.width, 1920);
  EXPECT_EQ(info.height, 1080);
  EXPECT_EQ(info.chroma_format_idc, 2);
  EXPECT_EQ(info.bit_depth_luma, 10);
  EXPECT_EQ(info.bit_depth_chroma, 10);
  EXPECT_EQ(info.tier_flag, 1);
  EXPECT_EQ(info.profile_idc, 4);
  // One bit per profile counted from the top: bit 31 - 4 = 27 stands for profile 4, the profile
  // read above.
  EXPECT_EQ(info.profile_compatibility_flags, 0x08000000u);
  EXPECT_EQ(info.constraint_flags, 0x900000000000ull);
  EXPECT_EQ(info.level_idc, 123);
  EXPECT_EQ(info.max_sub_layers, 2);
  EXPECT_TRUE(info.temporal_id_nesting);

  // Chroma formats end at 3, and a width of 0 leaves no picture; either one alone must make the
  // SPS invalid.
  H265SpsFields bad_chroma;
  bad_chroma.chroma = 4;
  H265SpsFields no_width;
  no_width.width = 0;
  for (const auto& fields : {bad_chroma, no_width}) {
    const Bytes bad = H265Sps(fields);
    EXPECT_FALSE(ParseH265Sps(bad.data(), bad.size()).valid);
  }
  // 15 bytes are too few for the fixed header, so the level stays at 0 instead of taking a value
  // from a partial read.
  EXPECT_FALSE(ParseH265Sps(sps.data(), 15).valid);
  EXPECT_EQ(ParseH265Sps(sps.data(), 15).level_idc, 0);  // not read at all
}

// Sizes past the codecs' highest levels are refused, never handed on wrapped
// into a negative or small width; the largest pictures those levels admit read.
TEST(SpsParsing, SizesBeyondTheHighestLevelAreRefused) {
  struct H264Case {
    const char* name;
    std::uint32_t width_mbs, height_units, frame_mbs_only;
    std::uint32_t crop_right;
    bool valid;
    int width, height;
  };
  // The largest frame is 139264 macroblocks: 1055 x 132 is 139260 and fits, 1055 x 133 is 140315
  // and doesn't. A side may have 1055 at most, so 528 field map units fail once doubled to 1056.
  // In 32 bits 2^28 macroblocks of 16 samples would wrap to a width of 0, and a crop of 0x80000000
  // units of two samples would wrap to no crop, leaving a picture that looks sound.
  const H264Case h264[] = {
      {"8192x4320", 512, 270, 1, 0, true, 8192, 4320},
      {"the widest side with the most macroblocks", 1055, 132, 1, 0, true, 16880, 2112},
      {"a side one macroblock too long", 1056, 1, 1, 0, false, 0, 0},
      {"one row too many for the frame size", 1055, 133, 1, 0, false, 0, 0},
      {"field map units doubling past the side", 1, 528, 0, 0, false, 0, 0},
      {"a width of 2^31 samples", 1u << 27, 1, 1, 0, false, 0, 0},
      {"a width wrapping 32 bits", 1u << 28, 1, 1, 0, false, 0, 0},
      {"a crop wrapping 32 bits", 120, 68, 1, 0x80000000u, false, 0, 0},
  };
  for (const H264Case& c : h264) {
    H264SpsFields fields;
    fields.width_mbs = c.width_mbs;
    fields.height_units = c.height_units;
    fields.frame_mbs_only = static_cast<int>(c.frame_mbs_only);
    fields.cropping = c.crop_right != 0;
    fields.crop[1] = c.crop_right;
    const auto sps = H264Sps(fields);
    const SpsInfo info = ParseH264Sps(sps.data(), sps.size());
    EXPECT_EQ(info.valid, c.valid) << c.name;
    EXPECT_EQ(info.width, c.width) << c.name;
    EXPECT_EQ(info.height, c.height) << c.name;
  }

  struct H265Case {
    const char* name;
    std::uint32_t width, height;
    std::uint32_t window_right;
    bool valid;
    int cropped_width;
  };
  // The sample limit is 35651584, exactly 8192 x 4352; 16888 x 2111 stays just below it. The row
  // of 16889 x 16 has few samples, so only the rule for the side can refuse it. Taken as a signed
  // 32-bit number, 0xFFFFFFFE would be a width of -2.
  const H265Case h265[] = {
      {"8192x4352, the most samples", 8192, 4352, 0, true, 8192},
      {"the longest side", 16888, 2111, 0, true, 16888},
      {"a side one sample too long", 16889, 16, 0, false, 0},
      {"one row too many for the sample count", 8192, 4353, 0, false, 0},
      {"a width near 2^31", 0x7FFFFFF0u, 16, 0, false, 0},
      {"a width of 2^32 - 2", 0xFFFFFFFEu, 16, 0, false, 0},
      {"a conformance window wrapping 32 bits", 1920, 1080, 0x80000000u, false, 0},
  };
  for (const H265Case& c : h265) {
    H265SpsFields fields;
    fields.width = c.width;
    fields.height = c.height;
    fields.window = c.window_right != 0;
    fields.window_offsets[1] = c.window_right;
    const auto sps = H265Sps(fields);
    const SpsInfo info = ParseH265Sps(sps.data(), sps.size());
    EXPECT_EQ(info.valid, c.valid) << c.name;
    EXPECT_EQ(info.width, c.cropped_width) << c.name;
    // The table holds no expected height, so this only guards against one wrapped to below zero.
    EXPECT_GE(info.height, 0) << c.name;
  }
}

TEST(SpsParsing, CutShortOrOverlongFieldsAreInvalidWithTheEarlyFieldsKept) {
  H264SpsFields fields;
  const Bytes sps = H264Sps(fields);
  EXPECT_FALSE(ParseH264Sps(sps.data(), 3).valid);
  // Six bytes reach past the NAL header, profile, constraint and level bytes but end before the
  // size, so the first fields are kept while the whole is invalid.
  const SpsInfo cut = ParseH264Sps(sps.data(), 6);
  EXPECT_FALSE(cut.valid);
  EXPECT_EQ(cut.profile_idc, 100);
  EXPECT_EQ(cut.level_idc, 40);
  // 32 leading zero bits in seq_parameter_set_id.
  const Bytes zeros = {0x67, 0x42, 0x00, 0x1E, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x80, 0x80};
  // The two 0x03 bytes are emulation prevention and drop out before reading, so the zeros run on
  // unbroken. An Exp-Golomb prefix that long belongs to no 32-bit value and must end the parse.
  const SpsInfo overlong = ParseH264Sps(zeros.data(), zeros.size());
  EXPECT_FALSE(overlong.valid);
  EXPECT_EQ(overlong.profile_idc, 0x42);
}

TEST(SpsParsing, EmulationPreventionIsRemovedBeforeReading) {
  struct Case {
    Bytes in, out;
  };
  // A 3 goes only when two zeros stand before it: after a single zero it stays, and of two in a
  // row just the first goes. A 3 that ends the input is dropped too, and empty input gives empty
  // output.
  const Case cases[] = {
      {{0, 0, 3, 1}, {0, 0, 1}},
      {{0, 0, 3, 3}, {0, 0, 3}},
      {{0, 0, 3, 0, 0, 3}, {0, 0, 0, 0}},
      {{0, 3}, {0, 3}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(RemoveEmulationPrevention(c.in.data(), c.in.size()), c.out);
  // A picture whose coded fields pass through the prevention step.
  H265SpsFields wide;
  wide.width = 2048;
  wide.height = 1024;
  const Bytes sps = H265Sps(wide);
  const SpsInfo info = ParseH265Sps(sps.data(), sps.size());
  EXPECT_TRUE(info.valid);
  EXPECT_EQ(info.width, 2048);
}

TEST(DecoderConfiguration, AvcCReadsAndBuilds) {
  H264SpsFields fields;
  H26xParameterSets sets;
  sets.sps = H264Sps(fields);
  sets.pps = {0x68, 0xCE, 0x3C, 0x80};
  const Bytes record = BuildAvcC(sets);
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(record[0], 1);
  EXPECT_EQ(record[1], 100);
  EXPECT_EQ(record[4], 0xFF);
  EXPECT_EQ(record[5], 0xE1);
  // Six header bytes up to the SPS count, a two-byte length and the SPS, one byte for the PPS
  // count, a two-byte length and the PPS, then four bytes of extension that high profiles carry
  // for chroma and depth.
  EXPECT_EQ(record.size(), 6 + 2 + sets.sps.size() + 1 + 2 + sets.pps.size() + 4);
  EXPECT_EQ(record[record.size() - 4], 0xFD);  // 4:2:0
  const ParameterSets read = ParseAvcC(record.data(), record.size());
  EXPECT_TRUE(read.ok);
  EXPECT_EQ(read.length_size, 4);
  ASSERT_EQ(read.nal_units.size(), 2u);
  EXPECT_EQ(read.nal_units[0], sets.sps);
  EXPECT_EQ(read.nal_units[1], sets.pps);

  H264SpsFields baseline;
  baseline.profile = 66;
  H26xParameterSets base_sets = sets;
  base_sets.sps = H264Sps(baseline);
  // Profile 66 has no extension, so the record is four bytes shorter.
  EXPECT_EQ(BuildAvcC(base_sets).size(), 6 + 2 + base_sets.sps.size() + 1 + 2 + sets.pps.size());
  H26xParameterSets broken = sets;
  broken.sps.resize(5);  // profile 100 that does not parse: no extension
  EXPECT_EQ(BuildAvcC(broken).size(), 6 + 2 + 5 + 1 + 2 + sets.pps.size());
  H26xParameterSets no_pps = sets;
  no_pps.pps.clear();
  EXPECT_TRUE(BuildAvcC(no_pps).empty());

  // Two PPS, the second cut short; the SPS list alone; a zero-length SPS.
  Bytes two = {1, 100, 0, 40, 0xFF, 0xE1, 0, 2, 0x67, 0x64, 2, 0, 1, 0x68, 0, 5, 0x68};
  // The second PPS claims 5 bytes and one is left. The SPS and the first PPS are kept, so units
  // may be present while ok is false.
  const ParameterSets cut = ParseAvcC(two.data(), two.size());
  EXPECT_FALSE(cut.ok);
  EXPECT_EQ(cut.nal_units.size(), 2u);
  const Bytes sps_only = {1, 100, 0, 40, 0xFE, 0xE1, 0, 2, 0x67, 0x64};
  const ParameterSets only = ParseAvcC(sps_only.data(), sps_only.size());
  EXPECT_FALSE(only.ok);
  // The low two bits of 0xFE are 2, the length size less one. It is read even though the record
  // ends before its PPS list.
  EXPECT_EQ(only.length_size, 3);
  // 0xE2 announces two SPS and the first is empty. It is passed over without failing the record,
  // leaving one SPS and one PPS.
  const Bytes zero_sps = {1, 100, 0, 40, 0xFF, 0xE2, 0, 0, 0, 2, 0x67, 0x64, 1, 0, 1, 0x68};
  const ParameterSets skipped = ParseAvcC(zero_sps.data(), zero_sps.size());
  EXPECT_TRUE(skipped.ok);
  EXPECT_EQ(skipped.nal_units.size(), 2u);
}

TEST(DecoderConfiguration, HvcCReadsAndBuilds) {
  H265SpsFields fields;
  fields.chroma = 2;
  fields.depth_minus8 = 2;
  H26xParameterSets sets;
  sets.vps = {0x40, 0x01, 0x0C};
  sets.sps = H265Sps(fields);
  sets.pps = {0x44, 0x01, 0xC1};
  const SpsInfo info = ParseH265Sps(sets.sps.data(), sets.sps.size());
  const Bytes record = BuildHvcC(sets, info);
  // 23 fixed bytes, then three arrays of one unit each; an array costs one byte of type, two of
  // count and two of unit length.
  ASSERT_EQ(record.size(), 23 + 3 * 5 + sets.vps.size() + sets.sps.size() + sets.pps.size());
  EXPECT_EQ(record[1], 0x24);  // tier 1, profile 4
  // Reserved one bits fill the top of these bytes: 0xFC with chroma format 2 gives 0xFE, and 0xF8
  // with a depth of 8 + 2 gives 0xFA in the next.
  EXPECT_EQ(record[16], 0xFE);
  EXPECT_EQ(record[17], 0xFA);
  EXPECT_EQ(record[21], 0x0F);  // one layer, nested, 4-byte lengths
  // 0x80 marks the array as complete and 32 is the VPS type, so the VPS comes first.
  EXPECT_EQ(record[23], 0xA0);
  const ParameterSets read = ParseHvcC(record.data(), record.size());
  EXPECT_TRUE(read.ok);
  ASSERT_EQ(read.nal_units.size(), 3u);
  EXPECT_EQ(read.nal_units[1], sets.sps);

  H26xParameterSets no_vps = sets;
  no_vps.vps.clear();
  EXPECT_TRUE(BuildHvcC(no_vps, info).empty());
  // A bare header with no arrays: well formed in length but without parameter sets, so not ok. Its
  // length size is still read as 1 + 1.
  Bytes empty_arrays(23, 0);
  empty_arrays[0] = 1;
  empty_arrays[21] = 0x01;
  const ParameterSets none = ParseHvcC(empty_arrays.data(), empty_arrays.size());
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.length_size, 2);

  // A record of more units than any stream names is not read: 1024 one-byte
  // units are, 1025 are not, and no more than 1024 are kept.
  for (const std::size_t units : {kLargestParameterSetUnits, kLargestParameterSetUnits + 1}) {
    Bytes many = empty_arrays;
    many[22] = 1;
    // One array of type 34, the PPS, with its count high byte first: 1024 is 4, 0 and 1025 is 4,
    // 1. The units that follow are a length of 1 and a single byte.
    many.insert(many.end(), {0x22, static_cast<std::uint8_t>(units >> 8), static_cast<std::uint8_t>(units)});
    for (std::size_t i = 0; i < units; ++i) many.insert(many.end(), {0x00, 0x01, 0x44});
    const ParameterSets listed = ParseHvcC(many.data(), many.size());
    EXPECT_EQ(listed.ok, units == kLargestParameterSetUnits) << units;
    EXPECT_EQ(listed.nal_units.size(), kLargestParameterSetUnits) << units;
  }
}

TEST(NalUnits, LengthPrefixedAndAnnexBForms) {
  Bytes out;
  const Bytes sample = {0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 0, 0, 0, 0, 1, 0x41};
  // The unit of length 0 between the two others is skipped, so no start code is written for it.
  EXPECT_TRUE(LengthPrefixedToAnnexB(sample.data(), sample.size(), 4, out));
  EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 0x65, 0x88, 0, 0, 0, 1, 0x41}));
  for (const int bad : {0, 5}) EXPECT_FALSE(LengthPrefixedToAnnexB(sample.data(), sample.size(), bad, out));
  // The data ends two bytes into a four-byte length; the next sample has a length of 9 with one
  // byte behind it. Both must be refused without reading past the end.
  const Bytes inside_length = {0, 0, 0, 1, 0x41, 0, 0};
  EXPECT_FALSE(LengthPrefixedToAnnexB(inside_length.data(), inside_length.size(), 4, out));
  const Bytes past_end = {0, 9, 0x41};
  EXPECT_FALSE(LengthPrefixedToAnnexB(past_end.data(), past_end.size(), 2, out));

  const Bytes access_unit = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x67, 0x64, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0xAA};
  const auto units = SplitAnnexB(access_unit.data(), access_unit.size());
  // The delimiter, SPS and PPS are left out, as the parameter sets travel in the configuration
  // record; the slice alone remains.
  EXPECT_EQ(ToLengthPrefixed(Codec::kH264, units), (Bytes{0, 0, 0, 2, 0x65, 0xAA}));
  const std::vector<NalView> only_sets(units.begin(), units.begin() + 3);
  EXPECT_TRUE(ToLengthPrefixed(Codec::kH264, only_sets).empty());

  H26xParameterSets sets;
  sets.pps = {0x68, 0x01};
  const Bytes two_sps = {0, 0, 1, 0x67, 1, 0, 0, 1, 0x67, 2};
  EXPECT_TRUE(CollectParameterSets(Codec::kH264, SplitAnnexB(two_sps.data(), two_sps.size()), sets));
  // The later SPS replaces the earlier, and the PPS, absent from this stream, keeps its old value.
  EXPECT_EQ(sets.sps, (Bytes{0x67, 2}));
  EXPECT_EQ(sets.pps, (Bytes{0x68, 0x01}));
  const Bytes slice = {0, 0, 1, 0x65, 1};
  const H26xParameterSets before = sets;
  EXPECT_FALSE(CollectParameterSets(Codec::kH264, SplitAnnexB(slice.data(), slice.size()), sets));
  EXPECT_EQ(sets, before);
  // With a size of 0 the type is 0 and the header byte isn't looked at.
  EXPECT_EQ(NalType(Codec::kH265, NalView{sets.sps.data(), 0}), 0u);
  const std::uint8_t vps = 0x40;
  // H.265 keeps the type in the six bits above the lowest: 0x40 shifted right by one is 32, the
  // VPS.
  EXPECT_EQ(NalType(Codec::kH265, NalView{&vps, 1}), 32u);
  EXPECT_TRUE(IsAccessUnitDelimiter(Codec::kH265, 35));
  EXPECT_TRUE(IsParameterSet(Codec::kH265, 34));
  EXPECT_FALSE(IsParameterSet(Codec::kH264, 6));
}

}  // namespace
}  // namespace orvex::video
