// ffmpeg and ffprobe judge the files the writers make, and make the files the
// readers are judged on (from lavfi test sources).

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "video/core/AnnexB.h"
#include "video/core/Av1Bitstream.h"
#include "video/core/VpxBitstream.h"
#include "video/containers/Mp4Muxer.h"
#include "video/containers/VideoDemuxer.h"
#include "video/containers/VideoMuxer.h"

namespace orvex::video {
namespace {

using testing::RunShellCommand;
using testing::ShellQuoted;

constexpr int kPictures = 50;  // two seconds at 25 per second

Bytes ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// key=value lines of ffprobe's default writer.
std::map<std::string, std::string> Probe(const std::filesystem::path& path, const std::string& entries,
                                         bool count_frames = true) {
  const auto result = RunShellCommand("ffprobe -v error " + std::string(count_frames ? "-count_frames " : "") +
                                          "-select_streams v:0 -show_entries " + entries +
                                          " -of default=nw=1 " + ShellQuoted(path.string()),
                                      std::chrono::seconds(60));
  std::map<std::string, std::string> values;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

// The presentation times in seconds of every packet, with the keyframe flag.
std::vector<std::pair<double, bool>> Packets(const std::filesystem::path& path, const char* time = "pts_time") {
  const auto result = RunShellCommand("ffprobe -v error -select_streams v:0 -show_entries packet=" + std::string(time) +
                                          ",flags -of csv=p=0 " + ShellQuoted(path.string()),
                                      std::chrono::seconds(60));
  std::vector<std::pair<double, bool>> packets;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    packets.emplace_back(std::stod(line.substr(0, comma)), line.find('K', comma) != std::string::npos);
  }
  return packets;
}

// ffmpeg decodes the whole file without a complaint.
std::string DecodeErrors(const std::filesystem::path& path) {
  const auto result = RunShellCommand("ffmpeg -v error -i " + ShellQuoted(path.string()) + " -f null -",
                                      std::chrono::seconds(60));
  return result.code == 0 ? result.err : "exit " + std::to_string(result.code) + ": " + result.err;
}

struct Picture {
  Bytes data;  // channel form
  bool keyframe = false;
};

// The access units of an Annex B stream written with access unit delimiters.
std::vector<Picture> AnnexBPictures(const Bytes& stream, Codec codec) {
  std::vector<Picture> pictures;
  const auto units = SplitAnnexB(stream.data(), stream.size());
  const unsigned delimiter = codec == Codec::kH265 ? 35 : 9;
  for (const NalView& unit : units) {
    const unsigned type = codec == Codec::kH265 ? (unit.data[0] >> 1) & 0x3F : unit.data[0] & 0x1F;
    if (type == delimiter || pictures.empty()) pictures.emplace_back();
    static const std::uint8_t start[] = {0, 0, 0, 1};
    pictures.back().data.insert(pictures.back().data.end(), start, start + 4);
    pictures.back().data.insert(pictures.back().data.end(), unit.data, unit.data + unit.size);
  }
  for (Picture& picture : pictures) {
    picture.keyframe = codec == Codec::kH265 ? H265IsKeyframe(picture.data.data(), picture.data.size())
                                             : H264IsKeyframe(picture.data.data(), picture.data.size());
  }
  return pictures;
}

// The frames of an IVF file (VP8, VP9, AV1).
std::vector<Picture> IvfPictures(const Bytes& file, Codec codec) {
  std::vector<Picture> pictures;
  if (file.size() < 32) return pictures;
  std::size_t position = file[6] | (file[7] << 8);
  while (file.size() - position >= 12) {
    const std::size_t size = file[position] | (file[position + 1] << 8) | (file[position + 2] << 16) |
                             (std::size_t{file[position + 3]} << 24);
    position += 12;
    if (file.size() - position < size) break;
    Picture picture;
    picture.data.assign(file.begin() + static_cast<std::ptrdiff_t>(position),
                        file.begin() + static_cast<std::ptrdiff_t>(position + size));
    picture.keyframe = codec == Codec::kVp8   ? Vp8IsKeyframe(picture.data.data(), size)
                       : codec == Codec::kVp9 ? Vp9IsKeyframe(picture.data.data(), size)
                                              : Av1IsKeyframe(picture.data.data(), size);
    pictures.push_back(std::move(picture));
    position += size;
  }
  return pictures;
}

struct Source {
  Codec codec;
  const char* ffmpeg_codec;   // ffprobe's codec name
  const char* encode;         // ffmpeg output options
  const char* file;
};

const Source kSources[] = {
    {Codec::kH264, "h264", "-c:v libx264 -g 25 -bf 0 -x264-params aud=1 -f h264", "source.h264"},
    {Codec::kH265, "hevc", "-c:v libx265 -x265-params aud=1:bframes=0:keyint=25:log-level=error -f hevc",
     "source.h265"},
    {Codec::kVp8, "vp8", "-c:v libvpx -g 25 -b:v 500k -f ivf", "source.vp8.ivf"},
    {Codec::kVp9, "vp9", "-c:v libvpx-vp9 -g 25 -b:v 500k -deadline realtime -cpu-used 8 -f ivf", "source.vp9.ivf"},
    {Codec::kAv1, "av1", "-c:v libaom-av1 -g 25 -b:v 300k -cpu-used 8 -usage realtime -f ivf", "source.av1.ivf"},
};

class ContainerPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing::TempFolder();
    for (const Source& source : kSources) {
      const auto result = RunShellCommand(
          "ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v " + std::to_string(kPictures) +
              " -pix_fmt yuv420p " + source.encode + " " + ShellQuoted((folder_->path() / source.file).string()),
          std::chrono::seconds(120));
      ASSERT_EQ(result.code, 0) << result.err;
    }
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static const Source& SourceOf(Codec codec) {
    for (const Source& source : kSources) {
      if (source.codec == codec) return source;
    }
    return kSources[0];
  }
  static std::vector<Picture> Pictures(Codec codec) {
    const Bytes bytes = ReadAll(folder_->path() / SourceOf(codec).file);
    return codec == Codec::kH264 || codec == Codec::kH265 ? AnnexBPictures(bytes, codec) : IvfPictures(bytes, codec);
  }

