// A standby copying its active's recording while it is written: engines A,
// B and C in network namespaces on mutual TLS, A the active of core 1's
// group (set by a python3-grpcio client) with B as its standby and C its
// witness. A records a GStreamer L24 tone into a folder of the same path on both
// (each engine sees its own copy of it through its namespace's /etc); each
// pass B's ".partial" copy matches A's file beyond the header, and after the
// stop B holds the same file under its final name, the link held near 1 MB/s
// by nftables and cut for a while (the error logged once, copying resumed
// once healed). A's transcript files are copied and extended in place, their
// times kept. A killed in the middle of a range leaves B a matching prefix
// that takes the final name only when A, restarted, shows the whole file, or
// at B's take-over, where the kept copy's header is made to agree with it and
// the recording's time sidecar is the one A last wrote (followed whole while
// A wrote it: a pause and resume adds a reference).

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "mesh/MeshAudioFixture.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/UpdateSigning.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using orvex::testing::OutputLines;

constexpr std::int64_t kRecordingId = 52;
constexpr std::uint32_t kToneSession = 61;
constexpr int kTonePort = 5004;  // in A's namespace
// Beyond the WAV header, whose sizes the recorder rewrites as it goes.
constexpr std::size_t kHeaderAside = 4096;

// The files of the folder with their sizes, for failure messages.
std::string Listing(const fs::path& folder) {
  std::string out = folder.string() + ":";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error))
    out += " " + entry.path().filename().string() + "=" + std::to_string(entry.file_size(error));
  return out + "\n";
}

std::uintmax_t SizeOf(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

// Where the data chunk of a WAV file begins; 0 when its first 64 KiB hold none.
std::size_t DataChunkAt(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::string head(65536, '\0');
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(file.gcount()));
  if (head.size() < 12 || head.compare(0, 4, "RIFF") != 0) return 0;
  for (std::size_t at = 12; at + 8 <= head.size();) {
    if (head.compare(at, 4, "data") == 0) return at;
    std::uint32_t size = 0;
    for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(head[at + 4 + static_cast<std::size_t>(i)]);
    at += 8 + size + (size & 1u);
  }
  return 0;
}

