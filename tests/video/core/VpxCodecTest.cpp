/*
 * Tests VP8 and VP9 support from the header bits up to whole streams. Hand-built frames exercise
 * the header parsers, a table pins how encoder settings follow from format, size and hardware
 * threads, and the VpxRoundTrip tests run once per codec through real encoders and decoders. The
 * last test decodes streams made by ffmpeg and compares every sample with ffmpeg's own output.
 * Helpers in this namespace build the VP9 superframes and non-key frames that both the parser
 * tests and the size limit test need.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/TestBitstreams.h"
#include "support/TestPictures.h"
#include "video/core/CodecRegistry.h"
#include "video/core/VpxBitstream.h"
#include "video/core/VpxDecoder.h"
#include "video/core/VpxEncoder.h"

namespace vpx_codec_test {

using namespace orvex::video;
using orvex::testing::Bytes;

// A VP8 keyframe starts with a 3-byte frame tag, the start code 9D 01 2A, then width and height as
// two little-endian 16-bit words, ten bytes in all. Being a keyframe depends on the tag alone,
// whereas the size also needs the start code, all ten bytes and a nonzero width.
TEST(VpxBitstream, Vp8KeyframeAndSize) {
  const Bytes key = orvex::testing::Vp8Keyframe(1280, 720, 20);
  EXPECT_TRUE(Vp8IsKeyframe(key.data(), key.size()));
  EXPECT_EQ(Vp8KeyframeSize(key.data(), key.size()), (PictureSize{1280, 720}));
  Bytes scaled = key;
  // Byte 7 is the high byte of the width word, whose top two bits hold the scaling. 1280 is
  // 0x0500, so the byte goes from 0x05 to 0xC5, and a parser that failed to mask it would report a
  // far larger width.
  scaled[7] |= 0xC0;  // scaling bits are not part of the size
  EXPECT_EQ(Vp8KeyframeSize(scaled.data(), scaled.size()), (PictureSize{1280, 720}));
  // The frame-type bit is clear, as in a keyframe, but two bytes are too few for the 3-byte tag.
  const Bytes two = {0x10, 0x02};
  EXPECT_FALSE(Vp8IsKeyframe(two.data(), two.size()));
  const Bytes no_start_code(12, 0x10);  // frame-type bit clear, no 9D 01 2A
  EXPECT_TRUE(Vp8IsKeyframe(no_start_code.data(), no_start_code.size()));
  EXPECT_FALSE(Vp8KeyframeSize(no_start_code.data(), no_start_code.size()));
  const Bytes inter = orvex::testing::Vp8Interframe(20);
  EXPECT_FALSE(Vp8IsKeyframe(inter.data(), inter.size()));
  EXPECT_FALSE(Vp8KeyframeSize(inter.data(), inter.size()));
  const Bytes zero = orvex::testing::Vp8Keyframe(0, 720, 20);
  EXPECT_FALSE(Vp8KeyframeSize(zero.data(), zero.size()));
  // Nine bytes end in the middle of the height word, so no size may be read.
  EXPECT_FALSE(Vp8KeyframeSize(key.data(), 9));
}

// A superframe of the given frames with 2-byte sizes.
Bytes Superframe(const std::vector<Bytes>& frames) {
  Bytes out;
  for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
  // The low three bits hold the frame count minus one and the next two the bytes per size minus
  // one, so two frames give 0xC9. The count field allows one to eight frames; an empty list would
  // wrap.
  const std::uint8_t marker = static_cast<std::uint8_t>(0xC0 | (1 << 3) | (frames.size() - 1));
  out.push_back(marker);
  for (const auto& f : frames) {
    // Sizes are stored low byte first, and a frame must be shorter than 65536 bytes to fit.
    out.push_back(static_cast<std::uint8_t>(f.size()));
    out.push_back(static_cast<std::uint8_t>(f.size() >> 8));
  }
  // The same marker closes the index, because a parser finds the index from the last byte of the
  // data and then checks that its first byte matches.
  out.push_back(marker);
  return out;
}

// A VP9 profile-0 frame that is not a keyframe: intra-only (not shown) with
// its own size, or shown and inter coded, taking its size from the first
// reference or, with a size given, naming it.
Bytes Vp9NonKeyframe(bool intra_only, std::uint32_t width = 0, std::uint32_t height = 0) {
  orvex::testing::BitWriter w;
  w.Put(2, 2).Put(0, 2).Put(0, 1).Put(1, 1);  // marker, profile 0, shown existing 0, non-key
  if (intra_only) {
    // Not shown, not error resilient, intra-only, context reset, sync code, then the mask of
    // refreshed references. Profile 0 carries no colour information here, so the size can follow
    // directly.
    w.Put(0, 1).Put(0, 1).Put(1, 1).Put(0, 2).Put(0x498342, 24).Put(0xFF, 8);
  } else {
    // The intra-only bit is absent because it is written just for frames that are not shown. The
    // 12 zero bits are three references of a 3-bit index and a sign bit each.
    w.Put(1, 1).Put(0, 1).Put(0, 2).Put(0x01, 8).Put(0, 12);  // shown, refresh, three references
    // A set bit takes the size from the first reference, which ends the size part. A clear bit
    // must be followed by the clear bits of the other two references before a size may be written.
    w.Put(width == 0 ? 1 : 0, 1);
    if (width != 0) w.Put(0, 2);  // found_ref clear for all three
  }
  // The header stores each dimension minus one in 16 bits. An intra-only frame always writes them,
  // so its caller has to pass a nonzero size.
  if (intra_only || width != 0) w.Put(width - 1, 16).Put(height - 1, 16);
  return orvex::testing::Join({w.bytes(), orvex::testing::Filler(30, 7)});
}

// Runs three parsers over the same data. Key status and keyframe size come from the first frame
// alone, while the declared size looks through every frame of a superframe. That is why an inter
// frame leading a keyframe gives no key and no keyframe size, yet a declared 1920 x 1080.
TEST(VpxBitstream, Vp9KeyframesSizesAndSuperframes) {
  struct Case {
    const char* name;
    Bytes data;
    bool key;
    std::optional<PictureSize> size;
    std::optional<PictureSize> declared;  // the largest any of its frames names
  };
  const Bytes key = orvex::testing::Vp9Frame(true, 1920, 1080, 30);
  const Bytes inter = Vp9NonKeyframe(false);
  Bytes bad_sync = key;
  // Damages the sync code that follows the first header byte. The frame type sits before it, so
  // the frame still counts as a keyframe but has no size.
  bad_sync[2] ^= 0x10;
  Bytes cut = key;
  // One header byte, three sync bytes and four bits of colour information come before the width,
  // so six bytes end inside it.
  cut.resize(6);
  // In the case of two named sizes, width and height are maximised separately: 4000 x 64 and 64 x
  // 3000 give 4000 x 3000, which neither frame has by itself.
  const std::vector<Case> cases = {
      {"keyframe", key, true, PictureSize{1920, 1080}, PictureSize{1920, 1080}},
      {"inter frame of a reference's size", inter, false, std::nullopt, std::nullopt},
      {"inter frame naming its size", Vp9NonKeyframe(false, 640, 360), false, std::nullopt, PictureSize{640, 360}},
      {"intra-only frame", Vp9NonKeyframe(true, 320, 180), false, std::nullopt, PictureSize{320, 180}},
      {"show existing frame", orvex::testing::Vp9Frame(true, 0, 0, 10, true), false, std::nullopt, std::nullopt},
      {"wrong sync code", bad_sync, true, std::nullopt, std::nullopt},
      {"cut inside the size", cut, true, std::nullopt, std::nullopt},
      {"superframe led by a keyframe", Superframe({key, inter}), true, PictureSize{1920, 1080},
       PictureSize{1920, 1080}},
      {"superframe led by an inter frame", Superframe({inter, key}), false, std::nullopt, PictureSize{1920, 1080}},
      {"superframe of two named sizes", Superframe({Vp9NonKeyframe(true, 4000, 64), Vp9NonKeyframe(false, 64, 3000)}),
       false, std::nullopt, PictureSize{4000, 3000}},
      {"wrong frame marker", Bytes{0x02, 0x49, 0x83, 0x42}, false, std::nullopt, std::nullopt},
      {"empty", Bytes{}, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Vp9IsKeyframe(c.data.data(), c.data.size()), c.key) << c.name;
    EXPECT_EQ(Vp9KeyframeSize(c.data.data(), c.data.size()), c.size) << c.name;
    EXPECT_EQ(Vp9LargestDeclaredSize(c.data.data(), c.data.size()), c.declared) << c.name;
  }
  EXPECT_FALSE(Vp9IsKeyframe(nullptr, 0));
}

// Without a gop, keyframes are at most two seconds apart, rounded down: 2 x 30000 / 1001 gives 59.
// A zero denominator counts as 1 and a missing rate as 30 a second. The distance stays between 1
// and the 32-bit maximum, so 1/3 frame a second gives 1 and 3000000000 gives 4294967295 instead of
// wrapping.
TEST(VpxEncoderSettings, ThreadsBitRatesAndKeyframeIntervals) {
  struct Case {
    const char* name;
    Codec codec;
    std::uint32_t fps_num, fps_den, gop, kbps, width, height;
    // The number of hardware threads is passed in, so the expected values don't depend on the
    // machine running the test.
    unsigned hardware;
    unsigned threads, target, kf_max;
    int tile_log2;
  };
  // Larger pictures ask for more threads, but at most half the hardware threads and at least one
  // are used: full HD gets 4 of 16 but only 2 of 4. The tile value is the base-2 logarithm of the
  // thread count, so 4 threads give 2. A bit rate of 0 picks 2500 kbps for VP8 and 1800 for VP9.
  const std::vector<Case> cases = {
      {"ntsc rate", Codec::kVp8, 30000, 1001, 0, 0, 640, 360, 8, 1, 2500, 59, 0},
      {"no denominator", Codec::kVp9, 30, 0, 0, 0, 640, 360, 8, 1, 1800, 60, 0},
      {"no rate", Codec::kVp9, 0, 1, 0, 0, 640, 360, 8, 1, 1800, 60, 0},
      {"gop and bit rate", Codec::kVp8, 25, 1, 90, 6000, 1280, 720, 8, 2, 6000, 90, 1},
      {"hd", Codec::kVp9, 50, 1, 0, 0, 1280, 720, 4, 2, 1800, 100, 1},
      {"full hd", Codec::kVp9, 25, 1, 0, 0, 1920, 1080, 16, 4, 1800, 50, 2},
      {"half the hardware", Codec::kVp9, 25, 1, 0, 0, 1920, 1080, 4, 2, 1800, 50, 1},
      {"one hardware thread", Codec::kVp8, 25, 1, 0, 0, 3840, 2160, 1, 1, 2500, 50, 0},
      {"under half a frame a second", Codec::kVp8, 1, 3, 0, 0, 640, 360, 8, 1, 2500, 1, 0},
      {"two seconds past 32 bits", Codec::kVp9, 3000000000u, 1, 0, 0, 640, 360, 8, 1, 1800, 4294967295u, 0},
  };
  for (const Case& c : cases) {
    Format f;
    f.fps_num = c.fps_num;
    f.fps_den = c.fps_den;
    f.gop = c.gop;
    f.bitrate_kbps = c.kbps;
    const VpxSettings s = ChooseVpxSettings(c.codec, f, c.width, c.height, c.hardware);
    EXPECT_EQ(s.threads, c.threads) << c.name;
    EXPECT_EQ(s.target_kbps, c.target) << c.name;
    EXPECT_EQ(s.keyframe_max_distance, c.kf_max) << c.name;
    EXPECT_EQ(s.tile_columns_log2, c.tile_log2) << c.name;
  }
}

std::shared_ptr<Frame> TestFrame(std::uint32_t w, std::uint32_t h, std::uint32_t i) {
  return orvex::testing::SequenceFrame(w, h, i, 3000);
}

// Holds no state of its own; it just carries the codec, so each TEST_P creates its own encoders
// and decoders.
class VpxRoundTrip : public ::testing::TestWithParam<Codec> {};

// Sends 20 frames through one encoder and one decoder. Every output is compared with the frame
// just submitted, so a codec that delayed pictures would fail on the timestamps.
TEST_P(VpxRoundTrip, EncodesDecodesAndKeepsTimes) {
  const Codec codec = GetParam();
  Format f;
  f.width = 320;
  f.height = 240;
  f.fps_num = 30;
  f.bitrate_kbps = 1500;
  std::string error;
  auto encoder = CodecRegistry::Instance().CreateEncoder(codec, f, error);
  auto decoder = CodecRegistry::Instance().CreateDecoder(codec, error);
  ASSERT_TRUE(encoder && decoder) << error;
  // Starts above any PSNR expected from lossy coding, so the first decoded frame replaces it.
  double worst = 1000;
  std::size_t decoded = 0, keyframes = 0;
  for (std::uint32_t i = 0; i < 20; ++i) {
    auto frame = TestFrame(320, 240, i);
    // The request has to come before Encode to affect this same frame, which the check on frame 12
    // below depends on.
    if (i == 12) encoder->RequestKeyframe();
    std::vector<EncodedPicture> pictures;
    ASSERT_TRUE(encoder->Encode(*frame, pictures, error)) << error;
    for (const auto& picture : pictures) {
      EXPECT_EQ(picture.codec, codec);
      EXPECT_EQ(picture.timestamp, frame->timestamp);
      EXPECT_EQ(picture.capture_time_ns, frame->capture_time_ns);
      EXPECT_EQ(picture.format.width, 320u);
      EXPECT_EQ(picture.format.sampling, Sampling::kYCbCr420);
      EXPECT_EQ(picture.format.bit_depth, 8u);
      // Reads the key status from the bitstream itself, so the flag reported by the encoder is
      // checked against what a receiver would see.
      const bool key = codec == Codec::kVp8 ? Vp8IsKeyframe(picture.data.data(), picture.data.size())
                                            : Vp9IsKeyframe(picture.data.data(), picture.data.size());
      EXPECT_EQ(picture.keyframe, key);
      if (i == 0 || i == 12) {
        EXPECT_TRUE(picture.keyframe) << "frame " << i;
      }
      keyframes += picture.keyframe;
      std::vector<std::shared_ptr<Frame>> frames;
      ASSERT_TRUE(decoder->Decode(picture, frames, error)) << error;
      for (const auto& out : frames) {
        EXPECT_EQ(out->timestamp, frame->timestamp);
        ASSERT_EQ(out->width, 320u);
        worst = std::min(worst, orvex::testing::FramePsnr(*frame, *out));
        ++decoded;
      }
    }
  }
  EXPECT_EQ(decoded, 20u);
  // Just frame 0 and the requested frame 12 may be keyframes; a third would mean the encoder
  // inserted one by itself.
  EXPECT_EQ(keyframes, 2u);
  EXPECT_GT(worst, 30.0);

  EncodedPicture garbage;
  garbage.codec = codec;
  garbage.data = orvex::testing::Filler(500, 1);
  // A new decoder has no reference pictures from the loop above, so the filler bytes can't be
  // taken for a continuation of that stream.
  auto fresh = CodecRegistry::Instance().CreateDecoder(codec, error);
  std::vector<std::shared_ptr<Frame>> frames;
  EXPECT_FALSE(fresh->Decode(garbage, frames, error));
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message, which comes from the decoder, open.
  EXPECT_EQ(error.rfind(std::string(CodecName(codec)) + " could not decode the picture: ", 0), 0u) << error;
  // A picture without data succeeds and yields no frame, even directly after a failed one.
  EXPECT_TRUE(fresh->Decode(EncodedPicture{}, frames, error));
  EXPECT_TRUE(frames.empty());
}

// A keyframe header sets the size libvpx allocates for before it reads the
// picture: one beyond the largest picture is refused at once, with the
// reason, and the largest itself still reaches libvpx.
TEST_P(VpxRoundTrip, KeyframesBeyondTheLargestPictureAreRefusedUnread) {
  const Codec codec = GetParam();
  const std::string refusal = std::string(CodecName(codec)) + " could not decode the picture: video is limited to 8192 x 8192";
  // VP9 can name a new size in three kinds of frame, so a check of keyframes alone would let the
  // other two through to the allocation.
  enum class Kind { kKeyframe, kIntraOnly, kInterOfNewSize };
  // The limit applies to each side separately and includes 8192 itself, so 8193 x 64 and 64 x 8193
  // are both refused. 16383 is the largest value that fits VP8's 14-bit size fields.
  const struct {
    Kind kind;
    std::uint16_t width, height;
    bool refused;
  } cases[] = {{Kind::kKeyframe, 8193, 64, true},         {Kind::kKeyframe, 64, 8193, true},
               {Kind::kKeyframe, 16383, 16383, true},     {Kind::kKeyframe, 8192, 64, false},
               {Kind::kIntraOnly, 16383, 16383, true},    {Kind::kInterOfNewSize, 16383, 64, true},
               {Kind::kIntraOnly, 8192, 64, false}};
  for (const auto& c : cases) {
    if (codec == Codec::kVp8 && c.kind != Kind::kKeyframe) continue;  // VP8 changes size only at keyframes
    EncodedPicture picture;
    picture.codec = codec;
    picture.data = codec == Codec::kVp8        ? orvex::testing::Vp8Keyframe(c.width, c.height, 600)
                   : c.kind == Kind::kKeyframe ? orvex::testing::Vp9Frame(true, c.width, c.height, 600)
                                               : Vp9NonKeyframe(c.kind == Kind::kIntraOnly, c.width, c.height);
    std::string error;
    // A new decoder for each case, so no reference or size from an earlier picture plays a part.
    auto decoder = CodecRegistry::Instance().CreateDecoder(codec, error);
    ASSERT_NE(decoder, nullptr) << error;
    std::vector<std::shared_ptr<Frame>> frames;
    // The result is ignored on purpose: behind the header is only filler, so libvpx may reject
    // even an accepted size. What counts is whether the error is exactly the size refusal.
    decoder->Decode(picture, frames, error);
    EXPECT_EQ(error == refusal, c.refused) << c.width << " x " << c.height << ": " << error;
  }
}

// Constructs VpxEncoder directly instead of through the registry, because the test reads the
// libvpx configuration. The empty Format leaves the size to the frames, so a frame without a size
// must fail with a message.
TEST_P(VpxRoundTrip, SizeFromFramesAndRecreationOnChange) {
  const Codec codec = GetParam();
  std::string error;
  VpxEncoder encoder(codec, Format{});
  std::vector<EncodedPicture> out;
  Frame empty;
  EXPECT_FALSE(encoder.Encode(empty, out, error));
  EXPECT_EQ(error, std::string(codec == Codec::kVp8 ? "VP8" : "VP9") + " needs a picture size");
  // Encode appends to out, so the pictures of the three calls add up and out[0] is the first one.
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(encoder.Encode(*TestFrame(1280, 720, i), out, error)) << error;
  EXPECT_EQ(encoder.configuration().g_w, 1280u);
  // 1280 x 720 asks for two threads, but no more than half the hardware threads are used, so two
  // need a machine with at least four. An unknown count is reported as 0 and gives one.
  EXPECT_EQ(encoder.configuration().g_threads, std::thread::hardware_concurrency() >= 4 ? 2u : 1u);
  ASSERT_GE(out.size(), 3u);
  EXPECT_TRUE(out[0].keyframe);
  EXPECT_FALSE(out[2].keyframe);
  out.clear();
  ASSERT_TRUE(encoder.Encode(*TestFrame(640, 480, 4), out, error)) << error;
  // The new width in the configuration shows that the encoder was set up again for the new size,
  // not that the frame was scaled to the old one.
  EXPECT_EQ(encoder.configuration().g_w, 640u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].keyframe) << "a new size starts with a keyframe";
  EXPECT_EQ(out[0].format.width, 640u);

  // Repeated and backward timestamps still move the presentation time on.
  for (const std::uint32_t ts : {90000u, 90000u, 45000u}) {
    auto frame = TestFrame(640, 480, 5);
    // libvpx wants strictly increasing presentation times, so the encoder can't pass these values
    // on as they are. The picture it returns must still carry the original timestamp, even when
    // that runs backwards.
    frame->timestamp = ts;
    out.clear();
    ASSERT_TRUE(encoder.Encode(*frame, out, error)) << error;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].timestamp, ts);
  }

  // A configured size converts frames of another size.
  Format f;
  f.width = 160;
  f.height = 120;
  VpxEncoder sized(codec, f);
  out.clear();
  ASSERT_TRUE(sized.Encode(*TestFrame(320, 240, 0), out, error)) << error;
  ASSERT_EQ(out.size(), 1u);
  // Takes the size from the coded header, since the format member of the picture could repeat the
  // configured size without any conversion having happened.
  const auto size = codec == Codec::kVp8 ? Vp8KeyframeSize(out[0].data.data(), out[0].data.size())
                                         : Vp9KeyframeSize(out[0].data.data(), out[0].data.size());
  EXPECT_EQ(size, (PictureSize{160, 120}));
}

// ffmpeg as the independent judge of what other VP9 senders send: streams of
// every profile (4:2:0, 4:2:2, 4:4:0 and 4:4:4 at 8, 10 and 12 bits) made by
// ffmpeg decode in ours to frames of their own sampling and depth, sample for
// sample as ffmpeg's own VP9 decoder gives them (4:4:0 as 4:4:4 with each
// chroma line used twice).
TEST(VpxDecoderPeers, Vp9OfEveryProfileDecodesAsFfmpegDecodesIt) {
  // Without ffmpeg there is nothing to compare with, so the test is reported as skipped rather
  // than passed.
  if (::access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is missing (scripts/packages/video.txt)";
  struct Case {
    const char* pixel_format;
    Sampling sampling;
    std::uint32_t depth;
    std::uint32_t chroma_row_shift;  // ffmpeg's chroma line of a frame line
  };
  // Halving these gives 49 x 31 chroma samples, so odd chroma dimensions are covered too.
  constexpr std::uint32_t kW = 98, kH = 62;
  constexpr int kFrames = 4;
  const orvex::testing::TempFolder folder;
  for (const Case& c : {Case{"yuv420p", Sampling::kYCbCr420, 8, 0}, Case{"yuv444p", Sampling::kYCbCr444, 8, 0},
                        Case{"yuv422p", Sampling::kYCbCr422, 8, 0}, Case{"yuv440p", Sampling::kYCbCr444, 8, 1},
                        Case{"yuv420p10le", Sampling::kYCbCr420, 10, 0},
                        Case{"yuv444p12le", Sampling::kYCbCr444, 12, 0}}) {
    // Adds the pixel format to every failure message in this pass of the loop, including those of
    // the assertions that don't name it.
    SCOPED_TRACE(c.pixel_format);
    const std::string stream = (folder.path() / (std::string(c.pixel_format) + ".ivf")).string();
    const std::string raw = (folder.path() / (std::string(c.pixel_format) + ".yuv")).string();
    const auto made = orvex::testing::RunShellCommand(
        "/usr/bin/ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(kW) + "x" +
        std::to_string(kH) + ":rate=25 -frames:v " + std::to_string(kFrames) + " -pix_fmt " + c.pixel_format +
        " -c:v libvpx-vp9 -deadline realtime -f ivf " + orvex::testing::ShellQuoted(stream) + " 2>&1");
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    // Naming the decoder before -i selects ffmpeg's own VP9 decoder for the input, so the
    // reference doesn't come from libvpx.
    const auto decoded = orvex::testing::RunShellCommand(
        "/usr/bin/ffmpeg -hide_banner -loglevel error -y -c:v vp9 -i " + orvex::testing::ShellQuoted(stream) +
        " -f rawvideo -pix_fmt " + c.pixel_format + " " + orvex::testing::ShellQuoted(raw) + " 2>&1");
    ASSERT_EQ(decoded.code, 0) << decoded.out << decoded.err;
    const std::string ivf = orvex::testing::ReadWholeFile(stream);
    const std::string reference = orvex::testing::ReadWholeFile(raw);
    // Samples deeper than 8 bits take two bytes in ffmpeg's raw output, low byte first.
    const std::size_t word = c.depth > 8 ? 2 : 1;
    const auto ffmpeg_sample = [&](std::size_t at) {
      // Going through uint8_t keeps bytes of 0x80 and above positive where char is signed;
      // otherwise sign extension would spoil the value.
      std::uint32_t v = static_cast<std::uint8_t>(reference[at]);
      if (word == 2) v |= std::uint32_t{static_cast<std::uint8_t>(reference[at + 1])} << 8;
      return v;
    };
    const bool chroma_half_wide = c.sampling != Sampling::kYCbCr444;
    const std::uint32_t cw = chroma_half_wide ? (kW + 1) / 2 : kW;
    // 4:4:0 halves the chroma lines in ffmpeg's file as 4:2:0 does, although our frame has
    // full-height chroma for it.
    const std::uint32_t ch_ffmpeg = c.sampling == Sampling::kYCbCr420 || c.chroma_row_shift ? (kH + 1) / 2 : kH;
    // For yuv420p this is 98 x 62 + 2 x 49 x 31 = 9114 bytes, and twice that at 10 bits. The size
    // check that follows keeps every later read inside the reference.
    const std::size_t frame_bytes = (std::size_t{kW} * kH + 2 * std::size_t{cw} * ch_ffmpeg) * word;
    ASSERT_EQ(reference.size(), frame_bytes * kFrames);

    std::string error;
    auto decoder = CodecRegistry::Instance().CreateDecoder(Codec::kVp9, error);
    ASSERT_TRUE(decoder) << error;
    std::vector<std::shared_ptr<Frame>> frames;
    // An IVF file has a 32-byte header, and each frame a 12-byte one that starts with its size in
    // four little-endian bytes. The loop moves on by header plus size and ends when no full frame
    // header is left.
    for (std::size_t at = 32; at + 12 <= ivf.size();) {
      std::uint32_t size = 0;
      for (int i = 0; i < 4; ++i) size |= std::uint32_t{static_cast<std::uint8_t>(ivf[at + i])} << (8 * i);
      // Has to come before the copy, as a size running past the end of the file would make the
      // iterators invalid.
      ASSERT_LE(at + 12 + size, ivf.size());
      EncodedPicture picture;
      picture.codec = Codec::kVp9;
      picture.data.assign(ivf.begin() + static_cast<std::ptrdiff_t>(at + 12),
                          ivf.begin() + static_cast<std::ptrdiff_t>(at + 12 + size));
      // Decode appends, so after the loop frames holds the whole stream in order, and its count
      // can be compared with kFrames.
      ASSERT_TRUE(decoder->Decode(picture, frames, error)) << error;
      at += 12 + size;
    }
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
    for (std::size_t n = 0; n < frames.size(); ++n) {
      const Frame& f = *frames[n];
      ASSERT_EQ(f.width, kW);
      ASSERT_EQ(f.height, kH);
      ASSERT_EQ(f.sampling, c.sampling);
      ASSERT_EQ(f.depth, c.depth);
      // Differences are counted and reported once per frame, so a broken decoder doesn't print a
      // line for every sample.
      std::size_t base = n * frame_bytes, differing = 0;
      for (int p = 0; p < 3; ++p) {
        const std::uint32_t pw = f.plane_width(p), ph = f.plane_height(p);
        const std::uint32_t ffmpeg_width = p == 0 ? kW : cw;
        const std::uint32_t shift = p == 0 ? 0 : c.chroma_row_shift;
        for (std::uint32_t y = 0; y < ph; ++y) {
          for (std::uint32_t x = 0; x < pw; ++x) {
            const std::size_t at = base + (std::size_t{y >> shift} * ffmpeg_width + x) * word;
            differing += f.planes[p][std::size_t{y} * f.stride[p] + x] != ffmpeg_sample(at);
          }
        }
        // Steps by the size of ffmpeg's plane, not ours, because the two differ in height for
        // 4:4:0 chroma.
        base += std::size_t{ffmpeg_width} * (p == 0 ? kH : ch_ffmpeg) * word;
      }
      EXPECT_EQ(differing, 0u) << "frame " << n;
    }
  }
}

// Runs every VpxRoundTrip test once for each codec and ends the test names in VP8 or VP9 instead
// of an index.
INSTANTIATE_TEST_SUITE_P(Codecs, VpxRoundTrip, ::testing::Values(Codec::kVp8, Codec::kVp9),
                         [](const auto& info) { return info.param == Codec::kVp8 ? "VP8" : "VP9"; });

}  // namespace vpx_codec_test
