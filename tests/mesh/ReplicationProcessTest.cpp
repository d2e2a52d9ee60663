// A standby copying its active's recording while it is written: engines A,
// B and C in network namespaces on mutual TLS, A the active of core 1's
// group (set by a python3-grpcio client) with B as its standby and C its
// witness. A records into a folder of the same path on both
// (each engine sees its own copy of it through its namespace's /etc); each
// pass B's ".partial" copy matches A's file beyond the header, and after the
// stop B holds the same file under its final name. A's transcript files are
// copied and extended in place, their times kept.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "MeshEngineFixture.h"
#include "tone_channel.grpc.pb.h"
#include "support/UpdateSigning.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t kRecordingId = 52;
constexpr std::uint32_t kToneSession = 61;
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
  void TearDown() override { cores_.clear(); }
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
  // A 440 Hz sine (no whole number of samples a period, so no stretch of
  // the file repeats another) into both channels of the recording.
  void RecordTone(const std::shared_ptr<grpc::Channel>& channel) {
    AddSineTone(channel, kToneSession, 440, -6);
    if (::testing::Test::HasFatalFailure()) return;
    grpc::ClientContext route_context;
    CallDeadline(route_context);
    audio_worker::AddInboundChannelsToAudioRecordingRequest route;
    route.set_recording_id(kRecordingId);
    for (const int index : {0, 1}) {
      auto& association = *route.add_channel_associations();
      association.mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
      association.mutable_source_channel()->set_session_id(kToneSession);
      association.set_recording_channel_index(index);
    }
    audio_worker::AddInboundChannelsToAudioRecordingResponse routed;
    ASSERT_TRUE(recordings_->AddInboundChannelsToAudioRecording(&route_context, route, &routed).ok());
    ASSERT_EQ(routed.status_size(), 2);
    for (const int status : routed.status()) EXPECT_EQ(status, audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  std::string CurrentFile() { return RecordingStatus(*recordings_, kRecordingId).current_file_path(); }

  NamespaceFolders folders_{"orvex-replication-"};
  std::unique_ptr<audio_worker::AudioRecordingService::Stub> recordings_;
};

TEST_F(Replication, TheStandbyFollowsARecordingWhileWrittenAndEndsEqual) {
  MakeGroup("replcore", "allowed_recording_folders = " + folders_.Shared().string() + "\n",
            [this](int i, const orvex::testing::TempFolder&) { folders_.Make(*hub_, i); });
  if (IsSkipped() || HasFatalFailure()) return;
  Core& a = *cores_[0];
  Core& b = *cores_[1];

  ASSERT_TRUE(a.engine().WaitForLog("AudioRecordingManager enabled successfully", 20s)) << a.engine().Log();
  recordings_ = audio_worker::AudioRecordingService::NewStub(a.engine().Channel());
  ASSERT_EQ(AddWavRecording(*recordings_, kRecordingId, "Standby Take", folders_.Shared().string() + "/{RecordingName}-{RecordingId}"),
            audio_worker::AUDIO_ACTION_STATUS_SUCCESS)
      << LinesWith(a.engine().Log(), "AudioRecordingManager");
  RecordTone(a.engine().Channel());
  if (HasFatalFailure()) return;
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

  // B copies only once A's configuration copy names the folder.
  ASSERT_TRUE(WaitUntil([&] { return !a.State().cores().at(1).configuration().empty(); }, kSettle));
  ASSERT_EQ(Control(true), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return !CurrentFile().empty(); }, 20s));
  // The recording's folder, then its file: a path relative to the folder both engines see.
  const fs::path name = fs::path(CurrentFile()).lexically_relative(folders_.Shared());
  ASSERT_FALSE(name.empty() || *name.begin() == "..") << CurrentFile();
  const fs::path original = FolderOf(0) / name;
  const fs::path final_copy = FolderOf(1) / name;
  const fs::path partial = FolderOf(1) / (name.string() + ".partial");
  const auto listing = [&] { return Listing(original.parent_path()) + Listing(final_copy.parent_path()); };

  // Two growing passes: the copy is a prefix of A's file, header aside.
  std::uintmax_t seen = 0;
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(WaitUntil([&] { return SizeOf(partial) > std::max<std::uintmax_t>(seen, kHeaderAside); }, 30s))
        << listing() << LinesWith(b.engine().Log(), "Replication");
    const std::uintmax_t held = SizeOf(partial);
    const std::string copied = Slice(partial, kHeaderAside, held - kHeaderAside);
    EXPECT_EQ(copied, Slice(original, kHeaderAside, held - kHeaderAside)) << "pass " << pass;
    EXPECT_NE(copied.find_first_not_of(copied.front()), std::string::npos) << "the tone is recorded";
    EXPECT_FALSE(fs::exists(final_copy)) << "still being written on A";
    seen = held;
  }

  ASSERT_EQ(Control(false), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(final_copy); }, 30s))
      << listing() << LinesWith(b.engine().Log(), "Replication");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(SizeOf(final_copy), SizeOf(original));
  EXPECT_EQ(orvex::testing::Sha256Of(final_copy.string()), orvex::testing::Sha256Of(original.string()));
  EXPECT_TRUE(b.engine().WaitForLog("FailoverMonitor: copied 1 finished recording file(s) from core 1", 10s))
      << LinesWith(b.engine().Log(), "FailoverMonitor");
  // The time sidecar, written at the stop, follows as a finished file.
  const fs::path sidecar = name.string() + ".time.json";
  if (fs::exists(FolderOf(0) / sidecar)) {
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(FolderOf(1) / sidecar); }, 30s));
  }
  // A, the active, copies nothing of its own.
  EXPECT_EQ(LinesWith(a.engine().Log(), "FailoverMonitor: copied"), "");
}

}  // namespace
