// A take-over resumes the old active's players where they would be and
// joins its run-time party-line members again: engines A, B and C in network
// namespaces on mutual TLS, core 1's group set by a python3-grpcio client. A
// plays a long WAV file made by sox, sought well into it, and the player
// talks on a party line it joined through the API; B, the standby, copies
// the file. When A dies (SIGKILL), B takes the core over, its player plays on
// near the position A's published run predicts, not from the start its
// auto-play would give, and talks on the line again. An active cut off from
// the mesh fences and, healed in time, plays on in the same way.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "mesh/MeshEngineFixture.h"
#include "audio_files.grpc.pb.h"
#include "partyline.grpc.pb.h"
#include "system.pb.h"
#include "support/RunTool.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kPlayer = 72;
constexpr std::uint32_t kLine = 9;
constexpr std::int64_t kSoughtMs = 60000;
// Generous for a loaded host: the player's position against its prediction.
constexpr std::int64_t kMarginMs = 5000;

std::int64_t UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class FailoverResume : public MeshEngines {
 protected:
  void TearDown() override { cores_.clear(); }
  // Each engine's library at one path: only A's holds the file.
  NamespaceFolders libraries_{"orvex-library-"};
  audio_worker::AudioFilePosition Position(Core& core) {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::GetAudioFilePositionRequest request;
    request.add_session_ids(kPlayer);
    audio_worker::GetAudioFilePositionResponse response;
    audio_worker::AudioFileService::NewStub(core.engine().Channel())->GetAudioFilePosition(&context, request, &response);
    return response.positions_size() == 1 ? response.positions(0) : audio_worker::AudioFilePosition();
  }
  // The session ids of the line's local talkers.
  std::vector<std::uint32_t> Talkers(Core& core) {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::GetPartyLineMembersRequest request;
    request.set_party_line_id(kLine);
    audio_worker::GetPartyLineMembersResponse response;
    audio_worker::PartyLineService::NewStub(core.engine().Channel())->GetPartyLineMembers(&context, request, &response);
    std::vector<std::uint32_t> ids;
    for (const auto& talker : response.talkers()) ids.push_back(talker.session_id());
    return ids;
  }
  // The group, A's library holding a long WAV file, and A playing it from
  // the sought position (the player auto-plays, so a restart alone would
  // start it again at 0).
  void MakePlayingGroup(const std::string& name, std::uint32_t hold_ms = 0) {
    const auto link = [&](int i, const orvex::testing::TempFolder& data) {
      libraries_.Link(*hub_, i, data);
      if (i != 0) return;
      ASSERT_TRUE(orvex::testing::RunTool("/usr/bin/sox", {"-D", "-n", "-r", "48000", "-b", "16", "-c", "1",
                                                           (libraries_.Own(*hub_, 0) / "long.wav").string(), "synth",
                                                           "180", "sine", "440"}));
    };
    MakeGroup(name, "", link, hold_ms);
    if (IsSkipped() || HasFatalFailure()) return;
    Core& a = *cores_[0];
    audio_worker::AddAudioFilesRequest add;
    auto& file = *add.add_files();
    file.set_session_id(kPlayer);
    file.set_file_location("long.wav");
    file.set_auto_play(true);
    ASSERT_EQ((Ask<audio_worker::AddAudioFilesRequest, audio_worker::AddAudioFilesResponse>(
                  a, add, &audio_worker::AudioFileService::Stub::AddAudioFiles)),
              audio_worker::AUDIO_ACTION_STATUS_SUCCESS)
        << LinesWith(a.engine().Log(), "Wav");
    ASSERT_TRUE(WaitUntil([&] { return Position(a).is_playing(); }, 30s)) << LinesWith(a.engine().Log(), "Wav");
    audio_worker::SeekAudioFileRequest seek;
    auto& position = *seek.add_positions();
    position.set_session_id(kPlayer);
    position.set_time_ms(kSoughtMs);
    ASSERT_EQ((Ask<audio_worker::SeekAudioFileRequest, audio_worker::SeekAudioFileResponse>(
                  a, seek, &audio_worker::AudioFileService::Stub::SeekAudioFile)),
              audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  template <typename Request, typename Response, typename Call>
  audio_worker::AudioActionStatus Ask(Core& core, const Request& request, Call call) {
    const auto files = audio_worker::AudioFileService::NewStub(core.engine().Channel());
    grpc::ClientContext context;
    CallDeadline(context);
    Response response;
    if (!((*files).*call)(&context, request, &response).ok() || response.status_size() != 1)
      return audio_worker::AUDIO_ACTION_STATUS_FAIL;
    return response.status(0);
  }
};

TEST_F(FailoverResume, TheNewActivePlaysOnWhereTheOldOneWouldBe) {
  MakePlayingGroup("resumecore");
  if (IsSkipped() || HasFatalFailure()) return;
  Core& a = *cores_[0];
  Core& b = *cores_[1];

  // The player talks on a line, joined at run time.
  const auto lines = audio_worker::PartyLineService::NewStub(a.engine().Channel());
  {
    audio_worker::AddPartyLinesRequest request;
    request.add_partylines()->set_party_line_id(kLine);
    request.mutable_partylines(0)->set_party_line_name("Stage");
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::AddPartyLinesResponse response;
    ASSERT_TRUE(lines->AddPartyLines(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  {
    audio_worker::JoinPartyLineRequest request;
    request.set_party_line_id(kLine);
    request.mutable_talk_channel()->set_entity_type(audio_worker::ENTITYTYPE_AUDIO_FILE_CHANNEL);
    request.mutable_talk_channel()->set_session_id(kPlayer);
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::JoinPartyLineResponse response;
    ASSERT_TRUE(lines->JoinPartyLine(&context, request, &response).ok());
    ASSERT_EQ(response.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << LinesWith(a.engine().Log(), "JoinParty");
  }
  ASSERT_EQ(Talkers(a), std::vector<std::uint32_t>{kPlayer});

  // The configuration B would adopt holds the player and the line. A
  // publishes its configuration and its runtime apart, and the runtime may
  // reach the mesh first: B, ready on an older configuration, would then
  // take over one without them and have nothing to resume the run on.
  const auto configuration_holds_both = [&] {
    const audio_worker::MeshState state = b.State();
    const auto core = state.cores().find(1);
    audio_worker::GetFullConfigurationResponse configuration;
    if (core == state.cores().end() || !configuration.ParseFromString(core->second.configuration())) return false;
    const bool player = std::any_of(configuration.audio_files().begin(), configuration.audio_files().end(),
                                    [](const auto& file) { return file.session_id() == kPlayer; });
    const bool line = std::any_of(configuration.party_lines().begin(), configuration.party_lines().end(),
                                  [](const auto& party_line) { return party_line.party_line_id() == kLine; });
    return player && line;
  };
  // B holds the sought run, the member and the file, and is ready to take over.
  const auto standing_by = [&] {
    if (!configuration_holds_both()) return false;
    const audio_worker::CoreRuntime runtime = b.Runtime();
    const auto status = b.FailoverStatus();
    return runtime.party_line_members_size() == 1 && runtime.players_size() == 1 &&
           runtime.players(0).state() == audio_worker::MEDIA_RUN_STATE_RUNNING &&
           runtime.players(0).position_ms() >= kSoughtMs - 1000 && status.role() == "STANDBY" &&
           status.groups_size() == 1 && status.groups(0).standby().ready() &&
           // A verdict on an older revision may say ready before the file of
           // the latest one was copied: a kill then leaves a standby that
           // misses it and cannot take over.
           status.groups(0).standby().configuration_revision() == status.groups(0).configuration_revision();
  };
  ASSERT_TRUE(WaitUntil(standing_by, 90s)) << b.Runtime().ShortDebugString() << b.FailoverStatus().ShortDebugString()
                                           << LinesWith(b.engine().Log(), "FailoverMonitor");

  a.Kill();
  // The last run A published, as B holds it.
  const audio_worker::PlayerRun run = b.Runtime().players(0);
  ASSERT_TRUE(WaitUntil([&] { return b.FailoverStatus().role() == "ACTIVE"; }, 60s))
      << b.FailoverStatus().ShortDebugString() << LinesWith(b.engine().Log(), "FailoverMonitor");
  ASSERT_TRUE(b.engine().WaitForLog("runtime replication: audio file " + std::to_string(kPlayer) + " resumed playing at ",
                                    20s))
      << LinesWith(b.engine().Log(), "runtime replication") << LinesWith(b.engine().Log(), "Wav")
      << LinesWith(b.engine().Log(), "FailoverMonitor") << LinesWith(b.engine().Log(), "Could not restore");
  ASSERT_TRUE(WaitUntil([&] { return Position(b).is_playing(); }, 10s)) << Position(b).ShortDebugString();
  // Read between two clock readings: the prediction at either end bounds it.
  const std::int64_t before = UnixMs();
  const audio_worker::AudioFilePosition resumed = Position(b);
  const std::int64_t after = UnixMs();
  const std::int64_t earliest = run.position_ms() + (before - run.at_unix_ms());
  const std::int64_t latest = run.position_ms() + (after - run.at_unix_ms());
  EXPECT_GE(static_cast<std::int64_t>(resumed.current_time_ms()), earliest - kMarginMs)
      << resumed.ShortDebugString() << " run " << run.ShortDebugString();
  EXPECT_LE(static_cast<std::int64_t>(resumed.current_time_ms()), latest + kMarginMs)
      << resumed.ShortDebugString() << " run " << run.ShortDebugString();
  EXPECT_FALSE(resumed.is_paused());
  // The member joined at run time talks on B's line again.
  EXPECT_TRUE(b.engine().WaitForLog(
      "runtime replication: rejoined 1 of 1 party line member(s) joined at runtime on the old active", 10s))
      << LinesWith(b.engine().Log(), "runtime replication");
  EXPECT_EQ(Talkers(b), std::vector<std::uint32_t>{kPlayer});
}

// An active cut off from the mesh fences (its player stops) and, healed
// before its standby may take the core over, starts again: its player plays
// on where the runtime it published before the fence says it would be.
TEST_F(FailoverResume, AFencedActiveHealedPlaysOnWhereItWouldBe) {
  // Fenced after half the hold (10 s) without a majority; the leader hands
  // the core over only after the hold and 2 s more of silence.
  MakePlayingGroup("fencecore", 20000);
  if (IsSkipped() || HasFatalFailure()) return;
  Core& a = *cores_[0];
  Core& b = *cores_[1];
  // The sought run is in the mesh.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const audio_worker::CoreRuntime runtime = b.Runtime();
        return runtime.players_size() == 1 && runtime.players(0).state() == audio_worker::MEDIA_RUN_STATE_RUNNING &&
               runtime.players(0).position_ms() >= kSoughtMs - 1000;
      },
      60s))
      << b.Runtime().ShortDebugString();

  ASSERT_TRUE(hub_->Cut(0));
  ASSERT_TRUE(a.engine().WaitForLog("FailoverMonitor: lost touch with the mesh majority; fencing core 1", 30s))
      << LinesWith(a.engine().Log(), "FailoverMonitor");
  ASSERT_TRUE(WaitUntil([&] { return !Position(a).is_playing(); }, 10s)) << Position(a).ShortDebugString();
  // The last run A published, as the majority holds it.
  const audio_worker::PlayerRun run = b.Runtime().players(0);
  ASSERT_TRUE(hub_->Heal(0));
  ASSERT_TRUE(a.engine().WaitForLog("FailoverMonitor: back in touch and still core 1's active instance; starting again",
                                    30s))
      << LinesWith(a.engine().Log(), "FailoverMonitor");
  ASSERT_TRUE(a.engine().WaitForLog("runtime replication: audio file " + std::to_string(kPlayer) + " resumed playing at ",
                                    20s))
      << LinesWith(a.engine().Log(), "runtime replication") << LinesWith(a.engine().Log(), "FailoverMonitor");
  ASSERT_TRUE(WaitUntil([&] { return Position(a).is_playing(); }, 10s)) << Position(a).ShortDebugString();
  const std::int64_t before = UnixMs();
  const audio_worker::AudioFilePosition resumed = Position(a);
  const std::int64_t after = UnixMs();
  EXPECT_GE(static_cast<std::int64_t>(resumed.current_time_ms()),
            run.position_ms() + (before - run.at_unix_ms()) - kMarginMs)
      << resumed.ShortDebugString() << " run " << run.ShortDebugString();
  EXPECT_LE(static_cast<std::int64_t>(resumed.current_time_ms()),
            run.position_ms() + (after - run.at_unix_ms()) + kMarginMs)
      << resumed.ShortDebugString() << " run " << run.ShortDebugString();
  EXPECT_EQ(b.FailoverStatus().role(), "STANDBY");
}

}  // namespace
