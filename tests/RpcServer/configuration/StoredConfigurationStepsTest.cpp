// The system service's steps around the stored configuration, in process: the
// hooks a teardown and an adoption run, saving with persistence off, and which
// saves and adoptions replace the stored SIP accounts.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>
#include <nlohmann/json.hpp>

#include "AES67Worker.h"
#include "audio/AudioChannelManager.h"
#include "inbound/InboundStreamManager.h"
#include "devices/InputDeviceManager.h"
#include "outbound/OutboundStreamManager.h"
#include "devices/OutputDeviceManager.h"
#include "RpcServer/configuration/ConfigChangePublisher.h"
#include "RpcServer/system/SystemServiceFactory.h"
#include "sip/SipUserAgentManager.h"
#include "outbound/ToneChannelManager.h"
#include "config/ConfigurationManager.h"
#include "config/EngineConfigs.h"
#include "config/SipAccountConfig.h"
#include "config/ToneChannelConfig.h"
#include "sip_user_agent.pb.h"
#include "events/SystemEventManager.h"
#include "mesh/MeshChannels.h"
#include "support/InProcessServer.h"
#include "support/TempFolder.h"
#include "system.grpc.pb.h"
#include "system.pb.h"
#include "system/OrvexCoreUtilities.h"
#include "tone_channel.pb.h"

namespace stored_configuration_steps_test {

using nlohmann::json;

audio_worker::SipAccount Account(std::uint32_t session_id, const std::string& username) {
  audio_worker::SipAccount account;
  account.set_session_id(session_id);
  account.set_username(username);
  account.set_password("secret-" + username);
  account.set_domain("sip.example");
  return account;
}

class StoredConfigurationStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OrvexCoreUtilities::setStorageFolderOverride(data_.path().string());
    Fresh();
  }
  void TearDown() override { OrvexCoreUtilities::setStorageFolderOverride(saved_folder_); }

  // No document on disk and a manager that has read none.
  void Fresh() {
    std::filesystem::remove(DocumentPath());
    manager_ = std::make_shared<ConfigurationManager>(settings_.system);
  }

  void SetPersist(bool on) { settings_.system.write()->data.base.persist_configuration = on; }

  SystemServiceParts Make(std::shared_ptr<AES67Worker> worker = nullptr) {
    SystemServiceManagers managers;
    managers.configuration_manager = manager_;
    managers.aes67_worker = std::move(worker);
    return MakeSystemService(settings_, std::move(managers));
  }

  // An audio engine that was never started; its SIP stack, when it has one, is not enabled.
  std::shared_ptr<AES67Worker> Worker(bool with_sip) {
    auto channels = std::make_shared<AudioChannelManager>(nullptr);
    auto sip = with_sip ? std::make_shared<SipUserAgentManager>(settings_, nullptr, channels) : nullptr;
    return std::make_shared<AES67Worker>(
        settings_, nullptr, std::make_shared<OutboundStreamManager>(settings_, nullptr, channels),
        std::make_shared<InboundStreamManager>(settings_, nullptr, channels), channels,
        std::make_shared<OutputDeviceManager>(settings_, nullptr, channels),
        std::make_shared<InputDeviceManager>(settings_, nullptr), nullptr, nullptr, nullptr,
        std::make_shared<ToneChannelManager>(settings_, nullptr, channels), nullptr, nullptr, std::move(sip));
  }

  // Turns saving on; the publisher's next refresh, which the subscription
  // runs before it returns, stores the running configuration.
  static void SaveRunningConfiguration(const SystemServiceParts& parts) {
    parts.start_saving_configuration();
    constexpr std::uint64_t kId = 0x5107ed;
    ConfigChangePublisher::Instance().Subscribe(kId, [](const ConfigChangePublisher::Snapshot&) {});
    ConfigChangePublisher::Instance().Unsubscribe(kId);
  }

  std::filesystem::path DocumentPath() const { return data_.path() / ConfigurationManager::kFileName; }
  json Document() const { return json::parse(orvex::testing::ReadWholeFile(DocumentPath().string())); }

  static std::vector<std::uint32_t> SessionsOf(const std::vector<SipAccountConfig>& accounts) {
    std::vector<std::uint32_t> sessions;
    for (const auto& account : accounts) sessions.push_back(account.session_id);
    return sessions;
  }

  const std::string saved_folder_ = OrvexCoreUtilities::storageFolderOverride();
  orvex::testing::TempFolder data_;
  orvex::EngineConfigs settings_ = *orvex::EngineConfigs::inMemory(
      orvex::SystemConfigData::defaults(), orvex::WebPanelConfigData::defaults(), orvex::IntrameshConfigData::defaults());
  std::shared_ptr<ConfigurationManager> manager_;
};

