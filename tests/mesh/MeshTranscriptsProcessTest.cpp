// Party-line transcription across two real engines of a mesh in network
// namespaces, driven over python3-grpcio: one line shared by its mesh line
// uuid and transcribed on both cores (Silero, the tiny streaming transducer);
// Alice talks on A, Bob on B, each through an inbound L24 stream GStreamer
// feeds with an espeak-ng phrase. Each core's transcript file and stream hold
// both phrases once: its own talker's as spoken here, the other core's as
// pulled from there, never a segment sent back to the core that spoke it.
// Timing, speakers and files are judged, not words. On the quiet line the
// stream a core pulls still sends an empty event every refresh (the engines
// refresh every second here, 10 s by default).

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "mesh/MeshEngineFixture.h"
#include "support/FreePort.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using orvex::testing::OutputLines;
using orvex::testing::PythonClient;
using orvex::testing::ReadWholeFile;

constexpr const char* kClient = "mesh/mesh_stt_client.py";
constexpr const char* kUuid = "stage-transcribed";
constexpr int kSenderPort = 6150;  // in each core's namespace
const fs::path kSherpaLibrary = ORVEX_TEST_SHERPA_FOLDER "/libsherpa-onnx-c-api.so";

struct Phrase {
  std::int64_t start = 0, end = 0;  // 48 kHz samples of the speaker's file
};

struct Segment {
  std::string speaker;
  std::int64_t start_ns = 0, end_ns = 0;
  std::uint32_t session_id = 0;
  std::uint64_t segment_id = 0;
  int core = 0;
};

// Final segments as each stream printed them ("A" or "B").
std::vector<Segment> Segments(const std::string& out, const std::string& stream) {
  std::vector<Segment> segments;
  for (const auto& line : OutputLines(out, "EVENT " + stream + " SEGMENT ")) {
    std::istringstream in(line.substr(std::string("EVENT " + stream + " SEGMENT ").size()));
    Segment s;
    in >> s.speaker >> s.start_ns >> s.end_ns >> s.session_id >> s.segment_id >> s.core;
    segments.push_back(s);
  }
  return segments;
}

// The cue texts of every SubRip file of the core's party-line transcripts.
std::vector<std::string> Cues(RunningEngine& engine) {
  std::vector<std::string> texts;
  const fs::path folder = engine.data().path() / "transcripts" / "party-lines";
  if (!fs::exists(folder)) return texts;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().extension() != ".srt") continue;
    std::istringstream in(ReadWholeFile(entry.path().string()));
    for (std::string line; std::getline(in, line);)
      if (line.find(" --> ") != std::string::npos && std::getline(in, line)) texts.push_back(line);
  }
  return texts;
}

std::size_t CountStarting(const std::vector<std::string>& cues, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(cues.begin(), cues.end(), [&](const std::string& cue) { return cue.rfind(prefix, 0) == 0; }));
}

class MeshTranscripts : public MeshEngines {};

