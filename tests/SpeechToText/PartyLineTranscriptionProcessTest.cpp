// Party-line transcription in the running engine, driven over grpc.sock by the
// python3-grpcio client: Alice and Bob talk in turn on a line through inbound
// L24 streams that GStreamer feeds with espeak-ng phrases; Silero cuts them,
// the tiny streaming transducer names them. Timing, speakers, the late
// subscriber's backlog and the transcript files are judged, not words. Then
// the refusals of unusable models and their end once a model is uploaded,
// a talker renamed while on the line, a reset that ends the line, and a
// talker whose damaged model is put right.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/FreePort.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

namespace party_line_transcription_process_test {

namespace fs = std::filesystem;
using orvex::testing::OutputLines;
using orvex::testing::PythonClient;
using orvex::testing::ReadWholeFile;
using orvex::testing::RunningEngine;
using orvex::testing::RunShellCommand;
using orvex::testing::ShellQuoted;
using orvex::testing::TempFolder;

const std::string kClient = "SpeechToText/partyline_client.py";
const fs::path kSherpaLibrary = ORVEX_TEST_SHERPA_FOLDER "/libsherpa-onnx-c-api.so";

struct Phrase {
  std::string speaker;
  std::int64_t start = 0, end = 0;  // 48 kHz samples of the common timeline
};

struct Segment {
  std::string speaker;
  std::int64_t start_ns = 0, end_ns = 0;
  std::uint32_t session_id = 0;
  std::uint64_t segment_id = 0;
};

struct Status {
  std::string state;
  int active = 0;
};

struct Stream {
  std::vector<Segment> segments;
  std::vector<Status> statuses;
  std::vector<std::string> order;  // "segment" or "status", as received
};

Stream Parse(const std::string& out, const std::string& name) {
  Stream stream;
  for (const auto& line : OutputLines(out, "EVENT " + name + " ")) {
    std::istringstream in(line.substr(7 + name.size()));
    std::string kind;
    in >> kind;
    if (kind == "STATUS") {
      Status status;
      in >> status.state >> status.active;
      stream.statuses.push_back(status);
      stream.order.push_back("status");
    } else {
      Segment segment;
      in >> segment.speaker >> segment.start_ns >> segment.end_ns >> segment.session_id >> segment.segment_id;
      stream.segments.push_back(segment);
      stream.order.push_back("segment");
    }
  }
  return stream;
}

std::vector<fs::path> Files(const fs::path& folder, const std::string& extension) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == extension) found.push_back(entry.path());
  std::sort(found.begin(), found.end());
  return found;
}

// The text lines that follow each cue's time line.
std::vector<std::string> CueTexts(const fs::path& file) {
  std::vector<std::string> texts;
  std::istringstream in(ReadWholeFile(file.string()));
  for (std::string line; std::getline(in, line);) {
    if (line.find(" --> ") == std::string::npos) continue;
    if (std::getline(in, line)) texts.push_back(line);
  }
  return texts;
}

std::vector<std::string> SpeechEnvironment() {
  return {"/usr/bin/env", "ORVEX_WHISPER_LIBRARY=" ORVEX_TEST_STANDIN_WHISPER};
}

class PartyLineTranscriptionProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(PythonClient::Prepare(), "");
    if (!fs::exists(kSherpaLibrary)) GTEST_SKIP() << "sherpa-onnx is not installed at " << kSherpaLibrary;
    if (!fs::exists(ORVEX_TEST_SILERO_MODEL)) GTEST_SKIP() << "no Silero model at " ORVEX_TEST_SILERO_MODEL;
    const auto made = RunShellCommand("/usr/bin/python3 " ORVEX_TEST_TINY_TRANSDUCER " " +
                                      ShellQuoted((files_.path() / "tiny").string()));
    if (made.code != 0) GTEST_SKIP() << "python3-onnx could not build the model: " << made.err;
    fs::copy_file(ORVEX_TEST_SILERO_MODEL, files_.path() / "silero_vad.onnx");
  }
  fs::path Tiny() const { return files_.path() / "tiny"; }
  TempFolder files_;
};