TEST_F(StoredConfigurationStepsTest, QuietTeardownSkipsReloadFinishedAndAdoptionRunsItsTwoHooks) {
  const SystemServiceParts parts = Make(Worker(/*with_sip=*/false));
  std::vector<std::string> ran;
  const auto note = [&ran](const char* name) { return [&ran, name] { ran.emplace_back(name); }; };
  parts.set_hooks({.before_reinitialize = note("before-reinitialize"),
                   .after_reinitialize = note("after-reinitialize"),
                   .configuration_applied = note("configuration-applied"),
                   .reload_finished = note("reload-finished")});
  struct Case {
    bool quiet;
    std::vector<std::string> hooks;
  };
  for (const Case& c : {Case{true, {"before-reinitialize", "after-reinitialize"}},
                        Case{false, {"before-reinitialize", "after-reinitialize", "reload-finished"}}}) {
    ran.clear();
    EXPECT_TRUE(parts.teardown_running(c.quiet)) << "quiet " << c.quiet;
    EXPECT_EQ(ran, c.hooks) << "quiet " << c.quiet;
  }
  ran.clear();
  SetPersist(false);
  parts.adopt_configuration({});
  EXPECT_EQ(ran, (std::vector<std::string>{"configuration-applied", "reload-finished"}));
}

