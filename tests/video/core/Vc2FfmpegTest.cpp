// ffmpeg as the independent judge of the VC-2 codec: our pictures of
// testsrc2 frames decode in ffmpeg's decoder exactly as in ours and close to
// the source, and ffmpeg's own VC-2 streams (LeGall (5,3), every matrix
// choice, depths 1 to 5) decode in ours exactly as in ffmpeg; its
// interlaced streams, coded as field pictures, are refused; its streams of
// every wavelet cross RTP unchanged.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "video/core/Vc2BitReader.h"
#include "video/core/Vc2BitWriter.h"
#include "video/core/Vc2Decoder.h"
#include "video/core/Vc2Encoder.h"
#include "video/core/VideoDepacketizer.h"
#include "video/core/VideoPacketizer.h"

namespace vc2_ffmpeg_test {

using namespace orvex::video;
using namespace orvex::video::vc2;
using orvex::testing::RunShellCommand;
using orvex::testing::ShellQuoted;

// A fixed path, so the judge is the system's own ffmpeg and not another one found first in PATH.
constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
// 180 lines are not a multiple of 8, so the coded planes need padding that both decoders must cut
// off alike.
constexpr std::uint32_t kWidth = 320, kHeight = 180;
constexpr int kFrames = 3;

// Gives ffmpeg's name for a planar format, such as yuv420p for 8 bits or yuv422p10le for 10. Any
// sampling other than 4:2:0 and 4:2:2 is named as 4:4:4.
std::string PixelFormat(Sampling s, std::uint32_t depth) {
  const std::string base = s == Sampling::kYCbCr420 ? "yuv420p" : s == Sampling::kYCbCr422 ? "yuv422p" : "yuv444p";
  return depth == 8 ? base : base + std::to_string(depth) + "le";
}

// The size of a frame in a raw file, with two bytes a sample above 8 bits. For 320 x 180 in 4:2:2
// at 10 bits: 57,600 luma and twice 28,800 colour difference samples, 115,200 in all, make 230,400
// bytes.
std::size_t FrameBytes(const Frame& f) {
  std::size_t samples = 0;
  for (int p = 0; p < 3; ++p) samples += std::size_t{f.plane_width(p)} * f.plane_height(p);
  return samples * (f.depth > 8 ? 2 : 1);
}

// Raw planar frames as ffmpeg writes them (little-endian words above 8 bits).
std::vector<std::shared_ptr<Frame>> ReadRaw(const std::string& path, std::uint32_t w, std::uint32_t h, Sampling s,
                                            std::uint32_t depth) {
  const std::string bytes = orvex::testing::ReadWholeFile(path);
  std::vector<std::shared_ptr<Frame>> frames;
  std::size_t at = 0;
  // The file has no frame count, so reading goes on until less than a whole frame is left. A
  // trailing part is dropped and an empty file gives no frames, which is why the callers check the
  // count.
  while (true) {
    auto frame = Frame::Allocate(w, h, s, depth);
    if (bytes.size() - at < FrameBytes(*frame) || bytes.size() < at) break;
    for (auto& plane : frame->planes) {
      for (auto& sample : plane) {
        if (depth > 8) {
          // char may be signed, so each byte passes through an unsigned type first; otherwise 0xFF
          // would spread its sign over the high bits. The bytes 0xFF 0x03 give 1023.
          sample = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                              (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
          at += 2;
        } else {
          sample = static_cast<std::uint8_t>(bytes[at++]);
        }
      }
    }
    frames.push_back(frame);
  }
  return frames;
}

void Write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // The stream is a temporary that closes at the end of the statement, so the whole file is on
  // disk before ffmpeg is started on it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// Debian's ffmpeg 5.1 reads version 3 pictures without their two
// asymmetric-transform flags; the copy it gets has those (zero) bits taken
// out and the parse offsets fixed, nothing else.
std::vector<std::uint8_t> WithoutAsymmetricFlags(const std::vector<std::uint8_t>& stream) {
  std::vector<std::uint8_t> out;
  const auto units = SplitDataUnits(stream.data(), stream.size());
  // The length of the unit written last. Each parse info names the unit before it as well as its
  // own length, and the first one has 0 there.
  std::uint32_t previous = 0;
  for (const DataUnit& unit : units) {
    std::vector<std::uint8_t> payload(unit.payload, unit.payload + unit.payload_size);
    // Other units, such as sequence headers, keep their payload and only get new parse info.
    if (unit.parse_code == kParseHighQualityPicture) {
      std::string error;
      const auto layout = AnalyzePicture(unit.payload, unit.payload_size, 3, error);
      EXPECT_TRUE(layout) << error;
      // The empty stream makes the later comparison of frame counts fail too, as ffmpeg has
      // nothing to decode.
      if (!layout) return {};
      // Starts the payload again with just the picture number; the reader below begins at bit 32,
      // right behind the same four bytes.
      payload.assign(unit.payload, unit.payload + 4);
      BitReader in(unit.payload, unit.payload_size, 32);
      BitWriter w(payload);
      // The wavelet index and the transform depth, which stand in front of the two flags.
      w.Uint(in.Uint());
      w.Uint(in.Uint());
      // Read and not written back. They must be 0, because a set flag would bring further
      // parameters with it and could not be dropped without changing the picture.
      EXPECT_FALSE(in.Bit());
      EXPECT_FALSE(in.Bit());
      while (in.position() < layout->slice_data_offset * 8) w.Bit(in.Bit());
      w.ByteAlign();
      // Slices begin on a byte boundary, so their data is copied as bytes and the coefficients
      // stay untouched.
      payload.insert(payload.end(), unit.payload + layout->slice_data_offset, unit.payload + unit.payload_size);
    }
    const auto size = static_cast<std::uint32_t>(kParseInfoBytes + payload.size());
    WriteParseInfo(out, unit.parse_code, size, previous);
    out.insert(out.end(), payload.begin(), payload.end());
    previous = size;
  }
  // Closes the chain of offsets; no unit follows, so the next offset is 0.
  WriteParseInfo(out, kParseEndOfSequence, 0, previous);
  return out;
}

class Vc2FfmpegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a machine without ffmpeg reports
    // skipped tests and not failed ones.
    if (::access(kFfmpeg, X_OK) != 0) GTEST_SKIP() << kFfmpeg << " is missing (scripts/packages/audio.txt)";
  }
  // The option -y lets the loops below write the same file names again, and -nostdin keeps ffmpeg
  // from waiting on a terminal. ffmpeg reports on stderr, which is joined to stdout so that the
  // returned text holds it. A failure is recorded but does not stop the test.
  std::string Run(const std::string& arguments) {
    const auto result = RunShellCommand(std::string(kFfmpeg) + " -hide_banner -nostdin -y " + arguments + " 2>&1");
    EXPECT_EQ(result.code, 0) << arguments << "\n" << result.out;
    return result.out;
  }
  // Writes the test pattern as raw frames and returns the path. The name depends on the pixel
  // format only, so cases that share a format write the same file again with the same pictures.
  std::string Source(Sampling s, std::uint32_t depth) {
    const std::string path = folder_.file("source-" + PixelFormat(s, depth) + ".yuv");
    Run("-f lavfi -i testsrc2=size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
        ":rate=25 -frames:v " + std::to_string(kFrames) + " -pix_fmt " + PixelFormat(s, depth) + " -f rawvideo " +
        ShellQuoted(path));
    return path;
  }
  // Googletest builds a new fixture for each test, so tests do not see each other's files, while
  // the loops inside one test do share them.
  orvex::testing::TempFolder folder_;
};