TEST_F(PartyLineTranscriptionProcessTest, AliceAndBobInTurnAreTranscribedNamedKeptAndWritten) {
  RunningEngine engine("", "", SpeechEnvironment());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  // Files of this line from earlier: one ten days old goes, someone else's
  // stays, and so does a set of another line whose label gave the same name
  // ("Stage!", line 2), as its sidecar says.
  const fs::path folder = engine.data().path() / "transcripts" / "party-lines" / "Stage";
  fs::create_directories(folder);
  const fs::path old_file = folder / "Stage_20200101T000000Z.srt";
  const fs::path other_file = folder / "notes.txt";
  const fs::path other_line = folder / "Stage_20200102T000000Z.srt";
  const fs::path other_sidecar = folder / "Stage_20200102T000000Z.srt.time.json";
  std::ofstream(old_file) << "1\n00:00:00,000 --> 00:00:01,000\nold\n";
  std::ofstream(other_file) << "keep\n";
  std::ofstream(other_line) << "1\n00:00:00,000 --> 00:00:01,000\nline 2\n";
  std::ofstream(other_sidecar) << R"({"file":"Stage_20200102T000000Z.srt","session_id":2,"transcriber":"Stage!"})";
  for (const auto& file : {old_file, other_file, other_line, other_sidecar})
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * 10));
  const fs::path work = files_.path() / "turns";
  fs::create_directories(work);

  const auto run = PythonClient::Run(
      kClient, {"turns", engine.data().file("grpc.sock"), work.string(), (files_.path() / "silero_vad.onnx").string(),
                Tiny().string(), std::to_string(orvex::testing::FreePort(SOCK_DGRAM)),
                std::to_string(orvex::testing::FreePort(SOCK_DGRAM))},
      std::chrono::minutes(4));
  ASSERT_EQ(run.code, 0) << run.out << run.err << engine.Log();

  std::vector<Phrase> phrases;
  for (const auto& line : OutputLines(run.out, "PHRASE ")) {
    std::istringstream in(line.substr(7));
    Phrase phrase;
    in >> phrase.speaker >> phrase.start >> phrase.end;
    phrases.push_back(phrase);
  }
  ASSERT_EQ(phrases.size(), 4u) << run.out;
  const Stream live = Parse(run.out, "live");
  const Stream late = Parse(run.out, "late");

  // One final segment per phrase, named for the speaker whose phrase lies there.
  ASSERT_EQ(live.segments.size(), phrases.size()) << run.out << engine.Log();
  for (std::size_t i = 0; i < phrases.size(); ++i)
    EXPECT_EQ(live.segments[i].speaker, phrases[i].speaker) << "phrase " << i << "\n" << run.out;
  // Spacing as spoken, within a 10 ms frame plus the 200 ms padding, for each
  // speaker's own stream; the two senders start apart by their processes'
  // start, so across speakers only the order is held, to a second.
  constexpr std::int64_t kSlackNs = 210'000'000;
  constexpr std::int64_t kOnsetNs = 400'000'000;  // the detector's onset: shortest speech and padding
  const auto ns = [](std::int64_t samples) { return samples * 1'000'000'000 / 48000; };
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const bool same = phrases[i].speaker == phrases[j].speaker;
      const std::int64_t slack = same ? kSlackNs : 1'000'000'000;
      EXPECT_NEAR(static_cast<double>(live.segments[i].end_ns - live.segments[j].end_ns),
                  static_cast<double>(ns(phrases[i].end - phrases[j].end)), static_cast<double>(slack))
          << "phrases " << j << " and " << i << "\n" << run.out;
      EXPECT_NEAR(static_cast<double>(live.segments[i].start_ns - live.segments[j].end_ns),
                  static_cast<double>(ns(phrases[i].start - phrases[j].end)), static_cast<double>(slack + kOnsetNs))
          << "phrases " << j << " and " << i;
    }
    EXPECT_LT(live.segments[i].start_ns, live.segments[i].end_ns);
    // Each lies within its own phrase and the padding, not in a silence.
    EXPECT_NEAR(static_cast<double>(live.segments[i].end_ns - live.segments[i].start_ns),
                static_cast<double>(ns(phrases[i].end - phrases[i].start)), static_cast<double>(2 * kSlackNs + kOnsetNs))
        << "phrase " << i;
  }
  EXPECT_GE(live.segments[0].session_id, 1u << 30);
  EXPECT_NE(live.segments[2].session_id, live.segments[0].session_id) << "the formats change started new talkers";

  // READY, TRANSCRIBING with both talkers, and READY once they left.
  ASSERT_FALSE(live.statuses.empty());
  EXPECT_EQ(live.statuses.front().state, "READY");
  EXPECT_TRUE(std::any_of(live.statuses.begin(), live.statuses.end(),
                          [](const Status& s) { return s.state == "TRANSCRIBING" && s.active == 2; }));
  EXPECT_EQ(live.statuses.back().state, "READY");
  EXPECT_EQ(live.statuses.back().active, 0);
  EXPECT_EQ(live.order.back(), "status");

  // The late subscriber: its status, the same four segments in order, then
  // the live READY; none lost, none twice.
  ASSERT_EQ(late.segments.size(), live.segments.size()) << run.out;
  for (std::size_t i = 0; i < late.segments.size(); ++i) {
    EXPECT_EQ(late.segments[i].segment_id, live.segments[i].segment_id);
    EXPECT_EQ(late.segments[i].session_id, live.segments[i].session_id);
    EXPECT_EQ(late.segments[i].start_ns, live.segments[i].start_ns);
  }
  ASSERT_GE(late.order.size(), 6u);
  EXPECT_EQ(late.order.front(), "status");
  EXPECT_EQ(late.order.back(), "status");
  EXPECT_EQ(late.statuses.back().state, "READY");

  // The files: two sets (the formats change started the second, with text),
  // a cue per segment that ffmpeg reads, each named for its speaker.
  EXPECT_FALSE(fs::exists(old_file)) << "retention_days 3 keeps no ten-day-old transcript";
  EXPECT_TRUE(fs::exists(other_file));
  EXPECT_TRUE(fs::exists(other_line)) << "line 2's transcript is not line 1's to remove";
  EXPECT_TRUE(fs::exists(other_sidecar));
  fs::remove(other_line);
  fs::remove(other_sidecar);
  const auto srt = Files(folder, ".srt");
  const auto vtt = Files(folder, ".vtt");
  ASSERT_EQ(srt.size(), 2u);
  ASSERT_EQ(vtt.size(), 2u);
  EXPECT_EQ(Files(folder, ".txt").size(), 2u) << "the second set's text beside notes.txt";
  for (const auto* set : {&srt, &vtt}) {
    for (std::size_t k = 0; k < 2; ++k) {
      const fs::path& file = (*set)[k];
      const auto probe = RunShellCommand("ffprobe -v error -show_entries packet=pts_time,duration_time -of csv=p=0 " +
                                         ShellQuoted(file.string()));
      EXPECT_EQ(probe.code, 0) << probe.err;
      EXPECT_EQ(OutputLines(probe.out, "").size(), 2u) << file << ": " << probe.out << ReadWholeFile(file.string());
      const auto texts = CueTexts(file);
      ASSERT_EQ(texts.size(), 2u) << file;
      EXPECT_EQ(texts[0].rfind(phrases[2 * k].speaker + ": ", 0), 0u) << texts[0];
      EXPECT_EQ(texts[1].rfind(phrases[2 * k + 1].speaker + ": ", 0), 0u) << texts[1];
    }
  }
  EXPECT_EQ(CueTexts(srt[0])[0].rfind("Alice: ", 0), 0u);
  EXPECT_EQ(ReadWholeFile(srt[0].string()).find("00:00:00,000 --> 00:00:00,000"), std::string::npos)
      << "the first cue keeps its length";
}

