#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/CapturingLogSink.h"
#include "logging/Logging.h"
#include "speech_to_text.pb.h"
#include "SpeechToText/TranscriptNameClaim.h"
#include "SpeechToText/TranscriptWriter.h"
#include "support/PrivateMounts.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "system/OrvexCoreUtilities.h"

namespace orvex::stt {
namespace {

namespace fs = std::filesystem;
using orvex::testing::ReadWholeFile;
using orvex::testing::RunShellCommand;
using orvex::testing::ShellQuoted;
using orvex::testing::TempFolder;

// 2026-03-14T09:45:00.250Z
constexpr std::int64_t kStartUnixNs = 1773481500'250000000;
constexpr std::int64_t kStartMediaNs = 5'000'000'000'000;

MediaTimeReference WriterReference() {
  MediaTimeReference reference;
  reference.clock_identity = "00-1b-21-ff-fe-aa-bb-cc:0";
  reference.ptp_domain = 3;
  reference.clock_locked = true;
  reference.media_ns = kStartMediaNs;
  reference.unix_ns = kStartUnixNs;
  reference.sample_rate = 48000;
  reference.rtp_timestamp = 4294967000u;
  return reference;
}

audio_worker::TranscriptSegment Segment(std::int64_t start_s_ms, std::int64_t end_s_ms, const std::string& text,
                                        bool is_final = true) {
  audio_worker::TranscriptSegment segment;
  segment.set_session_id(9);
  segment.set_segment_id(static_cast<std::uint64_t>(start_s_ms));
  segment.set_is_final(is_final);
  segment.set_text(text);
  segment.set_start_media_ns(kStartMediaNs + start_s_ms * 1000000);
  segment.set_end_media_ns(kStartMediaNs + end_s_ms * 1000000);
  segment.set_start_unix_ms(kStartUnixNs / 1000000 + start_s_ms);
  segment.set_end_unix_ms(kStartUnixNs / 1000000 + end_s_ms);
  return segment;
}

class TranscriptWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = OrvexCoreUtilities::storageFolderOverride();
    OrvexCoreUtilities::setStorageFolderOverride(data_.path().string() + "/");
  }
  void TearDown() override { OrvexCoreUtilities::setStorageFolderOverride(saved_); }

  TranscriptWriterOptions Options(std::vector<int> formats, const std::string& name = "News Desk") {
    TranscriptWriterOptions options;
    options.directory = data_.path() / "transcripts" / "desk";
    options.base_name = TranscriptWriter::SafeBaseName(name, 9);
    options.transcriber_name = name;
    options.session_id = 9;
    options.formats = std::move(formats);
    return options;
  }

  TempFolder data_;
  std::string saved_;
};

TEST_F(TranscriptWriterTest, SafeBaseNames) {
  struct Case {
    std::string name;
    std::uint32_t session;
    std::string base;
  } cases[] = {{"News Desk / Studio 2", 1, "News-Desk-Studio-2"},
               {"***", 7, "transcriber-7"},
               {"", 7, "transcriber-7"},
               {"_x_", 1, "x"},
               {std::string(100, 'a'), 1, std::string(60, 'a')},
               {"Gr\xc3\xbc\xc3\x9f" "e", 1, "Gr-e"},
               {"-.desk.-", 1, "desk"},
               {"a..b", 1, "a-b"}};
  for (const Case& c : cases) EXPECT_EQ(TranscriptWriter::SafeBaseName(c.name, c.session), c.base) << c.name;
}

TEST_F(TranscriptWriterTest, ResolveDirectoryKeepsFoldersInsideTranscripts) {
  const std::string relative = "the transcript folder must be a relative path inside transcripts/: ";
  const std::string uncopied = "a standby could not copy the files of this transcript folder: ";
  // The path check shows a long path by its first 64 bytes.
  const std::string too_long = uncopied + "path too long: " + std::string(64, 'f') + "...";
  struct Case {
    std::string directory;
    std::string name;
    bool ok;
    std::string result;  // the folder below transcripts/, or the start of the error
  } cases[] = {{"", "News Desk", true, "News-Desk"},
               {"studio/a/", "x", true, "studio/a"},
               {"./late", "x", true, "late"},
               {"../x", "x", false, relative + "'.' or '..' in path: ../x"},
               {"/tmp/x", "x", false, relative + "absolute path: /tmp/x"},
               {".", "x", false, relative + "."},
               {".hidden", "x", false, "the transcript folder can't start with a dot"},
               // Every file written is one a standby copies: no dotted folder
               // further in, at most seven parts below transcripts/ and 255
               // bytes for the longest name ("x-9_<time>Z.srt.time.json").
               {"a/.b", "x", false, "no folder of the transcript folder can start with a dot"},
               {"a/b/c/d/e/f", "x", true, "a/b/c/d/e/f"},
               {"a/b/c/d/e/f/g", "x", false, uncopied + "the transcript path is too deep"},
               {std::string(220, 'f'), "x", true, std::string(220, 'f')},
               {std::string(221, 'f'), "x", false, too_long},
               {std::string(161, 'f'), std::string(60, 'n'), true, std::string(161, 'f')},
               {std::string(162, 'f'), std::string(60, 'n'), false, too_long}};
  for (const Case& c : cases) {
    fs::path out;
    std::string error;
    const bool ok = TranscriptWriter::ResolveDirectory(c.directory, c.name, 9, &out, &error);
    ASSERT_EQ(ok, c.ok) << c.directory << ": " << error;
    if (ok) {
      EXPECT_EQ(out, data_.path() / "transcripts" / c.result);
    } else {
      EXPECT_EQ(error, c.result);
    }
  }
  EXPECT_TRUE(TranscriptWriter::ResolveDirectory("a", "x", 9, nullptr, nullptr));
}