// Bytes [from, from + count) of the file.
std::string Slice(const fs::path& path, std::size_t from, std::size_t count) {
  std::ifstream file(path, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(from));
  std::string bytes(count, '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  return bytes;
}

class Replication : public MeshEngines {
 protected:
  void TearDown() override {
    sender_.reset();
    cores_.clear();
  }
  // The recording folder as this process sees engine i's.
  fs::path FolderOf(int i) const { return folders_.Own(*hub_, i); }
  audio_worker::AudioActionStatus Control(bool start) {
    grpc::ClientContext context;
    CallDeadline(context);
    if (start) {
      audio_worker::StartAudioRecordingRequest request;
      request.add_recording_id(kRecordingId);
      audio_worker::StartAudioRecordingResponse response;
      recordings_->StartAudioRecording(&context, request, &response);
      return response.status_size() == 1 ? response.status(0) : audio_worker::AUDIO_ACTION_STATUS_INVALID;
    }
    audio_worker::StopAudioRecordingRequest request;
    request.add_recording_id(kRecordingId);
    audio_worker::StopAudioRecordingResponse response;
    recordings_->StopAudioRecording(&context, request, &response);
    return response.status_size() == 1 ? response.status(0) : audio_worker::AUDIO_ACTION_STATUS_INVALID;
  }
  // A pause and a resume of A's recording: its time sidecar takes a second reference.
  void PauseAndResume() {
    {
      grpc::ClientContext context;
      CallDeadline(context);
      audio_worker::PauseAudioRecordingRequest request;
      request.add_recording_id(kRecordingId);
      audio_worker::PauseAudioRecordingResponse response;
      ASSERT_TRUE(recordings_->PauseAudioRecording(&context, request, &response).ok());
      ASSERT_EQ(response.status_size(), 1);
      ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    }
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::ResumeAudioRecordingRequest request;
    request.add_recording_id(kRecordingId);
    audio_worker::ResumeAudioRecordingResponse response;
    ASSERT_TRUE(recordings_->ResumeAudioRecording(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  // GStreamer's 440 Hz sine (no whole number of samples a period, so no
  // stretch of the file repeats another), L24 RTP from A's own host into an
  // inbound stream of A whose two channels the recording takes.
  void RecordTone() {
    Audio audio(cores_[0]->engine());
    const std::string a = NamespaceHub::Address(0);
    ASSERT_EQ(audio.AddInbound(kToneSession, a, kTonePort, 2, false), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    sender_ = std::make_unique<orvex::testing::ChildProcess>(kIp, GstToneSenderArgs(hub_->Name(0), 440, a, kTonePort));
    // Held until the stream's media clock offset is known (GStreamer names no
    // grandmaster: a few seconds); recorded from then on.
    ASSERT_TRUE(cores_[0]->engine().WaitForLog(
        "InboundStream[" + std::to_string(kToneSession) + "] source=" + a + ":" + std::to_string(kTonePort) +
            " media clock offset",
        30s))
        << LinesWith(cores_[0]->engine().Log(), "InboundStream") << sender_->err();
    grpc::ClientContext route_context;
    CallDeadline(route_context);
    audio_worker::AddInboundChannelsToAudioRecordingRequest route;
    route.set_recording_id(kRecordingId);
    for (const int index : {0, 1}) {
      auto& association = *route.add_channel_associations();
      association.mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_INBOUND_CHANNEL);
      association.mutable_source_channel()->set_session_id(kToneSession);
      association.mutable_source_channel()->set_channel_index(index);
      association.set_recording_channel_index(index);
    }
    audio_worker::AddInboundChannelsToAudioRecordingResponse routed;
    ASSERT_TRUE(recordings_->AddInboundChannelsToAudioRecording(&route_context, route, &routed).ok());
    ASSERT_EQ(routed.status_size(), 2);
    for (const int status : routed.status()) EXPECT_EQ(status, audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  std::string CurrentFile() { return RecordingStatus(*recordings_, kRecordingId).current_file_path(); }

  // nftables rules in A's namespace on what B sends to or receives from A's
  // gRPC port (the port B copies through; Raft passes), in a table of that name.
  void RuleOnB(const std::string& table, const std::string& in, const std::string& out) {
    const std::string b = NamespaceHub::Address(1), port = std::to_string(cores_[0]->engine().port());
    std::string rules = "add table inet " + table + "; ";
    for (const auto& [hook, rule] : {std::pair{"input", in}, std::pair{"output", out}}) {
      if (rule.empty()) continue;
      rules += std::string("add chain inet ") + table + " " + hook + " { type filter hook " + hook +
               " priority 0; policy accept; }; add rule inet " + table + " " + hook + " " +
               (hook[0] == 'i' ? "ip saddr " + b + " tcp dport " : "ip daddr " + b + " tcp sport ") + port + " " +
               rule + "; ";
    }
    const auto done = orvex::testing::RunShellCommand("ip netns exec " + hub_->Name(0) + " nft '" + rules + "' 2>&1");
    ASSERT_EQ(done.code, 0) << rules << ": " << done.out;
  }
  // What A sends B, near that many bytes a second.
  void Throttle(int kbytes_per_second) {
    RuleOnB("throttle", "", "limit rate over " + std::to_string(kbytes_per_second) + " kbytes/second drop");
  }
  // B's calls to A refused at once (a reset), A's answers dropped.
  void Cut() { RuleOnB("cut", "reject with tcp reset", ""); }
  void Lift(const std::string& table) {
    orvex::testing::RunShellCommand("ip netns exec " + hub_->Name(0) + " nft delete table inet " + table + " 2>&1");
  }
  // A recording's file: its path relative to the recording folder, and as
  // this process sees A's file, B's copy and B's copy in progress.
  struct Take {
    fs::path name, original, final_copy, partial;
  };
  // Records the tone on A into a WAV file from now on (with its time sidecar
  // when asked), in the shared folder or the one within it named.
  Take StartRecording(bool time_reference = false, const std::string& within = "") {
    Core& a = *cores_[0];
    EXPECT_TRUE(a.engine().WaitForLog("AudioRecordingManager enabled successfully", 20s)) << a.engine().Log();
    recordings_ = audio_worker::AudioRecordingService::NewStub(a.engine().Channel());
    EXPECT_EQ(AddWavRecording(*recordings_, kRecordingId, "Standby Take",
                              (within.empty() ? folders_.Shared() : folders_.Shared() / within).string() +
                                  "/{RecordingName}-{RecordingId}",
                              time_reference),
              audio_worker::AUDIO_ACTION_STATUS_SUCCESS)
        << LinesWith(a.engine().Log(), "AudioRecordingManager");
    RecordTone();
    if (::testing::Test::HasFailure()) return {};
    // B copies only once A's configuration copy names the folder.
    EXPECT_TRUE(WaitUntil([&] { return !a.State().cores().at(1).configuration().empty(); }, kSettle));
    EXPECT_EQ(Control(true), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    EXPECT_TRUE(WaitUntil([&] { return !CurrentFile().empty(); }, 20s));
    // The recording's folder, then its file: a path relative to the folder both engines see.
    const fs::path name = fs::path(CurrentFile()).lexically_relative(folders_.Shared());
    EXPECT_FALSE(name.empty() || *name.begin() == "..") << CurrentFile();
    return {name, FolderOf(0) / name, FolderOf(1) / name, FolderOf(1) / (name.string() + ".partial")};
  }
  // B's ".partial" copy of the file, past the header, is A's file over its length.
  void ExpectPrefix(const fs::path& name, const std::string& when) {
    const fs::path partial = FolderOf(1) / (name.string() + ".partial");
    const std::uintmax_t held = SizeOf(partial);
    ASSERT_GT(held, kHeaderAside) << when;
    const std::string copied = Slice(partial, kHeaderAside, held - kHeaderAside);
    EXPECT_EQ(copied, Slice(FolderOf(0) / name, kHeaderAside, held - kHeaderAside)) << when;
    EXPECT_NE(copied.find_first_not_of(copied.front()), std::string::npos) << "the tone is recorded";
  }
  // So far (to wait on), or up to a marker (to judge absent or count).
  std::string CopyErrors(bool through_marker = false) {
    auto& engine = cores_[1]->engine();
    return LinesWith(through_marker ? engine.LogThroughMarker() : engine.Log(),
                     "couldn't copy every recording from core 1");
  }

  NamespaceFolders folders_{"orvex-replication-"};
  std::unique_ptr<audio_worker::AudioRecordingService::Stub> recordings_;
  std::unique_ptr<orvex::testing::ChildProcess> sender_;
};

TEST_F(Replication, TheStandbyFollowsARecordingWhileWrittenAndEndsEqual) {
  MakeGroup("replcore", "allowed_recording_folders = " + folders_.Shared().string() + "\n",
            [this](int i, const orvex::testing::TempFolder&) { folders_.Make(*hub_, i); });
  if (IsSkipped() || HasFatalFailure()) return;
  Core& a = *cores_[0];
  Core& b = *cores_[1];

  // A's transcript files reach B's transcripts folder and, as they grow, are extended there.
  const fs::path transcript = a.engine().data().path() / "transcripts" / "show" / "notes.txt";
  const fs::path transcript_copy = b.engine().data().path() / "transcripts" / "show" / "notes.txt";
  fs::create_directories(transcript.parent_path());
  std::string text;
  for (const char* line : {"first line\n", "second line\n"}) {
    // Grown and dated an hour back at once, the way A's listing must see it.
    text += line;
    const fs::path next = transcript.string() + ".next";
    std::ofstream(next, std::ios::binary) << text;
    fs::last_write_time(next, fs::file_time_type::clock::now() - 1h);
    fs::rename(next, transcript);
    // The copy takes the bytes first, then the time: wait for both.
    const auto apart = [&] {
      std::error_code error;
      const auto copied = fs::last_write_time(transcript_copy, error);
      if (error) return std::chrono::milliseconds::max();
      return std::chrono::abs(
          std::chrono::duration_cast<std::chrono::milliseconds>(copied - fs::last_write_time(transcript)));
    };
    ASSERT_TRUE(WaitUntil([&] { return SizeOf(transcript_copy) == SizeOf(transcript); }, 30s))
        << LinesWith(b.engine().Log(), "FailoverMonitor");
    EXPECT_TRUE(WaitUntil([&] { return apart() < 1s; }, 10s)) << "times kept: " << apart().count() << " ms apart";
    EXPECT_EQ(Slice(transcript_copy, 0, 100), Slice(transcript, 0, 100));
  }

  // The copy goes over a link held near 1 MB/s, five times the recording's rate.
  Throttle(1000);
  if (HasFatalFailure()) return;
  const Take take = StartRecording();
  if (HasFailure()) return;
  const auto& [name, original, final_copy, partial] = take;
  const auto listing = [&] { return Listing(original.parent_path()) + Listing(final_copy.parent_path()); };

  // Two growing passes: the copy is a prefix of A's file, header aside.
  std::uintmax_t seen = 0;
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(WaitUntil([&] { return SizeOf(partial) > std::max<std::uintmax_t>(seen, kHeaderAside); }, 30s))
        << listing() << LinesWith(b.engine().Log(), "Replication");
    ExpectPrefix(name, "pass " + std::to_string(pass));
    EXPECT_FALSE(fs::exists(final_copy)) << "still being written on A";
    seen = SizeOf(partial);
  }

  // Cut while A records on: the passes fail, each error logged once, not at every pass.
  ASSERT_EQ(CopyErrors(true), "");
  Cut();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return !CopyErrors().empty(); }, 30s)) << LinesWith(b.engine().Log(), "FailoverMonitor");
  // A records a megabyte more, several passes' worth, before the link heals.
  const std::uintmax_t at_cut = SizeOf(original);
  ASSERT_TRUE(WaitUntil([&] { return SizeOf(original) > at_cut + (2u << 20); }, 30s));
  const std::uintmax_t held_in_cut = SizeOf(partial);
  Lift("cut");
  {
    // Each failing pass is not logged again: a line only where the error
    // changed. A copy under way when the link went gives a reset, the passes
    // after it a refused connection, so a cut may give two lines.
    const auto lines = OutputLines(CopyErrors(true), "");
    EXPECT_FALSE(lines.empty());
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const auto said = [](const std::string& line) { return line.substr(line.find("from core 1: ")); };
      EXPECT_NE(said(lines[i]), said(lines[i - 1])) << CopyErrors();
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return SizeOf(partial) > std::max(held_in_cut, at_cut + (2u << 20)); }, 60s))
      << listing() << LinesWith(b.engine().Log(), "FailoverMonitor");
  ExpectPrefix(name, "healed");

  ASSERT_EQ(Control(false), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(final_copy); }, 60s))
      << listing() << LinesWith(b.engine().Log(), "Replication");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(SizeOf(final_copy), SizeOf(original));
  EXPECT_EQ(orvex::testing::Sha256Of(final_copy.string()), orvex::testing::Sha256Of(original.string()));
  // Shared with the group as A's recording and the folder A made for it are.
  EXPECT_EQ(orvex::testing::FileMode(final_copy.string()), orvex::testing::FileMode(original.string()));
  EXPECT_EQ(orvex::testing::FileMode(final_copy.parent_path().string()), 0750u);
  EXPECT_TRUE(b.engine().WaitForLog("FailoverMonitor: copied 1 finished recording file(s) from core 1", 10s))
      << LinesWith(b.engine().Log(), "FailoverMonitor");
  // The time sidecar, written at the stop, follows as a finished file.
  const fs::path sidecar = name.string() + ".time.json";
  if (fs::exists(FolderOf(0) / sidecar)) {
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(FolderOf(1) / sidecar); }, 30s));
  }
  // A, the active, copies nothing of its own.
  EXPECT_EQ(LinesWith(a.engine().LogThroughMarker(), "FailoverMonitor: copied"), "");
}