TEST_F(Vc2FfmpegTest, OurPicturesDecodeInFfmpegAsInOurDecoder) {
  struct Case {
    Sampling sampling;
    std::uint32_t depth;
    std::uint32_t kbps;  // 0: the fixed index
  };
  // The last two cases run with rate control. At 25 frames a second 40000 kbit/s gives 1,600,000
  // bits for a picture and 20000 gives 800,000.
  const Case cases[] = {{Sampling::kYCbCr420, 8, 0},     {Sampling::kYCbCr422, 10, 0},
                        {Sampling::kYCbCr444, 8, 0},     {Sampling::kYCbCr444, 10, 0},
                        {Sampling::kYCbCr422, 10, 40000}, {Sampling::kYCbCr420, 8, 20000}};
  for (const Case& c : cases) {
    const std::string what = PixelFormat(c.sampling, c.depth) + " at " + std::to_string(c.kbps) + " kbit/s";
    const std::string source_path = Source(c.sampling, c.depth);
    const auto source = ReadRaw(source_path, kWidth, kHeight, c.sampling, c.depth);
    // Run only records a failure, so this stops the case when ffmpeg wrote no usable source.
    ASSERT_EQ(source.size(), static_cast<std::size_t>(kFrames)) << what;
    Format format;
    format.fps_num = 25;
    format.sampling = Sampling::kUnknown;
    format.bit_depth = 0;
    format.bitrate_kbps = c.kbps;
    // One encoder and one decoder serve all frames of a case, as in a running stream. Our decoder
    // gets each picture as it was encoded; only ffmpeg's copy goes through WithoutAsymmetricFlags.
    Vc2Encoder encoder(format);
    Vc2Decoder decoder;
    std::vector<std::uint8_t> stream;
    std::vector<std::shared_ptr<Frame>> ours;
    for (const auto& frame : source) {
      std::vector<EncodedPicture> pictures;
      std::string error;
      ASSERT_TRUE(encoder.Encode(*frame, pictures, error)) << error;
      stream.insert(stream.end(), pictures[0].data.begin(), pictures[0].data.end());
      ASSERT_TRUE(decoder.Decode(pictures[0], ours, error)) << error;
    }
    const std::string coded = folder_.file("ours.vc2"), decoded = folder_.file("ffmpeg.yuv");
    Write(coded, WithoutAsymmetricFlags(stream));
    // dirac is ffmpeg's name for the raw VC-2 stream format. The output format equals the coded
    // one, so no conversion hides or adds a difference.
    Run("-f dirac -i " + ShellQuoted(coded) + " -f rawvideo -pix_fmt " + PixelFormat(c.sampling, c.depth) + " " +
        ShellQuoted(decoded));
    const auto theirs = ReadRaw(decoded, kWidth, kHeight, c.sampling, c.depth);
    ASSERT_EQ(theirs.size(), ours.size()) << what;
    // The samples must be equal, not just close: with the same coefficients the integer transform
    // leaves no room for rounding of its own.
    for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(theirs[i]->planes, ours[i]->planes) << what << " " << i;

    // A raw file says nothing about itself, so its format and size must stand before each -i. The
    // string is used twice, for the decoded frames and for the source.
    const std::string raw = " -f rawvideo -pix_fmt " + PixelFormat(c.sampling, c.depth) + " -s " +
                            std::to_string(kWidth) + "x" + std::to_string(kHeight) + " -i ";
    const std::string report =
        Run(raw + ShellQuoted(decoded) + raw + ShellQuoted(source_path) + " -lavfi psnr -f null -");
    std::smatch m;
    // The psnr filter ends its report with an average in dB, or inf when there is no difference at
    // all. That word is turned into a number large enough to pass the limit.
    ASSERT_TRUE(std::regex_search(report, m, std::regex("average:([0-9.]+|inf)"))) << report;
    const double psnr = m[1] == "inf" ? 1000.0 : std::stod(m[1]);
    EXPECT_GE(psnr, 40.0) << what;
  }
}