TEST_F(TranscriptWriterTest, NamesTimesAndFormats) {
  EXPECT_EQ(TranscriptWriter::FileStem("news-desk", kStartUnixNs), "news-desk_20260314T094500Z");
  EXPECT_EQ(TranscriptWriter::SubtitleTime(3723004000000, ','), "01:02:03,004");
  EXPECT_EQ(TranscriptWriter::SubtitleTime(-5, ','), "00:00:00,000");
  EXPECT_EQ(TranscriptWriter::SubtitleTime(100LL * 3600 * 1000000000 + 999999999, '.'), "100:00:00.999");
  const std::pair<int, std::string> extensions[] = {{1, ".txt"}, {2, ".jsonl"}, {3, ".srt"}, {4, ".vtt"}, {0, ".txt"}, {9, ".txt"}};
  for (const auto& [format, extension] : extensions) EXPECT_EQ(TranscriptWriter::Extension(format), extension);
  EXPECT_EQ(TranscriptWriter(Options({4, 1, 1, 9})).options().formats, (std::vector<int>{1, 4}));
  EXPECT_EQ(TranscriptWriter(Options({0})).options().formats, (std::vector<int>{1}));
  EXPECT_EQ(TranscriptWriter(Options({})).options().formats, (std::vector<int>{1}));

  const MediaTimeReference later = TranscriptWriter::Advance(WriterReference(), kStartMediaNs + 3'600'000'000'000);
  EXPECT_EQ(later.unix_ns, kStartUnixNs + 3'600'000'000'000);
  EXPECT_EQ(later.rtp_timestamp, static_cast<std::uint32_t>(4294967000ull + 3600ull * 48000));  // wraps
  EXPECT_EQ(later.clock_identity, WriterReference().clock_identity);
  // 100 hours: the samples since the reference do not fit 64 bits when
  // computed as nanoseconds times the rate.
  const MediaTimeReference days = TranscriptWriter::Advance(WriterReference(), kStartMediaNs + 360'000'000'000'000);
  EXPECT_EQ(days.rtp_timestamp, static_cast<std::uint32_t>(4294967000ull + 360000ull * 48000));
  const MediaTimeReference earlier = TranscriptWriter::Advance(WriterReference(), kStartMediaNs - 1'000'000'000);
  EXPECT_EQ(earlier.rtp_timestamp, 4294967000u - 48000u);

  audio_worker::TranscriptOutputSettings settings;
  settings.add_formats(audio_worker::TRANSCRIPT_FILE_FORMAT_SRT);
  settings.set_split_duration_seconds(60);
  settings.set_retention_days(3);
  settings.set_max_total_bytes(1000);
  settings.set_include_partials(true);
  const auto options = TranscriptWriter::FromSettings(settings, "/x", "A B", 4);
  EXPECT_EQ(options.base_name, "A-B");
  EXPECT_EQ(options.transcriber_name, "A B");
  EXPECT_EQ(options.formats, (std::vector<int>{3}));
  EXPECT_EQ(options.split_duration_seconds, 60);
  EXPECT_EQ(options.retention_days, 3);
  EXPECT_EQ(options.max_total_bytes, 1000);
  EXPECT_TRUE(options.include_partials);
}

// Every object's keys, at every depth, in alphabetical order.
bool KeysSorted(const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    std::string previous;
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first && key < previous) return false;
      previous = key;
      first = false;
      if (!KeysSorted(item)) return false;
    }
  }
  if (value.is_array()) {
    for (const auto& item : value) {
      if (!KeysSorted(item)) return false;
    }
  }
  return true;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(TranscriptWriterTest, WritesEveryFormatReadableByFfmpeg) {
  auto options = Options({1, 2, 3, 4});
  TranscriptWriter writer(options);
  std::string error;
  ASSERT_TRUE(writer.Start(WriterReference(), &error)) << error;
  const std::string stem = (options.directory / "News-Desk_20260314T094500Z").string();
  EXPECT_EQ(writer.CurrentPath(), stem + ".txt");

  auto first = Segment(1500, 3250, "Camera two, stand by.");
  first.set_has_confidence(true);
  first.set_confidence(0.875f);
  auto second = Segment(61000, 62004, "Ready \xc3\xa0 la cam\xc3\xa9ra");
  second.set_has_confidence(true);
  second.set_confidence(0.874f);
  second.set_translated(true);
  second.set_language("fr");
  writer.Write(first);
  writer.Write(Segment(4000, 4500, "partial words", false));
  writer.Write(second);
  // Markup of a WebVTT cue in what was said: players show it as said.
  writer.Write(Segment(63000, 64000, "R&D x < y --> z"));
  audio_worker::KeywordHit hit;
  hit.set_session_id(9);
  hit.set_keyword("stand by");
  hit.set_heard("stand by");
  hit.set_score(0.5f);
  hit.set_unix_ms(kStartUnixNs / 1000000 + 1500);
  hit.set_source(audio_worker::KEYWORD_SOURCE_TRANSCRIPT);
  writer.Write(hit);
  writer.Close();
  EXPECT_EQ(writer.CurrentPath(), "");
  writer.Write(Segment(70000, 71000, "after close"));  // dropped

  EXPECT_EQ(ReadWholeFile(stem + ".txt"),
            "# Orvex transcript: News Desk (transcriber 9)\n"
            "# Start 2026-03-14T09:45:00.250Z media_ns 5000000000000 PTP 00-1b-21-ff-fe-aa-bb-cc:0 domain 3 locked\n"
            "[2026-03-14T09:45:01.750Z] Camera two, stand by.  (88%)\n"
            "[2026-03-14T09:46:01.250Z] Ready \xc3\xa0 la cam\xc3\xa9ra  (87%)  [translated from fr]\n"
            "[2026-03-14T09:46:03.250Z] R&D x < y --> z\n"
            "[2026-03-14T09:45:01.750Z] keyword \"stand by\" heard \"stand by\" (50%)\n");

  const auto jsonl = Lines(ReadWholeFile(stem + ".jsonl"));
  ASSERT_EQ(jsonl.size(), 5u);  // start, three segments, the hit; no partial
  for (const std::string& line : jsonl) {
    const auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
    EXPECT_TRUE(KeysSorted(parsed)) << line;
    EXPECT_EQ(line.find(": "), std::string::npos) << line;
  }
  const auto header = nlohmann::json::parse(jsonl[0]);
  EXPECT_EQ(header["type"], "start");
  EXPECT_EQ(header["transcriber"], "News Desk");
  EXPECT_EQ(header["session_id"], 9);
  EXPECT_EQ(header["time_reference"]["media_ns"], kStartMediaNs);
  EXPECT_EQ(header["time_reference"]["clock_identity"], "00-1b-21-ff-fe-aa-bb-cc:0");
  EXPECT_EQ(header["time_reference"]["utc"], "2026-03-14T09:45:00.250Z");
  const auto segment = nlohmann::json::parse(jsonl[1]);
  EXPECT_EQ(segment["type"], "segment");
  EXPECT_EQ(segment["segment"]["text"], "Camera two, stand by.");
  EXPECT_EQ(segment["segment"]["start_media_ns"], std::to_string(kStartMediaNs + 1500000000));  // 64-bit as text
  const auto keyword = nlohmann::json::parse(jsonl[4]);
  EXPECT_EQ(keyword["type"], "keyword");
  EXPECT_EQ(keyword["keyword_hit"]["source"], "KEYWORD_SOURCE_TRANSCRIPT");

  const auto sidecar_text = ReadWholeFile(stem + ".srt.time.json");
  const auto sidecar = nlohmann::ordered_json::parse(sidecar_text);
  EXPECT_TRUE(KeysSorted(sidecar));
  EXPECT_EQ(sidecar["file"], "News-Desk_20260314T094500Z.srt");
  EXPECT_EQ(sidecar["time_reference"]["unix_ns"], kStartUnixNs);
  EXPECT_NE(sidecar_text.find("\n  \"file\""), std::string::npos);  // indented by two spaces

  EXPECT_EQ(ReadWholeFile(stem + ".srt"),
            "1\n00:00:01,500 --> 00:00:03,250\nCamera two, stand by.\n\n"
            "2\n00:01:01,000 --> 00:01:02,004\nReady \xc3\xa0 la cam\xc3\xa9ra\n\n"
            "3\n00:01:03,000 --> 00:01:04,000\nR&D x < y --> z\n\n");
  const std::string vtt = ReadWholeFile(stem + ".vtt");
  EXPECT_EQ(vtt.rfind("WEBVTT\n\nNOTE Orvex time reference {\"clock_identity\"", 0), 0u) << vtt;

  // ffmpeg reads both subtitle files and finds the cues at their times.
  for (const std::string extension : {".srt", ".vtt"}) {
    const auto converted = RunShellCommand("ffmpeg -v error -i " + ShellQuoted(stem + extension) + " -f srt -");
    ASSERT_EQ(converted.code, 0) << extension << ": " << converted.err;
    EXPECT_EQ(converted.out,
              "1\n00:00:01,500 --> 00:00:03,250\nCamera two, stand by.\n\n"
              "2\n00:01:01,000 --> 00:01:02,004\nReady \xc3\xa0 la cam\xc3\xa9ra\n\n"
              "3\n00:01:03,000 --> 00:01:04,000\nR&D x < y --> z\n\n")
        << extension;
  }
}