TEST_F(PartyLineTranscriptionProcessTest, UnusableModelsAreRefusedUntilOneIsUploaded) {
  RunningEngine engine("", "", SpeechEnvironment());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const fs::path whisper = files_.path() / "ggml-standin.bin";
  {
    std::ofstream out(whisper, std::ios::binary);
    out << "lmgg";
    for (int i = 0; i < 20000; ++i) out << static_cast<char>(i * 7);
  }
  const auto run = PythonClient::RunCommand(kClient, engine.data().file("grpc.sock"),
                                            {"errors", whisper.string(), Tiny().string(), engine.data().path().string()});
  ASSERT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  const auto statuses = OutputLines(run.out, "STATUS ");
  ASSERT_GE(statuses.size(), 3u) << run.out;
  EXPECT_EQ(statuses[0], "STATUS ERROR party lines need a real-time (streaming sherpa-onnx) model");
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "STATUS ERROR model later is not installed on this core"),
            statuses.end());
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "STATUS ERROR the speech threshold goes from 0 to 1"),
            statuses.end());
  const auto tokens = fs::file_size(Tiny() / "tokens.txt");
  EXPECT_NE(std::find(statuses.begin(), statuses.end(),
                      "STATUS ERROR model cut can't be used: tokens.txt is 4 bytes, expected " + std::to_string(tokens)),
            statuses.end())
      << run.out;
  EXPECT_EQ(statuses.back(), "STATUS READY ");
  EXPECT_FALSE(OutputLines(run.out, "SERVING").empty());
  // The line's settings are stored with it and transcribe again after a restart.
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] { return ReadWholeFile(engine.data().file("default.config.json")).find("\"later\"") != std::string::npos; },
      std::chrono::seconds(10)));
  engine.Restart();
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto after = PythonClient::RunCommand(kClient, engine.data().file("grpc.sock"), {"line", "2"});
  EXPECT_EQ(OutputLines(after.out, "MODEL "), std::vector<std::string>{"MODEL later"}) << after.out << after.err;
  EXPECT_EQ(OutputLines(after.out, "STATUS "), std::vector<std::string>{"STATUS READY "}) << after.out;
  // The line holds its model as a transcriber would: listed as its user,
  // and not deleted from under it.
  EXPECT_EQ(OutputLines(after.out, "USED_BY "), std::vector<std::string>{"USED_BY 2"}) << after.out;
  EXPECT_EQ(OutputLines(after.out, "DELETE "), std::vector<std::string>{"DELETE 3 later is used by party line Desk"})
      << after.out;
  EXPECT_TRUE(engine.WaitForLog("DeleteSpeechModel later: later is used by party line Desk", std::chrono::seconds(5))) << engine.Log();
  EXPECT_TRUE(fs::exists(engine.data().path() / "speech-models" / "later"));
}

