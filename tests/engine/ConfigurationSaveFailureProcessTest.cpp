// The engine program on a data folder that is a 2 MB tmpfs, mounted in a
// private mount namespace, while a client changes the configuration: filled
// with dd, and then made read-only, the calls still succeed, an ALARM
// condition names the file and the error within a second, the save is tried
// again until it succeeds, and after the space is back and the engine is
// killed -9 every acknowledged change is restored. The disk check reports
// the data folder's file system too. A file cleared while a save is owed
// stays empty: the save is not tried again over it. A clear that fails (a
// read-only folder) loses no change answered just before it, and a move of
// the API's port whose setting cannot be saved is refused.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "partyline.grpc.pb.h"
#include "support/FreePort.h"
#include "support/PrivateMounts.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"
#include "support/WaitUntil.h"
#include "system.grpc.pb.h"
#include "system_events.grpc.pb.h"
#include "tone_channel.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using orvex::testing::CallDeadline;
using orvex::testing::RunningEngine;
using orvex::testing::TempFolder;
using orvex::testing::TmpfsDataFolder;
using orvex::testing::WaitUntil;

constexpr char kSaveFailedId[] = "config/save_failed";
constexpr int kSaveCallOk = audio_worker::AUDIO_ACTION_STATUS_SUCCESS;

class ConfigurationSaveFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = TmpfsDataFolder::Unavailable(); !missing.empty()) GTEST_SKIP() << missing;
    if (!std::filesystem::exists("/usr/bin/dd")) GTEST_SKIP() << "/usr/bin/dd is missing";
    // The holder keeps the mount namespace (and the tmpfs over the data
    // folder, with the settings file copied in) alive across engine runs.
    engine_ = std::make_unique<RunningEngine>("", "", std::vector<std::string>{}, 0, [this](const TempFolder& data) {
      data_ = data.path().string();
      EXPECT_TRUE(volume_.Mount(data_, "2m")) << volume_.HolderError();
      return volume_.Launcher();
    });
    Connect();
  }

  void Connect() {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(engine_->port()),
                                       grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 30s)) << engine_->Log();
    tones_ = audio_worker::ToneChannelService::NewStub(channel);
    lines_ = audio_worker::PartyLineService::NewStub(channel);
    events_ = audio_worker::SystemEventService::NewStub(channel);
    system_ = audio_worker::SystemService::NewStub(channel);
  }

  // A shell command inside the engine's mount namespace.
  int InNamespace(const std::string& command) { return volume_.Run(command); }

  void AddTone(std::uint32_t id) {
    audio_worker::AddToneChannelsRequest request;
    auto* tone = request.add_channels();
    tone->set_session_id(id);
    tone->set_frequency(400 + id);
    tone->set_gain(-20);
    tone->set_sample_rate(48000);
    tone->set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
    audio_worker::AddToneChannelsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(tones_->AddToneChannels(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    EXPECT_EQ(response.status(0), kSaveCallOk) << engine_->Log();
  }

  void AddPartyLine(std::uint32_t id) {
    audio_worker::AddPartyLinesRequest request;
    request.add_partylines()->set_party_line_id(id);
    request.mutable_partylines(0)->set_party_line_name("line " + std::to_string(id));
    audio_worker::AddPartyLinesResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(lines_->AddPartyLines(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    EXPECT_EQ(response.status(0), kSaveCallOk) << engine_->Log();
  }

  // The active condition of that id (an empty message when none).
  audio_worker::SystemEvent Active(const std::string& id) {
    audio_worker::GetActiveConditionsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(events_->GetActiveConditions(&context, {}, &response).ok());
    for (const auto& condition : response.conditions())
      if (condition.condition_id() == id) return condition;
    return {};
  }
  bool AnyActive(const std::string& prefix) {
    audio_worker::GetActiveConditionsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(events_->GetActiveConditions(&context, {}, &response).ok());
    for (const auto& condition : response.conditions())
      if (condition.condition_id().starts_with(prefix)) return true;
    return false;
  }
  bool Logged(audio_worker::SystemEventKind kind, const std::string& id) {
    audio_worker::GetRecentEventsRequest request;
    audio_worker::GetRecentEventsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(events_->GetRecentEvents(&context, request, &response).ok());
    for (const auto& event : response.events())
      if (event.kind() == kind && event.condition_id() == id) return true;
    return false;
  }

  // -1 while the engine does not answer yet.
  long Tones() {
    audio_worker::GetToneChannelsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    if (!tones_->GetToneChannels(&context, {}, &response).ok()) return -1;
    return response.streams_size();
  }
  long PartyLines() {
    audio_worker::GetPartyLinesResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    if (!lines_->GetPartyLines(&context, {}, &response).ok()) return -1;
    return response.partylines_size();
  }

  // While the data folder cannot be written: 20 tones and a party line are
  // acknowledged, the condition names the temporary file that failed and the
  // error within a second, and the save is tried again.
  void ChangeWhileUnwritable(std::uint32_t first_tone, std::uint32_t line, const std::string& error) {
    for (std::uint32_t id = first_tone; id < first_tone + 20; ++id) AddTone(id);
    AddPartyLine(line);
    const auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return Active(kSaveFailedId).detail().find(error) != std::string::npos; }, 5s))
        << Active(kSaveFailedId).detail() << "\n" << engine_->Log();
    EXPECT_LT(std::chrono::steady_clock::now() - since, 1500ms);
    const auto condition = Active(kSaveFailedId);
    EXPECT_EQ(condition.severity(), audio_worker::SYSTEM_EVENT_SEVERITY_ALARM);
    EXPECT_EQ(condition.category(), audio_worker::SYSTEM_EVENT_CATEGORY_CONFIGURATION);
    EXPECT_EQ(condition.title(), "The configuration could not be saved");
    // The document's temporary file, or that of its digest sidecar, written first.
    EXPECT_TRUE(condition.detail().find(data_ + "/default.config.json.tmp") != std::string::npos ||
                condition.detail().find(data_ + "/default.config.json.sum.tmp") != std::string::npos)
        << condition.detail();
    EXPECT_TRUE(Logged(audio_worker::SYSTEM_EVENT_KIND_RAISED, kSaveFailedId));
    // Tried again on its own, without a further change.
    const std::size_t attempts = engine_->CountInLog("Could not write configuration file");
    EXPECT_GT(engine_->WaitForLogCount("Could not write configuration file", attempts + 1, 10s), attempts)
        << engine_->Log();
    condition_texts_.push_back(condition.title() + " | " + condition.detail());
  }

  // Once writable again: the retry saves, the condition clears, and a
  // kill -9 and a new start restore every acknowledged change.
  void RecoverAndRestart(long tones, long lines) {
    ASSERT_TRUE(WaitUntil([&] { return Active(kSaveFailedId).condition_id().empty(); }, 10s)) << engine_->Log();
    EXPECT_TRUE(Logged(audio_worker::SYSTEM_EVENT_KIND_CLEARED, kSaveFailedId));
    engine_->Kill();
    engine_->Restart();
    Connect();
    ASSERT_TRUE(WaitUntil([&] { return Tones() == tones && PartyLines() == lines; }, 20s))
        << Tones() << " tones, " << PartyLines() << " party lines\n" << engine_->Log();
  }

  void TearDown() override {
    if (engine_) engine_->Kill();
    for (const auto& text : condition_texts_) std::cout << "condition: " << text << "\n";
  }

  std::string data_;
  TmpfsDataFolder volume_;
  std::unique_ptr<RunningEngine> engine_;
  std::unique_ptr<audio_worker::ToneChannelService::Stub> tones_;
  std::unique_ptr<audio_worker::PartyLineService::Stub> lines_;
  std::unique_ptr<audio_worker::SystemEventService::Stub> events_;
  std::unique_ptr<audio_worker::SystemService::Stub> system_;
  std::vector<std::string> condition_texts_;
};

TEST_F(ConfigurationSaveFailureTest, AFullAndAReadOnlyDataFolderLoseNothingAcknowledged) {
  ASSERT_TRUE(engine_->WaitAudioStarted()) << engine_->Log();

  // Full: dd fills what is left; the disk check names the data folder's file system.
  EXPECT_NE(InNamespace("dd if=/dev/zero of=" + data_ + "/filler bs=64k"), 0);
  ChangeWhileUnwritable(100, 7, "No space left on device");
  EXPECT_TRUE(WaitUntil([&] { return AnyActive("host/disk/" + data_); }, 15s)) << engine_->Log();
  EXPECT_EQ(Active("host/disk/" + data_).severity(), audio_worker::SYSTEM_EVENT_SEVERITY_ALARM);
  ASSERT_EQ(InNamespace("rm " + data_ + "/filler"), 0);
  RecoverAndRestart(20, 1);

  // Read-only: the same, until it is writable again. A read-only bind mount
  // over the folder, since the engine's open files keep the tmpfs itself
  // from being remounted read-only.
  ASSERT_EQ(InNamespace("mount --bind " + data_ + " " + data_ + " && mount -o remount,bind,ro " + data_), 0);
  ChangeWhileUnwritable(200, 8, "Read-only file system");
  ASSERT_EQ(InNamespace("umount -l " + data_), 0);
  RecoverAndRestart(40, 2);
}

}  // namespace