TEST_F(TranscriptWriterTest, PartialsReachOnlyTheJsonLinesFileWhenAskedFor) {
  for (bool include : {false, true}) {
    auto options = Options({1, 2, 3, 4}, include ? "with" : "without");
    options.include_partials = include;
    TranscriptWriter writer(options);
    ASSERT_TRUE(writer.Start(WriterReference(), nullptr));
    writer.Write(Segment(1000, 2000, "partial", false));
    writer.Close();
    const std::string stem = (options.directory / (options.base_name + "_20260314T094500Z")).string();
    EXPECT_EQ(Lines(ReadWholeFile(stem + ".jsonl")).size(), include ? 2u : 1u);
    EXPECT_EQ(Lines(ReadWholeFile(stem + ".txt")).size(), 2u);
    EXPECT_EQ(ReadWholeFile(stem + ".srt"), "");
    EXPECT_EQ(ReadWholeFile(stem + ".vtt").find("partial"), std::string::npos);
  }
}

TEST_F(TranscriptWriterTest, SplitsByMediaTimeIntoNewFiles) {
  auto options = Options({1, 3});
  options.split_duration_seconds = 3600;
  TranscriptWriter writer(options);
  ASSERT_TRUE(writer.Start(WriterReference(), nullptr));
  writer.Write(Segment(3'599'000, 3'599'500, "still the first hour"));
  writer.Write(Segment(3'600'000, 3'601'000, "the second hour"));
  const std::string next = (options.directory / "News-Desk_20260314T104500Z").string();
  EXPECT_EQ(writer.CurrentPath(), next + ".txt");
  EXPECT_EQ(ReadWholeFile(next + ".srt"), "1\n00:00:00,000 --> 00:00:01,000\nthe second hour\n\n");
  const auto sidecar = nlohmann::json::parse(ReadWholeFile(next + ".srt.time.json"));
  EXPECT_EQ(sidecar["time_reference"]["media_ns"], kStartMediaNs + 3'600'000'000'000);
  EXPECT_EQ(sidecar["time_reference"]["unix_ns"], kStartUnixNs + 3'600'000'000'000);
  const std::string first = (options.directory / "News-Desk_20260314T094500Z").string();
  EXPECT_NE(ReadWholeFile(first + ".srt").find("still the first hour"), std::string::npos);
}

