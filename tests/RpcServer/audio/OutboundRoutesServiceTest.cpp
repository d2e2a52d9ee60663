// Routes made through the outbound service beside other holders of the same
// crosspoint (party lines, panel keys), on the engine's own managers.

#include <gtest/gtest.h>

#include <memory>

#include "AES67Worker.h"
#include "audio/AudioChannelManager.h"
#include "inbound/InboundStreamManager.h"
#include "devices/InputDeviceManager.h"
#include "outbound/OutboundStreamManager.h"
#include "devices/OutputDeviceManager.h"
#include "RpcServer/audio/OutboundStreamService.h"
#include "outbound/ToneChannelManager.h"
#include "support/CapturingLogSink.h"
#include "support/FreePort.h"

namespace outbound_routes_service_test {

constexpr std::uint32_t kStream = 21, kSource = 5;

class OutboundRoutesServiceTest : public ::testing::Test {
 protected:
  OutboundRoutesServiceTest()
      : settings_(*orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(),
                                                  orvex::WebPanelConfigData::defaults(),
                                                  orvex::IntrameshConfigData::defaults())) {
    pool_ = std::make_shared<AudioChannelManager>(nullptr);
    outbound_ = std::make_shared<OutboundStreamManager>(settings_, nullptr, pool_);
    worker_ = std::make_shared<AES67Worker>(settings_, nullptr, outbound_,
                                            std::make_shared<InboundStreamManager>(settings_, nullptr, pool_), pool_,
                                            std::make_shared<OutputDeviceManager>(settings_, nullptr, pool_),
                                            std::make_shared<InputDeviceManager>(settings_, nullptr), nullptr, nullptr, nullptr,
                                            std::make_shared<ToneChannelManager>(settings_, nullptr, pool_));
    service_ = std::make_unique<OutboundStreamService>(pool_, outbound_, worker_);
  }
  void SetUp() override {
    ASSERT_NE(pool_->ClaimChannel(MakeEntityKey(kSource, kEntityTypeInboundChannel), 0, 48000, 4, 3, 0), nullptr);
    ASSERT_TRUE(outbound_->enable("", 1000, 20, 20));
    OutboundAudioStreamConfig config;
    config.session_id = kStream;
    config.number_of_channels = 2;
    RemoteAddressConfig destination;
    destination.ip_address = "127.0.0.1";
    destination.port = orvex::testing::FreePort(SOCK_DGRAM);
    config.remote_addresses.push_back(destination);
    ASSERT_TRUE(outbound_->StartOutboundStream(config, 1000, 20, 20, {}));
  }
  ~OutboundRoutesServiceTest() override {
    service_.reset();
    outbound_->TeardownAllOutboundAudioStreams();
    worker_.reset();
  }

  static audio_worker::AudioStreamChannelAssociation Association(float gain = 0) {
    audio_worker::AudioStreamChannelAssociation a;
    a.mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_INBOUND_CHANNEL);
    a.mutable_source_channel()->set_session_id(kSource);
    a.mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
    a.mutable_destination_channel()->set_session_id(kStream);
    a.set_gain(gain);
    return a;
  }
  static AudioChannelKey SourceKey() { return {MakeEntityKey(kSource, kEntityTypeInboundChannel), 0}; }
  static AudioChannelKey SinkKey() { return {MakeEntityKey(kStream, kEntityTypeOutboundChannel), 0}; }
  static Orvex::StreamActivator Tag(std::uint32_t type, std::int32_t level, EntityKey owner, std::int32_t index = 0) {
    Orvex::StreamActivator t;
    t.type = type;
    t.db_level = level;
    t.owner = owner;
    t.index = index;
    return t;
  }
  // The one route into channel 0, as the service lists it; nothing when gone.
  std::optional<float> RouteGain() {
    google::protobuf::RepeatedPtrField<audio_worker::AudioStreamChannelAssociation> list;
    OutboundStreamService::ExtractAes67WorkerOutboundChannelAssociations(outbound_->GetOutboundStream(kStream), &list,
                                                                         false);
    if (list.empty()) return std::nullopt;
    return list.Get(0).gain();
  }

  orvex::testing::CapturingLogSink log_;
  orvex::EngineConfigs settings_;
  std::shared_ptr<AudioChannelManager> pool_;
  std::shared_ptr<OutboundStreamManager> outbound_;
  std::shared_ptr<AES67Worker> worker_;
  std::unique_ptr<OutboundStreamService> service_;
};

