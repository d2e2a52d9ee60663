/*
 * Checks the VC-2 encoder and decoder against each other and against units built by hand. Encoded
 * pictures are either taken apart with the shared scanners, to read the header, slice layout and
 * quantiser indexes, or decoded and compared with the source frame. For input the encoder would
 * not produce, the tests write headers and slices bit by bit, or cut and alter an encoded picture,
 * and join the pieces into one stream. A decoder keeps its sequence header between calls and adds
 * frames to the caller's vector, so the tests choose on purpose between reusing a decoder and
 * starting a new one.
 */
#include <gtest/gtest.h>

#include "support/TestPictures.h"
#include "video/core/Vc2BitWriter.h"
#include "video/core/Vc2Decoder.h"
#include "video/core/Vc2Encoder.h"
#include "video/core/Vc2Syntax.h"

namespace vc2_codec_test {

using namespace orvex::video;
using namespace orvex::video::vc2;
using orvex::testing::PatternFrame;

// What Inspect could read. After a failed check the remaining members stay at their defaults, with
// no indexes, so a loop over the indexes alone would pass on an empty result.
struct Coded {
  SequenceHeader header;
  PictureLayout layout;
  std::vector<std::uint32_t> indexes;
};

// The parts of one encoded picture, read back with the shared scanners.
Coded Inspect(const EncodedPicture& picture) {
  Coded coded;
  const auto units = SplitDataUnits(picture.data.data(), picture.data.size());
  EXPECT_EQ(units.size(), 2u);
  // The fatal ASSERT macros need a function that returns void, so Inspect records the failure with
  // EXPECT and leaves by hand before it indexes a missing unit.
  if (units.size() != 2) return coded;
  EXPECT_EQ(units[0].parse_code, kParseSequenceHeader);
  EXPECT_EQ(units[1].parse_code, kParseHighQualityPicture);
  // A header that cannot be parsed becomes a default one; the caller's checks then fail on its
  // values instead of reading an empty optional.
  coded.header = ParseSequenceHeader(units[0].payload, units[0].payload_size).value_or(SequenceHeader{});
  std::string error;
  auto layout = AnalyzePicture(units[1].payload, units[1].payload_size, 3, error);
  EXPECT_TRUE(layout) << error;
  if (!layout) return coded;
  coded.layout = *layout;
  // Each slice offset counts from the start of the payload and points at the slice's index byte;
  // the component lengths and data come after it.
  for (const auto offset : layout->slice_offsets) coded.indexes.push_back(units[1].payload[offset]);
  return coded;
}

// A width, height or depth of 0 and Sampling::kUnknown leave the choice to the frame: the HD test
// below passes them all and gets a 1920 wide 10-bit 4:2:2 picture. With kbps at 0 no rate control
// runs and the slices get a fixed index.
Format WithSize(std::uint32_t w, std::uint32_t h, Sampling s, std::uint32_t depth, std::uint32_t kbps = 0) {
  Format f;
  f.width = w;
  f.height = h;
  f.sampling = s;
  f.bit_depth = depth;
  f.fps_num = 25;
  f.bitrate_kbps = kbps;
  return f;
}

TEST(Vc2EncoderTest, HdPictureGeometryAndHeader) {
  Vc2Encoder encoder(WithSize(0, 0, Sampling::kUnknown, 0));
  std::vector<EncodedPicture> out;
  std::string error;
  auto frame = PatternFrame(1920, 1080, Sampling::kYCbCr422, 10);
  frame->timestamp = 1234;
  frame->capture_time_ns = 99;
  ASSERT_TRUE(encoder.Encode(*frame, out, error)) << error;
  ASSERT_EQ(out.size(), 1u);
  const Coded c = Inspect(out[0]);
  // 1080 lines are already a multiple of 2^3: the LL band is 240 x 135,
  // the height the decoders of the standard derive from the header too.
  EXPECT_EQ(c.layout.parameters.slices_x, 60u);
  // Slices are about 32 x 32 luma samples. 1920 / 32 is exactly 60, but 1080 / 32 is 33.75 and
  // gives 33 rows, so the 135 LL lines do not divide evenly and a slice holds 4 or 5 of them.
  EXPECT_EQ(c.layout.parameters.slices_y, 33u);
  EXPECT_EQ(c.layout.parameters.dwt_depth, 3u);
  EXPECT_EQ(c.layout.parameters.quant_matrix, DefaultEncoderQuantMatrix(3));
  EXPECT_EQ(c.header.frame_width, 1920u);
  // The usual 10-bit video range: luma runs from 64 to 940, an excursion of 876, and colour
  // difference from 64 to 960 around 512, an excursion of 896.
  EXPECT_EQ(c.header.luma_offset, 64u);
  EXPECT_EQ(c.header.luma_excursion, 876u);
  EXPECT_EQ(c.header.color_diff_offset, 512u);
  EXPECT_EQ(c.header.color_diff_excursion, 896u);
  EXPECT_EQ(c.header.frame_rate_numer, 25u);
  // Without a bitrate every slice carries the fixed index 8. ASSERT stops at the first wrong slice
  // instead of reporting all 1980.
  for (const auto q : c.indexes) ASSERT_EQ(q, 8u);
  EXPECT_EQ(out[0].codec, Codec::kVc2);
  EXPECT_TRUE(out[0].keyframe);
  EXPECT_EQ(out[0].timestamp, 1234u);
  EXPECT_EQ(out[0].capture_time_ns, 99);
  EXPECT_EQ(out[0].format.width, 1920u);
  EXPECT_EQ(out[0].format.sampling, Sampling::kYCbCr422);
  EXPECT_EQ(out[0].format.bit_depth, 10u);
}

TEST(Vc2EncoderTest, SmallPicturesRatesNumbersAndRefusal) {
  // The format differs from the frame in size, sampling and depth, so Encode has to scale and
  // convert 64 x 48 4:4:4 12-bit input before it codes it.
  Format f = WithSize(20, 12, Sampling::kYCbCr420, 8);
  // A rate of 0 / 0 cannot go into the header; 25 / 1 is expected in its place.
  f.fps_num = 0;
  f.fps_den = 0;
  f.interlaced = true;
  Vc2Encoder encoder(f);
  std::vector<EncodedPicture> out;
  std::string error;
  auto frame = PatternFrame(64, 48, Sampling::kYCbCr444, 12);
  ASSERT_TRUE(encoder.Encode(*frame, out, error));
  // Encode appends to the vector and does not clear it, so the two pictures lie at out[0] and
  // out[1], and the refused call further down must leave the count at 2.
  ASSERT_TRUE(encoder.Encode(*frame, out, error));
  const Coded first = Inspect(out[0]), second = Inspect(out[1]);
  // A 20 x 12 picture is smaller than one 32 x 32 slice; the slice counts must not round down to
  // 0.
  EXPECT_EQ(first.layout.parameters.slices_x, 1u);
  EXPECT_EQ(first.layout.parameters.slices_y, 1u);
  EXPECT_EQ(first.header.frame_rate_numer, 25u);
  EXPECT_EQ(first.header.frame_rate_denom, 1u);
  // The coded header says progressive although the format asked for interlaced; the flag survives
  // only in the format that travels beside the picture.
  EXPECT_FALSE(first.header.interlaced);
  EXPECT_TRUE(out[0].format.interlaced);
  EXPECT_EQ(first.header.frame_width, 20u);
  EXPECT_EQ(first.header.sampling, Sampling::kYCbCr420);
  EXPECT_EQ(first.header.luma_depth(), 8u);
  EXPECT_EQ(second.layout.picture_number, first.layout.picture_number + 1);

  // The frame is still the 12-bit one, so the refusal comes from the depth asked for in the
  // format.
  Vc2Encoder shallow(WithSize(0, 0, Sampling::kUnknown, 6));
  EXPECT_FALSE(shallow.Encode(*frame, out, error));
  EXPECT_EQ(error, "VC-2 encoder supports 8 to 16 bit video");
  EXPECT_EQ(out.size(), 2u);
  shallow.RequestKeyframe();
  EXPECT_EQ(shallow.Backend(), "Orvex VC-2 HQ");
}

// Compares slice by slice, not on average: no single slice may get a coarser index when the budget
// grows. At 25 frames a second 500 kbit/s leaves 20,000 bits for a picture, while 1,000,000 kbit/s
// leaves 40,000,000, far above the 655,360 bits of the raw samples.
TEST(Vc2EncoderTest, RateControlNeverRaisesAnIndexWithTheBitrate) {
  auto frame = PatternFrame(256, 128, Sampling::kYCbCr422, 10);
  std::vector<std::uint32_t> previous;
  for (const std::uint32_t kbps : {500u, 2000u, 8000u, 32000u, 1000000u}) {
    // A new encoder for each rate, so no rate control state or picture number carries over from
    // the rate before.
    Vc2Encoder encoder(WithSize(0, 0, Sampling::kUnknown, 0, kbps));
    std::vector<EncodedPicture> out;
    std::string error;
    ASSERT_TRUE(encoder.Encode(*frame, out, error));
    const Coded c = Inspect(out[0]);
    // The fixed count of 32 slices also keeps previous[i] in range below.
    ASSERT_EQ(c.indexes.size(), 8u * 4u);
    if (!previous.empty()) {
      for (std::size_t i = 0; i < c.indexes.size(); ++i) EXPECT_LE(c.indexes[i], previous[i]) << kbps << " " << i;
    }
    previous = c.indexes;
  }
  // At a bitrate that fits every slice losslessly, every index is 0.
  for (const auto q : previous) EXPECT_EQ(q, 0u);
}

// 100 and 60 are not multiples of 8, the block size of a depth-3 transform, so the planes are
// padded for coding and the decoder has to cut them back to the frame's size.
TEST(Vc2RoundTrip, EverySamplingAndDepthDecodesCloseToTheSource) {
  for (const Sampling s : {Sampling::kYCbCr420, Sampling::kYCbCr422, Sampling::kYCbCr444}) {
    for (const std::uint32_t depth : {8u, 10u, 12u, 16u}) {
      auto frame = PatternFrame(100, 60, s, depth);
      Vc2Encoder encoder(WithSize(0, 0, Sampling::kUnknown, 0));
      std::vector<EncodedPicture> out;
      std::string error;
      ASSERT_TRUE(encoder.Encode(*frame, out, error));
      Vc2Decoder decoder;
      std::vector<std::shared_ptr<Frame>> frames;
      ASSERT_TRUE(decoder.Decode(out[0], frames, error)) << error;
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0]->width, 100u);
      EXPECT_EQ(frames[0]->sampling, s);
      EXPECT_EQ(frames[0]->depth, depth);
      EXPECT_EQ(frames[0]->timestamp, 0u);
      // The fixed index is lossy, so closeness is measured as a signal-to-noise ratio in dB and
      // not as equal samples.
      EXPECT_GT(orvex::testing::FramePsnr(*frame, *frames[0]), 40.0) << static_cast<int>(s) << " " << depth;
    }
  }
}