// A replacement that failed part-way is named until nothing of it runs: a
// failover teardown (a fenced or demoted core) ends it as a reinitialize does.
TEST_F(StoredConfigurationStepsTest, ATeardownEndsTheNoticeOfAPartlyCreatedReplacement) {
  const SystemServiceParts parts = Make(Worker(/*with_sip=*/false));
  orvex::testing::InProcessServer<audio_worker::SystemService> server(parts.service.get());
  audio_worker::FullConfigurationRequest request;
  auto& tone = *request.add_tone_channels();
  tone.set_session_id(8);
  tone.set_frequency(500);
  tone.set_sample_rate(48000);
  auto& file = *request.add_audio_files();
  file.set_session_id(31);
  file.set_file_location((data_.path() / "audio-files" / "missing.wav").string());
  audio_worker::FullConfigurationResponse response;
  grpc::ClientContext context;
  ASSERT_TRUE(server.stub().FullConfiguration(&context, request, &response).ok());
  ASSERT_EQ(response.status(), audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  ASSERT_TRUE(SystemEventManager::Instance().IsActive("config/partial_replacement"));
  EXPECT_TRUE(parts.teardown_running(false));
  EXPECT_FALSE(SystemEventManager::Instance().IsActive("config/partial_replacement"));
}

// A full replacement judges the core ids of its channels as a delta apply
// does: this core's own id names its own channel; only another core's refuses.
TEST_F(StoredConfigurationStepsTest, AReplacementRefusesOnlyAnotherCoresChannel) {
  const SystemServiceParts parts = Make(Worker(/*with_sip=*/false));
  orvex::testing::InProcessServer<audio_worker::SystemService> server(parts.service.get());
  constexpr std::int32_t kSelf = 5;
  MeshChannels::Instance().SetSelf(kSelf);
  struct Case {
    std::int32_t core_id;
    audio_worker::SystemActionStatus status;
  };
  for (const Case& c : {Case{0, audio_worker::SYSTEM_ACTION_STATUS_SUCCESS},
                        Case{kSelf, audio_worker::SYSTEM_ACTION_STATUS_SUCCESS},
                        Case{kSelf + 1, audio_worker::SYSTEM_ACTION_STATUS_FAIL}}) {
    // A label alone: a channel that is not there leaves it unplaced, and fails nothing.
    audio_worker::FullConfigurationRequest request;
    auto& labeled = *request.add_audio_channels();
    labeled.mutable_audio_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
    labeled.mutable_audio_channel()->set_session_id(7);
    labeled.mutable_audio_channel()->set_core_id(c.core_id);
    labeled.set_label("Line-up");
    audio_worker::FullConfigurationResponse response;
    grpc::ClientContext context;
    ASSERT_TRUE(server.stub().FullConfiguration(&context, request, &response).ok());
    EXPECT_EQ(response.status(), c.status) << "core_id " << c.core_id;
  }
  MeshChannels::Instance().SetSelf(0);
}

// Persistence off: a save changes neither the records in memory nor the disk;
// on, the same save replaces the stored tone and writes the document.
TEST_F(StoredConfigurationStepsTest, SavingWithPersistenceOffStoresNothing) {
  for (const bool persist : {false, true}) {
    Fresh();
    SetPersist(persist);
    audio_worker::ToneChannel tone;
    tone.set_session_id(31);
    tone.set_frequency(1000);
    tone.set_sample_rate(48000);
    manager_->SaveGenerateToneChannels({ToneChannelConfig(tone)}, {});
    const SystemServiceParts parts = Make(Worker(/*with_sip=*/false));
    SaveRunningConfiguration(parts);
    EXPECT_EQ(manager_->GetGenerateToneChannels().size(), persist ? 0u : 1u) << "persist " << persist;
    EXPECT_EQ(std::filesystem::exists(DocumentPath()), persist) << "persist " << persist;
    // An adoption replaces the records in memory either way, and writes only when persisting.
    audio_worker::GetFullConfigurationResponse adopted;
    *adopted.add_sip_accounts() = Account(9, "studio");
    parts.adopt_configuration(adopted);
    EXPECT_EQ(SessionsOf(manager_->GetSipAccounts()), std::vector<std::uint32_t>{9}) << "persist " << persist;
    EXPECT_EQ(std::filesystem::exists(DocumentPath()), persist) << "persist " << persist;
    if (persist) {
      EXPECT_EQ(Document()["sipAccounts"][0]["username"], "studio");
    }
  }
}

// A save by an engine whose SIP stack does not run keeps the stored accounts
// (the running engine lists none); an adoption replaces them, on disk too.
TEST_F(StoredConfigurationStepsTest, StoredSipAccountsSurviveSavesWithoutSipButNotAnAdoption) {
  struct Case {
    const char* engine;
    bool has_worker;
    bool with_sip;
  };
  for (const Case& c : {Case{"no audio engine", false, false}, Case{"no SIP stack", true, false},
                        Case{"SIP stack not enabled", true, true}}) {
    Fresh();
    manager_->SaveSipAccountConfigs({SipAccountConfig(Account(5, "desk"))});
    const SystemServiceParts parts = Make(c.has_worker ? Worker(c.with_sip) : nullptr);
    SaveRunningConfiguration(parts);
    EXPECT_EQ(SessionsOf(manager_->GetSipAccounts()), std::vector<std::uint32_t>{5}) << c.engine;
    ASSERT_TRUE(std::filesystem::exists(DocumentPath())) << c.engine;
    ASSERT_EQ(Document()["sipAccounts"].size(), 1u) << c.engine << ": " << Document().dump();
    EXPECT_EQ(Document()["sipAccounts"][0]["password"], "secret-desk") << c.engine;

    audio_worker::GetFullConfigurationResponse adopted;
    *adopted.add_sip_accounts() = Account(9, "studio");
    parts.adopt_configuration(adopted);
    EXPECT_EQ(SessionsOf(manager_->GetSipAccounts()), std::vector<std::uint32_t>{9}) << c.engine;
    ASSERT_EQ(Document()["sipAccounts"].size(), 1u) << c.engine;
    EXPECT_EQ(Document()["sipAccounts"][0]["username"], "studio") << c.engine;
    parts.adopt_configuration({});
    EXPECT_TRUE(manager_->GetSipAccounts().empty()) << c.engine;
    EXPECT_TRUE(Document()["sipAccounts"].empty()) << c.engine << ": " << Document().dump();
  }
}

}  // namespace stored_configuration_steps_test