// A killed while B is in the middle of a range: B, cut off at first, finds
// two megabytes to fetch over a link that passes 64 kB/s. It keeps what
// arrived, a prefix under ".partial" only, for the minute the group holds
// the core; A restarted shows the file finished, and B's copy ends equal.
TEST_F(Replication, AnActiveKilledMidRangeLeavesAPrefixThatEndsEqualOnceItIsBack) {
  MakeGroup("killcore", "allowed_recording_folders = " + folders_.Shared().string() + "\n",
            [this](int i, const orvex::testing::TempFolder&) { folders_.Make(*hub_, i); }, 60000);
  if (IsSkipped() || HasFatalFailure()) return;
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  Cut();
  if (HasFatalFailure()) return;
  const Take take = StartRecording();
  if (HasFailure()) return;
  const auto& [name, original, final_copy, partial] = take;
  ASSERT_TRUE(WaitUntil([&] { return SizeOf(original) > (2u << 20); }, 60s));
  Throttle(64);
  if (HasFatalFailure()) return;
  Lift("cut");
  // Two of the range's 256 KiB messages in, a megabyte and more to come.
  ASSERT_TRUE(WaitUntil([&] { return SizeOf(partial) > (384u << 10); }, 60s))
      << Listing(final_copy.parent_path()) << LinesWith(b.engine().Log(), "FailoverMonitor");
  a.Kill();
  // The range breaks off: its error names the file, the copy stays partial.
  ASSERT_TRUE(WaitUntil([&] { return CopyErrors().find(name.filename().string() + ": ") != std::string::npos; }, 30s))
      << CopyErrors();
  ExpectPrefix(name, "after the kill");
  EXPECT_FALSE(fs::exists(final_copy));
  EXPECT_LT(SizeOf(partial) + (512u << 10), SizeOf(original));

  Lift("throttle");
  a.Restart();
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(final_copy); }, 60s))
      << Listing(final_copy.parent_path()) << LinesWith(b.engine().Log(), "FailoverMonitor");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(orvex::testing::Sha256Of(final_copy.string()), orvex::testing::Sha256Of(original.string()));
  EXPECT_EQ(b.FailoverStatus().role(), "STANDBY") << "B never took the core";
}