// Wraps raw bytes for Decode. Only the codec and the data are set, so what the decoder reports
// about size, sampling and depth has to come from the bytes themselves.
EncodedPicture Picture(std::vector<std::uint8_t> data) {
  EncodedPicture p;
  p.codec = Codec::kVc2;
  p.data = std::move(data);
  return p;
}

// One coded picture split into its sequence header unit and its picture unit.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> Units(const EncodedPicture& picture) {
  const auto units = SplitDataUnits(picture.data.data(), picture.data.size());
  // A unit's payload pointer lies behind its parse info and points into picture.data. Going back
  // by kParseInfoBytes gives the start of the picture unit, so both halves keep their own parse
  // info. The picture must hold two units.
  const std::size_t split = units[1].payload - picture.data.data() - kParseInfoBytes;
  return {std::vector<std::uint8_t>(picture.data.begin(), picture.data.begin() + split),
          std::vector<std::uint8_t>(picture.data.begin() + split, picture.data.end())};
}

TEST(Vc2DecoderTest, StreamsOfSeveralUnits) {
  Vc2Encoder encoder(WithSize(0, 0, Sampling::kUnknown, 0));
  std::vector<EncodedPicture> out;
  std::string error;
  ASSERT_TRUE(encoder.Encode(*PatternFrame(48, 32, Sampling::kYCbCr422, 10), out, error));
  const auto [sequence, picture] = Units(out[0]);

  Vc2Decoder decoder;
  std::vector<std::shared_ptr<Frame>> frames;
  // A header and two pictures: two frames.
  auto two = sequence;
  // Joining works because the picture unit's parse info holds its true length; a length of 0 would
  // make the first picture run to the end and swallow the second.
  two.insert(two.end(), picture.begin(), picture.end());
  two.insert(two.end(), picture.begin(), picture.end());
  EXPECT_TRUE(decoder.Decode(Picture(two), frames, error));
  EXPECT_EQ(frames.size(), 2u);
  // A lone picture decodes with the header of the earlier call.
  EXPECT_TRUE(decoder.Decode(Picture(picture), frames, error));
  EXPECT_EQ(frames.size(), 3u);
  // Only a header: false, no message, no frame.
  Vc2Decoder fresh;
  // The message is compared with an empty string next, so nothing from an earlier call may remain
  // in it.
  error.clear();
  EXPECT_FALSE(fresh.Decode(Picture(sequence), frames, error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(frames.size(), 3u);
  // A picture before any header.
  Vc2Decoder blank;
  EXPECT_FALSE(blank.Decode(Picture(picture), frames, error));
  EXPECT_EQ(error, "VC-2 picture before any sequence header");
  // A low-delay picture after a decoded one: true, with the message.
  auto low_delay = picture;
  // Byte 4 is the parse code, right behind the four bytes of the BBCD prefix. The payload stays
  // that of a high quality picture, as the refusal rests on the code alone.
  low_delay[4] = kParseLowDelayPicture;
  auto mixed = two;
  mixed.insert(mixed.end(), low_delay.begin(), low_delay.end());
  EXPECT_TRUE(decoder.Decode(Picture(mixed), frames, error));
  EXPECT_EQ(error, "VC-2 low delay pictures are not supported");
  // This decoder already holds a header, so the call fails because of the picture type. With no
  // frame from the call the result is false, unlike the mixed stream above.
  EXPECT_FALSE(decoder.Decode(Picture(low_delay), frames, error));
  EXPECT_EQ(decoder.Backend(), "Orvex VC-2");
}

// A sequence header of any size and range; the colour difference range is
// the luma's unless it is given.
std::vector<std::uint8_t> HeaderUnit(std::uint32_t w, std::uint32_t h, std::uint32_t excursion,
                                     std::uint32_t offset, std::uint32_t color_excursion = 0) {
  // Members not set here keep the defaults of SequenceHeader. The depth is not a field: it follows
  // from the excursion, for example 876 needs 10 bits and 219 needs 8.
  SequenceHeader header;
  header.frame_width = w;
  header.frame_height = h;
  header.luma_offset = offset;
  header.luma_excursion = excursion;
  header.color_diff_offset = offset;
  header.color_diff_excursion = color_excursion != 0 ? color_excursion : excursion;
  std::vector<std::uint8_t> body;
  WriteSequenceHeader(body, header);
  std::vector<std::uint8_t> unit;
  // The body is written first because the parse info in front of it carries the length of the
  // whole unit, which is how a picture appended later is found.
  WriteParseInfo(unit, kParseSequenceHeader, static_cast<std::uint32_t>(kParseInfoBytes + body.size()), 0);
  unit.insert(unit.end(), body.begin(), body.end());
  return unit;
}

// A one-slice picture of a depth-1 transform whose luma component carries
// one large LL value and whose chroma components are empty.
std::vector<std::uint8_t> OneSlicePicture(std::int32_t ll) {
  // Four zero bytes of picture number; the bit writer then appends the transform parameters behind
  // them.
  std::vector<std::uint8_t> payload{0, 0, 0, 0};
  BitWriter w(payload);
  // Wavelet index 1, LeGall (5,3), then the transform depth of 1. The two zero bits after them are
  // the asymmetric-transform flags.
  w.Uint(1);
  w.Uint(1);
  w.Bit(false);
  w.Bit(false);
  // One slice across, one slice down, no prefix bytes in a slice, and a size scaler of 1, so the
  // component lengths below count plain bytes.
  for (std::uint32_t v : {1u, 1u, 0u, 1u}) w.Uint(v);
  // A custom quantisation matrix of four zeros, one for each band of a depth-1 transform. With
  // slice index 0 the coefficients are then not scaled.
  w.Bit(true);
  for (int i = 0; i < 4; ++i) w.Uint(0);
  w.ByteAlign();
  std::vector<std::uint8_t> luma;
  BitWriter c(luma);
  // Two values because the LL band of a 4 x 2 luma plane is 2 x 1; the picture therefore fits only
  // the header size its callers use. The other six luma coefficients are not written: VC-2 reads
  // bits past a component's end as 1, the code for 0.
  c.Sint(ll);
  c.Sint(ll);
  c.Flush(true);
  payload.push_back(0);  // index 0
  // The length must fit one byte. The value 100000 takes 34 bits with its sign, two of them 68
  // bits, so 9 bytes.
  payload.push_back(static_cast<std::uint8_t>(luma.size()));
  payload.insert(payload.end(), luma.begin(), luma.end());
  payload.push_back(0);  // empty Cb: all coefficients 0
  // Cr, empty in the same way.
  payload.push_back(0);
  std::vector<std::uint8_t> unit;
  WriteParseInfo(unit, kParseHighQualityPicture, static_cast<std::uint32_t>(kParseInfoBytes + payload.size()), 0);
  unit.insert(unit.end(), payload.begin(), payload.end());
  return unit;
}

TEST(Vc2DecoderTest, SamplesClampToTheHeadersDepth) {
  Vc2Decoder decoder;
  std::vector<std::shared_ptr<Frame>> frames;
  std::string error;
  // With the high bands at 0 each luma sample becomes 100000 shifted down by one, 50000, plus the
  // offset of 512. That is far above 1023, and the negative value falls as far below 0.
  for (const std::int32_t ll : {100000, -100000}) {
    auto data = HeaderUnit(4, 2, 876, 64);
    const auto picture = OneSlicePicture(ll);
    data.insert(data.end(), picture.begin(), picture.end());
    ASSERT_TRUE(decoder.Decode(Picture(data), frames, error)) << error;
    // Frames pile up in the vector over both rounds, so the newest one is at the back.
    const Frame& f = *frames.back();
    EXPECT_EQ(f.depth, 10u);
    for (const auto s : f.planes[0]) EXPECT_EQ(s, ll > 0 ? 1023 : 0);
    for (const auto s : f.planes[1]) EXPECT_EQ(s, 512);  // zero coefficients: mid grey
  }
}

// A header may give the colour difference signals another depth than the
// luma (a range of its own); the frame holds one depth, the luma's, and the
// colour difference samples are brought to it.
TEST(Vc2DecoderTest, ColourDifferenceOfAnotherDepthIsBroughtToTheLumaDepth) {
  // In the second row 896 needs 10 bits, whose grey of 512 goes down two bits to 128. In the third
  // 224 needs 8 bits, and 128 goes up to 512. In the last 512 becomes 2048. The first row needs no
  // change.
  const struct {
    std::uint32_t luma_excursion, color_excursion;
    std::uint32_t depth;
    std::uint16_t grey;  // zero colour difference coefficients: mid grey at the frame's depth
  } rows[] = {{876, 896, 10, 512}, {219, 896, 8, 128}, {876, 224, 10, 512}, {3504, 876, 12, 2048}};
  for (const auto& row : rows) {
    Vc2Decoder decoder;
    std::vector<std::shared_ptr<Frame>> frames;
    std::string error;
    // The offset of 16 has no effect on the expected grey, which is half of the depth's full
    // scale.
    auto data = HeaderUnit(4, 2, row.luma_excursion, 16, row.color_excursion);
    const auto picture = OneSlicePicture(100000);
    data.insert(data.end(), picture.begin(), picture.end());
    ASSERT_TRUE(decoder.Decode(Picture(data), frames, error)) << error;
    const Frame& f = *frames.back();
    EXPECT_EQ(f.depth, row.depth) << row.luma_excursion << " / " << row.color_excursion;
    for (const auto s : f.planes[0]) EXPECT_EQ(s, (1u << row.depth) - 1) << row.luma_excursion;
    for (int c = 1; c < 3; ++c)
      for (const auto s : f.planes[c]) EXPECT_EQ(s, row.grey) << row.luma_excursion << " / " << row.color_excursion;
  }
}

TEST(Vc2DecoderTest, BadInputGetsItsSentence) {
  Vc2Encoder encoder(WithSize(0, 0, Sampling::kUnknown, 0));
  std::vector<EncodedPicture> out;
  std::string error;
  ASSERT_TRUE(encoder.Encode(*PatternFrame(64, 64, Sampling::kYCbCr422, 10), out, error));
  const auto [sequence, picture] = Units(out[0]);
  // The distance from the start of the payload to the first slice. The cuts below are placed by
  // it, so they stay right when the transform parameters change length.
  const std::size_t slices_start = [&] {
    const auto units = SplitDataUnits(picture.data(), picture.size());
    std::string e;
    return static_cast<std::size_t>(AnalyzePicture(units[0].payload, units[0].payload_size, 3, e)->slice_data_offset);
  }();

  // Puts a good header in front; without it each damaged picture would be refused for having no
  // header before its own fault is reached.
  auto with_picture = [&](std::vector<std::uint8_t> unit) {
    auto data = sequence;
    data.insert(data.end(), unit.begin(), unit.end());
    return data;
  };
  // Keeps the parse info and the given number of payload bytes. The old length in bytes 5 to 8
  // would reach beyond the cut, so it is set to 0.
  auto cut_unit = [&](std::size_t payload_bytes) {
    std::vector<std::uint8_t> unit(picture.begin(), picture.begin() + kParseInfoBytes + payload_bytes);
    unit[5] = unit[6] = unit[7] = unit[8] = 0;  // to the end
    return unit;
  };
  auto cut = [&](std::size_t payload_bytes) { return with_picture(cut_unit(payload_bytes)); };
  auto garbled_length = [&]() {
    auto unit = cut_unit(slices_start + 10);
    // Offset 0 of the slice is its index and offset 1 the luma length. Only 8 bytes follow the
    // length, so 255 units cannot fit.
    unit[kParseInfoBytes + slices_start + 1] = 0xFF;  // the first slice's luma claims 255 units
    return with_picture(unit);
  };
  auto prefix = [&]() {
    auto data = sequence;
    // A full 13 bytes of parse info, so only the wrong fourth letter can be the reason for the
    // refusal.
    data.insert(data.end(), {'B', 'B', 'C', 'X', 0xE8, 0, 0, 0, 0, 0, 0, 0, 0});
    return data;
  };
  auto short_unit = [&]() {
    auto data = sequence;
    // The length field says 5, less than the 13 bytes of the parse info that holds it.
    const std::uint8_t unit[] = {'B', 'B', 'C', 'D', 0xE8, 0, 0, 0, 5, 0, 0, 0, 0, 1, 2};
    data.insert(data.end(), std::begin(unit), std::end(unit));
    return data;
  };
  // The payload ends after the wavelet index 0 and the depth, so the wavelet has to be refused
  // before the missing parameters are reported as truncated.
  auto wrong_wavelet = [&]() {
    std::vector<std::uint8_t> payload{0, 0, 0, 0};
    BitWriter w(payload);
    w.Uint(0);
    w.Uint(3);
    w.ByteAlign();
    std::vector<std::uint8_t> unit;
    WriteParseInfo(unit, kParseHighQualityPicture, 0, 0);
    unit.insert(unit.end(), payload.begin(), payload.end());
    return with_picture(unit);
  };
  auto broken_header = [&]() {
    std::vector<std::uint8_t> unit;
    WriteParseInfo(unit, kParseSequenceHeader, 0, 0);
    // VC-2 numbers end at a 1 bit in a set place, so a run of zero bits never completes the first
    // one.
    unit.insert(unit.end(), {0x00, 0x00});
    return unit;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> data;
    const char* error;
  };
  // The limits are tested just outside: 8193 is one above 8192, and an excursion of 2^17 needs 18
  // bits. The cuts move forward through a picture: 3 bytes do not hold the picture number, 7 end
  // inside the parameters, slices_start leaves no index, and one more byte leaves an index without
  // a length.
  const Case cases[] = {
      {"no prefix", prefix(), "VC-2 parse info prefix missing"},
      {"short unit", short_unit(), "VC-2 data unit too short"},
      {"broken header", broken_header(), "VC-2 sequence header could not be read"},
      {"too big", HeaderUnit(8193, 64, 255, 0), "video is limited to 8192 x 8192"},
      {"too deep", HeaderUnit(64, 64, 1u << 17, 0), "VC-2 video deeper than 16 bits is not supported"},
      {"short picture", cut(3), "VC-2 picture too short"},
      {"cut parameters", cut(7), "VC-2 transform parameters truncated"},
      {"no slice index", cut(slices_start), "VC-2 picture data truncated"},
      {"no length", cut(slices_start + 1), "VC-2 slice truncated"},
      {"overrun", garbled_length(), "VC-2 slice component overruns the picture"},
      {"wavelet", wrong_wavelet(), "only the LeGall (5,3) VC-2 wavelet is supported"},
  };
  for (const Case& c : cases) {
    // A new decoder for each case, since a header kept from one case would change the message of
    // the next.
    Vc2Decoder decoder;
    std::vector<std::shared_ptr<Frame>> frames;
    std::string message;
    EXPECT_FALSE(decoder.Decode(Picture(c.data), frames, message)) << c.what;
    EXPECT_EQ(message, c.error) << c.what;
    EXPECT_TRUE(frames.empty()) << c.what;
  }
  // A refused header leaves none in force.
  Vc2Decoder decoder;
  std::vector<std::shared_ptr<Frame>> frames;
  EXPECT_TRUE(decoder.Decode(Picture(with_picture(picture)), frames, error));
  auto refused = HeaderUnit(9000, 64, 255, 0);
  refused.insert(refused.end(), picture.begin(), picture.end());
  EXPECT_FALSE(decoder.Decode(Picture(refused), frames, error));
  // The decoder held a good header before the refused one. This message shows that it does not
  // fall back to it.
  EXPECT_FALSE(decoder.Decode(Picture(picture), frames, error));
  EXPECT_EQ(error, "VC-2 picture before any sequence header");
}

}  // namespace vc2_codec_test