  // The track the recorder describes from the first picture: parameter sets,
  // or the keyframe's size (and AV1's configuration record).
  static MuxerTrack TrackOf(Codec codec, const Picture& first) {
    MuxerTrack track;
    track.codec = codec;
    track.frame_ticks = 3600;
    if (codec == Codec::kH264 || codec == Codec::kH265) {
      CollectParameterSets(codec, SplitAnnexB(first.data.data(), first.data.size()), track.sets);
      track.info = codec == Codec::kH265 ? ParseH265Sps(track.sets.sps.data(), track.sets.sps.size())
                                         : ParseH264Sps(track.sets.sps.data(), track.sets.sps.size());
    } else {
      const auto size = codec == Codec::kVp8   ? Vp8KeyframeSize(first.data.data(), first.data.size())
                        : codec == Codec::kVp9 ? Vp9KeyframeSize(first.data.data(), first.data.size())
                                               : Av1KeyframeSize(first.data.data(), first.data.size());
      if (size) {
        track.info.valid = true;
        track.info.width = static_cast<int>(size->first);
        track.info.height = static_cast<int>(size->second);
      }
      if (codec == Codec::kAv1) track.av1_config = Av1CodecConfiguration(first.data.data(), first.data.size());
    }
    return track;
  }
  // A picture as the recorder stores it: H.264 and H.265 length-prefixed.
  static Bytes SampleOf(Codec codec, const Picture& picture) {
    if (codec == Codec::kH264 || codec == Codec::kH265)
      return ToLengthPrefixed(codec, SplitAnnexB(picture.data.data(), picture.data.size()));
    return picture.data;
  }

  // Writes the pictures as the recorder does.
  static std::filesystem::path Write(Container container, Codec codec, const std::vector<Picture>& pictures,
                                     const std::string& name, const std::vector<std::int64_t>& times = {}) {
    const auto path = folder_->path() / name;
    std::string error;
    auto muxer = CreateVideoMuxer(container, path, TrackOf(codec, pictures.front()), error);
    EXPECT_NE(muxer, nullptr) << error;
    if (muxer == nullptr) return path;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      const std::int64_t pts = times.empty() ? static_cast<std::int64_t>(i) * 3600 : times[i];
      EXPECT_TRUE(muxer->Write(SampleOf(codec, pictures[i]), pts, pictures[i].keyframe, error)) << error;
    }
    EXPECT_TRUE(muxer->Close(error)) << error;
    EXPECT_EQ(muxer->bytes(), std::filesystem::file_size(path));
    return path;
  }

  static testing::TempFolder* folder_;
};

testing::TempFolder* ContainerPeers::folder_ = nullptr;

TEST_F(ContainerPeers, FfprobeCountsAndFfmpegDecodesWhatTheWritersMake) {
  struct Case {
    Container container;
    Codec codec;
    const char* format_name;  // what ffprobe calls the container
  };
  const Case cases[] = {
      {Container::kMp4, Codec::kH264, "mov,mp4"},  {Container::kMkv, Codec::kH264, "matroska,webm"},
      {Container::kMp4, Codec::kH265, "mov,mp4"},  {Container::kMkv, Codec::kH265, "matroska,webm"},
      {Container::kWebm, Codec::kVp8, "matroska,webm"}, {Container::kWebm, Codec::kVp9, "matroska,webm"},
      {Container::kMkv, Codec::kVp9, "matroska,webm"},  {Container::kWebm, Codec::kAv1, "matroska,webm"},
      {Container::kMkv, Codec::kAv1, "matroska,webm"},  {Container::kMp4, Codec::kAv1, "mov,mp4"},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(CodecName(c.codec)) + ContainerExtension(c.container);
    SCOPED_TRACE(name);
    const auto pictures = Pictures(c.codec);
    ASSERT_EQ(pictures.size(), static_cast<std::size_t>(kPictures));
    ASSERT_TRUE(pictures.front().keyframe);
    const auto path = Write(c.container, c.codec, pictures, name);
    auto values = Probe(path, "stream=codec_name,width,height,nb_read_frames:format=duration,format_name");
    EXPECT_EQ(values["codec_name"], SourceOf(c.codec).ffmpeg_codec);
    EXPECT_EQ(values["width"], "320");
    EXPECT_EQ(values["height"], "240");
    EXPECT_EQ(values["nb_read_frames"], std::to_string(kPictures));
    EXPECT_NE(values["format_name"].find(c.format_name), std::string::npos) << values["format_name"];
    EXPECT_NEAR(std::stod(values["duration"].empty() ? "0" : values["duration"]), 2.0, 0.04);
    EXPECT_EQ(DecodeErrors(path), "");
    // Keyframes where the source had them.
    const auto packets = Packets(path);
    ASSERT_EQ(packets.size(), pictures.size());
    for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i].second, pictures[i].keyframe) << i;

    // Our reader reads it back as the channels carry it.
    std::string error;
    const auto reader = OpenVideoFile(path, error);
    ASSERT_NE(reader, nullptr) << error;
    EXPECT_EQ(reader->info().error, "");
    EXPECT_EQ(reader->info().codec, c.codec);
    EXPECT_EQ(reader->info().frames, static_cast<std::uint64_t>(kPictures));
    EXPECT_EQ(reader->info().format.fps_num, 25u);
    EXPECT_EQ(reader->info().container, c.container == Container::kMp4 ? "MP4"
                                         : c.codec == Codec::kH264 || c.codec == Codec::kH265 ? "MKV"
                                                                                               : "WebM");
    DemuxedPicture picture;
    int count = 0;
    while (reader->Next(picture, error)) {
      EXPECT_EQ(picture.keyframe, pictures[static_cast<std::size_t>(count)].keyframe) << count;
      EXPECT_EQ(picture.pts_us, count * 40000) << count;
      ++count;
    }
    EXPECT_EQ(error, "");
    EXPECT_EQ(count, kPictures);
  }
}

