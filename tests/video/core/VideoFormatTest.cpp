/*
 * Checks the picture format layer from names and validation up to frames and their packed wire
 * form. Most tests walk a table of inputs and expected results, so a new case is usually a new
 * row. Frames come from Frame::Allocate, get known samples written straight into their planes, and
 * pass through a conversion or packing call before the planes are compared. Odd sizes recur
 * because rounding of subsampled chroma is where plane sizes and groups easily go wrong. The
 * packing tests also run the result back through the unpacker, so both directions must agree on
 * the layout.
 */
#include <gtest/gtest.h>

#include "video/core/Pgroups.h"
#include "video/core/VideoFormat.h"
#include "video/core/VideoFrame.h"

namespace video_format_test {

using orvex::video::Codec;
using orvex::video::Format;
using orvex::video::Frame;
using orvex::video::Sampling;

TEST(VideoNames, CodecsAndSamplings) {
  // The values 0 and 8 lie just outside the named codecs, so both ends of the range must fall back
  // to a printable name.
  const std::pair<std::uint32_t, const char*> codecs[] = {{0, "unknown"}, {1, "VC-2"}, {2, "H.264"}, {3, "H.265"},
                                                          {4, "ST 2110-20"}, {5, "VP8"}, {6, "VP9"}, {7, "AV1"},
                                                          {8, "unknown"}};
  for (const auto& [value, name] : codecs) EXPECT_STREQ(orvex::video::CodecName(static_cast<Codec>(value)), name);
  EXPECT_STREQ(orvex::video::SamplingName(Sampling::kYCbCr422), "YCbCr-4:2:2");
  EXPECT_STREQ(orvex::video::SamplingName(Sampling::kYCbCr420), "YCbCr-4:2:0");
  EXPECT_STREQ(orvex::video::SamplingName(Sampling::kYCbCr444), "YCbCr-4:4:4");
  EXPECT_STREQ(orvex::video::SamplingName(static_cast<Sampling>(9)), "unknown");
  // Chroma sizes round up so that an odd last column or row keeps its chroma: (1921 + 1) / 2 = 961
  // and (1081 + 1) / 2 = 541. An unknown sampling is halved in width as well, and 4:2:2 keeps the
  // full height.
  EXPECT_EQ(orvex::video::ChromaWidth(1921, Sampling::kUnknown), 961u);
  EXPECT_EQ(orvex::video::ChromaWidth(1921, Sampling::kYCbCr444), 1921u);
  EXPECT_EQ(orvex::video::ChromaHeight(1081, Sampling::kYCbCr420), 541u);
  EXPECT_EQ(orvex::video::ChromaHeight(1081, Sampling::kYCbCr422), 1081u);
}

TEST(VideoFormatValidation, FirstProblemInOrder) {
  struct Case {
    std::uint32_t width, height, fps_num, fps_den;
    Sampling sampling;
    std::uint32_t depth;
    bool complete;
    const char* error;
    // Last in the struct and with a default, so that only the rows about colorimetry need to spell
    // it out.
    const char* colorimetry = "BT709";
  };
  // Several rows break more than one rule to pin which message wins. 1920x1081 in 4:2:0 with no
  // rate and depth 9 reports the height; the same row in 4:2:2 reports the rate, ahead of the
  // depth. A missing size or rate counts only when complete is true, and a zero fps_den is as bad
  // as a zero fps_num.
  const Case cases[] = {
      {0, 0, 0, 1, Sampling::kYCbCr422, 10, false, ""},
      {0, 0, 0, 1, Sampling::kYCbCr422, 10, true, "video format needs a width and height"},
      // The size limit comes before the parity checks; 8192 itself is fine.
      {8193, 8192, 25, 1, Sampling::kYCbCr420, 9, false, "video is limited to 8192 x 8192"},
      {8192, 8192, 25, 1, Sampling::kYCbCr422, 10, true, ""},
      {1921, 1081, 25, 1, Sampling::kUnknown, 10, false, "the width must be even for chroma subsampled video"},
      {1921, 1081, 25, 1, Sampling::kYCbCr444, 10, false, ""},
      {1920, 1081, 0, 1, Sampling::kYCbCr420, 9, true, "the height must be even for 4:2:0 video"},
      {1920, 1081, 0, 1, Sampling::kYCbCr422, 9, true, "video format needs a frame rate"},
      {1920, 1080, 25, 0, Sampling::kYCbCr422, 8, true, "video format needs a frame rate"},
      {1920, 1080, 0, 1, Sampling::kYCbCr422, 9, false, "video bit depth must be 8, 10 or 12"},
      {1920, 1080, 0, 1, Sampling::kYCbCr422, 0, false, ""},
      {1920, 1080, 0, 1, Sampling::kYCbCr422, 12, false, ""},
      {1920, 1080, 0, 1, Sampling::kYCbCr422, 10, false, "", "ST2065-1"},
      {1920, 1080, 0, 1, Sampling::kYCbCr422, 10, false, "", ""},
      // The name is written into announced session descriptions.
      {1920, 1080, 0, 1, Sampling::kYCbCr422, 10, false,
       "a video colorimetry is a name of letters, digits, '-', '.' and '_'", "BT709\r\na=x-injected:1"},
      {1920, 1080, 0, 1, Sampling::kYCbCr422, 10, false,
       "a video colorimetry is a name of letters, digits, '-', '.' and '_'", "BT709; TP=2110TPW"},
  };
  for (const Case& c : cases) {
    Format f;
    f.width = c.width;
    f.height = c.height;
    f.fps_num = c.fps_num;
    f.fps_den = c.fps_den;
    f.sampling = c.sampling;
    f.bit_depth = c.depth;
    f.colorimetry = c.colorimetry;
    EXPECT_EQ(f.validation_error(c.complete), c.error)
        << c.width << "x" << c.height << " " << c.depth << " " << c.colorimetry;
  }
}

TEST(VideoFormatValidation, DefaultsAndTicksPerFrame) {
  const Format f;
  EXPECT_EQ(f.fps_den, 1u);
  EXPECT_EQ(f.sampling, Sampling::kYCbCr422);
  EXPECT_EQ(f.bit_depth, 10u);
  EXPECT_EQ(f.colorimetry, "BT709");
  // Ticks are 90000 * den / num, rounded to nearest: 60000/1001 gives 1501.5 and so 1502,
  // 24000/1001 gives 3753.75 and so 3754. A zero rate must yield 0 instead of dividing by zero.
  const std::tuple<std::uint32_t, std::uint32_t, std::uint64_t> rates[] = {
      {25, 1, 3600}, {30000, 1001, 3003}, {60000, 1001, 1502}, {24000, 1001, 3754}, {0, 1, 0}, {25, 2, 7200}};
  for (const auto& [num, den, ticks] : rates) {
    Format g;
    g.fps_num = num;
    g.fps_den = den;
    EXPECT_EQ(g.ticks_per_frame(), ticks) << num << "/" << den;
  }
}

TEST(VideoFrames, AllocateAndBlack) {
  // Black is luma 16 and chroma 128 at 8 bits, shifted left by the extra depth: at 10 bits 16 * 4
  // = 64 and 128 * 4 = 512, at 12 bits 16 * 16 = 256 and 128 * 16 = 2048.
  const std::tuple<Sampling, std::uint32_t, std::uint16_t, std::uint16_t> cases[] = {
      {Sampling::kYCbCr420, 8, 16, 128}, {Sampling::kYCbCr422, 10, 64, 512}, {Sampling::kYCbCr444, 12, 256, 2048}};
  for (const auto& [sampling, depth, luma, chroma] : cases) {
    // 5x3 makes the chroma planes 3x2 in 4:2:0, 3x3 in 4:2:2 and 5x3 in 4:4:4. Lines are stored
    // without padding, so a plane holds exactly width times height samples.
    auto frame = Frame::Allocate(5, 3, sampling, depth);
    EXPECT_EQ(frame->planes[0].size(), 15u);
    EXPECT_EQ(frame->stride[1], frame->plane_width(1));
    EXPECT_EQ(frame->planes[1].size(), std::size_t{frame->plane_width(1)} * frame->plane_height(1));
    EXPECT_EQ(frame->timestamp, 0u);
    frame->FillBlack();
    EXPECT_EQ(frame->planes[0].back(), luma);
    EXPECT_EQ(frame->planes[2].front(), chroma);
  }
}

TEST(VideoFrames, DepthConversionRoundsToNearest) {
  // Going from 10 to 8 bits divides by 4 and rounds: 510 is 127.5 and becomes 128, 509 is 127.25
  // and becomes 127. 1023 would round to 256, so the result has to be clamped to 255. Going up
  // only multiplies, so 255 becomes 1020 and not 1023.
  const std::tuple<std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t> cases[] = {
      {10, 1023, 8, 255}, {10, 513, 8, 128}, {10, 510, 8, 128}, {10, 509, 8, 127}, {8, 255, 10, 1020}, {12, 4095, 8, 255}};
  for (const auto& [from, sample, to, expected] : cases) {
    // Size and sampling stay the same on both sides, so no scaling filter can blur the single
    // sample under test.
    auto frame = Frame::Allocate(4, 2, Sampling::kYCbCr444, from);
    frame->planes[1][3] = sample;
    frame->timestamp = 77;
    frame->capture_time_ns = 5;
    auto out = orvex::video::ConvertFrame(*frame, 4, 2, Sampling::kYCbCr444, to);
    EXPECT_EQ(out->planes[1][3], expected) << from << " " << sample << " " << to;
    EXPECT_EQ(out->timestamp, 77u);
    EXPECT_EQ(out->capture_time_ns, 5);
  }
}

TEST(VideoFrames, SamplingChangeScalesOnlyTheChroma) {
  auto frame = Frame::Allocate(8, 4, Sampling::kYCbCr422, 10);
  // A ramp rather than a flat plane: luma that went through a filter by mistake would be likely to
  // show in the exact comparison below.
  for (std::size_t i = 0; i < frame->planes[0].size(); ++i) frame->planes[0][i] = static_cast<std::uint16_t>(i * 7);
  // A constant survives any averaging, so the chroma can be compared exactly without knowing the
  // filter. The plane goes from 4x4 to 4x2, which is 8 samples.
  std::fill(frame->planes[1].begin(), frame->planes[1].end(), 300);
  auto out = orvex::video::ConvertFrame(*frame, 8, 4, Sampling::kYCbCr420, 10);
  EXPECT_EQ(out->planes[0], frame->planes[0]);
  EXPECT_EQ(out->plane_height(1), 2u);
  EXPECT_EQ(out->planes[1], std::vector<std::uint16_t>(8, 300));
  // A size change scales all three planes.
  auto half = orvex::video::ConvertFrame(*frame, 4, 2, Sampling::kYCbCr422, 10);
  EXPECT_EQ(half->planes[0].size(), 8u);
  EXPECT_EQ(half->planes[1], std::vector<std::uint16_t>(4, 300));
}

TEST(VideoFrames, I420Exchange) {
  auto frame = Frame::Allocate(5, 3, Sampling::kYCbCr420, 8);
  frame->planes[0][4] = 200;
  std::vector<std::uint8_t> y, u, v;
  orvex::video::FrameToI420(*frame, y, u, v);
  EXPECT_EQ(y.size(), 15u);
  EXPECT_EQ(u.size(), 6u);
  EXPECT_EQ(v.size(), 6u);
  EXPECT_EQ(y[4], 200);
  // A 10-bit 4:2:2 frame is converted first; samples above 255 cannot occur after that.
  auto deep = Frame::Allocate(4, 2, Sampling::kYCbCr422, 10);
  deep->FillBlack();
  // The vectors still hold the larger 5x3 picture, so this call must also shrink them. Black at 10
  // bits, 64 and 512, comes out as 16 and 128, and 4:2:0 leaves 2x1 chroma samples.
  orvex::video::FrameToI420(*deep, y, u, v);
  EXPECT_EQ(y, std::vector<std::uint8_t>(8, 16));
  EXPECT_EQ(u, std::vector<std::uint8_t>(2, 128));

  // Back from padded lines read at their strides.
  std::vector<std::uint8_t> luma(3 * 8, 9), cb(2 * 4, 100), cr(2 * 4, 150);
  luma[8 + 4] = 42;
  auto back = orvex::video::FrameFromI420(luma.data(), 8, cb.data(), 4, cr.data(), 4, 5, 3);
  EXPECT_EQ(back->sampling, Sampling::kYCbCr420);
  EXPECT_EQ(back->depth, 8u);
  EXPECT_EQ(back->planes[0][5 + 4], 42);
  EXPECT_EQ(back->planes[2], std::vector<std::uint16_t>(6, 150));
}

TEST(Pgroups, SizesOfEveryGroup) {
  struct Case {
    Sampling sampling;
    std::uint32_t depth;
    bool supported;
    std::uint32_t bytes, pixels;
  };
  // A group is the smallest run of pixels that ends on a byte boundary: 4:2:2 at 10 bits has 4
  // samples for 2 pixels, 40 bits or 5 bytes; 4:4:4 at 10 bits needs 4 pixels, 120 bits or 15
  // bytes. The sizes are not zero for every unsupported depth, so callers must ask PgroupSupported
  // and not test the size.
  const Case cases[] = {{Sampling::kYCbCr422, 8, true, 4, 2},   {Sampling::kYCbCr422, 10, true, 5, 2},
                        {Sampling::kYCbCr422, 12, true, 6, 2},  {Sampling::kYCbCr422, 16, false, 6, 2},
                        {Sampling::kYCbCr444, 8, true, 3, 1},   {Sampling::kYCbCr444, 10, true, 15, 4},
                        {Sampling::kYCbCr444, 12, false, 15, 4}, {Sampling::kYCbCr420, 8, false, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(orvex::video::PgroupSupported(c.sampling, c.depth), c.supported);
    EXPECT_EQ(orvex::video::PgroupBytes(c.sampling, c.depth), c.bytes);
    EXPECT_EQ(orvex::video::PgroupPixels(c.sampling, c.depth), c.pixels);
  }
  EXPECT_EQ(orvex::video::PackedLineBytes(1920, Sampling::kYCbCr422, 10), 4800u);
  // A partly filled group still takes its full size: 1921 pixels need 961 groups of 5 bytes.
  EXPECT_EQ(orvex::video::PackedLineBytes(1921, Sampling::kYCbCr422, 10), 4805u);
  EXPECT_EQ(orvex::video::PackedLineBytes(1920, Sampling::kYCbCr444, 10), 7200u);
  EXPECT_EQ(orvex::video::PackedLineBytes(5, Sampling::kYCbCr444, 8), 15u);
  EXPECT_EQ(orvex::video::PackedLineBytes(5, Sampling::kYCbCr420, 8), 0u);
}

TEST(Pgroups, OddLineRepeatsItsLastLuma) {
  auto frame = Frame::Allocate(3, 1, Sampling::kYCbCr422, 8);
  frame->planes[0] = {10, 11, 12};
  frame->planes[1] = {20, 21};
  frame->planes[2] = {30, 31};
  const auto packed = orvex::video::PackPgroups(*frame);
  // Each group is Cb, Y, Cr, Y. Three pixels need two groups, and the second has no fourth luma,
  // so 12 is written twice; unpacking must drop the copy.
  EXPECT_EQ(packed, (std::vector<std::uint8_t>{20, 10, 30, 11, 21, 12, 31, 12}));
  auto back = Frame::Allocate(3, 1, Sampling::kYCbCr422, 8);
  ASSERT_TRUE(orvex::video::UnpackPgroups(packed.data(), packed.size(), *back));
  EXPECT_EQ(back->planes, frame->planes);
}

TEST(Pgroups, TenBitLinesAreBigEndianBitStrings) {
  auto frame = Frame::Allocate(5, 2, Sampling::kYCbCr444, 10);
  for (int p = 0; p < 3; ++p) {
    for (std::size_t i = 0; i < frame->planes[p].size(); ++i) {
      // The offset per plane makes the three planes differ, so swapped components cannot pass the
      // round trip.
      frame->planes[p][i] = static_cast<std::uint16_t>((p * 300 + i * 97) % 1024);
    }
  }
  const auto packed = orvex::video::PackPgroups(*frame);
  // Five pixels take two groups of 15 bytes a line, and there are two lines. Pixel 4 alone uses 30
  // bits, which end within the fourth byte of its group; the rest is zero.
  ASSERT_EQ(packed.size(), 60u);
  // The first 10 bits are Cb of pixel 0.
  EXPECT_EQ((packed[0] << 2) | (packed[1] >> 6), frame->planes[1][0]);
  // The second group of each line holds pixel 4 and then three zero pixels.
  EXPECT_TRUE(std::all_of(packed.begin() + 15 + 4, packed.begin() + 30, [](std::uint8_t b) { return b == 0; }));
  auto back = Frame::Allocate(5, 2, Sampling::kYCbCr444, 10);
  ASSERT_TRUE(orvex::video::UnpackPgroups(packed.data(), packed.size(), *back));
  EXPECT_EQ(back->planes, frame->planes);

  // 12-bit 4:2:2 round trip, and a buffer one byte short leaves the frame untouched.
  auto deep = Frame::Allocate(6, 2, Sampling::kYCbCr422, 12);
  for (auto& plane : deep->planes) {
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<std::uint16_t>((i * 1237) % 4096);
  }
  const auto deep_packed = orvex::video::PackPgroups(*deep);
  ASSERT_EQ(deep_packed.size(), 2u * 3 * 6);
  auto target = Frame::Allocate(6, 2, Sampling::kYCbCr422, 12);
  EXPECT_FALSE(orvex::video::UnpackPgroups(deep_packed.data(), deep_packed.size() - 1, *target));
  // Allocate starts at zero, so zeros here show that the length was checked before any sample was
  // written.
  EXPECT_EQ(target->planes[0], std::vector<std::uint16_t>(12, 0));
  ASSERT_TRUE(orvex::video::UnpackPgroups(deep_packed.data(), deep_packed.size(), *target));
  EXPECT_EQ(target->planes, deep->planes);
  EXPECT_TRUE(orvex::video::PackPgroups(*Frame::Allocate(4, 2, Sampling::kYCbCr420, 8)).empty());
}

}  // namespace video_format_test