namespace {

TEST_F(ConfigurationSaveFailureTest, AFileClearedWhileASaveIsOwedStaysEmpty) {
  ASSERT_TRUE(engine_->WaitAudioStarted()) << engine_->Log();
  // Full, but for one page kept aside: room for the clear's own digest, not
  // for a save of the whole configuration beside it.
  ASSERT_EQ(InNamespace("dd if=/dev/zero of=" + data_ + "/reserve bs=4k count=1"), 0);
  EXPECT_NE(InNamespace("dd if=/dev/zero of=" + data_ + "/filler bs=4k"), 0);
  ChangeWhileUnwritable(100, 7, "No space left on device");
  ASSERT_EQ(InNamespace("rm " + data_ + "/reserve"), 0);

  // The save owed ends with the clear: before, its retry went on, wrote the
  // whole configuration back over the emptied file as soon as it could,
  // and the next start restored it.
  audio_worker::ClearConfigurationResponse cleared;
  grpc::ClientContext context;
  CallDeadline(context);
  ASSERT_TRUE(system_->ClearConfiguration(&context, {}, &cleared).ok());
  EXPECT_EQ(cleared.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << engine_->Log();
  EXPECT_TRUE(WaitUntil([&] { return Active(kSaveFailedId).condition_id().empty(); }, 10s))
      << Active(kSaveFailedId).detail();
  EXPECT_EQ(InNamespace("test ! -s " + data_ + "/default.config.json"), 0) << engine_->Log();

  ASSERT_EQ(InNamespace("rm " + data_ + "/filler"), 0);
  engine_->Kill();
  engine_->Restart();
  Connect();
  // Read once as the engine starts, once more by the restore.
  ASSERT_GE(engine_->WaitForLogCount("is empty, treating as no config", 2, 30s), 2u) << engine_->Log();
  ASSERT_TRUE(WaitUntil([&] { return Tones() >= 0; }, 20s)) << engine_->Log();
  EXPECT_EQ(Tones(), 0) << engine_->Log();
  EXPECT_EQ(PartyLines(), 0);
}

TEST_F(ConfigurationSaveFailureTest, AChangeAnsweredBeforeAClearThatFailedIsStored) {
  ASSERT_TRUE(engine_->WaitAudioStarted()) << engine_->Log();
  AddTone(100);
  ASSERT_EQ(InNamespace("mount --bind " + data_ + " " + data_ + " && mount -o remount,bind,ro " + data_), 0);
  // Answered, and due to be saved 100 ms later; the clear comes first and
  // fails. It dropped the save owed, where now what runs is stored at once:
  // tried again until the folder takes it.
  AddTone(101);
  audio_worker::ClearConfigurationResponse cleared;
  grpc::ClientContext context;
  CallDeadline(context);
  ASSERT_TRUE(system_->ClearConfiguration(&context, {}, &cleared).ok());
  EXPECT_EQ(cleared.status(), audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  EXPECT_TRUE(WaitUntil([&] { return !Active(kSaveFailedId).condition_id().empty(); }, 5s)) << engine_->Log();
  ASSERT_EQ(InNamespace("umount -l " + data_), 0);
  RecoverAndRestart(2, 0);
}

TEST_F(ConfigurationSaveFailureTest, APortMoveWhoseSettingCannotBeSavedIsRefused) {
  ASSERT_TRUE(engine_->WaitAudioStarted()) << engine_->Log();
  ASSERT_EQ(InNamespace("mount --bind " + data_ + " " + data_ + " && mount -o remount,bind,ro " + data_), 0);
  // Answered SUCCESS before, the move made and its setting lost: the next
  // start came back on the old port, where the client no longer looked.
  audio_worker::SetRpcPortRequest request;
  request.set_rpc_port(orvex::testing::FreePort());
  audio_worker::SetRpcPortResponse response;
  {
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(system_->SetRpcPort(&context, request, &response).ok());
  }
  EXPECT_EQ(response.status(), audio_worker::SYSTEM_ACTION_STATUS_FAIL) << engine_->Log();
  EXPECT_EQ(response.rpc_port(), engine_->port());
  EXPECT_NE(response.error().find("could not be saved"), std::string::npos) << response.error();
  ASSERT_EQ(InNamespace("umount -l " + data_), 0);
  EXPECT_GE(Tones(), 0) << "the old port no longer serves\n" << engine_->Log();
}

}  // namespace