// A split duration past what nanoseconds of media time hold (about 292
// years) means files are never split, not that every segment starts new ones.
// Two transcribers of one name start in the same second (as the engine's
// start starts them all): each gets files of its own, the second's named a
// second later, instead of both appending to one set. A writer started
// again in that second once the first has closed (a stop and a start, at
// another media time) does not continue the closed set either: its cues
// would be numbered from 1 again and timed from a reference its sidecar
// would then give for the earlier cues too.
TEST_F(TranscriptWriterTest, WritersStartedTogetherNeverShareAFile) {
  auto first_options = Options({1, 3});
  auto second_options = Options({1, 3});
  second_options.session_id = 10;
  TranscriptWriter first(first_options);
  TranscriptWriter second(second_options);
  ASSERT_TRUE(first.Start(WriterReference(), nullptr));
  ASSERT_TRUE(second.Start(WriterReference(), nullptr));
  const std::string folder = first_options.directory.string() + "/";
  // Another transcriber of the name has names of its own; the same one
  // started again while its files are open takes the next free second.
  TranscriptWriter third(first_options);
  ASSERT_TRUE(third.Start(WriterReference(), nullptr));
  EXPECT_EQ(first.CurrentPath(), folder + "News-Desk_20260314T094500Z.txt");
  EXPECT_EQ(second.CurrentPath(), folder + "News-Desk-10_20260314T094500Z.txt");
  EXPECT_EQ(third.CurrentPath(), folder + "News-Desk_20260314T094501Z.txt");
  first.Write(Segment(1000, 2000, "from nine"));
  second.Write(Segment(1000, 2000, "from ten"));
  third.Write(Segment(1000, 2000, "nine again"));
  first.Close();
  second.Close();
  third.Close();
  for (const auto& [stem, session, text] :
       {std::tuple{"News-Desk_20260314T094500Z", "9", "from nine"},
        std::tuple{"News-Desk-10_20260314T094500Z", "10", "from ten"},
        std::tuple{"News-Desk_20260314T094501Z", "9", "nine again"}}) {
    const auto lines = Lines(ReadWholeFile(folder + stem + ".txt"));
    ASSERT_EQ(lines.size(), 3u) << stem;
    EXPECT_NE(lines[0].find(std::string("(transcriber ") + session + ")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[2].find(text), std::string::npos) << lines[2];
    EXPECT_EQ(ReadWholeFile(folder + stem + ".srt"), std::string("1\n00:00:01,000 --> 00:00:02,000\n") + text + "\n\n");
    EXPECT_EQ(nlohmann::json::parse(ReadWholeFile(folder + stem + ".srt.time.json"))["session_id"], std::stoi(session));
  }
  const std::string closed_srt = ReadWholeFile(folder + "News-Desk_20260314T094500Z.srt");
  const std::string closed_sidecar = ReadWholeFile(folder + "News-Desk_20260314T094500Z.srt.time.json");
  MediaTimeReference restarted = WriterReference();
  restarted.media_ns += 500'000'000;
  restarted.unix_ns += 500'000'000;
  TranscriptWriter again(first_options);
  ASSERT_TRUE(again.Start(restarted, nullptr));
  EXPECT_EQ(again.CurrentPath(), folder + "News-Desk_20260314T094502Z.txt");
  again.Write(Segment(1000, 2000, "after the restart"));
  again.Close();
  EXPECT_EQ(ReadWholeFile(folder + "News-Desk_20260314T094500Z.srt"), closed_srt);
  EXPECT_EQ(ReadWholeFile(folder + "News-Desk_20260314T094500Z.srt.time.json"), closed_sidecar);
  EXPECT_EQ(ReadWholeFile(folder + "News-Desk_20260314T094502Z.srt"),
            "1\n00:00:00,500 --> 00:00:01,500\nafter the restart\n\n");
}

// A name is held only while a writer of its owner lives: once that writer
// has ended, the next owner to ask gets it, and no two live writers share it.
TEST_F(TranscriptWriterTest, ANameIsHeldOnlyWhileItsWriterLives) {
  auto nine = Options({1});
  auto ten = Options({1});
  ten.session_id = 10;
  const std::string folder = nine.directory.string() + "/";
  const auto pathOf = [](const TranscriptWriterOptions& options) {
    TranscriptWriter writer(options);
    return writer.Start(WriterReference(), nullptr) ? writer.CurrentPath() : std::string("(not started)");
  };
  {
    TranscriptWriter first(nine);
    EXPECT_EQ(pathOf(ten), folder + "News-Desk-10_20260314T094500Z.txt");
    // Its first set is on disk: the same name, the next second.
    EXPECT_EQ(pathOf(ten), folder + "News-Desk-10_20260314T094501Z.txt") << "while nine's writer lives";
  }
  TranscriptWriter second(ten);
  ASSERT_TRUE(second.Start(WriterReference(), nullptr));
  EXPECT_EQ(second.CurrentPath(), folder + "News-Desk_20260314T094500Z.txt") << "nine's writer has ended";
  EXPECT_EQ(pathOf(nine), folder + "News-Desk-9_20260314T094500Z.txt");

  // Writers of many names come and go: the process holds only the live ones'.
  const std::size_t held = TranscriptNameClaim::HeldNames();
  for (int i = 0; i < 200; ++i) TranscriptWriter(Options({1}, "Desk " + std::to_string(i)));
  EXPECT_EQ(TranscriptNameClaim::HeldNames(), held);
}

TEST_F(TranscriptWriterTest, SplitDurationsOfCenturiesNeverSplit) {
  for (const std::int64_t seconds : {std::int64_t{9'223'372'037}, std::int64_t{18'446'744'074},
                                     std::numeric_limits<std::int64_t>::max()}) {
    auto options = Options({1}, "split-" + std::to_string(seconds));
    options.split_duration_seconds = seconds;
    TranscriptWriter writer(options);
    ASSERT_TRUE(writer.Start(WriterReference(), nullptr));
    const std::string first = writer.CurrentPath();
    writer.Write(Segment(1'000, 2'000, "one"));
    writer.Write(Segment(5'000, 6'000, "two"));
    EXPECT_EQ(writer.CurrentPath(), first) << seconds << " seconds";
    EXPECT_EQ(Lines(ReadWholeFile(first)).size(), 4u) << seconds << " seconds";
  }
}

TEST_F(TranscriptWriterTest, AFailedSplitClosesTheWriterWithOneWarning) {
  auto options = Options({1});
  options.split_duration_seconds = 10;
  TranscriptWriter writer(options);
  ASSERT_TRUE(writer.Start(WriterReference(), nullptr));
  // The folder becomes a file: the next set of files cannot be opened.
  fs::remove_all(options.directory);
  std::ofstream(options.directory.string()) << "in the way";
  orvex::log::CapturingLogSink sink;
  orvex::log::AddLogSink(&sink);
  writer.Write(Segment(11'000, 12'000, "lost"));
  writer.Write(Segment(13'000, 14'000, "dropped too"));
  orvex::log::RemoveLogSink(&sink);
  EXPECT_EQ(writer.CurrentPath(), "");
  std::vector<std::string> warnings;
  for (const auto& line : sink.lines()) {
    if (line.severity == orvex::log::LogSeverity::kWarning) warnings.push_back(line.text);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Transcriber 9: could not create " + options.directory.string() + ": ", 0), 0u)
      << warnings[0];
  std::string error;
  EXPECT_FALSE(writer.Start(WriterReference(), &error));
  EXPECT_EQ(error.rfind("could not create ", 0), 0u);
}

// The volume fills while the files are open: the entry that does not fit is
// told in the log (once, however many follow it), and once there is room
// again the entries after it are written, in every format, without a new
// set of files.
TEST_F(TranscriptWriterTest, EntriesAfterAFullVolumeAreWrittenOnceThereIsRoom) {
  if (const auto missing = orvex::testing::OwnMountNamespace(); !missing.empty()) GTEST_SKIP() << missing;
  auto options = Options({1, 2});
  fs::create_directories(options.directory);
  const orvex::testing::TmpfsMount mounted(options.directory, "1m");
  ASSERT_EQ(mounted.error(), "");
  TranscriptWriter writer(options);
  ASSERT_TRUE(writer.Start(WriterReference(), nullptr));
  const fs::path filler = options.directory / "filler";
  {
    std::ofstream fill(filler, std::ios::binary);
    const std::string block(64 * 1024, 'f');
    for (int i = 0; i < 32 && fill; ++i) fill << block << std::flush;
  }
  orvex::log::CapturingLogSink sink;
  orvex::log::AddLogSink(&sink);
  writer.Write(Segment(1'000, 2'000, std::string(16 * 1024, 'x')));  // larger than a page left
  writer.Write(Segment(3'000, 4'000, std::string(16 * 1024, 'y')));
  fs::remove(filler);
  writer.Write(Segment(5'000, 6'000, "room again"));
  orvex::log::RemoveLogSink(&sink);
  const std::string stem = (options.directory / "News-Desk_20260314T094500Z").string();
  EXPECT_NE(ReadWholeFile(stem + ".txt").find("] room again\n"), std::string::npos);
  EXPECT_NE(ReadWholeFile(stem + ".jsonl").find("\"text\":\"room again\""), std::string::npos);
  std::vector<std::string> warnings;
  for (const auto& line : sink.lines()) {
    if (line.severity == orvex::log::LogSeverity::kWarning) warnings.push_back(line.text);
  }
  ASSERT_EQ(warnings.size(), 2u) << "one per file";
  EXPECT_EQ(warnings[0], "Transcriber 9: could not write " + stem + ".txt; is the disk full?");
  EXPECT_EQ(warnings[1], "Transcriber 9: could not write " + stem + ".jsonl; is the disk full?");
  writer.Close();
}

// The volume is full as a set of files opens (a transcriber started, a
// split): the headings, which say what the times count from, are refused,
// the SubRip file's time sidecar with them (told once). Once there is room
// every file of the set reads as one written on an emptier volume.
TEST_F(TranscriptWriterTest, ASubtitleSidecarRefusedByAFullVolumeIsWrittenOnceThereIsRoom) {
  if (const auto missing = orvex::testing::OwnMountNamespace(); !missing.empty()) GTEST_SKIP() << missing;
  auto options = Options({1, 2, 3, 4});
  fs::create_directories(options.directory);
  const orvex::testing::TmpfsMount mounted(options.directory, "1m");
  ASSERT_EQ(mounted.error(), "");
  const fs::path filler = options.directory / "filler";
  {
    std::ofstream fill(filler, std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 1024 && fill; ++i) fill << block << std::flush;
  }
  const std::string stem = (options.directory / "News-Desk_20260314T094500Z").string();
  // The reference heading on an empty volume, for comparison.
  TempFolder roomy;
  auto roomy_options = options;
  roomy_options.directory = roomy.path();
  {
    TranscriptWriter writer(roomy_options);
    ASSERT_TRUE(writer.Start(WriterReference(), nullptr));
    writer.Write(Segment(1'000, 2'000, "no room yet"));
    writer.Write(Segment(1'000, 2'000, "room again"));
  }
  orvex::log::CapturingLogSink sink;
  orvex::log::AddLogSink(&sink);
  TranscriptWriter writer(options);
  ASSERT_TRUE(writer.Start(WriterReference(), nullptr));
  ASSERT_EQ(ReadWholeFile(stem + ".srt.time.json"), "") << "the volume took the sidecar after all";
  writer.Write(Segment(1'000, 2'000, "no room yet"));
  fs::remove(filler);
  writer.Write(Segment(1'000, 2'000, "room again"));
  writer.Close();
  orvex::log::RemoveLogSink(&sink);
  std::size_t told = 0;
  for (const auto& line : sink.lines())
    told += line.text == "Transcriber 9: could not write " + stem + ".srt.time.json; is the disk full?" ? 1 : 0;
  EXPECT_EQ(told, 1u);
  const std::string roomy_stem = (roomy.path() / "News-Desk_20260314T094500Z").string();
  for (const char* extension : {".txt", ".jsonl", ".srt", ".srt.time.json", ".vtt"})
    EXPECT_EQ(ReadWholeFile(stem + extension), ReadWholeFile(roomy_stem + extension)) << extension;
}

void Age(const fs::path& path, std::chrono::hours age) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

TEST_F(TranscriptWriterTest, RetentionRemovesOnlyTheWritersOwnClosedFiles) {
  const fs::path folder = data_.path() / "transcripts" / "desk";
  fs::create_directories(folder);
  auto touch = [&](const std::string& name, std::chrono::hours age, std::size_t bytes = 10) {
    std::ofstream(folder / name) << std::string(bytes, 'x');
    Age(folder / name, age);
  };
  // This writer's old sets, another writer's with a longer base name, and strangers.
  touch("desk_20250101T000000Z.txt", std::chrono::hours(24 * 10));
  touch("desk_20250101T000000Z.srt.time.json", std::chrono::hours(24 * 10));
  touch("desk_20250105T000000Z.vtt", std::chrono::hours(24 * 1));
  touch("desk_20250106T000000Z.jsonl", std::chrono::hours(2));
  touch("desk_2_20250101T000000Z.txt", std::chrono::hours(24 * 10));
  touch("desk_notes.txt", std::chrono::hours(24 * 10));
  touch("desk_20250101T000000Z.mp3", std::chrono::hours(24 * 10));
  // Sets of another transcriber of a name that reduces to this one, as its
  // headers say, written before each had names of its own.
  const auto headed = [&](const std::string& name, const std::string& header) {
    std::ofstream(folder / name) << header << "\n";
    Age(folder / name, std::chrono::hours(24 * 10));
  };
  headed("desk_20250102T000000Z.jsonl", R"({"session_id":4,"transcriber":"Desk!","type":"start"})");
  headed("desk_20250102T000000Z.srt", "1");
  headed("desk_20250102T000000Z.srt.time.json", R"({"session_id":4})");
  headed("desk_20250103T000000Z.txt", "# Orvex transcript: Desk (transcriber 4)");
  headed("desk_20250104T000000Z.txt", "# Orvex transcript: desk (transcriber 9)");

  auto options = Options({1, 2}, "desk");
  options.retention_days = 3;
  {
    TranscriptWriter writer(options);
    ASSERT_TRUE(writer.Start(WriterReference(), nullptr));
  }  // closing enforces retention
  EXPECT_FALSE(fs::exists(folder / "desk_20250101T000000Z.txt"));
  EXPECT_FALSE(fs::exists(folder / "desk_20250101T000000Z.srt.time.json"));
  EXPECT_TRUE(fs::exists(folder / "desk_20250105T000000Z.vtt"));
  EXPECT_TRUE(fs::exists(folder / "desk_2_20250101T000000Z.txt"));
  EXPECT_TRUE(fs::exists(folder / "desk_notes.txt"));
  EXPECT_TRUE(fs::exists(folder / "desk_20250101T000000Z.mp3"));
  for (const char* name : {"desk_20250102T000000Z.jsonl", "desk_20250102T000000Z.srt",
                           "desk_20250102T000000Z.srt.time.json", "desk_20250103T000000Z.txt"})
    EXPECT_TRUE(fs::exists(folder / name)) << name;
  EXPECT_FALSE(fs::exists(folder / "desk_20250104T000000Z.txt")) << "its own, as its heading says";
  for (const char* name : {"desk_20250102T000000Z.jsonl", "desk_20250102T000000Z.srt",
                           "desk_20250102T000000Z.srt.time.json", "desk_20250103T000000Z.txt"})
    fs::remove(folder / name);

  // A 1-byte cap: every closed file of the writer goes, oldest first; the open ones stay.
  options.retention_days = 0;
  options.max_total_bytes = 1;
  TranscriptWriter capped(options);
  MediaTimeReference later = WriterReference();
  later.unix_ns += 86'400'000'000'000;
  ASSERT_TRUE(capped.Start(later, nullptr));
  ASSERT_TRUE(capped.Start(TranscriptWriter::Advance(later, later.media_ns + 1'000'000'000), nullptr));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"desk_20250101T000000Z.mp3", "desk_20260315T094501Z.jsonl",
                                             "desk_20260315T094501Z.txt", "desk_2_20250101T000000Z.txt",
                                             "desk_notes.txt"}));
}

// A SubRip file's time sidecar is written once, when its set opens, and the
// subtitle times count from it: it stays while its set is open, and a closed
// set's goes only with its subtitles, however old the sidecar itself is.
TEST_F(TranscriptWriterTest, ASubtitleFileKeepsItsTimeReference) {
  const fs::path folder = data_.path() / "transcripts" / "desk";
  fs::create_directories(folder);
  const auto write = [&](const std::string& name, std::chrono::hours age, std::size_t bytes = 10) {
    std::ofstream(folder / name) << std::string(bytes, 'x');
    Age(folder / name, age);
  };
  // A set written for days: its sidecar is as old as the set, its subtitles recent.
  write("desk_20250101T000000Z.srt", std::chrono::hours(1));
  write("desk_20250101T000000Z.srt.time.json", std::chrono::hours(24 * 10));
  // An old set, and a sidecar left without its subtitles.
  write("desk_20241201T000000Z.srt", std::chrono::hours(24 * 40));
  write("desk_20241201T000000Z.srt.time.json", std::chrono::hours(24 * 40));
  write("desk_20241101T000000Z.srt.time.json", std::chrono::hours(24 * 50));
  const auto present = [&](const std::string& name) { return fs::exists(folder / name); };

  auto options = Options({3}, "desk");
  options.retention_days = 3;
  {
    TranscriptWriter writer(options);
    ASSERT_TRUE(writer.Start(WriterReference(), nullptr));
    const std::string open = fs::path(writer.CurrentPath()).filename().string();
    EXPECT_TRUE(present(open + ".time.json"));
  }
  EXPECT_TRUE(present("desk_20250101T000000Z.srt"));
  EXPECT_TRUE(present("desk_20250101T000000Z.srt.time.json")) << "its subtitles are kept";
  EXPECT_FALSE(present("desk_20241201T000000Z.srt"));
  EXPECT_FALSE(present("desk_20241201T000000Z.srt.time.json"));
  EXPECT_FALSE(present("desk_20241101T000000Z.srt.time.json"));

  // A 1-byte cap: the closed subtitles go with their sidecars, oldest first;
  // the open set keeps both its files.
  options.retention_days = 0;
  options.max_total_bytes = 1;
  TranscriptWriter capped(options);
  MediaTimeReference later = WriterReference();
  later.unix_ns += 86'400'000'000'000;
  ASSERT_TRUE(capped.Start(later, nullptr));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"desk_20260315T094500Z.srt", "desk_20260315T094500Z.srt.time.json"}));
}