// A channel relabelled while it talks on the line (a desk handed to the next
// operator) names its next segments by its new label, not the one it had
// when it joined.
TEST_F(PartyLineTranscriptionProcessTest, ATalkerRelabelledOnTheLineIsNamedAnew) {
  RunningEngine engine("", "", SpeechEnvironment());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto run = PythonClient::RunCommand(kClient, engine.data().file("grpc.sock"), {"renamed", Tiny().string()});
  ASSERT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  const auto speakers = OutputLines(run.out, "SPEAKER ");
  ASSERT_FALSE(speakers.empty()) << run.out;
  EXPECT_EQ(speakers.front(), "SPEAKER Alice") << run.out;
  EXPECT_EQ(speakers.back(), "SPEAKER Carol") << run.out;
  // The line was renamed "Studio" while it saved: what followed is written
  // under its new name, headed with it.
  const fs::path lines = engine.data().path() / "transcripts" / "party-lines";
  ASSERT_TRUE(fs::is_directory(lines / "Studio")) << "the renamed line writes under its new name";
  const auto studio = Files(lines / "Studio", ".txt");
  ASSERT_EQ(studio.size(), 1u);
  const std::string text = ReadWholeFile(studio[0].string());
  EXPECT_EQ(text.rfind("# Orvex transcript: Studio (transcriber 1)\n", 0), 0u) << text;
  EXPECT_NE(text.find("] Carol: "), std::string::npos) << text;
}

// A reset of the engine ends the line it was transcribing: the line's
// follower is told it is off, not left with the transcribing it was told last.
TEST_F(PartyLineTranscriptionProcessTest, AResetTellsTheLineItTranscribedIsOff) {
  RunningEngine engine("", "", SpeechEnvironment());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto run = PythonClient::RunCommand(kClient, engine.data().file("grpc.sock"), {"reset", Tiny().string()});
  ASSERT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  const auto statuses = OutputLines(run.out, "STATUS ");
  ASSERT_FALSE(statuses.empty()) << run.out;
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "STATUS TRANSCRIBING 1"), 1) << run.out;
  EXPECT_EQ(statuses.back(), "STATUS OFF 0") << run.out;
  EXPECT_EQ(OutputLines(run.out, "LINES "), std::vector<std::string>{"LINES 0"}) << run.out;
}

// A talker whose transcriber could not load the line's model (a file damaged
// on disk) is started anew once the file is put back: the line transcribes
// again while the talker stays on it, rather than keep the error it had.
TEST_F(PartyLineTranscriptionProcessTest, ATalkerOfAModelPutRightTranscribesAgain) {
  RunningEngine engine("", "", SpeechEnvironment());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto run = PythonClient::RunCommand(kClient, engine.data().file("grpc.sock"),
                                            {"repaired", Tiny().string(), engine.data().path().string()});
  ASSERT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  const auto statuses = OutputLines(run.out, "STATUS ");
  ASSERT_FALSE(statuses.empty()) << run.out;
  const std::string damage = "model tiny can't be used: encoder-tiny.onnx does not match its SHA-256; it was "
                             "corrupted or changed";
  EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [&](const std::string& status) {
    return status.rfind("STATUS ERROR ", 0) == 0 && status.ends_with(damage);
  })) << run.out;
  EXPECT_EQ(statuses.back(), "STATUS TRANSCRIBING 1 ") << run.out;
  const auto segments = OutputLines(run.out, "SEGMENTS ");
  ASSERT_EQ(segments.size(), 1u) << run.out;
  EXPECT_NE(segments[0], "SEGMENTS 0") << run.out;
}

}  // namespace party_line_transcription_process_test
