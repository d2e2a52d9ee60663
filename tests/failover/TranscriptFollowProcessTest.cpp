// A failover group's standby following its active's transcriber, on engines
// in network namespaces driven over python3-grpcio: a Whisper transcriber
// (the stand-in library) on A hears espeak-ng phrases GStreamer sends inside
// A's namespace. B copies the model it needs from A, once, while the link is
// held slow; A's final segments reach B's backlog of recent transcripts; A
// restarted, B's follower starts over once and its backlog holds only what A
// kept since.

#include <filesystem>
#include <fstream>
#include <map>

#include "mesh/MeshEngineFixture.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvex::testing::OutputLines;
using orvex::testing::PythonClient;
using orvex::testing::RunShellCommand;
using orvex::testing::ShellQuoted;

constexpr const char* kClient = "mesh/mesh_follow_client.py";
constexpr const char* kSpeechClient = "SpeechToText/speech_client.py";
constexpr int kSenderPort = 6160;  // in A's namespace
const fs::path kSherpaLibrary = ORVEX_TEST_SHERPA_FOLDER "/libsherpa-onnx-c-api.so";
constexpr std::size_t kModelBytes = 32u << 20;
const std::string kFollowing = "FailoverMonitor: following core 1's transcripts from ";
const std::string kCopying = "FailoverMonitor: copying speech model whisper-standin from core 1";

std::string Socket(Core& core) { return core.engine().data().file("grpc.sock"); }

// The final segments of the last five minutes, as a later subscriber gets them first.
std::vector<std::string> Backlog(Core& core) {
  return OutputLines(PythonClient::RunCommand(kSpeechClient, Socket(core), {"backlog", "300"}).out, "SEGMENT 1 ");
}

// The core's line of the model's file: "MODEL <id> <state> <file> <sha256> <size>".
std::string ModelLine(Core& core, const std::string& model_id) {
  for (const auto& line : OutputLines(PythonClient::RunCommand(kSpeechClient, Socket(core), {"models"}).out,
                                      "MODEL " + model_id + " "))
    return line;
  return {};
}

bool AllSay(const std::vector<std::string>& segments, const std::string& text) {
  for (const auto& segment : segments)
    if (!segment.ends_with(" " + text)) return false;
  return true;
}