// A retention longer than the file clock's range (about 292 years) keeps
// everything: counted in that clock's units it would wrap and make every
// closed file look older than the limit.
TEST_F(TranscriptWriterTest, RetentionOfCenturiesKeepsOldFiles) {
  const fs::path folder = data_.path() / "transcripts" / "desk";
  fs::create_directories(folder);
  const fs::path old = folder / "desk_20250101T000000Z.txt";
  for (const std::int32_t days : {36500, 106752, 200000, std::numeric_limits<std::int32_t>::max()}) {
    std::ofstream(old) << "kept";
    Age(old, std::chrono::hours(24 * 10));
    auto options = Options({1}, "desk");
    options.retention_days = days;
    {
      TranscriptWriter writer(options);
      ASSERT_TRUE(writer.Start(WriterReference(), nullptr));
    }
    EXPECT_TRUE(fs::exists(old)) << days << " days";
  }
}

}  // namespace
}  // namespace orvex::stt

namespace orvex::stt {
namespace {

// Text that is not UTF-8 (a name typed in another encoding, a recognizer's
// broken byte) is written with replacement characters, never thrown on.
// Segments of another core's party-line talkers arrive over the mesh with
// whatever scores and times that core sent: each is written at the nearest
// value a line can show.
TEST_F(TranscriptWriterTest, ScoresAndTimesBeyondTheirRangeAreWrittenAtTheirNearestEnd) {
  constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
  constexpr std::int64_t kLongest = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kEarliest = std::numeric_limits<std::int64_t>::min();
  const struct {
    float confidence;
    std::int64_t start_unix_ms;
    std::int64_t start_media_ns;
    std::string text_line;
    std::string cue_times;
  } rows[] = {
      {kNan, kStartUnixNs / 1000000, kStartMediaNs, "[2026-03-14T09:45:00.250Z] said  (0%)", "00:00:00,000 --> 00:00:01,000"},
      {1e30f, kStartUnixNs / 1000000, kStartMediaNs, "[2026-03-14T09:45:00.250Z] said  (100%)",
       "00:00:00,000 --> 00:00:01,000"},
      {-3.0f, kStartUnixNs / 1000000, kStartMediaNs, "[2026-03-14T09:45:00.250Z] said  (0%)",
       "00:00:00,000 --> 00:00:01,000"},
      {0.5f, kLongest, kStartMediaNs, "[2262-04-11T23:47:16.854Z] said  (50%)", "00:00:00,000 --> 00:00:01,000"},
      {0.5f, kEarliest, kStartMediaNs, "[1677-09-21T00:12:43.145Z] said  (50%)", "00:00:00,000 --> 00:00:01,000"},
      {0.5f, kStartUnixNs / 1000000, kEarliest, "[2026-03-14T09:45:00.250Z] said  (50%)",
       "00:00:00,000 --> 00:00:01,000"},
  };
  for (const auto& row : rows) {
    auto options = Options({1, 3});
    options.directory = data_.path() / "transcripts" / ("row" + std::to_string(&row - rows));
    TranscriptWriter writer(options);
    ASSERT_TRUE(writer.Start(WriterReference(), nullptr));
    auto segment = Segment(0, 1000, "said");
    segment.set_has_confidence(true);
    segment.set_confidence(row.confidence);
    segment.set_start_unix_ms(row.start_unix_ms);
    segment.set_start_media_ns(row.start_media_ns);
    writer.Write(segment);
    const std::string stem = writer.CurrentPath().substr(0, writer.CurrentPath().size() - 4);
    writer.Close();
    const auto text = Lines(ReadWholeFile(stem + ".txt"));
    ASSERT_EQ(text.size(), 3u) << row.text_line;
    EXPECT_EQ(text[2], row.text_line);
    const auto cues = Lines(ReadWholeFile(stem + ".srt"));
    ASSERT_GE(cues.size(), 2u) << row.text_line;
    EXPECT_EQ(cues[1], row.cue_times) << row.text_line;
  }
}

TEST_F(TranscriptWriterTest, TextThatIsNotUtf8IsStillWritten) {
  auto options = Options({1, 2, 3}, "Desk \xff");
  TranscriptWriter writer(options);
  ASSERT_TRUE(writer.Start(WriterReference(), nullptr));
  writer.Write(Segment(1000, 2000, "caf\xe9"));
  writer.Close();
  const std::string stem = (options.directory / (options.base_name + "_20260314T094500Z")).string();
  const auto jsonl = Lines(ReadWholeFile(stem + ".jsonl"));
  ASSERT_EQ(jsonl.size(), 2u);
  for (const std::string& line : jsonl) EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
  EXPECT_EQ(nlohmann::json::parse(jsonl[0])["transcriber"], "Desk \xef\xbf\xbd");
  EXPECT_NE(ReadWholeFile(stem + ".txt").find("caf\xe9"), std::string::npos);
  EXPECT_FALSE(nlohmann::json::parse(ReadWholeFile(stem + ".srt.time.json"), nullptr, false).is_discarded());
}

// A name, keyword or text with line breaks in it (the API takes a name of any
// bytes, and a segment may come from another core) stays on its own line: no
// entry of the text file, no cue of the subtitles, is made of it, and the
// heading still says whose files these are, so that a writer of another
// transcriber whose name reduces to the same leaves them be.
TEST_F(TranscriptWriterTest, TextsWithLineBreaksStayOnTheirLines) {
  const std::string said = "one\n\n2\n00:00:09,000 --> 00:00:10,000\ttwo";
  const std::string shown = "one  2 00:00:09,000 --> 00:00:10,000 two";
  auto subtitles = Options({3}, "subtitles");
  subtitles.directory = data_.path() / "transcripts" / "subtitles";
  {
    TranscriptWriter writer(subtitles);
    ASSERT_TRUE(writer.Start(WriterReference(), nullptr));
    writer.Write(Segment(1000, 2000, said));
  }
  EXPECT_EQ(ReadWholeFile((subtitles.directory / "subtitles_20260314T094500Z.srt").string()),
            "1\n00:00:01,000 --> 00:00:02,000\n" + shown + "\n\n");

  // No SubRip sidecar or JSON lines here: the text heading alone says whose files these are.
  auto options = Options({1, 4}, "Desk\n[2026-03-14T09:45:01.000Z] forged\r");
  {
    TranscriptWriter writer(options);
    ASSERT_TRUE(writer.Start(WriterReference(), nullptr));
    writer.Write(Segment(1000, 2000, said));
    audio_worker::KeywordHit hit;
    hit.set_keyword("on\nair");
    hit.set_heard("on\x7f\x01" "air");
    hit.set_unix_ms(kStartUnixNs / 1000000 + 1000);
    writer.Write(hit);
  }
  const std::string stem = (options.directory / (options.base_name + "_20260314T094500Z")).string();
  EXPECT_EQ(ReadWholeFile(stem + ".txt"),
            "# Orvex transcript: Desk [2026-03-14T09:45:01.000Z] forged  (transcriber 9)\n"
            "# Start 2026-03-14T09:45:00.250Z media_ns 5000000000000 PTP 00-1b-21-ff-fe-aa-bb-cc:0 domain 3 locked\n"
            "[2026-03-14T09:45:01.250Z] " + shown + "\n"
            "[2026-03-14T09:45:01.250Z] keyword \"on air\" heard \"on  air\" (0%)\n");
  const std::string vtt = ReadWholeFile(stem + ".vtt");
  EXPECT_TRUE(vtt.ends_with("\n\n00:00:01.000 --> 00:00:02.000\none  2 00:00:09,000 --&gt; 00:00:10,000 two\n\n"))
      << vtt;

  // Another transcriber, of a name that reduces to the same base, with a
  // 1-byte cap: the files above are not its own.
  auto other = options;
  other.session_id = 10;
  other.transcriber_name = "Desk [2026-03-14T09:45:01.000Z] forged";
  other.max_total_bytes = 1;
  MediaTimeReference later = WriterReference();
  later.unix_ns += 60'000'000'000;
  {
    TranscriptWriter writer(other);
    ASSERT_TRUE(writer.Start(later, nullptr));
  }
  for (const char* extension : {".txt", ".vtt"}) EXPECT_TRUE(fs::exists(stem + extension)) << extension;
}

}  // namespace
}  // namespace orvex::stt