TEST_F(Vc2FfmpegTest, FfmpegStreamsDecodeInOursAsInFfmpeg) {
  // Small pictures: thirty streams, each with a depth-5 transform.
  constexpr std::uint32_t kWidth = 128, kHeight = 72;
  // The matrix choice and the depth change the weights of the bands, so a wrong weight in our
  // decoder would show as unequal samples.
  for (const char* qm : {"default", "color", "flat"}) {
    for (int depth = 1; depth <= 5; ++depth) {
      for (const auto& [sampling, bits] : {std::pair{Sampling::kYCbCr422, 10u}, std::pair{Sampling::kYCbCr420, 8u}}) {
        // ffmpeg's decoder holds the coefficients of 8-bit video in 16 bits,
        // which the gain of a depth-5 transform can overflow.
        if (bits == 8 && depth == 5) continue;
        const std::string what = std::string(qm) + " depth " + std::to_string(depth) + " " + PixelFormat(sampling, bits);
        const std::string coded = folder_.file("theirs.vc2"), decoded = folder_.file("theirs.yuv");
        // ffmpeg is the encoder here, so our reader meets parameters that our own writer did not
        // produce.
        Run("-f lavfi -i testsrc2=size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
            ":rate=25 -frames:v 2 -pix_fmt " + PixelFormat(sampling, bits) + " -c:v vc2 -wavelet_type 5_3 -wavelet_depth " +
            std::to_string(depth) + " -qm " + qm + " -b:v 20M -f dirac " + ShellQuoted(coded));
        Run("-f dirac -i " + ShellQuoted(coded) + " -f rawvideo -pix_fmt " + PixelFormat(sampling, bits) + " " +
            ShellQuoted(decoded));
        const auto theirs = ReadRaw(decoded, kWidth, kHeight, sampling, bits);
        // Guards the indexing of theirs below and catches a failed run of either command.
        ASSERT_EQ(theirs.size(), 2u) << what;
        const std::string bytes = orvex::testing::ReadWholeFile(coded);
        EncodedPicture picture;
        picture.codec = Codec::kVc2;
        // The whole file goes in as one picture although it holds two, so a single Decode call has
        // to walk all its units and return both frames.
        picture.data.assign(bytes.begin(), bytes.end());
        Vc2Decoder decoder;
        std::vector<std::shared_ptr<Frame>> ours;
        std::string error;
        ASSERT_TRUE(decoder.Decode(picture, ours, error)) << what << ": " << error;
        // The message is printed here too, because Decode can return true after a first frame and
        // still leave an error about a later unit.
        ASSERT_EQ(ours.size(), 2u) << what << ": " << error;
        for (std::size_t i = 0; i < ours.size(); ++i) {
          EXPECT_EQ(ours[i]->depth, bits) << what;
          EXPECT_EQ(ours[i]->planes, theirs[i]->planes) << what << " " << i;
        }
      }
    }
  }
}