TEST_F(OutboundRoutesServiceTest, ARouteAPartyLineStillHoldsIsNotRemoved) {
  const EntityKey line = MakeEntityKey(77, kEntityTypePartyLine);
  ASSERT_TRUE(outbound_->AddChannelToOutboundStream(SourceKey(), SinkKey(), -6, Tag(kEntityTypePartyLine, -6, line),
                                                    false));
  EXPECT_EQ(service_->AddSourceChannel(Association(-1.5f)), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(RouteGain(), -1.5f) << "the loudest holder's level, as it was asked for";

  // Saved routes leave out what only party lines and panel keys hold: with
  // the system tag the route is kept.
  google::protobuf::RepeatedPtrField<audio_worker::AudioStreamChannelAssociation> saved;
  OutboundStreamService::ExtractAes67WorkerOutboundChannelAssociations(outbound_->GetOutboundStream(kStream), &saved,
                                                                       true);
  EXPECT_EQ(saved.size(), 1);

  EXPECT_EQ(service_->RemoveSourceChannel(Association()), audio_worker::AUDIO_ACTION_STATUS_FAIL);
  EXPECT_TRUE(log_.any("RemoveSourceChannel: unlatched 0 panel key(s) on the crosspoint; something else still routes it"));
  EXPECT_EQ(RouteGain(), -6.0f) << "the party line's route stays at its level";
  saved.Clear();
  OutboundStreamService::ExtractAes67WorkerOutboundChannelAssociations(outbound_->GetOutboundStream(kStream), &saved,
                                                                       true);
  EXPECT_EQ(saved.size(), 0) << "held by the party line only";

  // Holders are listed once each, in the order first seen.
  const auto holders = OutboundStreamService::PanelActivatorsOf(
      {Tag(kEntityTypePanelKey, 0, MakeEntityKey(9, 2), 4), Tag(kEntityTypePartyLine, 0, line),
       Tag(kEntityTypeSystem, 0, 0), Tag(kEntityTypePanelKey, 0, MakeEntityKey(9, 2), 4),
       Tag(kEntityTypePanelKey, 0, MakeEntityKey(3, 2), 1), Tag(kEntityTypePartyLine, 0, line)});
  EXPECT_EQ(holders.panel_keys, (OutboundStreamService::PanelKeys{{9, 4}, {3, 1}}));
  EXPECT_EQ(holders.party_lines, (OutboundStreamService::PartyLines{77}));
}

// A stream the engine opened and routes itself (a mesh send) takes no
// client's route and gives none up, however the client spells its channel:
// every entity type but an output device's and a SIP call's names the
// outbound stream of that session id.
TEST_F(OutboundRoutesServiceTest, AStreamTheEngineRoutesItselfRefusesClientsRoutesByEverySpelling) {
  const Orvex::StreamActivator own = Orvex::StreamActivator::System(0, 0);
  ASSERT_TRUE(outbound_->AddChannelToOutboundStream(SourceKey(), SinkKey(), 0, own, false));
  worker_->MarkOutboundStreamInfrastructure(kStream, true);
  const audio_worker::EntityType spellings[] = {audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL,
                                                audio_worker::ENTITYTYPE_INBOUND_CHANNEL,
                                                audio_worker::ENTITYTYPE_SYSTEM, audio_worker::ENTITYTYPE_UNKNOWN};
  for (const audio_worker::EntityType type : spellings) {
    audio_worker::AudioStreamChannelAssociation into = Association(-3);
    into.mutable_destination_channel()->set_entity_type(type);
    into.mutable_destination_channel()->set_channel_index(1);
    EXPECT_EQ(service_->AddSourceChannel(into), audio_worker::AUDIO_ACTION_STATUS_INVALID) << type;
    audio_worker::AudioStreamChannelAssociation off = Association();
    off.mutable_destination_channel()->set_entity_type(type);
    EXPECT_NE(service_->AdjustSourceChannelLevel(off), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << type;
    EXPECT_NE(service_->RemoveSourceChannel(off), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << type;
  }
  google::protobuf::RepeatedPtrField<audio_worker::AudioStreamChannelAssociation> routes;
  OutboundStreamService::ExtractAes67WorkerOutboundChannelAssociations(outbound_->GetOutboundStream(kStream), &routes,
                                                                       false);
  ASSERT_EQ(routes.size(), 1) << "only the engine's own route";
  EXPECT_EQ(routes.Get(0).destination_channel().channel_index(), 0);
  EXPECT_EQ(routes.Get(0).gain(), 0.0f);
}

TEST_F(OutboundRoutesServiceTest, LatchedPanelKeysAreAskedToLetGo) {
  const Orvex::StreamActivator key = Tag(kEntityTypePanelKey, -3, MakeEntityKey(9, 2), 4);
  ASSERT_TRUE(outbound_->AddChannelToOutboundStream(SourceKey(), SinkKey(), -3, key, false));
  ASSERT_EQ(service_->AddSourceChannel(Association(-10)), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  int calls = 0;
  OutboundStreamService::PanelKeys asked;
  service_->SetPanelUnlatch([&](const AudioChannelKey& source, const AudioChannelKey& sink,
                                const OutboundStreamService::PanelKeys& keys, const OutboundStreamService::PartyLines&) {
    ++calls;
    asked = keys;
    EXPECT_EQ(source, SourceKey());
    EXPECT_EQ(sink, SinkKey());
    // The browser panel releases its key, which withdraws its hold.
    return outbound_->RemoveChannelFromOutboundStream(source, sink, key, false) ? 1u : 0u;
  });
  EXPECT_EQ(service_->RemoveSourceChannel(Association()), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(asked, (OutboundStreamService::PanelKeys{{9, 4}}));
  EXPECT_TRUE(log_.any("RemoveSourceChannel: unlatched 1 panel key(s) on the crosspoint"));
  EXPECT_EQ(RouteGain(), std::nullopt);

  // No route at all: FAIL, and nobody is asked.
  EXPECT_EQ(service_->RemoveSourceChannel(Association()), audio_worker::AUDIO_ACTION_STATUS_FAIL);
  EXPECT_EQ(calls, 1);
}

}  // namespace outbound_routes_service_test