// A killed for good: B takes the core over and keeps what it copied of the
// recording A was writing under the final name, its header made to agree
// with its length, so that sox reads every copied sample of the tone.
TEST_F(Replication, ATakeOverKeepsTheCopiedPartOfARecordingReadable) {
  MakeGroup("keptcore", "allowed_recording_folders = " + folders_.Shared().string() + "\n",
            [this](int i, const orvex::testing::TempFolder&) { folders_.Make(*hub_, i); });
  if (IsSkipped() || HasFatalFailure()) return;
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  const Take take = StartRecording(true);
  if (HasFailure()) return;
  const auto& [name, original, final_copy, partial] = take;
  ASSERT_TRUE(WaitUntil([&] { return SizeOf(partial) > kHeaderAside + 256 * 1024; }, 60s))
      << Listing(final_copy.parent_path()) << LinesWith(b.engine().Log(), "FailoverMonitor");
  // The time sidecar, rewritten whole at the resume with a second reference,
  // is followed as A writes it: B's copy in progress is A's latest.
  const fs::path sidecar = original.string() + ".time.json";
  const fs::path sidecar_copy = final_copy.string() + ".time.json";
  const fs::path sidecar_partial = sidecar_copy.string() + ".partial";
  ASSERT_TRUE(WaitUntil([&] { return SizeOf(sidecar) > 0; }, 20s)) << Listing(original.parent_path());
  const std::string first_sidecar = orvex::testing::ReadWholeFile(sidecar.string());
  PauseAndResume();
  if (HasFatalFailure()) return;
  const auto followed = [&] {
    const std::string held = orvex::testing::ReadWholeFile(sidecar_partial.string());
    return held != first_sidecar && held == orvex::testing::ReadWholeFile(sidecar.string());
  };
  ASSERT_TRUE(WaitUntil(followed, 30s)) << Listing(final_copy.parent_path()) << "A's:\n"
                                        << orvex::testing::ReadWholeFile(sidecar.string()) << "B's:\n"
                                        << orvex::testing::ReadWholeFile(sidecar_partial.string());
  EXPECT_FALSE(fs::exists(sidecar_copy)) << "not final while A writes the recording";
  a.Kill();
  const std::string latest_sidecar = orvex::testing::ReadWholeFile(sidecar.string());
  const std::uintmax_t held = SizeOf(partial);

  ASSERT_TRUE(b.engine().WaitForLog("RecordingReplication: kept the copied part of " + (folders_.Shared() / name).string() +
                                        " that the old active was writing",
                                    60s))
      << LinesWith(b.engine().Log(), "FailoverMonitor") << LinesWith(b.engine().Log(), "RecordingReplication");
  // The sidecar's partial copy is finished in the same pass, before or after the recording's.
  ASSERT_TRUE(b.engine().WaitForLog("RecordingReplication: kept the copied part of " +
                                        (folders_.Shared() / name).string() + ".time.json that the old active was writing",
                                    20s))
      << LinesWith(b.engine().Log(), "RecordingReplication");
  ASSERT_TRUE(fs::exists(final_copy));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(orvex::testing::FileMode(final_copy.string()), 0640u) << "shared with the group as A's recording was";
  const std::uintmax_t kept = SizeOf(final_copy);
  EXPECT_GE(kept + 4, held) << "at most a trailing partial frame goes";
  // The sidecar as A last wrote it, under its final name.
  EXPECT_EQ(orvex::testing::ReadWholeFile(sidecar_copy.string()), latest_sidecar);
  EXPECT_FALSE(fs::exists(sidecar_partial));
  EXPECT_EQ(Slice(final_copy, kHeaderAside, kept - kHeaderAside), Slice(original, kHeaderAside, kept - kHeaderAside));

  // The header tells the kept length: sox reads all of it, and hears the tone.
  const std::size_t data = DataChunkAt(final_copy);
  ASSERT_GT(data, 0u);
  const auto samples = orvex::testing::RunShellCommand("soxi -s " + orvex::testing::ShellQuoted(final_copy.string()));
  ASSERT_EQ(samples.code, 0) << samples.err;
  EXPECT_EQ(std::stoull(samples.out) * 4 + data + 8, kept) << "two 16-bit channels a frame";
  const auto stat = orvex::testing::RunShellCommand("sox " + orvex::testing::ShellQuoted(final_copy.string()) +
                                                    " -n stat 2>&1");
  ASSERT_EQ(stat.code, 0) << stat.out;
  const auto figure = [&](const std::string& label) {
    const auto lines = OutputLines(stat.out, label);
    return lines.size() == 1 ? std::stod(lines[0].substr(lines[0].find(':') + 1)) : 0.0;
  };
  EXPECT_GT(figure("Maximum amplitude:"), 0.4) << "GStreamer's tone at half scale: " << stat.out;
  EXPECT_GT(figure("RMS     amplitude:"), 0.1) << stat.out;
}

