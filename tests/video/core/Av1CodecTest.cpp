/*
 * Checks the AV1 code from the bottom up: LEB128 numbers and OBU splitting, then the sequence
 * header and keyframe tests built on them, then the settings handed to SVT-AV1, and last whole
 * encoding and decoding runs. The runs share TestFrame, which makes a numbered source frame, and
 * EncodeFrames, which feeds such frames in order and passes what comes out to a callback. The
 * encoder may hold frames back, so pictures are matched to their sources by timestamp and not by
 * the loop index.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/TestBitstreams.h"
#include "support/TestPictures.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "video/core/Av1Bitstream.h"
#include "video/core/CodecRegistry.h"
#include "video/core/Dav1dDecoder.h"
#include "video/core/SvtAv1Encoder.h"

namespace av1_codec_test {

using namespace orvex::video;
using orvex::testing::Bytes;

TEST(Av1Bitstream, Leb128) {
  struct Case {
    Bytes bytes;
    bool ok;
    std::uint64_t value;
    std::size_t length;
  };
  // A byte carries seven bits, lowest group first, and its top bit says that another follows:
  // 0xAC, 0x02 is 0x2C + (2 << 7) = 44 + 256 = 300. The 1 in the eighth byte lands at bit 7 * 7 =
  // 49. Input that ends while a further byte is still announced is refused, and so is empty input.
  for (const Case& c : {Case{{0x00}, true, 0, 1}, Case{{0xAC, 0x02}, true, 300, 2},
                        Case{{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, true, 1ull << 49, 8},
                        Case{Bytes(8, 0x80), false, 0, 0}, Case{{0x80, 0x80}, false, 0, 0}, Case{{}, false, 0, 0}}) {
    std::uint64_t value = 7;
    std::size_t length = 7;
    EXPECT_EQ(ReadLeb128(c.bytes.data(), c.bytes.size(), value, length), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(length, c.length);
    }
  }
  std::uint8_t out[kMaxLeb128Bytes];
  ASSERT_EQ(WriteLeb128(300, out), 2u);
  EXPECT_EQ(Bytes(out, out + 2), (Bytes{0xAC, 0x02}));
  EXPECT_EQ(WriteLeb128(0, out), 1u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(WriteLeb128(~0ull, out), 10u);
}

TEST(Av1Bitstream, ObusSplitStrippedAndWritten) {
  std::vector<Av1Obu> obus;
  EXPECT_FALSE(ParseAv1Obus(nullptr, 0, obus));
  const Bytes forbidden = {0x80 | 0x12, 0x00};
  EXPECT_FALSE(ParseAv1Obus(forbidden.data(), forbidden.size(), obus));
  // 0x30 is type 6, (0x30 >> 3) & 15, with the size flag 0x02 clear: such an OBU runs to the end
  // of the input, here three bytes. 0x32 below sets the flag, so its length byte counts, and
  // announcing 5 bytes with two left is a failure.
  const Bytes no_size = {0x30, 1, 2, 3};
  ASSERT_TRUE(ParseAv1Obus(no_size.data(), no_size.size(), obus));
  ASSERT_EQ(obus.size(), 1u);
  EXPECT_EQ(obus[0].type, 6);
  EXPECT_EQ(obus[0].size, 3u);
  const Bytes too_long = {0x32, 0x05, 1, 2};
  EXPECT_FALSE(ParseAv1Obus(too_long.data(), too_long.size(), obus));
  const Bytes partial = {0x32, 0x01, 0xAA, 0x0E};  // the second lacks its extension byte
  EXPECT_FALSE(ParseAv1Obus(partial.data(), partial.size(), obus));
  // The entry from no_size was in the list before these two calls, so a count of 1 also shows that
  // a parse starts the list afresh.
  EXPECT_EQ(obus.size(), 1u) << "OBUs before the failure stay listed";

  const Bytes sequence = orvex::testing::Av1Obu(1, {0x0B, 0x0C});
  const Bytes unit = orvex::testing::Join({{0x12, 0x00}, sequence, {0x7A, 0x00}});  // delimiter, header, padding
  // Padding goes along with the delimiter, so what remains here is the sequence header alone.
  EXPECT_EQ(Av1StripTemporalDelimiters(unit.data(), unit.size()), sequence);
  const Bytes garbage = {0xFF, 0x01};
  EXPECT_EQ(Av1StripTemporalDelimiters(garbage.data(), garbage.size()), garbage);
  // An extension byte is kept, the reserved bit cleared and a size added.
  const Bytes extended = {0x35, 0x28, 0x01, 0x99};
  // 0x35 without the reserved bit 0x01 and with the size flag 0x02 is 0x36. The size comes after
  // the extension byte and does not count it: 2 for the payload 0x01, 0x99.
  EXPECT_EQ(Av1StripTemporalDelimiters(extended.data(), extended.size()), (Bytes{0x36, 0x28, 0x02, 0x01, 0x99}));
  Bytes written;
  const std::uint8_t ext = 0x28;
  AppendAv1Obu(written, 0x34, &ext, no_size.data() + 1, 3);
  EXPECT_EQ(written, (Bytes{0x36, 0x28, 0x03, 1, 2, 3}));
}

TEST(Av1Bitstream, SequenceHeaderKeyframesAndConfiguration) {
  const Bytes payload = orvex::testing::Av1SequenceHeaderPayload(1920, 1080, 13);
  const auto header = ParseAv1SequenceHeader(payload.data(), payload.size());
  ASSERT_TRUE(header);
  EXPECT_EQ(header->seq_profile, 0u);
  EXPECT_EQ(header->seq_level_idx_0, 13u);
  EXPECT_EQ(header->max_frame_width, 1920u);
  EXPECT_EQ(header->max_frame_height, 1080u);
  EXPECT_TRUE(header->subsampling_x && header->subsampling_y);
  EXPECT_FALSE(ParseAv1SequenceHeader(payload.data(), 4));
  const Bytes profile7 = {0xE0, 0, 0, 0};
  EXPECT_FALSE(ParseAv1SequenceHeader(profile7.data(), profile7.size()));

  const Bytes key = orvex::testing::Av1TemporalUnit(true, 50, 1920, 1080);
  const Bytes record = Av1CodecConfiguration(key.data(), key.size());
  ASSERT_GE(record.size(), 5u);
  // The four bytes ahead of the sequence header OBU repeat its fields: 0x81 is the marker bit with
  // version 1, 0x0D is profile 0 (top three bits) with level 13, and 0x0C holds the two
  // subsampling flags, 0x08 and 0x04.
  EXPECT_EQ(Bytes(record.begin(), record.begin() + 4), (Bytes{0x81, 0x0D, 0x0C, 0x00}));
  EXPECT_EQ(record[4], 0x0A);
  EXPECT_EQ(Bytes(record.begin() + 4, record.end()), Av1SequenceHeaderObu(key.data(), key.size()));
  EXPECT_EQ(Av1SequenceHeaderObu(key.data(), key.size()), orvex::testing::Av1Obu(1, payload));

  struct Case {
    const char* name;
    Bytes unit;
    bool key;
  };
  // A frame header starts with show_existing_frame, two bits of frame type and show_frame. 0x10 is
  // therefore a shown key frame (type 0) and 0x30 a shown inter frame (type 1); the rest is
  // filler.
  Bytes frame = orvex::testing::Filler(20, 2);
  frame[0] = 0x10;
  Bytes inter_frame = frame;
  inter_frame[0] = 0x30;
  const Bytes still = orvex::testing::Av1SequenceHeaderPayload(64, 64, 5, true);
  // A keyframe needs its sequence header in the same unit, since a decoder cannot start without
  // one. Under a still picture header the frame type does not matter: the same 0x30 byte passes
  // there.
  const std::vector<Case> cases = {
      {"key with sequence header", key, true},
      {"key without sequence header", orvex::testing::Av1Obu(6, frame), false},
      {"inter with sequence header", orvex::testing::Join({orvex::testing::Av1Obu(1, payload), orvex::testing::Av1Obu(6, inter_frame)}), false},
      {"still picture makes any frame key", orvex::testing::Join({orvex::testing::Av1Obu(1, still), orvex::testing::Av1Obu(3, inter_frame)}), true},
      {"sequence header only", orvex::testing::Av1Obu(1, payload), false},
      {"garbage", Bytes{0xFF}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Av1IsKeyframe(c.unit.data(), c.unit.size()), c.key) << c.name;
    EXPECT_EQ(Av1KeyframeSize(c.unit.data(), c.unit.size()).has_value(), c.key) << c.name;
  }
  EXPECT_EQ(Av1KeyframeSize(key.data(), key.size()), (PictureSize{1920, 1080}));
}

TEST(SvtAv1Settings, PresetsIntraPeriodsAndRates) {
  struct Case {
    const char* name;
    std::uint32_t fps_num, fps_den, gop, kbps, width, height;
    // Passed in and not read from the machine, so the expected values do not depend on the host.
    // With 2, a 3840 x 2160 picture gets 1 processor, while 1920 x 1080 gets 3 with 8.
    unsigned hardware;
    int preset, intra_period;
    std::uint32_t rate_num, rate_den, bits, processors;
  };
  // The intra period is one less than the distance between keyframes: a gop of 60 gives 59, and
  // without a gop two seconds are taken, 2 * 25 - 1 = 49. It stays at 0 for a third of a frame a
  // second and stops at the largest int. The bit rate stops at 32 bits: 4294968 kbit/s would be
  // 4294968000 bit/s, above 4294967295.
  const std::vector<Case> cases = {
      {"25 fps defaults", 25, 1, 0, 0, 640, 360, 8, 10, 49, 25, 1, 1500000, 1},
      {"gop and bit rate", 30000, 1001, 60, 4000, 1280, 720, 8, 11, 59, 30000, 1001, 4000000, 2},
      {"no frame rate", 0, 0, 0, 0, 1920, 1080, 8, 12, 59, 30, 1, 1500000, 3},
      {"few cores", 50, 1, 0, 0, 3840, 2160, 2, 12, 99, 50, 1, 1500000, 1},
      {"a bit rate past 32 bits of bit/s", 30, 1, 0, 4294968, 640, 360, 8, 10, 59, 30, 1, 4294967295u, 1},
      {"a gop past 31 bits", 30, 1, 4294967295u, 0, 640, 360, 8, 10, 2147483647, 30, 1, 1500000, 1},
      {"under half a frame a second", 1, 3, 0, 0, 640, 360, 8, 10, 0, 1, 3, 1500000, 1},
  };
  for (const Case& c : cases) {
    Format f;
    f.fps_num = c.fps_num;
    f.fps_den = c.fps_den;
    f.gop = c.gop;
    f.bitrate_kbps = c.kbps;
    EbSvtAv1EncConfiguration config{};
    ChooseSvtAv1Settings(f, c.width, c.height, c.hardware, config);
    EXPECT_EQ(config.enc_mode, c.preset) << c.name;
    EXPECT_EQ(config.intra_period_length, c.intra_period) << c.name;
    EXPECT_EQ(config.frame_rate_numerator, c.rate_num) << c.name;
    EXPECT_EQ(config.frame_rate_denominator, c.rate_den) << c.name;
    EXPECT_EQ(config.target_bit_rate, c.bits) << c.name;
    EXPECT_EQ(config.logical_processors, c.processors) << c.name;
    EXPECT_EQ(config.rate_control_mode, 2u);
    EXPECT_EQ(config.pred_structure, 1);
    EXPECT_EQ(config.source_width, c.width);
  }
}

// Frame i carries the timestamp 3600 * (i + 1), so the first has 3600 and not 0.
// RoundTripWithKeyframesOnRequest divides by 3600 and subtracts 1 to get i back.
std::shared_ptr<Frame> TestFrame(std::uint32_t w, std::uint32_t h, std::uint32_t i) {
  return orvex::testing::SequenceFrame(w, h, i, 3600);
}

// Encodes n frames, handing every picture to sink.
template <typename Sink>
void EncodeFrames(IVideoEncoder& encoder, std::uint32_t w, std::uint32_t h, std::uint32_t n, Sink sink,
                  std::uint32_t keyframe_at = ~0u) {
  // A failed ASSERT leaves this function only: the feeding stops, but the calling test goes on.
  // Nothing is flushed at the end, so the last frames may still be inside the encoder.
  std::string error;
  for (std::uint32_t i = 0; i < n; ++i) {
    // The request has to come before Encode for frame keyframe_at itself to become the keyframe.
    // The default ~0u lies beyond the frame counts used here, so nothing is requested.
    if (i == keyframe_at) encoder.RequestKeyframe();
    std::vector<EncodedPicture> out;
    ASSERT_TRUE(encoder.Encode(*TestFrame(w, h, i), out, error)) << error;
    for (auto& picture : out) sink(i, picture);
  }
}

TEST(Av1Codec, RoundTripWithKeyframesOnRequest) {
  Format f;
  f.width = 320;
  f.height = 192;
  f.fps_num = 25;
  f.bitrate_kbps = 1000;
  std::string error;
  auto encoder = CodecRegistry::Instance().CreateEncoder(Codec::kAv1, f, error);
  auto decoder = CodecRegistry::Instance().CreateDecoder(Codec::kAv1, error);
  ASSERT_TRUE(encoder && decoder) << error;
  std::vector<std::shared_ptr<Frame>> sources;
  for (std::uint32_t i = 0; i < 20; ++i) sources.push_back(TestFrame(320, 192, i));
  std::size_t pictures = 0, decoded = 0;
  std::vector<std::uint32_t> keyframes;
  // The lowest PSNR of the decoded frames. It stays at 1000 if none arrives, so the counts checked
  // after the run are needed beside it.
  double worst = 1000;
  std::uint32_t previous = 0;
  EncodeFrames(*encoder, 320, 192, 20, [&](std::uint32_t i, const EncodedPicture& picture) {
    ++pictures;
    // Each picture carries the times of the frame it was coded from, which
    // may be a few frames before the one just sent.
    EXPECT_GT(picture.timestamp, previous);
    EXPECT_LE(picture.timestamp, TestFrame(1, 1, i)->timestamp);
    previous = picture.timestamp;
    EXPECT_EQ(picture.codec, Codec::kAv1);
    std::vector<Av1Obu> obus;
    ASSERT_TRUE(ParseAv1Obus(picture.data.data(), picture.data.size(), obus));
    // Pictures come without delimiters, which is why LibaomDecodesOurTemporalUnits puts them back.
    for (const auto& obu : obus) EXPECT_NE(obu.type, kObuTemporalDelimiter);
    if (picture.keyframe) {
      keyframes.push_back(picture.timestamp / 3600 - 1);
      EXPECT_EQ(obus[0].type, kObuSequenceHeader) << "a keyframe leads with its sequence header";
      EXPECT_TRUE(Av1IsKeyframe(picture.data.data(), picture.data.size()));
      EXPECT_EQ(Av1KeyframeSize(picture.data.data(), picture.data.size()), (PictureSize{320, 192}));
    }
    std::vector<std::shared_ptr<Frame>> frames;
    ASSERT_TRUE(decoder->Decode(picture, frames, error)) << error;
    for (const auto& frame : frames) {
      EXPECT_EQ(frame->timestamp, picture.timestamp);
      // A timestamp of 0 would wrap round to 4294967295 here and be stopped by the bound below,
      // before it indexes sources.
      const std::uint32_t source = frame->timestamp / 3600 - 1;
      ASSERT_LT(source, sources.size());
      worst = std::min(worst, orvex::testing::FramePsnr(*sources[source], *frame));
      ++decoded;
    }
  }, 10);
  // Of 20 frames up to five may still be in the encoder, and the decoder may owe one more picture.
  EXPECT_GE(pictures, 15u);
  EXPECT_GE(decoded, pictures - 1);
  EXPECT_EQ(keyframes, (std::vector<std::uint32_t>{0, 10})) << "the first picture and the one asked for";
  EXPECT_GT(worst, 28.0);

  EncodedPicture garbage;
  garbage.codec = Codec::kAv1;
  garbage.data = orvex::testing::Filler(300, 2);
  std::vector<std::shared_ptr<Frame>> frames;
  auto fresh = CodecRegistry::Instance().CreateDecoder(Codec::kAv1, error);
  // The decoder may refuse the filler or accept it without output; a success that yields a frame
  // is what fails here.
  EXPECT_FALSE(fresh->Decode(garbage, frames, error) && !frames.empty());
  EXPECT_TRUE(fresh->Decode(EncodedPicture{}, frames, error));
}

TEST(Av1Codec, SizeFromFramesAndTheRefusals) {
  // Format{} sets no size, so the encoder takes it from the frames. The two refusals leave it
  // usable: the same encoder codes the runs below.
  SvtAv1Encoder encoder(Format{});
  std::vector<EncodedPicture> out;
  std::string error;
  EXPECT_FALSE(encoder.Encode(Frame{}, out, error));
  EXPECT_EQ(error, "AV1 needs a picture size");
  EXPECT_FALSE(encoder.Encode(*TestFrame(16, 8, 0), out, error));
  EXPECT_EQ(error, "AV1 needs an even width and height of at least 64, not 16 x 8");
  // The encoder works behind its input: the first set-up's pictures may come
  // out only when the new size makes it flush, so the keyframes are judged
  // together, in order.
  std::vector<PictureSize> keyframes;
  const auto keep = [&](std::uint32_t, const EncodedPicture& p) {
    // A keyframe whose size cannot be read is kept as 0 x 0, so that it fails the comparison
    // instead of dropping out of it.
    if (p.keyframe) keyframes.push_back(Av1KeyframeSize(p.data.data(), p.data.size()).value_or(PictureSize{0, 0}));
  };
  EncodeFrames(encoder, 256, 144, 4, keep);
  EXPECT_EQ(encoder.configuration().source_width, 256u);
  EncodeFrames(encoder, 320, 240, 4, keep);
  EXPECT_EQ(encoder.configuration().source_width, 320u);
  EXPECT_EQ(keyframes, (std::vector<PictureSize>{{256, 144}, {320, 240}})) << "each set-up starts with a keyframe";
}

// Sizes the library cannot code are refused with the size and the rule,
// whether the format gives them or the frames do; the library takes the rest.
TEST(Av1Codec, PictureSizesTheLibraryCannotTakeAreRefusedByName) {
  // Some rows break one rule alone: 62 x 64 is even but too small, 65 x 64 large enough but odd.
  // 66 x 64 shows that no larger multiple than 2 is asked for.
  const struct {
    std::uint32_t width, height;
    bool taken;
  } cases[] = {{16, 8, false},  {63, 64, false}, {64, 63, false}, {62, 64, false},  {64, 62, false},
               {65, 64, false}, {64, 65, false}, {1, 1, false},   {64, 64, true},   {66, 64, true},
               {130, 128, true}};
  for (const auto& c : cases) {
    const std::string size = std::to_string(c.width) + " x " + std::to_string(c.height);
    SCOPED_TRACE(size);
    const std::string refusal = c.taken ? "" : "AV1 needs an even width and height of at least 64, not " + size;
    EXPECT_EQ(Av1PictureSizeError(c.width, c.height), refusal);
    Format configured;
    configured.width = c.width;
    configured.height = c.height;
    for (const Format& format : {configured, Format{}}) {
      SvtAv1Encoder encoder(format);
      std::vector<EncodedPicture> out;
      std::string error;
      EXPECT_EQ(encoder.Encode(*TestFrame(c.width, c.height, 0), out, error), c.taken) << error;
      EXPECT_EQ(error, refusal);
    }
  }
}

// A keyframe whose sequence header declares a picture beyond the largest is
// refused before dav1d allocates for it; the largest itself still reaches dav1d.
TEST(Av1Codec, KeyframesBeyondTheLargestPictureAreRefusedUnread) {
  const std::string refusal = "AV1 could not decode the picture: video is limited to 8192 x 8192";
  // Each side is limited by itself: a limit on the product in 32 bits would let 65536 x 65536 =
  // 2^32 wrap to 0.
  const struct {
    std::uint32_t width, height;
    bool refused;
  } cases[] = {{8193, 64, true}, {64, 8193, true}, {65536, 65536, true}, {8192, 64, false}};
  for (const auto& c : cases) {
    EncodedPicture picture;
    picture.codec = Codec::kAv1;
    picture.data = orvex::testing::Av1TemporalUnit(true, 500, c.width, c.height);
    std::string error;
    auto decoder = CodecRegistry::Instance().CreateDecoder(Codec::kAv1, error);
    ASSERT_NE(decoder, nullptr) << error;
    std::vector<std::shared_ptr<Frame>> frames;
    // The result is not checked: the 8192 x 64 row may still fail inside dav1d with another text,
    // and the size refusal alone tells the rows apart.
    decoder->Decode(picture, frames, error);
    EXPECT_EQ(error == refusal, c.refused) << c.width << " x " << c.height << ": " << error;
  }
}

// Our temporal units, as a low-overhead OBU stream, decoded by libaom in ffmpeg.
TEST(Av1Codec, LibaomDecodesOurTemporalUnits) {
  if (orvex::testing::RunShellCommand("ffmpeg -hide_banner -decoders | grep -q libaom-av1").code != 0) {
    GTEST_SKIP() << "ffmpeg has no libaom decoder";
  }
  Format f;
  f.width = 320;
  f.height = 240;
  f.fps_num = 30;
  f.bitrate_kbps = 1200;
  SvtAv1Encoder encoder(f);
  Bytes stream;
  std::size_t pictures = 0;
  EncodeFrames(encoder, 320, 240, 30, [&](std::uint32_t, const EncodedPicture& p) {
    stream.insert(stream.end(), {0x12, 0x00});  // a file's temporal units are delimited
    stream.insert(stream.end(), p.data.begin(), p.data.end());
    ++pictures;
  }, 15);
  orvex::testing::TempFolder folder;
  const std::string in = folder.path().string() + "/ours.obu", out = folder.path().string() + "/decoded.yuv";
  orvex::testing::WriteWholeFile(in, std::string(stream.begin(), stream.end()));
  const auto result = orvex::testing::RunShellCommand(
      "ffmpeg -hide_banner -loglevel error -y -c:v libaom-av1 -f obu -i " + orvex::testing::ShellQuoted(in) +
      " -f rawvideo -pix_fmt yuv420p " + orvex::testing::ShellQuoted(out), std::chrono::seconds(60));
  ASSERT_EQ(result.code, 0) << result.err;
  const std::string yuv = orvex::testing::ReadWholeFile(out);
  const std::size_t frame_bytes = 320 * 240 * 3 / 2;
  EXPECT_EQ(yuv.size(), pictures * frame_bytes);
  ASSERT_GE(yuv.size(), frame_bytes);
  const auto* y = reinterpret_cast<const std::uint8_t*>(yuv.data());
  // The planes lie back to back: U starts at 320 * 240 = 76800 and V at 76800 * 5 / 4 = 96000. The
  // first frame out is the keyframe coded from frame 0.
  auto decoded = FrameFromI420(y, 320, y + 320 * 240, 160, y + 320 * 240 * 5 / 4, 160, 320, 240);
  EXPECT_GT(orvex::testing::FramePsnr(*TestFrame(320, 240, 0), *decoded), 28.0);
}

}  // namespace av1_codec_test