// Each transcript file of the core by its path in the transcripts folder, with its bytes.
std::map<std::string, std::string> TranscriptFiles(Core& core) {
  std::map<std::string, std::string> files;
  const fs::path folder = core.engine().data().path() / "transcripts";
  std::error_code error;
  for (auto entry = fs::recursive_directory_iterator(folder, error); !error && entry != fs::recursive_directory_iterator();
       entry.increment(error))
    if (entry->is_regular_file())
      files[entry->path().lexically_relative(folder).string()] = orvex::testing::ReadWholeFile(entry->path().string());
  return files;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

class TranscriptFollow : public MeshEngines {
 protected:
  // The stand-in Whisper model: ggml's magic bytes, then filler.
  fs::path WhisperModel() {
    const fs::path path = files_.path() / "ggml-standin.bin";
    std::ofstream out(path, std::ios::binary);
    out << "lmgg";
    std::string filler(1 << 20, '\0');
    for (std::size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<char>(i * 7 + i / 4096);
    for (std::size_t written = 4; written < kModelBytes; written += filler.size()) out << filler;
    return path;
  }
  // What the stand-in transcribes every segment as, read by each engine at its start.
  void SetText(const std::string& text) { std::ofstream(files_.file("text")) << text; }
  // A's final segments until there are two, then B's backlog equal to A's.
  void SpeakAndFollow(const std::string& text, const std::string& step) {
    Core& a = *cores_[0];
    Core& b = *cores_[1];
    const fs::path folder = files_.path() / step;
    fs::create_directories(folder);
    const auto said = PythonClient::Run(
        kClient, {"say", Socket(a), hub_->Name(0), std::to_string(kSenderPort), folder.string()}, 3min);
    ASSERT_EQ(OutputLines(said.out, "PHRASES"), std::vector<std::string>{"PHRASES 2"})
        << said.out << said.err << LinesWith(a.engine().Log(), "ranscri");
    std::vector<std::string> on_a;
    ASSERT_TRUE(WaitUntil([&] { return (on_a = Backlog(a)).size() >= 2; }, 30s))
        << step << ": A kept\n" << Joined(on_a) << LinesWith(a.engine().Log(), "ranscri");
    EXPECT_EQ(on_a.size(), 2u) << step << "\n" << Joined(on_a);
    EXPECT_TRUE(AllSay(on_a, text)) << step << "\n" << Joined(on_a);
    std::vector<std::string> on_b;
    EXPECT_TRUE(WaitUntil([&] { return (on_b = Backlog(b)) == on_a; }, 30s))
        << step << ": A kept\n" << Joined(on_a) << "B holds\n" << Joined(on_b)
        << LinesWith(b.engine().Log(), "transcripts");
  }

  orvex::testing::TempFolder files_;
};

TEST_F(TranscriptFollow, TheStandbyCopiesTheModelOnceFollowsTheSegmentsAndStartsOverOnceAfterARestart) {
  if (!fs::exists(kSherpaLibrary)) GTEST_SKIP() << "sherpa-onnx is not installed at " << kSherpaLibrary;
  if (!fs::exists(ORVEX_TEST_SILERO_MODEL)) GTEST_SKIP() << "no Silero model at " ORVEX_TEST_SILERO_MODEL;
  SetText("stand by for cue one");
  launcher_ = {"/bin/sh", "-c",
               "exec /usr/bin/env ORVEX_WHISPER_LIBRARY=" ORVEX_TEST_STANDIN_WHISPER " STANDIN_WHISPER_TEXT=\"$(cat " +
                   ShellQuoted(files_.file("text")) + ")\" \"$@\"",
               "sh"};
  // A long hold: B never takes over while A restarts.
  MakeGroup("follow", "", {}, 60000);
  if (IsSkipped() || HasFatalFailure()) return;
  Core& a = *cores_[0];
  Core& b = *cores_[1];

  // B's link from A's gRPC port held near 1.5 MB/s: the model's copy outlasts
  // a fetch period, and the next fetch finds it running.
  const std::string slow = "ip netns exec " + hub_->Name(1) + " nft ";
  ASSERT_EQ(RunShellCommand(slow + ShellQuoted("add table inet slow; add chain inet slow in { type filter hook input "
                                               "priority 0; }; add rule inet slow in ip saddr " +
                                               NamespaceHub::Address(0) + " tcp sport " +
                                               std::to_string(a.engine().port()) +
                                               " limit rate over 1500 kbytes/second drop") +
                            " 2>&1")
                .code,
            0);
  const fs::path model = WhisperModel();
  const auto added = PythonClient::Run(
      kClient, {"transcriber", Socket(a), ORVEX_TEST_SILERO_MODEL, model.string(), std::to_string(kSenderPort)});
  ASSERT_EQ(added.code, 0) << added.out << added.err << a.engine().Log();
  const std::string on_a = ModelLine(a, "whisper-standin");
  ASSERT_NE(on_a, "");
  EXPECT_NE(on_a.find(" " + RunShellCommand("sha256sum " + ShellQuoted(model.string())).out.substr(0, 64) + " "),
            std::string::npos)
      << on_a;
  // Asked again while the copy runs, the engine starts no second transfer:
  // that would be refused as already being transferred, and warned about.
  EXPECT_GE(b.engine().WaitForLogCount(kCopying, 2, 60s), 2u)
      << LinesWith(b.engine().Log(), "speech model");
  EXPECT_NE(ModelLine(b, "whisper-standin"), on_a) << "the copy ended within a fetch period";
  RunShellCommand(slow + "delete table inet slow");
  std::string on_b;
  EXPECT_TRUE(WaitUntil([&] { return (on_b = ModelLine(b, "whisper-standin")) == on_a; }, 60s))
      << "A: " << on_a << "\nB: " << on_b << "\n" << LinesWith(b.engine().Log(), "peech model");
  EXPECT_EQ(LinesWith(b.engine().LogThroughMarker(), "couldn't copy speech model"), "");

  SpeakAndFollow("stand by for cue one", "before");
  if (HasFatalFailure()) return;
  // The transcriber's SubRip file comes along whole.
  std::map<std::string, std::string> files_a;
  EXPECT_TRUE(WaitUntil([&] { return !(files_a = TranscriptFiles(a)).empty() && TranscriptFiles(b) == files_a; }, 30s))
      << files_a.size() << " file(s) on A, " << TranscriptFiles(b).size() << " on B";
  EXPECT_EQ(b.engine().CountInLog(kFollowing), 1u) << LinesWith(b.engine().Log(), "transcripts");

  // A restarted keeps its transcriber (stored) but not its journal: B starts over.
  ASSERT_TRUE(WaitUntil(
      [&] { return orvex::testing::ReadWholeFile(a.engine().data().file("default.config.json")).find("whisper-standin") !=
                   std::string::npos; },
      20s))
      << "A did not store its transcriber";
  SetText("after the restart");
  a.Restart();
  ASSERT_TRUE(a.engine().WaitAudioStarted()) << a.engine().Log();
  ASSERT_GE(b.engine().WaitForLogCount(kFollowing, 2, 60s), 2u)
      << LinesWith(b.engine().Log(), "transcripts");
  std::vector<std::string> cleared;
  EXPECT_TRUE(WaitUntil([&] { return (cleared = Backlog(b)).empty(); }, 10s)) << Joined(cleared);
  SpeakAndFollow("after the restart", "after");
  EXPECT_EQ(b.engine().CountInLog(kFollowing), 2u) << LinesWith(b.engine().Log(), "transcripts");
}

}  // namespace
