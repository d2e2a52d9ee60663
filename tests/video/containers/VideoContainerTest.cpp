/*
 * Checks which codecs each container accepts, what the muxer factory and the file openers report
 * when they refuse, how a frame rate is worked out from a duration, and how a stream reader
 * buffers small reads. The first four tests are mostly tables of input and expected result, with
 * error texts compared word for word, so rewording a message means changing its row here. Tests
 * that touch the disk work inside their own TempFolder and share no state with one another.
 * Refused opens and muxers come back as null pointers with the reason in a string passed by
 * reference.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/TempFolder.h"
#include "video/containers/StreamReader.h"
#include "video/containers/VideoDemuxer.h"
#include "video/containers/VideoMuxer.h"

namespace orvex::video {
namespace {

TEST(ContainerCodecs, WhichContainerTakesWhichCodec) {
  // Starts with a space because the rows put the codec's name in front of it, as in "VC-2 can't be
  // written to a file; ...".
  const std::string not_a_file = " can't be written to a file; record it as H.264, H.265, VP8, VP9 or AV1";
  const std::string webm_only = "WebM files hold VP8, VP9 or AV1; record as one of those or choose MKV";
  struct Case {
    Container container;
    Codec codec;
    std::string problem;
  };
  // An empty problem means the pair is accepted. The row with container 7, which is no named
  // enumerator, expects the same VP8 answer as kMkv, so unknown values must fall back to MKV and
  // not to an empty string.
  const Case cases[] = {
      {Container::kMkv, Codec::kVp8, "VP8 is recorded to WebM files"},
      {Container::kMp4, Codec::kVp9, "VP9 is recorded to WebM or MKV files, not MP4"},
      {Container::kMp4, Codec::kVp8, "VP8 is recorded to WebM or MKV files, not MP4"},
      {Container::kWebm, Codec::kH264, webm_only},
      {Container::kWebm, Codec::kH265, webm_only},
      {Container::kMp4, Codec::kVc2, "VC-2" + not_a_file},
      {Container::kMkv, Codec::kSt2110Raw, "ST 2110-20" + not_a_file},
      {Container::kMkv, Codec::kUnknown, "unknown" + not_a_file},
      {static_cast<Container>(7), Codec::kVp8, "VP8 is recorded to WebM files"},
      {Container::kMp4, Codec::kAv1, ""},
      {Container::kMp4, Codec::kH265, ""},
      {Container::kWebm, Codec::kAv1, ""},
      {Container::kWebm, Codec::kVp8, ""},
      {Container::kMkv, Codec::kVp9, ""},
      {Container::kMkv, Codec::kH264, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContainerCodecProblem(c.container, c.codec), c.problem)
        << ContainerName(c.container) << " " << CodecName(c.codec);
  }
  // The extension has the same fallback: the out-of-range value 9 gives ".mkv".
  EXPECT_STREQ(ContainerExtension(static_cast<Container>(9)), ".mkv");
  EXPECT_STREQ(ContainerName(Container::kWebm), "WebM");
  EXPECT_STREQ(ContainerExtension(Container::kMp4), ".mp4");
}

TEST(ContainerCodecs, WritersRefuseTracksTheyCannotDescribe) {
  testing::TempFolder folder;
  const auto path = folder.path() / "refused.mkv";
  struct Case {
    Container container;
    MuxerTrack track;
    std::string error;
  };
  // Has an SPS and a PPS but no VPS. H.265 needs all three, so the track is refused even though
  // info.valid is true.
  MuxerTrack h265;
  h265.codec = Codec::kH265;
  h265.sets.sps = {0x42, 1};
  h265.sets.pps = {0x44, 1};
  h265.info.valid = true;
  // Both parameter sets are present here, but info.valid is not set, and that alone must give the
  // "have not arrived yet" error.
  MuxerTrack h264_unparsed;
  h264_unparsed.codec = Codec::kH264;
  h264_unparsed.sets.sps = {0x67, 1, 2, 3};
  h264_unparsed.sets.pps = {0x68, 1};
  // The picture size is known and info is valid, yet no sequence header is supplied, so valid info
  // is not enough for AV1.
  MuxerTrack av1;
  av1.codec = Codec::kAv1;
  av1.info.valid = true;
  av1.info.width = 64;
  av1.info.height = 64;
  // Nothing but the codec is set. WebM then waits for a keyframe, while MP4 reports the codec
  // mismatch, which shows that the pairing is checked before the track's contents.
  MuxerTrack vp9;
  vp9.codec = Codec::kVp9;
  // Parameter sets too long for the 16-bit sizes of the decoder configuration
  // record: a file carrying none could not be read back.
  MuxerTrack h264_long_sps;
  h264_long_sps.codec = Codec::kH264;
  // 0x10000 is 65536, one more than a 16-bit size can hold; cut to 16 bits it would read as 0.
  h264_long_sps.sets.sps = Bytes(0x10000, 0xFF);
  h264_long_sps.sets.sps[0] = 0x67;
  h264_long_sps.sets.pps = {0x68, 1};
  h264_long_sps.info.valid = true;
  MuxerTrack h265_long_vps;
  h265_long_vps.codec = Codec::kH265;
  h265_long_vps.sets.vps = Bytes(0x10000, 0xFF);
  h265_long_vps.sets.sps = {0x42, 1};
  h265_long_vps.sets.pps = {0x44, 1};
  h265_long_vps.info.valid = true;
  const Case cases[] = {
      {Container::kMp4, h264_long_sps, "could not describe the video track"},
      {Container::kMkv, h264_long_sps, "could not describe the video track"},
      {Container::kMp4, h265_long_vps, "could not describe the video track"},
      {Container::kMkv, h265_long_vps, "could not describe the video track"},
      {Container::kMkv, h265, "the stream's parameter sets have not arrived yet"},
      {Container::kMp4, h264_unparsed, "the stream's parameter sets have not arrived yet"},
      {Container::kWebm, av1, "waiting for an AV1 sequence header"},
      {Container::kWebm, vp9, "waiting for a VP9 keyframe"},
      {Container::kMp4, vp9, "VP9 is recorded to WebM or MKV files, not MP4"},
  };
  for (const Case& c : cases) {
    // The old text shows that a refusal replaces whatever the string held; the successful call
    // further down must clear it.
    std::string error = "stale";
    EXPECT_EQ(CreateVideoMuxer(c.container, path, c.track, error), nullptr);
    EXPECT_EQ(error, c.error);
  }
  MuxerTrack vp8;
  vp8.codec = Codec::kVp8;
  vp8.info.valid = true;
  vp8.info.width = 64;
  vp8.info.height = 48;
  std::string error = "stale";
  // The folder "no" does not exist, and the muxer is expected to fail rather than create it.
  EXPECT_EQ(CreateVideoMuxer(Container::kWebm, folder.path() / "no" / "folder.webm", vp8, error), nullptr);
  EXPECT_EQ(error, "could not create the file");
  auto muxer = CreateVideoMuxer(Container::kWebm, folder.path() / "a.webm", vp8, error);
  ASSERT_NE(muxer, nullptr);
  EXPECT_EQ(error, "");
  // Bytes are already counted before the first frame is written.
  EXPECT_GT(muxer->bytes(), 0u);
  EXPECT_TRUE(muxer->Close(error));
  // A second Close must succeed too, so callers may close twice, but a Write after it has to fail
  // with a message.
  EXPECT_TRUE(muxer->Close(error));
  EXPECT_FALSE(muxer->Write({1, 2, 3}, 0, true, error));
  EXPECT_EQ(error, "the MKV file is closed");
}

TEST(FileFormats, FrameRateFromTheDuration) {
  struct Case {
    std::uint64_t frames;
    std::int64_t duration_us;
    std::uint32_t num, den;
  };
  // 300 frames over 10.01 s is 29.97 a second and must become 30000/1001, while the same 300 over
  // 10 s is exactly 30/1. A rate near no common one is kept in thousandths: 100 / 7 = 14.2857
  // gives 14286/1000. A single frame or a zero duration gives 0/1, meaning no rate, without
  // dividing by zero.
  const Case cases[] = {
      {250, 10'000'000, 25, 1},      {300, 10'010'000, 30000, 1001}, {300, 10'000'000, 30, 1},
      {1, 1'000'000, 0, 1},          {100, 7'000'000, 14286, 1000},  {121, 1'000'000, 120, 1},
      {240, 10'010'000, 24000, 1001}, {600, 10'000'000, 60, 1},      {500, 10'000'000, 50, 1},
      {10, 0, 0, 1},
  };
  for (const Case& c : cases) {
    const Format format = FormatFromDuration(640, 360, c.frames, c.duration_us);
    EXPECT_EQ(format.fps_num, c.num) << c.frames << " over " << c.duration_us;
    EXPECT_EQ(format.fps_den, c.den) << c.frames << " over " << c.duration_us;
    // Sampling and bit depth are not passed in, so these checks pin the defaults of 4:2:0 and 8
    // bits.
    EXPECT_EQ(format.width, 640u);
    EXPECT_EQ(format.sampling, Sampling::kYCbCr420);
    EXPECT_EQ(format.bit_depth, 8u);
  }
}

TEST(FileFormats, FilesAreRecognisedByTheirFirstBytes) {
  testing::TempFolder folder;
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // The explicit lengths keep the zero bytes, at which a plain C string would end. The literals
  // are split after \x08 because the f that follows is a hex digit and would be read as part of
  // the escape.
  const Case cases[] = {
      {"seven.mp4", std::string("\0\0\0\x08""fty", 7), "the file is too short to be a video"},
      {"free.mp4", std::string("\0\0\0\x08""free", 8), "the MP4 file is damaged or has no index"},
      {"riff.mp4", std::string("RIFF\x24\0\0\0WAVEfmt ", 16), "this is not an MP4, MOV, MKV or WebM file"},
      {"ebml.mkv", std::string("\x1A\x45\xDF\xA3\0\0\0\0", 8), "the file is not a valid Matroska or WebM file"},
  };
  for (const Case& c : cases) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened below.
    std::ofstream(folder.path() / c.name, std::ios::binary) << c.bytes;
    std::string error;
    EXPECT_EQ(OpenVideoFile(folder.path() / c.name, error), nullptr) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  // What is not a file is told for what it is; a pipe is not waited on.
  std::filesystem::create_directory(folder.path() / "folder.mp4");
  // Opening a pipe for reading normally blocks until a writer appears. None ever does here, so a
  // plain blocking open would hang the test instead of failing it.
  ASSERT_EQ(mkfifo((folder.path() / "pipe.webm").c_str(), 0600), 0);
  for (const auto& [name, text] : {std::pair{"folder.mp4", "this is a folder, not a file"},
                                   {"pipe.webm", "this is not a regular file"}}) {
    std::string error;
    EXPECT_EQ(OpenVideoFile(folder.path() / name, error), nullptr) << name;
    EXPECT_EQ(error, text) << name;
    EXPECT_EQ(ProbeVideoFile(folder.path() / name).error, text) << name;
  }
  std::string error;
  EXPECT_EQ(OpenVideoFile(folder.path() / "missing.mp4", error), nullptr);
  EXPECT_EQ(error, "the file can't be read");
  // A failed probe still returns a whole result: the reason is in error, the container stays empty
  // and the codec unknown.
  const VideoFileInfo probe = ProbeVideoFile(folder.path() / "riff.mp4");
  EXPECT_EQ(probe.error, "this is not an MP4, MOV, MKV or WebM file");
  EXPECT_EQ(probe.container, "");
  EXPECT_EQ(probe.codec, Codec::kUnknown);
}

// The readers walk files of many small elements (two bytes each at least in
// Matroska, eight in MP4) in reads of a few bytes: those are served from what
// was read ahead, a walk over a file asking it about once a window (it was
// asked once a read, and a 64 MiB file of two-byte elements took 6 s a probe).
TEST(FileFormats, SmallReadsAskTheFileOnceAWindow) {
  testing::TempFolder folder;
  constexpr std::int64_t kBytes = std::int64_t{1} << 20;
  std::string bytes(static_cast<std::size_t>(kBytes), '\0');
  // Neighbouring bytes differ by 7 and the pattern repeats only every 256 bytes, so data taken
  // from a slightly wrong offset shows up. The expected byte at any offset is offset * 7 cut to 8
  // bits.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::ofstream(folder.path() / "walked", std::ios::binary) << bytes;
  StreamReader reader;
  ASSERT_TRUE(reader.Open(folder.path() / "walked"));
  ASSERT_EQ(reader.length(), kBytes);
  std::uint8_t head[12];
  for (std::int64_t at = 0; at < kBytes; at += 2) {
    // Shortens the reads at the very end; at kBytes - 2 only 2 bytes are left to ask for.
    const std::int64_t length = std::min<std::int64_t>(12, kBytes - at);
    // ASSERT stops at the first bad read, where EXPECT could print a failure for each of the
    // 524288 steps.
    ASSERT_EQ(reader.Read(at, length, head), 0) << at;
    ASSERT_EQ(head[0], static_cast<std::uint8_t>(at * 7)) << at;
    ASSERT_EQ(head[length - 1], static_cast<std::uint8_t>((at + length - 1) * 7)) << at;
  }
  // Must stay ahead of the reads below, which may go to the file again and raise the count.
  EXPECT_LE(reader.file_reads(), 2 * static_cast<std::uint64_t>(kBytes / StreamReader::kWindowBytes) + 2);
  // Reads behind the window, longer than it, and past the end.
  std::string long_read(static_cast<std::size_t>(StreamReader::kWindowBytes) + 1, '\0');
  // One byte more than a window, starting far behind where the walk ended. The file must hold at
  // least kWindowBytes + 4 bytes for this to stay inside it.
  EXPECT_EQ(reader.Read(3, static_cast<std::int64_t>(long_read.size()), reinterpret_cast<std::uint8_t*>(long_read.data())), 0);
  EXPECT_EQ(long_read, bytes.substr(3, long_read.size()));
  EXPECT_EQ(reader.Read(5, 1, head), 0);
  EXPECT_EQ(head[0], static_cast<std::uint8_t>(35));
  // One byte is left and two are asked for: the read fails as a whole instead of returning a short
  // count. A read of zero bytes exactly at the end still succeeds.
  EXPECT_EQ(reader.Read(kBytes - 1, 2, head), -1);
  EXPECT_EQ(reader.Read(kBytes, 0, head), 0);
  // A file cut shorter while it is open gives what is left and no more.
  std::filesystem::resize_file(folder.path() / "walked", kBytes / 2);
  // These are the last four bytes that remain after the cut.
  EXPECT_EQ(reader.Read(kBytes / 2 - 4, 4, head), 0);
  EXPECT_EQ(head[3], static_cast<std::uint8_t>((kBytes / 2 - 1) * 7));
  // Starts at the same place but needs four bytes beyond the new end. The range still fits the
  // length seen at opening, so a check against that alone would let it through.
  EXPECT_EQ(reader.Read(kBytes / 2 - 4, 8, head), -1);
}

}  // namespace
}  // namespace orvex::video
