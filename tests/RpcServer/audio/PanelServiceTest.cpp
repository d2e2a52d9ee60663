// The panel service's conversions, its start-up restore and a panel removed
// while one of its streams opens, on the engine's own managers in process
// (the handlers and streams are driven through the engine program in
// tests/partylines/PanelServiceEngineTest.cpp).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AES67Worker.h"
#include "audio/AudioChannelManager.h"
#include "inbound/InboundStreamManager.h"
#include "devices/InputDeviceManager.h"
#include "outbound/OutboundStreamManager.h"
#include "devices/OutputDeviceManager.h"
#include "partylines/PanelConfiguration.h"
#include "partylines/PanelConfigurationManager.h"
#include "partylines/PartyLineManager.h"
#include "RpcServer/audio/PanelService.h"
#include "RpcServer/audio/PanelServiceFactory.h"
#include "outbound/ToneChannelManager.h"
#include "support/AudioWorkerFixture.h"
#include "support/CapturingLogSink.h"
#include "support/InProcessServer.h"
#include "support/WaitUntil.h"

namespace panel_service_test {

TEST(PanelServicePeers, TheCallersAddressIsTakenFromThePeerText) {
  struct Case {
    const char* peer;
    const char* address;
  };
  const std::vector<Case> cases = {
      {"ipv4:192.0.2.7:51234", "192.0.2.7"},
      {"ipv6:[::1]:51234", "::1"},
      {"ipv6:%5B2001:db8::5%5D:40000", "2001:db8::5"},
      {"ipv6:[fe80::1%25eth0]:40000", "fe80::1%eth0"},
      {"unix:/run/orvex/grpc.sock", ""},
      {"ipv4::5000", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PanelService::PeerIp(c.peer), c.address) << c.peer;
}

TEST(PanelServiceConversions, KeyStatesCodecsAndPacketTimesMapBothWays) {
  EXPECT_EQ(PanelService::ActivationStateOf(0), audio_worker::ACTIVATION_STATE_NONE);
  EXPECT_EQ(PanelService::ActivationStateOf(PanelEntity::kTalk), audio_worker::ACTIVATION_STATE_TALKING);
  EXPECT_EQ(PanelService::ActivationStateOf(PanelEntity::kListen | PanelEntity::kTalkReleased),
            audio_worker::ACTIVATION_STATE_LISTENING);
  EXPECT_EQ(PanelService::ActivationStateOf(PanelEntity::kTalk | PanelEntity::kListen),
            audio_worker::ACTIVATION_STATE_TALKING_AND_LISTENING);
  EXPECT_EQ(PanelService::ActivationStateOf(PanelEntity::kTalkReleased | PanelEntity::kListenReleased),
            audio_worker::ACTIVATION_STATE_NONE);

  struct Codec {
    audio_worker::Codec codec;
    std::uint64_t format;
    audio_worker::Codec back;
  };
  const std::vector<Codec> codecs = {
      {audio_worker::CODEC_L16, 2, audio_worker::CODEC_L16},
      {audio_worker::CODEC_L24, 4, audio_worker::CODEC_L24},
      {audio_worker::CODEC_OPUS, 256, audio_worker::CODEC_OPUS},
      {audio_worker::CODEC_CODEC2, 0, audio_worker::CODEC_UNKNOWN},
      {audio_worker::CODEC_G711U, 258, audio_worker::CODEC_G711U},
      {audio_worker::CODEC_G711A, 259, audio_worker::CODEC_G711A},
      {audio_worker::CODEC_WAVPACK, 260, audio_worker::CODEC_WAVPACK},
      {static_cast<audio_worker::Codec>(42), 0, audio_worker::CODEC_UNKNOWN},
  };
  for (const auto& c : codecs) {
    audio_worker::PanelConfiguration message;
    message.set_panel_id(3);
    message.set_talk_codec(c.codec);
    message.set_listen_codec(c.codec);
    message.set_talk_packet_time(static_cast<audio_worker::PacketTime>(9));
    message.set_listen_packet_time(audio_worker::PACKETTIME_CUSTOM);
    message.set_listen_packet_time_custom_microseconds(2500);
    message.set_intramesh_global(true);
    auto* key = message.add_key_configurations();
    key->set_key_position(4);
    key->set_activation(audio_worker::ACTIVATION_LISTEN);
    auto* channel = key->add_listen_channels();
    channel->set_entity_type(static_cast<audio_worker::EntityType>(17));
    channel->set_session_id(8);
    const PanelConfigurationConfig record = PanelService::RecordFromMessage(message);
    EXPECT_EQ(record.talk_codec, c.format);
    EXPECT_EQ(record.talk_packet_time, 0u);
    EXPECT_EQ(record.listen_packet_time, 7u);
    ASSERT_EQ(record.key_configurations.size(), 1u);
    EXPECT_EQ(record.key_configurations[0].activation, 2u);
    EXPECT_EQ(record.key_configurations[0].listen_channels[0].entity_type, 0u);

    PanelConfiguration panel(record, MakeEntityKey(3, kEntityTypePanel), 11, 12, nullptr, nullptr, nullptr, {},
                             nullptr);
    ASSERT_TRUE(panel.add_key(4, "Key", {{MakeEntityKey(9, kEntityTypePartyLine), 0}}, {}, 0, 2));
    audio_worker::PanelConfiguration out;
    EXPECT_TRUE(PanelService::ExtractAes67WorkerPanelConfiguration(panel, &out));
    EXPECT_EQ(out.talk_codec(), c.back);
    EXPECT_EQ(out.listen_packet_time(), audio_worker::PACKETTIME_CUSTOM);
    EXPECT_EQ(out.listen_packet_time_custom_microseconds(), 2500u);
    EXPECT_FALSE(out.intramesh_global());
    ASSERT_EQ(out.key_configurations_size(), 1);
    EXPECT_EQ(out.key_configurations(0).activation(), audio_worker::ACTIVATION_LISTEN);
    EXPECT_EQ(out.key_configurations(0).activation_state(), audio_worker::ACTIVATION_STATE_NONE);
    EXPECT_EQ(out.key_configurations(0).talk_channels(0).entity_type(), audio_worker::ENTITYTYPE_PARTYLINE);
    EXPECT_EQ(out.key_configurations(0).talk_channels(0).session_id(), 9u);
  }
}

class PanelServiceRestore : public orvex::testing::AudioWorkerFixture {
 protected:
  static PanelConfigurationConfig Stored(std::int32_t id, std::uint32_t listen_channels) {
    PanelConfigurationConfig record;
    record.panel_id = id;
    record.panel_name = "Stored " + std::to_string(id);
    record.talk_channel_count = 1;
    record.talk_sample_rate = 48000;
    record.listen_channel_count = listen_channels;
    record.listen_sample_rate = 48000;
    KeyConfiguration key;
    key.key_position = 1;
    key.talk_channels = {{4, 9, 0, 0}, {4, 10, 0, 3}};      // this core's line, another core's line
    // A channel here, another core's channel, a duplex stream's (a type no key keeps).
    key.listen_channels = {{8, 50, 1, 0}, {8, 51, 0, 3}, {19, 52, 0, 0}};
    record.key_configurations.push_back(key);
    return record;
  }

  orvex::testing::CapturingLogSink log_;
};

TEST_F(PanelServiceRestore, StoredPanelsComeBackWithoutWhatTheyCannotUse) {
  PanelService::ApplyConfig({Stored(1, 0), Stored(2, 2)}, worker_);
  const auto first = registry_->GetPanelConfiguration(MakeEntityKey(1, kEntityTypePanel));
  const auto second = registry_->GetPanelConfiguration(MakeEntityKey(2, kEntityTypePanel));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->listen_session_id(), 0u);
  EXPECT_NE(first->talk_session_id(), 0u);
  EXPECT_NE(second->listen_session_id(), 0u);
  const PanelEntity key = first->keys().at(1);
  EXPECT_EQ(key.talk_targets, (std::vector<AudioChannelKey>{{MakeEntityKey(9, kEntityTypePartyLine), 0}}));
  EXPECT_EQ(key.listen_sources, (std::vector<AudioChannelKey>{{MakeEntityKey(50, kEntityTypeOutboundChannel), 1}}));
  EXPECT_TRUE(log_.any("PanelService::ApplyConfig: panel 1 key 1: a key can't use another core's party line"));
  EXPECT_TRUE(log_.any("PanelService::ApplyConfig: panel 1 key 1: the intramesh is not running on this core"));
  EXPECT_TRUE(log_.any("PanelService::ApplyConfig: panel 1 key 1: a key can't use a channel of ENTITYTYPE_DUPLEX_STREAM"));
  // A panel already registered is not replaced.
  auto renamed = Stored(2, 2);
  renamed.panel_name = "Renamed";
  PanelService::ApplyConfig({renamed}, worker_);
  EXPECT_EQ(registry_->GetPanelConfiguration(MakeEntityKey(2, kEntityTypePanel)), second);
}

TEST_F(PanelServiceRestore, ADefinitionWithAnotherCoresTalkChannelChangesNothing) {
  audio_worker::PanelConfiguration message;
  message.set_panel_id(5);
  message.set_talk_channel_count(1);
  message.set_talk_sample_rate(48000);
  message.set_talk_codec(audio_worker::CODEC_L24);
  message.set_talk_packet_time(audio_worker::PACKETTIME_1MS);
  message.set_talk_port(5004);
  auto* key = message.add_key_configurations();
  key->set_key_position(1);
  auto* channel = key->add_talk_channels();
  channel->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
  channel->set_session_id(40);
  channel->set_core_id(6);
  EXPECT_FALSE(PanelService::SendPanelConfigurationToAes67Worker(message, worker_));
  EXPECT_TRUE(log_.any("PanelConfiguration 5 key 1: a talk key can't send to another core's channels"));
  EXPECT_TRUE(registry_->GetPanelConfigurations().empty());
  channel->set_core_id(0);
  EXPECT_TRUE(PanelService::SendPanelConfigurationToAes67Worker(message, worker_));
  const auto panel = registry_->GetPanelConfiguration(MakeEntityKey(5, kEntityTypePanel));
  ASSERT_TRUE(panel);
  EXPECT_NE(panel->talk_session_id(), panel->listen_session_id());
  // The same streams again keep the session ids.
  const auto talk = panel->talk_session_id();
  EXPECT_TRUE(PanelService::SendPanelConfigurationToAes67Worker(message, worker_));
  EXPECT_EQ(registry_->GetPanelConfiguration(MakeEntityKey(5, kEntityTypePanel))->talk_session_id(), talk);
}

// A panel removed, or made again with new streams, between the moment a
// configuration or key-change stream found it and the moment that stream was
// registered: the change ended the streams it found, and the new one ends the
// same way instead of staying open for a panel that is gone or changed.
TEST_F(PanelServiceRestore, AStreamOpeningWhileItsPanelIsRemovedOrMadeAgainEndsAsThePanelsOtherStreamsDo) {
  PanelService service(worker_, nullptr, outbound_);
  orvex::testing::InProcessServer<audio_worker::PanelService> served(&service);
  const auto configuration = [&](std::int32_t id) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    audio_worker::StreamPanelConfigurationRequest request;
    request.set_panel_id(id);
    audio_worker::StreamPanelConfigurationResponse message;
    auto reader = served.stub().StreamPanelConfiguration(&context, request);
    while (reader->Read(&message)) {
    }
    return reader->Finish();
  };
  const auto key_changes = [&](std::int32_t id) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    audio_worker::StreamPanelKeyChangeRequest request;
    request.set_panel_id(id);
    audio_worker::StreamPanelKeyChangeResponse change;
    auto reader = served.stub().StreamKeyChanges(&context, request);
    while (reader->Read(&change)) {
    }
    return reader->Finish();
  };
  const auto removed = [this](std::int32_t id) { RemovePanel(id, worker_); };
  // The rebuild waits for the stream's registration to start the new
  // streams, so it runs on a thread of its own; the stream registers once the
  // new panel is in the registry.
  std::thread rebuild;
  const auto made_again = [this, &rebuild](std::int32_t id) {
    const auto key = MakeEntityKey(id, kEntityTypePanel);
    const std::uint32_t old_talk = registry_->GetPanelConfiguration(key)->talk_session_id();
    rebuild = std::thread([this, id] {
      audio_worker::PanelConfiguration message;
      message.set_panel_id(id);
      message.set_talk_channel_count(1);
      message.set_talk_sample_rate(48000);
      message.set_talk_codec(audio_worker::CODEC_L24);
      message.set_talk_packet_time(audio_worker::PACKETTIME_1MS);
      message.set_talk_port(5004);
      EXPECT_TRUE(RebuildPanel(message, worker_));
    });
    EXPECT_TRUE(orvex::testing::WaitUntil(
        [&] {
          const auto panel = registry_->GetPanelConfiguration(key);
          return panel && panel->talk_session_id() != old_talk;
        },
        std::chrono::seconds(5)));
  };
  struct Case {
    const char* name;
    std::function<grpc::Status(std::int32_t)> open;
    std::function<void(std::int32_t)> change;
    grpc::StatusCode code;
    const char* message;
    bool panel_after;
  };
  const Case cases[] = {
      {"configuration stream, panel removed", configuration, removed, grpc::StatusCode::NOT_FOUND,
       "the panel was removed", false},
      {"key-change stream, panel removed", key_changes, removed, grpc::StatusCode::NOT_FOUND, "the panel was removed",
       false},
      {"configuration stream, panel made again", configuration, made_again, grpc::StatusCode::ABORTED,
       "the panel's audio configuration changed; reconnect", true},
  };
  std::int32_t id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    PanelService::ApplyConfig({Stored(id, 0)}, worker_);
    ASSERT_TRUE(registry_->GetPanelConfiguration(MakeEntityKey(id, kEntityTypePanel)));
    PanelService::SetPanelFoundForTests(c.change);
    const grpc::Status ended = c.open(id);
    PanelService::SetPanelFoundForTests({});
    if (rebuild.joinable()) rebuild.join();
    EXPECT_EQ(ended.error_code(), c.code) << ended.error_message();
    EXPECT_EQ(ended.error_message(), c.message);
    EXPECT_EQ(registry_->GetPanelConfiguration(MakeEntityKey(id, kEntityTypePanel)) != nullptr, c.panel_after);
  }
  // Each ended stream leaves the connected panels as its closing runs.
  EXPECT_TRUE(orvex::testing::WaitUntil([] { return PanelService::ConnectedPanelIds().empty(); }));
}

// Connections naming ids no panel has, each opened and ended: the table of
// connections keeps no entry for an id once its last connection has gone.
TEST_F(PanelServiceRestore, ConnectionsThatEndLeaveNoEntryForTheirPanelId) {
  PanelService service(worker_, nullptr, outbound_);
  orvex::testing::InProcessServer<audio_worker::PanelService> served(&service);
  const std::size_t before = PanelService::PanelIdsHeldForTests();
  for (std::int32_t id = 9000; id < 9050; ++id) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    audio_worker::StreamPanelConfigurationRequest request;
    request.set_panel_id(id);
    audio_worker::StreamPanelConfigurationResponse message;
    auto reader = served.stub().StreamPanelConfiguration(&context, request);
    ASSERT_TRUE(reader->Read(&message));
    context.TryCancel();
    while (reader->Read(&message)) {
    }
    reader->Finish();
  }
  EXPECT_TRUE(orvex::testing::WaitUntil([] { return PanelService::ConnectedPanelIds().empty(); }));
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return PanelService::PanelIdsHeldForTests() == before; }));
}

}  // namespace panel_service_test
