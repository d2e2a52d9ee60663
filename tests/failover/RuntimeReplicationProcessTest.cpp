// The runtime of a failover group's active in the mesh: engines A, B and C
// in network namespaces on mutual TLS, core 1's group set by a
// python3-grpcio client, A playing a WAV file made by sox. Steady play keeps
// the runtime revision; a seek raises it once, and B reads the same runtime.
// B, the standby, fetches the audio file it lacks; the witness does not. A
// link to nothing in B's library is a file B lacks too.

#include <cstdio>
#include <filesystem>
#include <string>

#include "mesh/MeshEngineFixture.h"
#include "audio_files.grpc.pb.h"
#include "support/RunTool.h"
#include "support/UpdateSigning.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint32_t kPlayer = 71;
// Long enough that the player is still going at the end of the test.
constexpr const char* kSeconds = "120";

class RuntimeCopies : public MeshEngines {
 protected:
  void TearDown() override { cores_.clear(); }
  NamespaceFolders libraries_{"orvex-library-"};
  // How often the player fell behind the clock and started again from it: a
  // real move of its position, which a starved host causes.
  std::size_t Resyncs(Core& core) {
    const std::string log = core.engine().LogThroughMarker();
    std::size_t n = 0;
    for (auto at = log.find(kResync); at != std::string::npos; at = log.find(kResync, at + 1)) ++n;
    return n;
  }
  static constexpr const char* kResync = "WavFileStream: Needed to update media clock from falling behind";
  // The runtime revision stays as it is for the whole window.
  bool Keeps(Core& core, std::uint64_t revision, std::chrono::seconds window) {
    return !WaitUntil([&] { return core.Runtime().revision() != revision; }, window);
  }
};