// The recording folder is a link to a folder beside it (recordings moved
// to a larger disk and linked back, on both engines): B copies A's recording
// through the link while A writes it, and keeps the copy at take-over.
TEST_F(Replication, ARecordingFolderThatIsALinkIsCopiedAndKeptAtTakeOver) {
  MakeGroup("linkcore", "allowed_recording_folders = " + folders_.Shared().string() + "\n",
            [this](int i, const orvex::testing::TempFolder&) {
              folders_.Make(*hub_, i);
              fs::create_directory(FolderOf(i) / "disk");
              fs::create_directory_symlink("disk", FolderOf(i) / "linked");
            });
  if (IsSkipped() || HasFatalFailure()) return;
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  const Take take = StartRecording(false, "linked");
  if (HasFailure()) return;
  const auto& [name, original, final_copy, partial] = take;
  ASSERT_EQ(*name.begin(), "linked") << name;
  ASSERT_TRUE(WaitUntil([&] { return SizeOf(partial) > kHeaderAside + 256 * 1024; }, 60s))
      << Listing(final_copy.parent_path()) << LinesWith(b.engine().Log(), "FailoverMonitor")
      << LinesWith(a.engine().Log(), "RecordingReplication");
  ExpectPrefix(name, "through the link");
  a.Kill();
  ASSERT_TRUE(b.engine().WaitForLog("RecordingReplication: kept the copied part of " + (folders_.Shared() / name).string() +
                                        " that the old active was writing",
                                    60s))
      << LinesWith(b.engine().Log(), "FailoverMonitor") << LinesWith(b.engine().Log(), "RecordingReplication");
  EXPECT_TRUE(fs::exists(final_copy));
  EXPECT_FALSE(fs::exists(partial));
  // On B's disk behind its link.
  EXPECT_TRUE(fs::is_regular_file(FolderOf(1) / "disk" / name.lexically_relative("linked")));
}

}  // namespace
