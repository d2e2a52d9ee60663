// A take-over's restore is not shown as serving before it is done: engines
// A, B and C in network namespaces on mutual TLS, core 1's group set by a
// python3-grpcio client, A holding 300 party lines and a player of a WAV
// file. B runs under a hold of its open of its copy of that file, so B's
// restore, once A is killed and B takes the core over, waits in that open for
// as long as the test holds it: meanwhile grpc.health.v1.Health/Check on B
// answers NOT_SERVING, and from its first SERVING on every read sees all 300
// lines.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>

#include "audio_files.grpc.pb.h"
#include "mesh/MeshEngineFixture.h"
#include "support/HealthCheck.h"
#include "support/HeldOpen.h"
#include "support/NumberedPartyLines.h"
#include "support/RunTool.h"
#include "system.pb.h"

namespace {

using namespace std::chrono_literals;
using orvex::testing::AddNumberedPartyLines;
using orvex::testing::CheckHealth;
using orvex::testing::Health;
using orvex::testing::PartyLineCount;

constexpr int kLines = 300;
constexpr std::uint32_t kPlayer = 73;
constexpr const char* kFile = "held.wav";

class FailoverHealth : public MeshEngines {
 protected:
  void TearDown() override { cores_.clear(); }
  // Each engine's library at one path: A's and B's hold the file.
  NamespaceFolders libraries_{"orvex-held-library-"};
  // B's opens of its copy, held from its first start on: a standby opens
  // no player's file until it takes the core over.
  std::unique_ptr<orvex::testing::HeldOpen> held_;
};

TEST_F(FailoverHealth, ATakeOverAnswersNotServingUntilItsRestoreIsDone) {
  if (const auto why = orvex::testing::HeldOpen::WhyNot(); !why.empty()) GTEST_SKIP() << why;
  // The stored player names A's file in full, and B opens that path, which
  // names B's own copy in B's namespace.
  std::filesystem::path a_file;
  through_ = [&](int i, const orvex::testing::TempFolder&) {
    if (i != 1) return std::vector<std::string>{};
    held_ = std::make_unique<orvex::testing::HeldOpen>(a_file);
    return held_->Launcher();
  };
  const auto libraries = [&](int i, const orvex::testing::TempFolder& data) {
    libraries_.Link(*hub_, i, data);
    const std::string file = (libraries_.Own(*hub_, i) / kFile).string();
    if (i == 0) {
      a_file = data.path() / "audio-files" / kFile;
      ASSERT_TRUE(orvex::testing::RunTool(
          "/usr/bin/sox", {"-D", "-n", "-r", "48000", "-b", "16", "-c", "1", file, "synth", "1", "sine", "440"}));
    } else if (i == 1) {
      std::filesystem::copy_file(libraries_.Own(*hub_, 0) / kFile, file);
    }
  };
  MakeGroup("heldcore", "", libraries);
  if (IsSkipped() || HasFatalFailure()) return;
  Core& a = *cores_[0];
  Core& b = *cores_[1];

  ASSERT_TRUE(AddNumberedPartyLines(a.engine().Channel(), kLines));
  {
    audio_worker::AddAudioFilesRequest request;
    auto& file = *request.add_files();
    file.set_session_id(kPlayer);
    file.set_file_location(kFile);
    audio_worker::AddAudioFilesResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(audio_worker::AudioFileService::NewStub(a.engine().Channel())->AddAudioFiles(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << LinesWith(a.engine().Log(), "Wav");
  }
  // B stands by, ready on the configuration that holds the lines and the
  // player: its copy is the file, so nothing is copied over it.
  const auto standing_by = [&] {
    const audio_worker::MeshState state = b.State();
    const auto core = state.cores().find(1);
    audio_worker::GetFullConfigurationResponse configuration;
    if (core == state.cores().end() || !configuration.ParseFromString(core->second.configuration())) return false;
    const auto status = b.FailoverStatus();
    return configuration.party_lines_size() == kLines && configuration.audio_files_size() == 1 &&
           status.role() == "STANDBY" && status.groups_size() == 1 && status.groups(0).standby().ready() &&
           status.groups(0).standby().configuration_revision() == status.groups(0).configuration_revision();
  };
  ASSERT_TRUE(WaitUntil(standing_by, 90s)) << b.FailoverStatus().ShortDebugString()
                                           << LinesWith(b.engine().Log(), "FailoverMonitor");
  // A standby serves its API, with nothing of its own.
  EXPECT_EQ(CheckHealth(b.engine().Channel()), Health::kServing);
  EXPECT_EQ(PartyLineCount(b.engine().Channel()), 0);

  a.Kill();
  // B takes the core over, and its restore cannot pass the player's open of
  // its file until the hold is let go: from then on until the release, B is
  // restoring.
  ASSERT_TRUE(b.engine().WaitForLog("FailoverMonitor: taking over core 1", 60s))
      << LinesWith(b.engine().Log(), "FailoverMonitor");
  ASSERT_TRUE(held_->WaitHeld(b.engine().pid(), 60s)) << LinesWith(b.engine().Log(), kFile);
  for (int check = 0; check < 5; ++check)
    EXPECT_EQ(CheckHealth(b.engine().Channel()), Health::kNotServing) << "check " << check + 1;

  // The open let go, the restore goes on: SERVING once it is done, with
  // every line and the player there.
  ASSERT_TRUE(held_->Release(b.engine().pid())) << LinesWith(b.engine().Log(), kFile);
  int not_serving = 0;
  Health health = Health::kNoAnswer;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end && (health = CheckHealth(b.engine().Channel())) != Health::kServing) {
    EXPECT_EQ(health, Health::kNotServing);
    ++not_serving;
  }
  ASSERT_EQ(health, Health::kServing) << LinesWith(b.engine().Log(), "FailoverMonitor");
  for (int read = 0; read < 20; ++read) EXPECT_EQ(PartyLineCount(b.engine().Channel()), kLines) << "read " << read + 1;
  EXPECT_EQ(b.FailoverStatus().role(), "ACTIVE");
  EXPECT_TRUE(b.engine().WaitForLog("WAV file loaded: ", 10s)) << LinesWith(b.engine().Log(), "Wav");
  std::cout << "NOT_SERVING answered " << not_serving << " more time(s) after the pipe was given" << std::endl;
}

}  // namespace