TEST_F(MeshTranscripts, EachCoreFilesTheOtherCoresTalkerOnceAndNeverGetsItsOwnBack) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  if (!fs::exists(kSherpaLibrary)) GTEST_SKIP() << "sherpa-onnx is not installed at " << kSherpaLibrary;
  if (!fs::exists(ORVEX_TEST_SILERO_MODEL)) GTEST_SKIP() << "no Silero model at " ORVEX_TEST_SILERO_MODEL;
  orvex::testing::TempFolder files;
  const fs::path tiny = files.path() / "tiny";
  const auto made = orvex::testing::RunShellCommand("/usr/bin/python3 " ORVEX_TEST_TINY_TRANSDUCER " " +
                                                    orvex::testing::ShellQuoted(tiny.string()));
  if (made.code != 0) GTEST_SKIP() << "python3-onnx could not build the model: " << made.err;
  launcher_ = {"/usr/bin/env", "ORVEX_MESH_PEER_REFRESH_MS=1000"};
  Make(2);
  if (IsSkipped()) return;
  for (auto& core : cores_) ASSERT_TRUE(core->engine().WaitAudioStarted()) << core->engine().Log();
  FormMesh();
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  const std::string socket[2] = {a.engine().data().file("grpc.sock"), b.engine().data().file("grpc.sock")};

  // Line 1 on A and line 2 on B: one line by its uuid, Alice talks on A, Bob on B.
  const char* speaker[2] = {"Alice", "Bob"};
  for (int i = 0; i < 2; ++i) {
    const auto added = PythonClient::Run(kClient, {"line", socket[i], std::to_string(i + 1), kUuid, speaker[i],
                                                   std::to_string(kSenderPort), ORVEX_TEST_SILERO_MODEL, tiny.string()},
                                         std::chrono::minutes(2));
    ASSERT_EQ(added.code, 0) << added.out << added.err << cores_[i]->engine().Log();
  }
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(cores_[i]->engine().WaitForLog("MeshPartyLines: party line " + std::to_string(i + 1) + " hears core " +
                                                   std::to_string(2 - i) + "'s members",
                                               kSettle))
        << LinesWith(cores_[i]->engine().Log(), "MeshPartyLines");

  const fs::path work = files.path() / "talk";
  fs::create_directories(work);
  const auto run = PythonClient::Run(kClient,
                                     {"talk", work.string(), socket[0], hub_->Name(0), std::to_string(kSenderPort),
                                      socket[1], hub_->Name(1), std::to_string(kSenderPort)},
                                     std::chrono::minutes(4));
  ASSERT_EQ(run.code, 0) << run.out << run.err << LinesWith(a.engine().Log(), "MeshTranscripts")
                         << LinesWith(b.engine().Log(), "MeshTranscripts");
  std::map<std::string, Phrase> phrases;
  for (const auto& line : OutputLines(run.out, "PHRASE ")) {
    std::istringstream in(line.substr(7));
    std::string name;
    Phrase phrase;
    in >> name >> phrase.start >> phrase.end;
    phrases[name] = phrase;
  }
  ASSERT_EQ(phrases.size(), 2u) << run.out;

  // Each stream: both phrases once, the own talker's from this core, the
  // other's with the core that spoke it, the same segment as there.
  std::map<std::string, std::vector<Segment>> streams{{"A", Segments(run.out, "A")}, {"B", Segments(run.out, "B")}};
  const std::map<std::string, int> spoke_on{{"Alice", 1}, {"Bob", 2}};
  std::map<std::string, std::map<std::string, Segment>> by_speaker;
  for (const auto& [name, segments] : streams) {
    ASSERT_EQ(segments.size(), 2u) << "stream " << name << "\n" << run.out;
    for (const auto& segment : segments) {
      ASSERT_TRUE(spoke_on.contains(segment.speaker)) << segment.speaker;
      EXPECT_EQ(segment.core, spoke_on.at(segment.speaker)) << "stream " << name << ": " << segment.speaker;
      EXPECT_FALSE(by_speaker[name].contains(segment.speaker)) << "stream " << name << " has " << segment.speaker << " twice";
      by_speaker[name][segment.speaker] = segment;
    }
  }
  const auto ns = [](std::int64_t samples) { return samples * 1'000'000'000 / 48000; };
  constexpr std::int64_t kSlackNs = 2 * 210'000'000 + 400'000'000;  // two frames with padding, the detector's onset
  for (const auto& [speaker_name, phrase] : phrases) {
    const Segment& here = by_speaker["A"][speaker_name];
    const Segment& there = by_speaker["B"][speaker_name];
    EXPECT_EQ(here.session_id, there.session_id) << speaker_name;
    EXPECT_EQ(here.segment_id, there.segment_id) << speaker_name;
    EXPECT_EQ(here.start_ns, there.start_ns) << speaker_name << ": the pulled copy keeps the speaker core's times";
    EXPECT_EQ(here.end_ns, there.end_ns) << speaker_name;
    EXPECT_LT(here.start_ns, here.end_ns);
    EXPECT_NEAR(static_cast<double>(here.end_ns - here.start_ns), static_cast<double>(ns(phrase.end - phrase.start)),
                static_cast<double>(kSlackNs))
        << speaker_name;
  }

  // The files: each core's holds one cue per phrase, attributed to its speaker.
  for (int i = 0; i < 2; ++i) {
    const auto cues = Cues(cores_[i]->engine());
    std::string all;
    for (const auto& cue : cues) all += cue + "\n";
    EXPECT_EQ(cues.size(), 2u) << "core " << i + 1 << ":\n" << all;
    EXPECT_EQ(CountStarting(cues, "Alice: "), 1u) << "core " << i + 1 << ":\n" << all;
    EXPECT_EQ(CountStarting(cues, "Bob: "), 1u) << "core " << i + 1 << ":\n" << all;
  }

  // The line is quiet now: the stream A pulls from B still says every
  // second that B is there, by which A tells a quiet line from a core gone
  // off the network (which ends no stream). Read for 5 s.
  const auto quiet = PythonClient::Run(kClient, {"quiet", socket[1], kUuid, "5"}, std::chrono::minutes(1));
  ASSERT_EQ(quiet.code, 0) << quiet.out << quiet.err;
  const auto empty = OutputLines(quiet.out, "EMPTY ");
  const auto gap = OutputLines(quiet.out, "GAP ");
  ASSERT_EQ(empty.size(), 1u) << quiet.out;
  ASSERT_EQ(gap.size(), 1u) << quiet.out;
  EXPECT_GE(std::stoi(empty[0].substr(6)), 3) << quiet.out;
  EXPECT_LT(std::stod(gap[0].substr(4)), 2.0) << quiet.out;
}

}  // namespace
