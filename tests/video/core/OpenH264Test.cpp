/*
 * Checks how OpenH264 is found at run time and the codec built on it. The loader tests steer the
 * search with the path variable and a clock set by hand. Tests that need the real library ask
 * SystemLibraryPresent and skip without it; the OpenH264Codec fixture does so in SetUp. One test
 * starts this program a second time with the library hidden, and that process runs
 * RowWithoutTheLibrary. The codec tests follow keyframes, slice sizes, size limits and whether a
 * frame keeps the timestamp and capture time of its own picture.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "support/TestPictures.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "video/core/AnnexB.h"
#include "video/core/CodecRegistry.h"
#include "video/core/OpenH264Decoder.h"
#include "video/core/OpenH264Encoder.h"
#include "video/core/OpenH264Library.h"

namespace openh264_test {

using namespace orvex::video;

constexpr const char* kNotInstalled =
    "the OpenH264 library from Cisco is not installed (install the Debian package libopenh264-7, or set "
    "ORVEX_OPENH264_LIBRARY to the library's path)";

// The path variable is cleared for the length of the call, so a library named there does not count
// as installed. Load reads the variable when it searches, which is why clearing it after the probe
// is built is early enough.
bool SystemLibraryPresent() {
  OpenH264Library probe(OpenH264Library::DefaultCandidates(), [] { return std::int64_t{0}; });
  orvex::testing::ScopedEnv no_path(OpenH264Library::kPathVariable, nullptr);
  return probe.Load();
}

TEST(OpenH264Library, SearchOrderStandInsAndRetries) {
  std::int64_t now = 0;
  orvex::testing::ScopedEnv missing(OpenH264Library::kPathVariable, "/nonexistent/libopenh264.so");
  OpenH264Library stand_in_only({ORVEX_OPENH264_STAND_IN}, [&now] { return now; });
  std::string error;
  EXPECT_FALSE(stand_in_only.Available(&error)) << "a library without WelsDestroyDecoder is passed over";
  EXPECT_EQ(error, kNotInstalled);
  if (!SystemLibraryPresent()) GTEST_SKIP() << "libopenh264-7 is not installed: the retry needs it";

  // The library appears after the failed search: not looked for again within 10 s.
  orvex::testing::ScopedEnv found(OpenH264Library::kPathVariable, "libopenh264.so.7");
  // One nanosecond short of 10 s after the search at time 0; at 10'000'000'000 the next search
  // runs and reads the changed path variable.
  now = 9'999'999'999;
  error.clear();
  EXPECT_FALSE(stand_in_only.Available(&error));
  EXPECT_EQ(error, kNotInstalled) << "the stored reason, also without a new search";
  now = 10'000'000'000;
  EXPECT_TRUE(stand_in_only.Available(&error));
  EXPECT_EQ(stand_in_only.opened(), "libopenh264.so.7");
  EXPECT_EQ(stand_in_only.version(), "2.3.1");
  // A success is final.
  orvex::testing::ScopedEnv gone(OpenH264Library::kPathVariable, "/nonexistent/again.so");
  now = 50'000'000'000;
  // By now the wait is long over and the path leads nowhere, yet no new search spoils the result.
  // The reason may be passed as null.
  EXPECT_TRUE(stand_in_only.Available(nullptr));

  // A missing named file goes on with the built-in names, a stand-in among them passed over.
  orvex::testing::ScopedEnv named(OpenH264Library::kPathVariable, "/nonexistent/libopenh264.so");
  OpenH264Library search({ORVEX_OPENH264_STAND_IN, "libopenh264.so.7", "libopenh264.so"}, [] { return 0; });
  EXPECT_TRUE(search.Available(nullptr));
  EXPECT_EQ(search.opened(), "libopenh264.so.7");
}

// Run in a mount namespace that hides the system library (see below).
TEST(OpenH264Library, RowWithoutTheLibrary) {
  if (std::getenv("ORVEX_TEST_OPENH264_HIDDEN") == nullptr) GTEST_SKIP() << "run only with the library hidden";
  const CodecCapability row = CodecRegistry::Instance().Capability(Codec::kH264);
  EXPECT_FALSE(row.can_decode);
  EXPECT_FALSE(row.can_encode);
  EXPECT_EQ(row.backend, "");
  EXPECT_EQ(row.unavailable_reason, kNotInstalled);
  std::string error;
  EXPECT_FALSE(CodecRegistry::Instance().CreateEncoder(Codec::kH264, Format{}, error));
  EXPECT_EQ(error, kNotInstalled);
  EXPECT_FALSE(CodecRegistry::Instance().CreateDecoder(Codec::kH264, error));
  EXPECT_EQ(error, kNotInstalled);
}

TEST(OpenH264Library, RegistryRowFollowsTheSystemLibrary) {
  if (!SystemLibraryPresent()) GTEST_SKIP() << "libopenh264-7 is not installed";
  const CodecCapability row = CodecRegistry::Instance().Capability(Codec::kH264);
  EXPECT_TRUE(row.can_decode && row.can_encode);
  EXPECT_EQ(row.backend, "OpenH264 2.3.1 (Cisco)");
  EXPECT_EQ(row.unavailable_reason, "");

  // The same process with the library made unreadable by a bind mount over
  // it, in a private mount namespace: the row says why, and nothing is made.
  const std::string library = orvex::testing::RunShellCommand("readlink -f /usr/lib/x86_64-linux-gnu/libopenh264.so.7").out;
  // readlink ends its output with a newline, which would break the shell line below. The links are
  // resolved first because the mount has to cover the file itself.
  const std::string real = library.substr(0, library.find('\n'));
  // A loaded library is kept for good, so the missing case needs a process of its own.
  // /proc/<pid>/exe is this test program; the pid is written out since /proc/self would be the
  // shell. With && the test does not start when the mount fails, and the mount ends with the
  // namespace.
  const auto result = orvex::testing::RunShellCommand(
      "ORVEX_TEST_OPENH264_HIDDEN=1 unshare -m sh -c 'mount --bind /dev/null " + real +
          " && exec /proc/" + std::to_string(::getpid()) +
          "/exe --gtest_filter=OpenH264Library.RowWithoutTheLibrary'",
      std::chrono::seconds(30));
  // GoogleTest prints a PASSED line even when tests fail, so a test that ran and failed is not
  // skipped here; the skip is for an unshare or mount that did not work.
  if (result.code != 0 && result.out.find("[  PASSED  ]") == std::string::npos &&
      (result.err.find("unshare") != std::string::npos || result.err.find("mount") != std::string::npos)) {
    GTEST_SKIP() << "no private mount namespace here: " << result.err;
  }
  EXPECT_EQ(result.code, 0) << result.out << result.err;
  // A skipped test also exits with 0, so the count of 1 is what shows that it ran.
  EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
}

TEST(OpenH264Settings, ParametersFromTheFormat) {
  struct Case {
    const char* name;
    std::uint32_t fps_num, fps_den, gop, kbps;
    int bits;
    float rate;
    unsigned intra;
  };
  // The intra period is the gop, or two seconds of frames: 2 * 25 = 50, at least 1 (a third of a
  // frame a second) and at most 4294967295, which 2 * 3000000000 would pass. Unlike the AV1
  // setting it is the full distance, not one less. No bit rate gives 4 Mbit/s, and the two rates
  // above 288000 kbit/s are cut to it.
  for (const Case& c : {Case{"nothing set", 0, 0, 0, 0, 4000000, 30.0f, 60}, Case{"25 fps", 25, 1, 0, 0, 4000000, 25.0f, 50},
                        Case{"gop and bit rate", 30000, 1001, 120, 8000, 8000000, 29.97003f, 120},
                        Case{"the highest level's bit rate", 25, 1, 0, 288000, 288000000, 25.0f, 50},
                        Case{"a bit rate past the highest level", 25, 1, 0, 288001, 288000000, 25.0f, 50},
                        Case{"the largest bit rate of the format", 25, 1, 0, 4294967295u, 288000000, 25.0f, 50},
                        Case{"two seconds past 32 bits", 3000000000u, 1, 0, 0, 4000000, 3e9f, 4294967295u},
                        Case{"under half a frame a second", 1, 3, 0, 0, 4000000, 1.0f / 3, 1}}) {
    Format f;
    f.width = 1280;
    f.height = 720;
    f.fps_num = c.fps_num;
    f.fps_den = c.fps_den;
    f.gop = c.gop;
    f.bitrate_kbps = c.kbps;
    SEncParamExt p{};
    FillOpenH264Parameters(f, p);
    EXPECT_EQ(p.iTargetBitrate, c.bits) << c.name;
    // Peaks may reach one and a half times the target. At the cap that is 432000000, which still
    // fits a 32-bit int; the uncut 4294967295 kbit/s would not.
    EXPECT_EQ(p.iMaxBitrate, c.bits + c.bits / 2) << c.name;
    EXPECT_EQ(p.sSpatialLayers[0].iMaxSpatialBitrate, c.bits + c.bits / 2) << c.name;
    EXPECT_NEAR(p.fMaxFrameRate, c.rate, 1e-3) << c.name;
    EXPECT_EQ(p.uiIntraPeriod, c.intra) << c.name;
    EXPECT_EQ(p.iUsageType, CAMERA_VIDEO_REAL_TIME);
    EXPECT_EQ(p.iRCMode, RC_BITRATE_MODE);
    // Slices limited by size take their limit from uiMaxNalSize; RoundTripKeyframesAndSlices
    // measures the 1200 bytes on real output.
    EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceMode, SM_SIZELIMITED_SLICE);
    EXPECT_EQ(p.uiMaxNalSize, 1200u);
    EXPECT_EQ(p.eSpsPpsIdStrategy, CONSTANT_ID);
    EXPECT_FALSE(p.bEnableFrameSkip);
  }
}

// A skip in SetUp keeps the test body from running, so the bodies use the library without asking
// for it again.
class OpenH264Codec : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SystemLibraryPresent()) GTEST_SKIP() << "libopenh264-7 is not installed";
  }
};

TEST_F(OpenH264Codec, RefusesOddSizes) {
  std::string error;
  // 0 is even, so it needs a check beyond the remainder by 2; it is refused with the same text.
  for (const auto& [w, h] : {std::pair{1281u, 720u}, std::pair{0u, 720u}, std::pair{1280u, 0u}}) {
    Format f;
    f.width = w;
    f.height = h;
    EXPECT_FALSE(CreateOpenH264Encoder(f, error));
    EXPECT_EQ(error, "H.264 encoding needs an even width and height");
  }
}

// Whatever bit rate a format gives, the library takes the encoder's settings.
TEST_F(OpenH264Codec, EveryBitRateOfTheFormatMakesAnEncoder) {
  for (const std::uint32_t kbps : {1u, 288000u, 288001u, 4294967295u}) {
    Format f;
    f.width = 1920;
    f.height = 1080;
    f.fps_num = 25;
    f.bitrate_kbps = kbps;
    std::string error;
    EXPECT_TRUE(CreateOpenH264Encoder(f, error)) << kbps << " kbit/s: " << error;
  }
}

TEST_F(OpenH264Codec, RoundTripKeyframesAndSlices) {
  Format f;
  f.width = 320;
  f.height = 240;
  f.fps_num = 30;
  f.bitrate_kbps = 1500;
  std::string error;
  auto encoder = CodecRegistry::Instance().CreateEncoder(Codec::kH264, f, error);
  auto decoder = CodecRegistry::Instance().CreateDecoder(Codec::kH264, error);
  ASSERT_TRUE(encoder && decoder) << error;
  EXPECT_EQ(encoder->Backend(), "OpenH264 (Cisco)");
  EXPECT_EQ(decoder->Backend(), "OpenH264 (Cisco)");
  std::size_t decoded = 0;
  double worst = 1000;
  for (std::uint32_t i = 0; i < 20; ++i) {
    // Frames of another size and sampling are converted first.
    auto frame = orvex::testing::PatternFrame(640, 480, Sampling::kYCbCr422, 10, i * 3);
    frame->timestamp = 900000 + 3000 * i;
    frame->capture_time_ns = 77 + i;
    if (i == 11) encoder->RequestKeyframe();
    std::vector<EncodedPicture> out;
    ASSERT_TRUE(encoder->Encode(*frame, out, error)) << error;
    for (const auto& picture : out) {
      // The encoder returns the picture of the frame just sent, so i can be compared directly,
      // unlike with AV1. The flag must also agree with what the coded bytes say.
      EXPECT_EQ(picture.keyframe, i == 0 || i == 11) << i;
      EXPECT_EQ(picture.keyframe, H264IsKeyframe(picture.data.data(), picture.data.size()));
      EXPECT_EQ(picture.timestamp, frame->timestamp);
      EXPECT_EQ(picture.capture_time_ns, frame->capture_time_ns);
      for (const NalView& nal : SplitAnnexB(picture.data.data(), picture.data.size())) EXPECT_LE(nal.size, 1200u);
      std::vector<std::shared_ptr<Frame>> frames;
      ASSERT_TRUE(decoder->Decode(picture, frames, error)) << error;
      for (const auto& f2 : frames) {
        EXPECT_EQ(f2->timestamp, picture.timestamp);
        ASSERT_EQ(f2->width, 320u);
        // The source goes through the same change of size and sampling before the comparison, so
        // the PSNR measures the coding and not the conversion.
        auto expected = ConvertFrame(*frame, 320, 240, Sampling::kYCbCr420, 8);
        worst = std::min(worst, orvex::testing::FramePsnr(*expected, *f2));
        ++decoded;
      }
    }
  }
  EXPECT_GE(decoded, 19u);
  EXPECT_GT(worst, 30.0);

  EncodedPicture garbage;
  garbage.codec = Codec::kH264;
  // A start code and the header of a keyframe slice (0x65 & 0x1F = 5), but no parameter sets,
  // which a fresh decoder has not seen either.
  garbage.data = {0, 0, 0, 1, 0x65, 0xFF, 0x12, 0x00, 0x99};
  auto fresh = CreateOpenH264Decoder(error);
  std::vector<std::shared_ptr<Frame>> frames;
  error.clear();
  if (!fresh->Decode(garbage, frames, error)) {
    EXPECT_EQ(error, "OpenH264 could not decode the picture");
  }
  EXPECT_TRUE(frames.empty());
}

// Pictures that share one timestamp (0, "not set", among them) each keep
// their own capture time: it is the newest picture of that timestamp that the
// library hands out, never an older one or a slot not yet filled.
TEST_F(OpenH264Codec, PicturesOfOneTimestampKeepTheirOwnCaptureTimes) {
  Format f;
  f.width = 160;
  f.height = 96;
  f.fps_num = 25;
  std::string error;
  auto encoder = CreateOpenH264Encoder(f, error);
  auto decoder = CreateOpenH264Decoder(error);
  ASSERT_TRUE(encoder && decoder) << error;
  // Both rounds use the same encoder and decoder, so the second also checks that capture times
  // sent with timestamp 0 are not handed out again for 90000.
  for (const std::uint32_t timestamp : {0u, 90000u}) {
    std::size_t decoded = 0;
    for (std::uint32_t i = 0; i < 40; ++i) {
      auto frame = orvex::testing::PatternFrame(160, 96, Sampling::kYCbCr420, 8, i);
      frame->timestamp = timestamp;
      frame->capture_time_ns = 5000 + i;
      std::vector<EncodedPicture> out;
      ASSERT_TRUE(encoder->Encode(*frame, out, error)) << error;
      for (const auto& picture : out) {
        std::vector<std::shared_ptr<Frame>> frames;
        ASSERT_TRUE(decoder->Decode(picture, frames, error)) << error;
        for (const auto& decoded_frame : frames) {
          EXPECT_EQ(decoded_frame->capture_time_ns, frame->capture_time_ns) << timestamp << " picture " << i;
          ++decoded;
        }
      }
    }
    EXPECT_GE(decoded, 39u) << timestamp;
  }
}

// A high-profile stream (x264's, as ffmpeg, GStreamer and cameras send it)
// has OpenH264 hold each picture back one call for possible reordering:
// every frame still carries the timestamp and capture time of the picture
// it shows, which ffmpeg's own decode of the stream judges.
TEST_F(OpenH264Codec, APictureHandedOutLateKeepsItsOwnTimes) {
  if (::access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is missing (scripts/packages/video.txt)";
  constexpr std::uint32_t kW = 160, kH = 96;
  constexpr int kFrames = 6;
  const orvex::testing::TempFolder folder;
  const std::string stream = (folder.path() / "high.h264").string();
  const std::string raw = (folder.path() / "high.yuv").string();
  // The first ffmpeg run codes the stream, with a delimiter before each access unit (aud=1); the
  // second decodes that file into the reference.
  const auto made = orvex::testing::RunShellCommand(
      "/usr/bin/ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(kW) + "x" +
      std::to_string(kH) + ":rate=25 -frames:v " + std::to_string(kFrames) +
      " -pix_fmt yuv420p -c:v libx264 -profile:v high -tune zerolatency -x264-params aud=1 -f h264 " +
      orvex::testing::ShellQuoted(stream) + " && /usr/bin/ffmpeg -hide_banner -loglevel error -y -i " +
      orvex::testing::ShellQuoted(stream) + " -f rawvideo -pix_fmt yuv420p " + orvex::testing::ShellQuoted(raw) +
      " 2>&1");
  ASSERT_EQ(made.code, 0) << made.out << made.err;
  const std::string bytes = orvex::testing::ReadWholeFile(stream);
  const std::string reference = orvex::testing::ReadWholeFile(raw);
  const std::size_t frame_bytes = std::size_t{kW} * kH * 3 / 2;
  ASSERT_EQ(reference.size(), frame_bytes * kFrames);
  // Access units, each beginning with its delimiter.
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::vector<std::size_t> starts;
  for (const NalView& nal : SplitAnnexB(data, bytes.size())) {
    // The low five bits are the NAL type, and 9 is the access unit delimiter. nal.data points
    // behind the start code, so the 4 steps back over 00 00 00 01 to keep it in the unit.
    if ((nal.data[0] & 0x1F) == 9) starts.push_back(static_cast<std::size_t>(nal.data - data) - 4);
  }
  ASSERT_EQ(starts.size(), static_cast<std::size_t>(kFrames));
  // The end of the stream closes the last unit, so unit i runs from starts[i] to starts[i + 1] for
  // the last one too.
  starts.push_back(bytes.size());

  std::string error;
  auto decoder = CreateOpenH264Decoder(error);
  ASSERT_TRUE(decoder) << error;
  std::vector<std::shared_ptr<Frame>> frames;
  for (int i = 0; i < kFrames; ++i) {
    EncodedPicture picture;
    picture.codec = Codec::kH264;
    picture.data.assign(data + starts[i], data + starts[i + 1]);
    picture.timestamp = 3000u * (i + 1);
    picture.capture_time_ns = 100 + i;
    // frames is shared by the calls and grows, so its index is the output order. A held picture
    // comes out in a later call, where picture already carries newer times.
    ASSERT_TRUE(decoder->Decode(picture, frames, error)) << error;
  }
  ASSERT_GE(frames.size(), static_cast<std::size_t>(kFrames - 1));
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const Frame& f = *frames[k];
    EXPECT_EQ(f.timestamp, 3000u * (k + 1)) << k;
    EXPECT_EQ(f.capture_time_ns, static_cast<std::int64_t>(100 + k)) << k;
    // The reference has its planes and rows packed without gaps, 160 * 96 * 3 / 2 = 23040 bytes a
    // frame, while f has strides: hence a running index for one and a computed one for the other.
    // H.264 decoding is exact, so two decoders agree byte for byte and not one sample may differ.
    std::size_t at = k * frame_bytes, differing = 0;
    for (int p = 0; p < 3; ++p) {
      for (std::uint32_t y = 0; y < f.plane_height(p); ++y) {
        for (std::uint32_t x = 0; x < f.plane_width(p); ++x) {
          differing += f.planes[p][std::size_t{y} * f.stride[p] + x] != static_cast<std::uint8_t>(reference[at++]);
        }
      }
    }
    EXPECT_EQ(differing, 0u) << "frame " << k << " is not the picture of its timestamp";
  }
}

// OpenH264 decodes pictures a little beyond 8192 a side (its own limit lies
// further out); what it gives beyond the engine's limit is refused, as every
// other decoder refuses it.
TEST_F(OpenH264Codec, PicturesBeyond8192ASideAreRefused) {
  // 8192 is the last side accepted. The encoder takes the larger sizes too, so the refusal comes
  // from the decoder.
  const struct {
    std::uint32_t width, height;
    bool decoded;
  } rows[] = {{8192, 16, true}, {8200, 16, false}, {16, 8208, false}};
  for (const auto& row : rows) {
    Format f;
    f.width = row.width;
    f.height = row.height;
    f.fps_num = 25;
    std::string error;
    auto encoder = CreateOpenH264Encoder(f, error);
    auto decoder = CreateOpenH264Decoder(error);
    ASSERT_TRUE(encoder && decoder) << error;
    auto frame = orvex::testing::PatternFrame(row.width, row.height, Sampling::kYCbCr420, 8, 1);
    std::vector<EncodedPicture> out;
    ASSERT_TRUE(encoder->Encode(*frame, out, error)) << error;
    ASSERT_EQ(out.size(), 1u);
    std::vector<std::shared_ptr<Frame>> frames;
    // Encode shares this string; clearing it lets the last check require an empty error after a
    // success.
    error.clear();
    EXPECT_EQ(decoder->Decode(out[0], frames, error), row.decoded) << row.width << " x " << row.height;
    EXPECT_EQ(frames.size(), row.decoded ? 1u : 0u) << row.width << " x " << row.height;
    EXPECT_EQ(error, row.decoded ? "" : "OpenH264 could not decode the picture: video is limited to 8192 x 8192");
  }
}

}  // namespace openh264_test