TEST_F(Vc2FfmpegTest, FieldPicturesAreRefusedNotDecodedAsFrames) {
  // ffmpeg codes interlaced video as two field pictures of half the lines
  // each, under a sequence header that names the frame's size.
  const std::string coded = folder_.file("fields.vc2");
  // The option -field_order tt asks for interlaced coding, so each picture carries 36 of the 72
  // lines. Decoded as a frame, it would not match the size in the header.
  Run("-f lavfi -i testsrc2=size=128x72:rate=25 -frames:v 2 -pix_fmt yuv422p10le -c:v vc2 -wavelet_type 5_3 "
      "-field_order tt -b:v 20M -f dirac " +
      ShellQuoted(coded));
  const std::string bytes = orvex::testing::ReadWholeFile(coded);
  EncodedPicture picture;
  picture.codec = Codec::kVc2;
  picture.data.assign(bytes.begin(), bytes.end());
  Vc2Decoder decoder;
  std::vector<std::shared_ptr<Frame>> frames;
  std::string error;
  EXPECT_FALSE(decoder.Decode(picture, frames, error));
  // No frame may come out for either field, not even one of half the height.
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(error, "VC-2 field pictures are not supported");
}

TEST_F(Vc2FfmpegTest, StreamsOfEveryWaveletCrossRtpUnchanged) {
  // Our decoder takes LeGall (5,3) only, but a sender's pictures of another
  // wavelet are carried as they came: cut into RTP packets, put together
  // again, and ffmpeg decodes them as it decodes the stream itself.
  for (const char* wavelet : {"9_7", "5_3", "haar", "haar_noshift"}) {
    const std::string coded = folder_.file("theirs.vc2"), crossed = folder_.file("crossed.vc2");
    const std::string direct = folder_.file("direct.yuv"), after = folder_.file("after.yuv");
    Run("-f lavfi -i testsrc2=size=128x72:rate=25 -frames:v 3 -pix_fmt yuv422p10le -c:v vc2 -wavelet_type " +
        std::string(wavelet) + " -b:v 20M -f dirac " + ShellQuoted(coded));
    const std::string bytes = orvex::testing::ReadWholeFile(coded);
    const std::vector<std::uint8_t> stream(bytes.begin(), bytes.end());
    // A new pair for each wavelet, kept for its three pictures so that their packets form one
    // running RTP stream.
    VideoPacketizer packetizer(Codec::kVc2, 96, 1, 1000);
    VideoDepacketizer depacketizer(Codec::kVc2, Format{});
    std::vector<std::uint8_t> joined;
    std::uint32_t previous = 0;
    std::size_t start = 0, pictures = 0;
    for (std::size_t at = 0; at < stream.size();) {
      // The walk moves on by this length, so a 0 would keep the loop in place for ever.
      const std::size_t length = DataUnitLength(stream.data() + at, stream.size() - at);
      ASSERT_GT(length, 0u) << wavelet;
      // The parse code is read before the position moves on to the next unit.
      const bool picture_unit = stream[at + 4] == kParseHighQualityPicture;
      at += length;
      // The start stays where it is, so a sequence header or other unit goes along with the
      // picture that follows it. What comes after the last picture, such as an end of sequence, is
      // left out.
      if (!picture_unit) continue;
      EncodedPicture picture;
      picture.codec = Codec::kVc2;
      picture.data.assign(stream.begin() + static_cast<std::ptrdiff_t>(start),
                          stream.begin() + static_cast<std::ptrdiff_t>(at));
      start = at;
      std::vector<VideoPacketizer::Packet> packets;
      // RTP video runs on a 90 kHz clock, so at 25 frames a second a picture lasts 90000 / 25 =
      // 3600 ticks: the first gets 3600, the second 7200.
      ASSERT_TRUE(packetizer.Packetize(picture, static_cast<std::uint32_t>(3600 * (pictures + 1)), packets))
          << wavelet << " picture " << pictures;
      EncodedPicture out;
      std::size_t completed = 0;
      for (const auto& packet : packets) {
        // Push returns true only with the packet that completes a picture; until then there is
        // nothing to take from out.
        if (!depacketizer.Push(packet.data(), packet.size(), out)) continue;
        // Each picture comes as a stream of its own; ffmpeg's reader wants
        // one chain of parse offsets from the first unit to the last.
        for (const DataUnit& unit : SplitDataUnits(out.data.data(), out.data.size())) {
          const auto size = static_cast<std::uint32_t>(kParseInfoBytes + unit.payload_size);
          WriteParseInfo(joined, unit.parse_code, size, previous);
          joined.insert(joined.end(), unit.payload, unit.payload + unit.payload_size);
          previous = size;
        }
        ++completed;
      }
      // Exactly one picture for each one sent: 0 would mean a lost end, 2 a picture cut in two.
      EXPECT_EQ(completed, 1u) << wavelet << " picture " << pictures;
      ++pictures;
    }
    EXPECT_EQ(pictures, 3u) << wavelet;
    // Stands in for the end unit that was not sent through the packets.
    WriteParseInfo(joined, kParseEndOfSequence, 0, previous);
    Write(crossed, joined);
    // No pixel format is given, so both files come out in the stream's own 10-bit 4:2:2.
    Run("-f dirac -i " + ShellQuoted(coded) + " -f rawvideo " + ShellQuoted(direct));
    Run("-f dirac -i " + ShellQuoted(crossed) + " -f rawvideo " + ShellQuoted(after));
    const std::string expected = orvex::testing::ReadWholeFile(direct);
    // 3 frames of 128 x 72 pixels, with 2 samples a pixel and 2 bytes a sample, make 110,592
    // bytes. Without this check two empty files would count as equal.
    EXPECT_EQ(expected.size(), 3u * 128 * 72 * 2 * 2) << wavelet;
    // Compared inside EXPECT_TRUE so that a mismatch does not print both files into the test log.
    EXPECT_TRUE(orvex::testing::ReadWholeFile(after) == expected) << wavelet;
  }
}

}  // namespace vc2_ffmpeg_test