TEST_F(RuntimeCopies, ASeekRaisesTheRuntimeRevisionOnceSteadyPlayDoesNot) {
  // Each engine's audio library has one path in every namespace: only A's holds the file.
  const auto own = [&](int i) { return libraries_.Own(*hub_, i); };
  MakeGroup("runcore", "", [&](int i, const orvex::testing::TempFolder& data) {
    libraries_.Link(*hub_, i, data);
    if (i != 0) return;
    ASSERT_TRUE(orvex::testing::RunTool("/usr/bin/sox", {"-D", "-n", "-r", "48000", "-b", "16", "-c", "2",
                                                         (own(0) / "take.wav").string(), "synth", kSeconds,
                                                         "sine", "440"}));
  });
  if (IsSkipped() || HasFatalFailure()) return;
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  const auto files = audio_worker::AudioFileService::NewStub(a.engine().Channel());
  {
    audio_worker::AddAudioFilesRequest request;
    auto& file = *request.add_files();
    file.set_session_id(kPlayer);
    file.set_file_location("take.wav");
    file.set_auto_play(true);
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::AddAudioFilesResponse response;
    ASSERT_TRUE(files->AddAudioFiles(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << LinesWith(a.engine().Log(), "Wav");
  }
  const auto playing = [&] {
    const audio_worker::CoreRuntime runtime = a.Runtime();
    return runtime.players_size() == 1 && runtime.players(0).state() == audio_worker::MEDIA_RUN_STATE_RUNNING &&
           runtime.players(0).position_ms() > 0;
  };
  ASSERT_TRUE(WaitUntil(playing, 30s)) << a.Runtime().ShortDebugString();
  // The player settles into its course; then steady play keeps the revision.
  std::uint64_t revision = a.Runtime().revision();
  for (int attempt = 0; attempt < 3 && !Keeps(a, revision, 2s); ++attempt) revision = a.Runtime().revision();
  std::size_t resyncs = Resyncs(a);
  const bool kept = Keeps(a, revision, 3s);
  if (Resyncs(a) == resyncs) {
    EXPECT_TRUE(kept) << a.Runtime().ShortDebugString();
  }
  revision = a.Runtime().revision();
  resyncs = Resyncs(a);

  {
    audio_worker::SeekAudioFileRequest request;
    auto& position = *request.add_positions();
    position.set_session_id(kPlayer);
    position.set_time_ms(90000);
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::SeekAudioFileResponse response;
    ASSERT_TRUE(files->SeekAudioFile(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  ASSERT_TRUE(WaitUntil([&] { return a.Runtime().revision() != revision; }, 10s));
  audio_worker::CoreRuntime sought = a.Runtime();
  ASSERT_EQ(sought.players_size(), 1);
  EXPECT_GE(sought.players(0).position_ms(), 89000) << sought.ShortDebugString();
  const bool kept_after = Keeps(a, sought.revision(), 3s);
  if (Resyncs(a) == resyncs) {
    EXPECT_EQ(sought.revision(), revision + 1);
    EXPECT_TRUE(kept_after) << a.Runtime().ShortDebugString();
  } else {
    std::printf("the player fell behind on this busy host: the revision count is not judged\n");
  }
  // The standby reads the same runtime from its copy of the mesh state.
  sought = a.Runtime();
  EXPECT_TRUE(WaitUntil([&] { return b.Runtime().revision() >= sought.revision(); }, 10s));
  // B fetched the audio file A's configuration names and its own library lacked.
  const auto library = own;
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(library(1) / "take.wav"); }, 30s))
      << LinesWith(b.engine().Log(), "FailoverMonitor");
  EXPECT_EQ(orvex::testing::Sha256Of((library(1) / "take.wav").string()),
            orvex::testing::Sha256Of((library(0) / "take.wav").string()));
  EXPECT_FALSE(fs::exists(library(1) / "take.wav.fetching"));
  EXPECT_TRUE(b.engine().WaitForLog("FailoverMonitor: fetched ", 10s));
  EXPECT_NE(LinesWith(b.engine().LogThroughMarker(), "FailoverMonitor: fetched ").find("audio-files/take.wav from "),
            std::string::npos);
  // The witness, which stands by for no core, fetches nothing.
  EXPECT_FALSE(fs::exists(library(2) / "take.wav"));
  if (a.Runtime().revision() == sought.revision()) {
    EXPECT_EQ(b.Runtime().ShortDebugString(), sought.ShortDebugString());
  }
}

TEST_F(RuntimeCopies, AStandbyFetchesAnAudioFileItsLibraryHoldsOnlyALinkToNothingFor) {
  // B's library holds take.wav as a link to a file that isn't there (a share
  // not mounted on B): B's player couldn't read it, so B fetches the file.
  const auto own = [&](int i) { return libraries_.Own(*hub_, i); };
  MakeGroup("linkcore", "", [&](int i, const orvex::testing::TempFolder& data) {
    libraries_.Link(*hub_, i, data);
    if (i == 1) fs::create_symlink("unmounted/take.wav", own(1) / "take.wav");
    if (i != 0) return;
    ASSERT_TRUE(orvex::testing::RunTool("/usr/bin/sox", {"-D", "-n", "-r", "48000", "-b", "16", "-c", "2",
                                                         (own(0) / "take.wav").string(), "synth", "1", "sine",
                                                         "440"}));
  });
  if (IsSkipped() || HasFatalFailure()) return;
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  const auto files = audio_worker::AudioFileService::NewStub(a.engine().Channel());
  {
    audio_worker::AddAudioFilesRequest request;
    auto& file = *request.add_files();
    file.set_session_id(kPlayer);
    file.set_file_location("take.wav");
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::AddAudioFilesResponse response;
    ASSERT_TRUE(files->AddAudioFiles(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << LinesWith(a.engine().Log(), "Wav");
  }
  const fs::path copy = own(1) / "take.wav";
  EXPECT_TRUE(WaitUntil([&] { return fs::is_regular_file(fs::symlink_status(copy)); }, 30s))
      << LinesWith(b.engine().Log(), "FailoverMonitor");
  EXPECT_EQ(orvex::testing::Sha256Of(copy.string()), orvex::testing::Sha256Of((own(0) / "take.wav").string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(own(1) / "take.wav.fetching")));
}

}  // namespace