TEST_F(ContainerPeers, Mp4SampleDurationsOfTheEdgeCases) {
  const auto pictures = Pictures(Codec::kH264);
  struct Case {
    const char* name;
    std::vector<std::int64_t> pts;  // presentation times in decode order
    std::vector<double> durations;  // seconds, per sample
    std::vector<double> shown;      // presentation times, seconds
  };
  const Case cases[] = {
      {"even", {0, 3600, 7200}, {0.04, 0.04, 0.04}, {0, 0.04, 0.08}},
      {"single", {0}, {0.04}, {0}},
      // A picture stored before one it is shown after: each is shown at its
      // own time, and the decode times are the same times in order.
      {"shown out of decode order", {0, 3600, 1800, 5400}, {0.02, 0.02, 0.02, 0.02}, {0, 0.04, 0.02, 0.06}},
      {"B-frames", {0, 10800, 3600, 7200, 21600, 14400, 18000}, {0.04, 0.04, 0.04, 0.04, 0.04, 0.04, 0.04},
       {0, 0.12, 0.04, 0.08, 0.24, 0.16, 0.2}},
      {"back 11 s", {990000, 993600, 0, 3600}, {0.04, 0.04, 0.04, 0.04}, {0, 0.04, 0.08, 0.12}},
      {"jump of 11 s", {0, 1800, 991800, 995400}, {0.02, 0.02, 0.04, 0.04}, {0, 0.02, 0.04, 0.08}},
      {"first jumps", {0, 990000, 993600}, {0.04, 0.04, 0.04}, {0, 0.04, 0.08}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Picture> some(pictures.begin(), pictures.begin() + static_cast<std::ptrdiff_t>(c.pts.size()));
    const auto path = Write(Container::kMp4, Codec::kH264, some, std::string("durations-") + c.name + ".mp4", c.pts);
    // Each sample lasts until the next one's decode time (ffprobe may shift
    // the decode times as a whole); the last one's duration is its own where
    // nothing is reordered (ffprobe reckons one from the frame rate else).
    const auto decoded = Packets(path, "dts_time");
    ASSERT_EQ(decoded.size(), c.durations.size());
    for (std::size_t i = 0; i + 1 < decoded.size(); ++i)
      EXPECT_NEAR(decoded[i + 1].first - decoded[i].first, c.durations[i], 1e-6) << i;
    if (std::is_sorted(c.pts.begin(), c.pts.end())) {
      const auto packets = Packets(path, "duration_time");
      ASSERT_EQ(packets.size(), c.durations.size());
      EXPECT_NEAR(packets.back().first, c.durations.back(), 1e-6);
    }
    const auto shown = Packets(path);
    ASSERT_EQ(shown.size(), c.shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_NEAR(shown[i].first, c.shown[i], 1e-6) << i;
    // Our reader gives the same presentation times.
    std::string error;
    const auto reader = OpenVideoFile(path, error);
    ASSERT_NE(reader, nullptr) << error;
    DemuxedPicture picture;
    for (std::size_t i = 0; i < c.shown.size(); ++i) {
      ASSERT_TRUE(reader->Next(picture, error)) << error;
      EXPECT_EQ(picture.pts_us, std::llround(c.shown[i] * 1e6)) << i;
    }
  }
}

// An MP4 file whose writing was cut off (the engine killed, the power cut)
// has no index: the file and its journal as they were then are finished from
// the journal, for the samples the file holds whole, and read by ffprobe,
// ffmpeg and our reader as far as that; the journal goes.
TEST_F(ContainerPeers, AnMp4FileCutOffIsFinishedFromItsJournal) {
  constexpr int kWritten = 30;
  struct Cut {
    const char* what;
    std::uintmax_t file_short;     // bytes the file lacks of what was written
    std::uintmax_t journal_short;  // bytes the journal lacks
    int pictures;                  // read back
  };
  for (const Codec codec : {Codec::kH264, Codec::kH265, Codec::kAv1}) {
    const auto pictures = Pictures(codec);
    const std::string stem = std::string("cut-") + CodecName(codec);
    const auto path = folder_->path() / (stem + ".mp4");
    std::string error;
    auto muxer = CreateVideoMuxer(Container::kMp4, path, TrackOf(codec, pictures.front()), error);
    ASSERT_NE(muxer, nullptr) << error;
    for (int i = 0; i < kWritten; ++i)
      ASSERT_TRUE(muxer->Write(SampleOf(codec, pictures[static_cast<std::size_t>(i)]), i * 3600,
                               pictures[static_cast<std::size_t>(i)].keyframe, error))
          << error;
    ASSERT_TRUE(std::filesystem::exists(Mp4Muxer::JournalOf(path)));
    for (const Cut& cut : {Cut{"killed between pictures", 0, 0, kWritten},
                           Cut{"power cut inside a picture", 10, 0, kWritten - 1},
                           Cut{"journal cut inside a record", 0, 5, kWritten - 1}}) {
      SCOPED_TRACE(std::string(CodecName(codec)) + ": " + cut.what);
      const auto copy = folder_->path() / (stem + "-" + std::to_string(cut.pictures) + "-" +
                                           std::to_string(cut.file_short) + ".mp4");
      std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
      std::filesystem::copy_file(Mp4Muxer::JournalOf(path), Mp4Muxer::JournalOf(copy),
                                 std::filesystem::copy_options::overwrite_existing);
      std::filesystem::resize_file(copy, std::filesystem::file_size(copy) - cut.file_short);
      std::filesystem::resize_file(Mp4Muxer::JournalOf(copy),
                                   std::filesystem::file_size(Mp4Muxer::JournalOf(copy)) - cut.journal_short);
      EXPECT_EQ(Probe(copy, "format=format_name", false)["format_name"], "") << "an MP4 without its index reads";
      ASSERT_TRUE(Mp4Muxer::FinishCut(copy, error)) << error;
      EXPECT_FALSE(std::filesystem::exists(Mp4Muxer::JournalOf(copy)));
      auto values = Probe(copy, "stream=codec_name,width,height,nb_read_frames:format=duration,format_name");
      EXPECT_EQ(values["codec_name"], SourceOf(codec).ffmpeg_codec);
      EXPECT_EQ(values["width"], "320");
      EXPECT_EQ(values["nb_read_frames"], std::to_string(cut.pictures));
      EXPECT_EQ(DecodeErrors(copy), "");
      const auto reader = OpenVideoFile(copy, error);
      ASSERT_NE(reader, nullptr) << error;
      EXPECT_EQ(reader->info().error, "");
      EXPECT_EQ(reader->info().frames, static_cast<std::uint64_t>(cut.pictures));
    }
    EXPECT_TRUE(muxer->Close(error)) << error;
    EXPECT_FALSE(std::filesystem::exists(Mp4Muxer::JournalOf(path))) << "a finished file keeps no journal";
    std::filesystem::path journal_of;
    EXPECT_TRUE(Mp4Muxer::IsJournal(Mp4Muxer::JournalOf(path), journal_of));
    EXPECT_EQ(journal_of, path);
  }
  // A file of that name that is no journal of ours is left as it is.
  const auto foreign = folder_->path() / "foreign.mp4";
  std::ofstream(foreign) << "not ours";
  std::ofstream(Mp4Muxer::JournalOf(foreign)) << "not a journal either";
  std::string error;
  EXPECT_FALSE(Mp4Muxer::FinishCut(foreign, error));
  EXPECT_TRUE(std::filesystem::exists(Mp4Muxer::JournalOf(foreign))) << error;
  EXPECT_EQ(std::filesystem::file_size(foreign), 8u);
}

TEST_F(ContainerPeers, MatroskaBlockTimesOfTheEdgeCases) {
  const auto pictures = Pictures(Codec::kVp8);
  struct Case {
    const char* name;
    std::vector<std::int64_t> pts;
    std::vector<double> times;  // seconds
  };
  const Case cases[] = {
      {"100 ms", {9000, 12600}, {0.1, 0.14}},
      // Stored before a picture it is shown after, it keeps its own time.
      {"shown out of decode order", {9000, 4500, 12600}, {0.1, 0.05, 0.14}},
      {"B-frames", {0, 10800, 3600, 7200, 21600}, {0.0, 0.12, 0.04, 0.08, 0.24}},
      {"back 11 s", {999000, 9000, 1002600}, {11.1, 11.1, 11.14}},
      {"negative at 0", {-900, 3600}, {0.0, 0.04}},
      {"negative after a later one", {3600, -900}, {0.04, 0.0}},
      {"past one cluster", {0, 3'600'000, 3'603'600}, {0.0, 40.0, 40.04}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Picture> some(pictures.begin(), pictures.begin() + static_cast<std::ptrdiff_t>(c.pts.size()));
    const auto path = Write(Container::kWebm, Codec::kVp8, some, std::string("times-") + c.name + ".webm", c.pts);
    const auto packets = Packets(path);
    ASSERT_EQ(packets.size(), c.times.size());
    for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_NEAR(packets[i].first, c.times[i], 1e-6) << i;
  }
}

// Files that ffmpeg makes, read by our readers and compared with ffprobe.
TEST_F(ContainerPeers, ReadersAgreeWithFfprobeOnFilesFfmpegMakes) {
  struct Case {
    const char* file;
    const char* encode;
    Codec codec;
    const char* container;
    const char* codec_name;
  };
  const Case cases[] = {
      {"h264.mp4", "-c:v libx264 -g 50 -bf 0", Codec::kH264, "MP4", "H.264"},
      {"h264-bframes.mp4", "-c:v libx264 -g 50", Codec::kH264, "MP4", "H.264"},
      {"h264.mov", "-c:v libx264 -g 50 -bf 0", Codec::kH264, "MP4", "H.264"},
      // Fragmented, as streaming writers and browsers make them: the
      // samples are listed in movie fragments, not in the index.
      {"h264-fragmented.mp4", "-c:v libx264 -g 50 -movflags frag_keyframe+empty_moov", Codec::kH264, "MP4", "H.264"},
      {"h265-fragmented.mp4",
       "-c:v libx265 -x265-params keyint=50:bframes=0:log-level=error -tag:v hvc1 "
       "-movflags frag_keyframe+empty_moov+default_base_moof",
       Codec::kH265, "MP4", "H.265"},
      {"h265.mp4", "-c:v libx265 -x265-params keyint=50:bframes=0:log-level=error -tag:v hvc1", Codec::kH265, "MP4",
       "H.265"},
      {"av1.mp4", "-c:v libaom-av1 -g 50 -b:v 300k -cpu-used 8 -usage realtime", Codec::kAv1, "MP4", "AV1"},
      {"vp8.webm", "-c:v libvpx -g 50 -b:v 500k", Codec::kVp8, "WebM", "VP8"},
      {"vp9.webm", "-c:v libvpx-vp9 -g 50 -b:v 500k -deadline realtime -cpu-used 8", Codec::kVp9, "WebM", "VP9"},
      {"av1.webm", "-c:v libaom-av1 -g 50 -b:v 300k -cpu-used 8 -usage realtime", Codec::kAv1, "WebM", "AV1"},
      {"vp9.mkv", "-c:v libvpx-vp9 -g 50 -b:v 500k -deadline realtime -cpu-used 8", Codec::kVp9, "MKV", "VP9"},
      {"h264.mkv", "-c:v libx264 -g 50 -bf 0", Codec::kH264, "MKV", "H.264"},
      {"av1.mkv", "-c:v libaom-av1 -g 50 -b:v 300k -cpu-used 8 -usage realtime", Codec::kAv1, "MKV", "AV1"},
      // Fragments after an index that lists the first of them itself, as
      // ffmpeg writes frag_keyframe without empty_moov.
      {"h264-fragments-after-samples.mp4", "-c:v libx264 -g 50 -bf 0 -movflags frag_keyframe", Codec::kH264, "MP4",
       "H.264"},
      // Smooth Streaming: the index's duration is all ones (not known).
      {"h264.ismv", "-c:v libx264 -g 50 -bf 0 -f ismv", Codec::kH264, "MP4", "H.264"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto path = folder_->path() / c.file;
    const auto made = RunShellCommand("ffmpeg -v error -f lavfi -i testsrc2=size=352x288:rate=25 -frames:v 125 "
                                      "-pix_fmt yuv420p " + std::string(c.encode) + " " + ShellQuoted(path.string()),
                                      std::chrono::seconds(120));
    ASSERT_EQ(made.code, 0) << made.err;
    auto values = Probe(path, "stream=width,height,nb_read_frames,r_frame_rate");
    std::string error;
    const auto reader = OpenVideoFile(path, error);
    ASSERT_NE(reader, nullptr) << error;
    const VideoFileInfo& info = reader->info();
    EXPECT_EQ(info.error, "");
    EXPECT_EQ(info.container, c.container);
    EXPECT_EQ(info.codec, c.codec);
    EXPECT_EQ(info.codec_name, c.codec_name);
    EXPECT_EQ(std::to_string(info.format.width), values["width"]);
    EXPECT_EQ(std::to_string(info.format.height), values["height"]);
    EXPECT_EQ(std::to_string(info.frames), values["nb_read_frames"]);
    EXPECT_EQ(std::to_string(info.format.fps_num) + "/" + std::to_string(info.format.fps_den), values["r_frame_rate"]);
    EXPECT_NEAR(static_cast<double>(info.duration_ms), 5000, 40);

    // Every picture in order, keyframes where ffprobe flags them.
    const bool matroska = std::string(c.container) != "MP4";
    const auto packets = Packets(path);
    DemuxedPicture picture;
    std::vector<std::int64_t> keyframe_times;
    std::size_t count = 0;
    std::int64_t first_pts = 0;  // behind the decode time when pictures are reordered
    while (reader->Next(picture, error)) {
      if (count == 0) first_pts = picture.pts_us;
      ASSERT_LT(count, packets.size());
      EXPECT_EQ(picture.keyframe, packets[count].second) << count;
      if (picture.keyframe) keyframe_times.push_back(picture.dts_us);
      ++count;
    }
    EXPECT_EQ(error, "");
    EXPECT_EQ(count, packets.size());
    EXPECT_FALSE(reader->Next(picture, error));
    EXPECT_EQ(error, "");
    ASSERT_EQ(keyframe_times.size(), 3u);  // at 0, 2 and 4 s
    // A seek lands on the keyframe before the target, where ffprobe puts it.
    const std::int64_t shift = matroska ? 0 : keyframe_times[0];
    EXPECT_EQ(reader->Seek(3'000'000 + shift), keyframe_times[1]);
    ASSERT_TRUE(reader->Next(picture, error));
    EXPECT_TRUE(picture.keyframe);
    EXPECT_NEAR(static_cast<double>(picture.pts_us - first_pts) / 1e6, 2.0, 0.001);
    EXPECT_EQ(reader->Seek(4'500'000 + shift), keyframe_times[2]);
    EXPECT_EQ(reader->Seek(0), 0);
    ASSERT_TRUE(reader->Next(picture, error));
    EXPECT_TRUE(picture.keyframe);
    if (c.codec == Codec::kH264 || c.codec == Codec::kH265) {
      // The parameter sets travel in front of each keyframe.
      H26xParameterSets sets;
      EXPECT_TRUE(CollectParameterSets(c.codec, SplitAnnexB(picture.data.data(), picture.data.size()), sets));
      EXPECT_FALSE(sets.sps.empty());
    }
  }
}

// An H.265 track's decoder configuration tells its sampling and bit depth,
// in a Matroska file as in an MP4 one (the Matroska reader used to report
// 4:2:0 at 8 bits whatever the record said).
TEST_F(ContainerPeers, AnH265TrackReportsTheSamplingOfItsRecordInEitherContainer) {
  struct Case {
    const char* file;
    const char* pixels;
    Sampling sampling;
    std::uint32_t depth;
  };
  const Case cases[] = {
      {"h265-422-10.mp4", "yuv422p10le", Sampling::kYCbCr422, 10},
      {"h265-422-10.mkv", "yuv422p10le", Sampling::kYCbCr422, 10},
      {"h265-444-12.mkv", "yuv444p12le", Sampling::kYCbCr444, 12},
      {"h265-420-8.mkv", "yuv420p", Sampling::kYCbCr420, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto path = folder_->path() / c.file;
    const auto made = RunShellCommand("ffmpeg -v error -f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 5 -pix_fmt " +
                                          std::string(c.pixels) + " -c:v libx265 -x265-params log-level=error " +
                                          (std::string(c.file).ends_with(".mp4") ? "-tag:v hvc1 " : "") +
                                          ShellQuoted(path.string()),
                                      std::chrono::seconds(60));
    ASSERT_EQ(made.code, 0) << made.err;
    const VideoFileInfo info = ProbeVideoFile(path);
    EXPECT_EQ(info.error, "");
    EXPECT_EQ(info.codec, Codec::kH265);
    EXPECT_EQ(info.format.sampling, c.sampling);
    EXPECT_EQ(info.format.bit_depth, c.depth);
  }
}

// An MP4 file whose one H.264 track lists count samples in one chunk, of the
// fixed size given, or (fixed 0) in a size table of that many zero entries;
// the table and the samples are left as holes, so the file takes no room.
void WriteListedSamples(const std::filesystem::path& path, std::uint32_t count, std::uint32_t fixed) {
  const auto be32 = [](std::uint64_t value) {
    return Bytes{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                 static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  };
  const auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  const auto head = [&](const char* type, std::uint64_t body) {
    return cat({be32(8 + body), Bytes(type, type + 4)});
  };
  const auto box = [&](const char* type, const Bytes& body) { return cat({head(type, body.size()), body}); };
  const Bytes zero4(4, 0);
  const Bytes entry = cat({Bytes(6, 0), {0, 1}, Bytes(16, 0), {0, 64, 0, 48}, Bytes(50, 0),
                           box("avcC", {1, 66, 0, 30, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0, 0x1E, 1, 0, 2, 0x68, 0xCE})});
  const Bytes before = cat({box("mdhd", cat({zero4, Bytes(8, 0), be32(25), be32(count), zero4})),
                            box("hdlr", cat({zero4, zero4, Bytes{'v', 'i', 'd', 'e'}, Bytes(12, 0), {'v', 0}}))});
  const Bytes stsd = box("stsd", cat({zero4, be32(1), box("avc1", entry)}));
  const std::uint64_t table = fixed == 0 ? std::uint64_t{4} * count : 0;
  const Bytes stsz = cat({head("stsz", 12 + table), zero4, be32(fixed), be32(count)});
  const Bytes after = cat({box("stts", cat({zero4, be32(1), be32(count), be32(1)})),
                           box("stsc", cat({zero4, be32(1), be32(1), be32(count), be32(1)})),
                           box("stco", cat({zero4, be32(1), be32(0)}))});
  const std::uint64_t stbl = stsd.size() + stsz.size() + table + after.size();
  const std::uint64_t minf = 8 + stbl;
  const std::uint64_t mdia = before.size() + 8 + minf;
  const Bytes start = cat({box("ftyp", {'i', 's', 'o', 'm', 0, 0, 0, 0, 'i', 's', 'o', 'm'}), head("moov", 8 + 8 + mdia),
                           head("trak", 8 + mdia), head("mdia", mdia), before, head("minf", minf), head("stbl", stbl),
                           stsd, stsz});
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(start.data()), static_cast<std::streamsize>(start.size()));
  out.seekp(static_cast<std::streamoff>(table), std::ios::cur);
  out.write(reinterpret_cast<const char*>(after.data()), static_cast<std::streamsize>(after.size()));
  out.close();
  // The samples of a fixed size lie in the file.
  if (fixed != 0) std::filesystem::resize_file(path, std::uint64_t{fixed} * count + std::filesystem::file_size(path));
}

// A WebM file whose one VP8 track is a cluster of blocks, each laced with 256
// frames of frame_size bytes (0: nothing but the lacing header).
void WriteLacedBlocks(const std::filesystem::path& path, std::size_t blocks, std::size_t frame_size) {
  const auto element = [](Bytes id, const Bytes& body) {
    id.push_back(static_cast<std::uint8_t>(0x80 | body.size()));
    id.insert(id.end(), body.begin(), body.end());
    return id;
  };
  const auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  const Bytes unknown_size = {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const Bytes track = element({0xAE}, cat({element({0xD7}, {1}), element({0x83}, {1}),
                                           element({0x86}, {'V', '_', 'V', 'P', '8'}),
                                           element({0xE0}, cat({element({0xB0}, {64}), element({0xBA}, {48})}))}));
  const Bytes start = cat({element({0x1A, 0x45, 0xDF, 0xA3}, element({0x42, 0x82}, {'w', 'e', 'b', 'm'})),
                           {0x18, 0x53, 0x80, 0x67}, unknown_size, element({0x16, 0x54, 0xAE, 0x6B}, track),
                           {0x1F, 0x43, 0xB6, 0x75}, unknown_size, element({0xE7}, {0})});
  const std::size_t body = 5 + 256 * frame_size;  // track, time, flags (fixed lacing), frame count, frames
  Bytes block = {0xA3, static_cast<std::uint8_t>(0x40 | (body >> 8)), static_cast<std::uint8_t>(body), 0x81, 0, 0,
                 0x84, 0xFF};
  block.resize(block.size() + 256 * frame_size, 0x55);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(start.data()), static_cast<std::streamsize>(start.size()));
  for (std::size_t i = 0; i < blocks; ++i) {
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
  }
}

TEST_F(ContainerPeers, FilesTheReadersCannotPlay) {
  // Two million one-byte pictures in simple blocks (14 MiB): what is kept of
  // each is small and never copied (it held 200 MiB, 1.5 GiB at 2^24 pictures).
  {
    const auto blocks = folder_->path() / "blocks.webm";
    WriteLacedBlocks(blocks, 0, 0);
    std::string block_run;
    for (int i = 0; i < 4096; ++i) block_run += std::string("\xA3\x85\x81\0\0\x80\x55", 7);
    {
      std::ofstream out(blocks, std::ios::binary | std::ios::app);
      for (int i = 0; i < 512; ++i) out << block_run;
    }
    rusage before_blocks{};
    getrusage(RUSAGE_SELF, &before_blocks);
    EXPECT_EQ(ProbeVideoFile(blocks).frames, 2097152u);
    rusage after_blocks{};
    getrusage(RUSAGE_SELF, &after_blocks);
    EXPECT_LT(after_blocks.ru_maxrss - before_blocks.ru_maxrss, 128 * 1024) << "KiB of peak memory for 2^21 pictures";
    std::filesystem::remove(blocks);
  }
  // An index of 64 MiB of empty eight-byte boxes (first, while the process's
  // peak memory is low): read with no more memory than the index itself, where
  // a list of its eight million children took three times as much again.
  {
    const auto boxes = folder_->path() / "boxes.mp4";
    constexpr std::uint32_t kIndexBytes = 64u << 20;
    std::string index(kIndexBytes, '\0');
    for (std::size_t i = 8; i < index.size(); i += 8) index.replace(i + 3, 5, "\x08" "free");
    const std::uint32_t moov = kIndexBytes;
    index.replace(0, 8, std::string{static_cast<char>(moov >> 24), static_cast<char>(moov >> 16),
                                    static_cast<char>(moov >> 8), static_cast<char>(moov), 'm', 'o', 'o', 'v'});
    std::ofstream(boxes, std::ios::binary) << std::string("\0\0\0\x10" "ftypisom\0\0\0\0", 16) << index;
    index.clear();
    index.shrink_to_fit();
    rusage before_boxes{};
    getrusage(RUSAGE_SELF, &before_boxes);
    EXPECT_EQ(ProbeVideoFile(boxes).error, "the file has no video track");
    rusage after_boxes{};
    getrusage(RUSAGE_SELF, &after_boxes);
    EXPECT_LT(after_boxes.ru_maxrss - before_boxes.ru_maxrss, 96 * 1024) << "KiB of peak memory for a 64 MiB index";
    std::filesystem::remove(boxes);
  }
  // The same of a Matroska file's track list of 16 MiB of two-byte Void
  // elements (it took 200 MiB for its eight million children).
  {
    const auto voids = folder_->path() / "tracks.webm";
    const std::uint64_t body = std::uint64_t{16} << 20;
    std::string file = std::string("\x1A\x45\xDF\xA3\x87\x42\x82\x84" "webm", 12) +
                       std::string("\x18\x53\x80\x67\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 12) +
                       std::string("\x16\x54\xAE\x6B\x01", 5);
    for (int shift = 48; shift >= 0; shift -= 8) file.push_back(static_cast<char>(body >> shift));
    std::ofstream out(voids, std::ios::binary);
    out << file;
    for (std::uint64_t i = 0; i < body / 2; ++i) out.write("\xEC\x80", 2);
    out.close();
    rusage before_tracks{};
    getrusage(RUSAGE_SELF, &before_tracks);
    EXPECT_EQ(ProbeVideoFile(voids).error, "the file has no video track");
    rusage after_tracks{};
    getrusage(RUSAGE_SELF, &after_tracks);
    EXPECT_LT(after_tracks.ru_maxrss - before_tracks.ru_maxrss, 64 * 1024) << "KiB of peak memory for 16 MiB of tracks";
    std::filesystem::remove(voids);
  }
  const auto mp4v = folder_->path() / "mpeg4.mp4";
  ASSERT_EQ(RunShellCommand("ffmpeg -v error -f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 10 -c:v mpeg4 " +
                            ShellQuoted(mp4v.string()))
                .code,
            0);
  std::string error;
  const auto reader = OpenVideoFile(mp4v, error);
  ASSERT_NE(reader, nullptr) << error;
  EXPECT_EQ(reader->info().codec, Codec::kUnknown);
  EXPECT_EQ(reader->info().codec_name, "mp4v");
  EXPECT_EQ(reader->info().error, "the video is mp4v; MP4 video files must be H.264, H.265 or AV1");
  DemuxedPicture picture;
  EXPECT_FALSE(reader->Next(picture, error));
  EXPECT_EQ(error, reader->info().error);
  EXPECT_EQ(reader->Seek(200000), 0);

  // A recording cut before its index.
  const auto whole = folder_->path() / "whole.mp4";
  ASSERT_EQ(RunShellCommand("ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 25 -c:v libx264 " +
                            ShellQuoted(whole.string()))
                .code,
            0);
  const Bytes bytes = ReadAll(whole);
  ASSERT_GT(bytes.size(), 4096u);
  const auto cut = folder_->path() / "cut.mp4";
  std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 4096);
  EXPECT_EQ(OpenVideoFile(cut, error), nullptr);
  EXPECT_EQ(error, "the MP4 file is damaged or has no index");

  // A finished Matroska file (its segment's size written) with bytes garbled
  // inside a cluster: damage, not a file that ends there. It was read as the
  // pictures before the damage, so that an upload of it was taken and played
  // half without a word.
  const auto finished = folder_->path() / "finished.mkv";
  ASSERT_EQ(RunShellCommand("ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 50 -c:v libx264 " +
                            ShellQuoted(finished.string()))
                .code,
            0);
  ASSERT_NE(OpenVideoFile(finished, error), nullptr) << error;
  Bytes garbled = ReadAll(finished);
  ASSERT_GT(garbled.size(), 8000u);
  std::fill(garbled.begin() + static_cast<std::ptrdiff_t>(garbled.size() / 2),
            garbled.begin() + static_cast<std::ptrdiff_t>(garbled.size() / 2 + 3000), std::uint8_t{0x5A});
  const auto garbled_path = folder_->path() / "garbled.mkv";
  std::ofstream(garbled_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(garbled.data()), static_cast<std::streamsize>(garbled.size()));
  EXPECT_EQ(OpenVideoFile(garbled_path, error), nullptr);
  EXPECT_EQ(error, "the MKV file is damaged");
  EXPECT_EQ(ProbeVideoFile(garbled_path).error, "the MKV file is damaged");

  // A size table of one fixed size claiming 16 million samples: no more are
  // listed than the file could hold, the tables never sized by the claim.
  Bytes counted = bytes;
  const std::string size_box = "stsz";
  const auto counted_box = std::search(counted.begin(), counted.end(), size_box.begin(), size_box.end());
  ASSERT_NE(counted_box, counted.end());
  const std::size_t fields = static_cast<std::size_t>(counted_box - counted.begin()) + 4 + 4;
  const std::uint8_t fixed_and_count[8] = {0, 0, 0, 1, 0x00, 0xFF, 0xFF, 0xFF};
  std::copy(std::begin(fixed_and_count), std::end(fixed_and_count), counted.begin() + fields);
  const auto counted_path = folder_->path() / "counted.mp4";
  std::ofstream(counted_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(counted.data()), static_cast<std::streamsize>(counted.size()));
  rusage before_open{};
  getrusage(RUSAGE_SELF, &before_open);
  const auto counted_reader = OpenVideoFile(counted_path, error);
  rusage after_open{};
  getrusage(RUSAGE_SELF, &after_open);
  EXPECT_LT(after_open.ru_maxrss - before_open.ru_maxrss, 32 * 1024) << "KiB of peak memory taken for the claimed count";
  if (counted_reader != nullptr) {
    EXPECT_LE(counted_reader->info().frames, counted.size());
  }

  // A track listing more pictures than a reader keeps, in either form of
  // size table: refused before its tables are sized (the peak memory does not
  // grow by the 600 MiB they would take). A track of a thousand opens.
  for (const std::uint32_t fixed : {0u, 1u}) {
    const auto listed = folder_->path() / "listed.mp4";
    WriteListedSamples(listed, (1u << 24) + 1, fixed);
    rusage before_listed{};
    getrusage(RUSAGE_SELF, &before_listed);
    EXPECT_EQ(OpenVideoFile(listed, error), nullptr) << fixed;
    EXPECT_EQ(error, "the file lists more than 16777216 pictures") << fixed;
    rusage after_listed{};
    getrusage(RUSAGE_SELF, &after_listed);
    EXPECT_LT(after_listed.ru_maxrss - before_listed.ru_maxrss, 160 * 1024) << "KiB of peak memory, fixed " << fixed;
  }
  WriteListedSamples(folder_->path() / "listed.mp4", 1000, 0);
  const auto listed_reader = OpenVideoFile(folder_->path() / "listed.mp4", error);
  ASSERT_NE(listed_reader, nullptr) << error;
  EXPECT_EQ(listed_reader->info().frames, 1000u);

  // The same of a Matroska track laced with more frames; frames of no bytes
  // are no pictures (a megabyte of blocks laced with them listed 38 million,
  // and held a gigabyte).
  WriteLacedBlocks(folder_->path() / "laced.webm", 150000, 0);
  rusage before_laced{};
  getrusage(RUSAGE_SELF, &before_laced);
  const VideoFileInfo laced = ProbeVideoFile(folder_->path() / "laced.webm");
  rusage after_laced{};
  getrusage(RUSAGE_SELF, &after_laced);
  EXPECT_EQ(laced.frames, 0u);
  EXPECT_EQ(laced.error, "the video track is empty");
  EXPECT_LT(after_laced.ru_maxrss - before_laced.ru_maxrss, 64 * 1024) << "KiB of peak memory for the empty frames";
  WriteLacedBlocks(folder_->path() / "laced.webm", 4, 1);
  EXPECT_EQ(ProbeVideoFile(folder_->path() / "laced.webm").frames, 1024u);
  // One laced block as long as the file (a hole of 512 MiB): only its head
  // is read for the frame sizes, not the whole block.
  WriteLacedBlocks(folder_->path() / "laced.webm", 0, 0);
  {
    const std::uint64_t start = std::filesystem::file_size(folder_->path() / "laced.webm");
    const std::uint64_t total = std::uint64_t{512} << 20;
    const std::uint64_t body = total - start - 9;
    Bytes block = {0xA3, 0x01};
    for (int shift = 48; shift >= 0; shift -= 8) block.push_back(static_cast<std::uint8_t>(body >> shift));
    block.insert(block.end(), {0x81, 0, 0, 0x84, 0x00});  // track 1, keyframe, fixed lacing of one frame
    std::ofstream(folder_->path() / "laced.webm", std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    std::filesystem::resize_file(folder_->path() / "laced.webm", total);
  }
  rusage before_long{};
  getrusage(RUSAGE_SELF, &before_long);
  EXPECT_EQ(ProbeVideoFile(folder_->path() / "laced.webm").frames, 1u);
  rusage after_long{};
  getrusage(RUSAGE_SELF, &after_long);
  EXPECT_LT(after_long.ru_maxrss - before_long.ru_maxrss, 64 * 1024) << "KiB of peak memory for the long block";
  // A picture larger than a received stream's may be is refused when it is
  // read, before a buffer is sized for it, in either container.
  WriteListedSamples(folder_->path() / "listed.mp4", 2, 300u << 20);
  const auto large_pictures = std::array{OpenVideoFile(folder_->path() / "laced.webm", error),
                                         OpenVideoFile(folder_->path() / "listed.mp4", error)};
  const std::array<std::string, 2> too_large = {"a frame is larger than 256 MiB", "sample 1 is larger than 256 MiB"};
  for (std::size_t i = 0; i < large_pictures.size(); ++i) {
    ASSERT_NE(large_pictures[i], nullptr) << i;
    rusage before_large{};
    getrusage(RUSAGE_SELF, &before_large);
    EXPECT_FALSE(large_pictures[i]->Next(picture, error)) << i;
    EXPECT_EQ(error, too_large[i]);
    rusage after_large{};
    getrusage(RUSAGE_SELF, &after_large);
    EXPECT_LT(after_large.ru_maxrss - before_large.ru_maxrss, 64 * 1024) << "KiB of peak memory for the picture";
  }
  WriteLacedBlocks(folder_->path() / "laced.webm", 65537, 1);
  EXPECT_EQ(OpenVideoFile(folder_->path() / "laced.webm", error), nullptr);
  EXPECT_EQ(error, "the file lists more than 16777216 pictures");
  // A cluster of nothing but two-byte Void elements: a walk reads at most
  // 2^27 elements (eight for each picture a file may list), so a file of
  // gigabytes of them is refused after its first 256 MiB, where every probe
  // of it (every library listing) walked the whole file.
  {
    const auto voids = folder_->path() / "voids.webm";
    WriteLacedBlocks(voids, 0, 0);  // header, segment, track, cluster and its time: 5 elements
    const std::string chunk = [] {
      std::string two(1 << 20, '\0');
      for (std::size_t i = 0; i < two.size(); i += 2) two.replace(i, 2, "\xEC\x80");
      return two;
    }();
    std::uint64_t left = (std::uint64_t{1} << 27) - 5;
    {
      std::ofstream out(voids, std::ios::binary | std::ios::app);
      while (left > 0) {
        const std::uint64_t now = std::min<std::uint64_t>(left, chunk.size() / 2);
        out.write(chunk.data(), static_cast<std::streamsize>(now * 2));
        left -= now;
      }
    }
    EXPECT_EQ(ProbeVideoFile(voids).error, "the video track is empty");
    std::ofstream(voids, std::ios::binary | std::ios::app).write(chunk.data(), 2);
    EXPECT_EQ(OpenVideoFile(voids, error), nullptr);
    EXPECT_EQ(error, "the file holds more than 134217728 elements");
    std::filesystem::remove(voids);
  }

  // A sample size past the file's end in the size table: refused as the
  // file's end, before a buffer of that size is taken (the process's peak
  // memory does not grow by the forged gigabyte).
  Bytes forged = bytes;
  const std::string stsz = "stsz";
  const auto box = std::search(forged.begin(), forged.end(), stsz.begin(), stsz.end());
  ASSERT_NE(box, forged.end());
  const std::size_t first_entry = static_cast<std::size_t>(box - forged.begin()) + 4 + 4 + 4 + 4;
  ASSERT_LT(first_entry + 4, forged.size());
  for (int i = 0; i < 4; ++i) forged[first_entry + i] = i == 0 ? 0x40 : 0x00;  // 1 GiB
  const auto forged_path = folder_->path() / "forged.mp4";
  std::ofstream(forged_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(forged.data()), static_cast<std::streamsize>(forged.size()));
  const auto forged_reader = OpenVideoFile(forged_path, error);
  ASSERT_NE(forged_reader, nullptr) << error;
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  EXPECT_FALSE(forged_reader->Next(picture, error));
  EXPECT_EQ(error, "the file ends before sample 1");
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "KiB of peak memory taken for the forged sample";

  // A Matroska H.264 track without its decoder configuration.
  const auto audio_only = folder_->path() / "tone.mkv";
  ASSERT_EQ(RunShellCommand("ffmpeg -v error -f lavfi -i sine=duration=1 -c:a pcm_s16le " +
                            ShellQuoted(audio_only.string()))
                .code,
            0);
  EXPECT_EQ(OpenVideoFile(audio_only, error), nullptr);
  EXPECT_EQ(error, "the file has no video track");

  // A segment duration no count of nanoseconds holds, and one that is not a
  // number: refused, where a cast of it would be undefined.
  const auto timed = folder_->path() / "timed.mkv";
  ASSERT_EQ(RunShellCommand("ffmpeg -v error -f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 10 -c:v libx264 " +
                            ShellQuoted(timed.string()))
                .code,
            0);
  const Bytes timed_bytes = ReadAll(timed);
  const Bytes duration_head = {0x44, 0x89, 0x88};  // Duration, an 8-byte float
  const auto at = std::search(timed_bytes.begin(), timed_bytes.end(), duration_head.begin(), duration_head.end());
  ASSERT_NE(at, timed_bytes.end());
  for (const double forged : {1e300, -5.0, std::nan("")}) {
    Bytes damaged = timed_bytes;
    const auto bits = std::bit_cast<std::uint64_t>(forged);
    const std::size_t value = static_cast<std::size_t>(at - timed_bytes.begin()) + duration_head.size();
    for (int i = 0; i < 8; ++i) damaged[value + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    const auto path = folder_->path() / "forged.mkv";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
    EXPECT_EQ(OpenVideoFile(path, error), nullptr) << forged;
    EXPECT_EQ(error, "the file's duration is out of range") << forged;
  }
  ASSERT_NE(OpenVideoFile(timed, error), nullptr) << error;

  // The same of an MP4 track: a 64-bit media duration (mdhd version 1) no
  // count of microseconds holds is refused, not read as a negative duration.
  Bytes indexed = bytes;
  const std::string mdhd = "mdhd";
  const auto header = std::search(indexed.begin(), indexed.end(), mdhd.begin(), mdhd.end());
  ASSERT_NE(header, indexed.end());
  const std::size_t start = static_cast<std::size_t>(header - indexed.begin()) - 4;
  ASSERT_EQ(indexed[start + 8], 0) << "ffmpeg wrote a version 1 media header";
  Bytes wide = {0, 0, 0, 44, 'm', 'd', 'h', 'd', 1, 0, 0, 0};
  wide.insert(wide.end(), 16, 0);                                                   // creation and modification
  wide.insert(wide.end(), indexed.begin() + start + 20, indexed.begin() + start + 24);  // time scale
  wide.insert(wide.end(), 7, 0xFF);  // duration: all ones but the last bit (all ones is "not known")
  wide.push_back(0xFE);
  wide.insert(wide.end(), indexed.begin() + start + 28, indexed.begin() + start + 32);  // language
  indexed.erase(indexed.begin() + start, indexed.begin() + start + 32);
  indexed.insert(indexed.begin() + start, wide.begin(), wide.end());
  for (const std::string parent : {"moov", "trak", "mdia"}) {  // each holds the header: 12 bytes longer
    const auto found = std::find_end(indexed.begin(), indexed.begin() + start, parent.begin(), parent.end());
    ASSERT_NE(found, indexed.begin() + start) << parent;
    const std::size_t at = static_cast<std::size_t>(found - indexed.begin()) - 4;
    std::uint32_t size = (std::uint32_t{indexed[at]} << 24) | (std::uint32_t{indexed[at + 1]} << 16) |
                         (std::uint32_t{indexed[at + 2]} << 8) | indexed[at + 3];
    size += 12;
    for (int i = 0; i < 4; ++i) indexed[at + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
  }
  const auto long_path = folder_->path() / "long.mp4";
  std::ofstream(long_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(indexed.data()), static_cast<std::streamsize>(indexed.size()));
  EXPECT_EQ(OpenVideoFile(long_path, error), nullptr) << ProbeVideoFile(long_path).duration_ms;
  EXPECT_EQ(error, "the file's duration is out of range");
  // The same bytes with a duration that fits read as before.
  for (int i = 0; i < 8; ++i) indexed[start + 32 + i] = i < 7 ? 0 : 50;
  std::ofstream(long_path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(indexed.data()), static_cast<std::streamsize>(indexed.size()));
  const auto fitting = OpenVideoFile(long_path, error);
  ASSERT_NE(fitting, nullptr) << error;
  EXPECT_GT(fitting->info().duration_ms, 0);
  EXPECT_EQ(fitting->info().frames, 25u);

  // A track of the finest time scale a header holds: a seek far past its
  // end (a player's target when the file gives no duration) lands on its
  // last keyframe, as a seek just past its end does.
  const auto scaled = folder_->path() / "scaled.mp4";
  ASSERT_EQ(RunShellCommand("ffmpeg -v error -f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 25 -g 5 -c:v libx264 " +
                            ShellQuoted(scaled.string()))
                .code,
            0);
  Bytes fine = ReadAll(scaled);
  const auto fine_header = std::search(fine.begin(), fine.end(), mdhd.begin(), mdhd.end());
  ASSERT_NE(fine_header, fine.end());
  const std::size_t scale_at = static_cast<std::size_t>(fine_header - fine.begin()) - 4 + 20;
  ASSERT_EQ(fine[scale_at - 12], 0) << "ffmpeg wrote a version 1 media header";
  for (int i = 0; i < 4; ++i) fine[scale_at + i] = 0xFF;
  std::ofstream(scaled, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(fine.data()), static_cast<std::streamsize>(fine.size()));
  const auto fine_reader = OpenVideoFile(scaled, error);
  ASSERT_NE(fine_reader, nullptr) << error;
  const auto next_after = [&](auto move) {
    move();
    DemuxedPicture next;
    EXPECT_TRUE(fine_reader->Next(next, error)) << error;
    return next.data;
  };
  const Bytes first = next_after([&] { fine_reader->Rewind(); });
  const Bytes past_the_end = next_after([&] { fine_reader->Seek(1'000'000); });
  EXPECT_TRUE(past_the_end != first) << "the seek past the end landed on the first picture";
  EXPECT_TRUE(next_after([&] { fine_reader->Seek(std::numeric_limits<std::int64_t>::max() / 1000 * 1000); }) ==
              past_the_end)
      << "the far seek landed elsewhere than the seek past the end";
}

}  // namespace
}  // namespace orvex::video
