/*
 * Checks the conversion between the protobuf video messages and the engine's own types in both
 * directions, and the mapping of PTP time to 90 kHz media time. Raw numbers are cast into the
 * enums, so values outside the known ones reach the conversions too.
 */
#include <gtest/gtest.h>

#include "video_stream.pb.h"
#include "video/streams/VideoProto.h"

namespace orvex::video {
namespace {

TEST(VideoProto, CodecsOutsideTheKnownOnesAreUnknown) {
  // The range runs past both ends of the known codecs: 1 to 7 must keep their number, which ties
  // the numbering of the two enums together, while 0, 8 and 9 must give 0.
  for (int value = 0; value <= 9; ++value) {
    const Codec codec = FromProto(static_cast<audio_worker::VideoCodec>(value));
    EXPECT_EQ(static_cast<int>(codec), value >= 1 && value <= 7 ? value : 0) << value;
  }
  EXPECT_EQ(FromProto(static_cast<audio_worker::VideoCodec>(-1)), Codec::kUnknown);
}

TEST(VideoProto, FormatConversionAndItsDefaults) {
  audio_worker::VideoFormat message;
  message.set_width(1920);
  message.set_height(1080);
  message.set_fps_num(50);
  message.set_fps_den(0);
  message.set_sampling(static_cast<audio_worker::VideoSampling>(7));
  message.set_bit_depth(10);
  message.set_bitrate_kbps(8000);
  message.set_gop(25);
  message.set_profile("high");
  message.set_interlaced(true);
  const Format format = FromProto(message);
  EXPECT_EQ(format.width, 1920u);
  EXPECT_EQ(format.height, 1080u);
  EXPECT_EQ(format.fps_num, 50u);
  EXPECT_EQ(format.fps_den, 1u) << "a denominator of 0 becomes 1";
  EXPECT_EQ(format.sampling, Sampling::kUnknown) << "sampling 7 becomes 0";
  EXPECT_EQ(format.colorimetry, "BT709") << "an empty colorimetry";
  EXPECT_EQ(format.bitrate_kbps, 8000u);
  EXPECT_EQ(format.gop, 25u);
  EXPECT_EQ(format.profile, "high");
  EXPECT_TRUE(format.interlaced);

  audio_worker::VideoFormat back;
  // Defaults are filled in on the way in, so the way back yields 1 and BT709 rather than the 0 and
  // the empty name first set.
  ToProto(format, &back);
  EXPECT_EQ(back.sampling(), audio_worker::VIDEO_SAMPLING_UNKNOWN);
  EXPECT_EQ(back.colorimetry(), "BT709");
  EXPECT_EQ(back.fps_den(), 1u);
  EXPECT_EQ(back.width(), 1920u);
  EXPECT_EQ(back.profile(), "high");
  EXPECT_TRUE(back.interlaced());

  Format odd = format;
  // FromProto turns 7 into kUnknown, so a cast is needed to test that ToProto maps such a value by
  // itself.
  odd.sampling = static_cast<Sampling>(7);
  ToProto(odd, &back);
  EXPECT_EQ(back.sampling(), audio_worker::VIDEO_SAMPLING_UNKNOWN) << "written back as 0";
  message.set_sampling(audio_worker::VIDEO_SAMPLING_YCBCR_444);
  message.set_colorimetry("BT2020");
  EXPECT_EQ(FromProto(message).sampling, Sampling::kYCbCr444);
  EXPECT_EQ(FromProto(message).colorimetry, "BT2020");
}

TEST(VideoProto, MediaTimeOfThePtpClock) {
  struct Case {
    std::int64_t seconds, nanoseconds;
    std::uint32_t expected;
  };
  // Fractions of a tick are cut off, not rounded: 11,111 ns x 90000 / 10^9 is 0.99999 and gives 0,
  // while 11,112 ns is 1.00008 and gives 1. Whole results wrap at 2^32.
  for (const Case& c : {Case{0, 0, 0}, Case{1, 0, 90000}, Case{0, 999'999'999, 89999}, Case{0, 11'111, 0},
                        Case{0, 11'112, 1},
                        // 47722 s is the first second past 2^32 ticks: 47722 x 90000 - 2^32 = 12704.
                        Case{47722, 0, 12704}, Case{1'700'000'000, 500'000'000,
                                                        static_cast<std::uint32_t>(1'700'000'000ull * 90000 + 45000)}})
    EXPECT_EQ(MediaTime90k(PtpTime{c.seconds, c.nanoseconds}), c.expected) << c.seconds << " s " << c.nanoseconds;
}

}  // namespace
}  // namespace orvex::video
