// The intercom with its audio: members as AES67 peers written in the test
// (their talk an inbound stream of the engine, their listen an outbound
// stream), party lines and a bridge over the engine's own managers, and what
// each member hears decoded from its listen stream.

#include <gtest/gtest.h>

#include <memory>

#include "audio/AudioChannelManager.h"
#include "inbound/InboundStreamManager.h"
#include "outbound/OutboundStreamManager.h"
#include "partylines/PartyLineManager.h"
#include "config/EngineConfigs.h"
#include "partylines/IntercomScenario.h"
#include "support/FreePort.h"
#include "timing/PtpWorker.h"

namespace {

using orvex::testing::Heard;
using orvex::testing::HearsAsWanted;
using orvex::testing::MediaClockAnchor;
using orvex::testing::RtpMember;

class IntercomAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    static int next_identity = 0;
    ptp_.Start("", 0, 100, true, 8, static_cast<std::uint16_t>(44000 + next_identity++), false);
    ASSERT_TRUE(inbound_->enable("", 8, 1000));
    ASSERT_TRUE(outbound_->enable("", 1000, kPlayoutMs, 20));
  }
  void TearDown() override {
    members_.clear();
    outbound_->TeardownAllOutboundAudioStreams();
    inbound_->TeardownAllInboundStreams();
    ptp_.Stop();
  }

  // A member whose listen stream is outbound session `listen`; a talking one
  // sends its tone into inbound session `talk` on a port of its own.
  RtpMember& Member(std::uint32_t listen, double tone_hz = 0.0, std::uint32_t talk = 0) {
    members_.push_back(std::make_unique<RtpMember>(anchor_, tone_hz));
    RtpMember& member = *members_.back();
    OutboundAudioStreamConfig out;
    out.session_id = listen;
    out.number_of_channels = 1;
    RemoteAddressConfig destination;
    destination.ip_address = "127.0.0.1";
    destination.port = member.listen_port();
    destination.transport_protocol = 1;
    out.remote_addresses.push_back(destination);
    EXPECT_TRUE(outbound_->StartOutboundStream(out, 1000, kPlayoutMs, 20));
    if (talk != 0) {
      InboundAudioStreamConfig in;
      in.session_id = talk;
      in.source_address.ip_address = "127.0.0.1";
      in.source_address.port = orvex::testing::FreePort(SOCK_DGRAM);
      in.source_address.transport_protocol = 1;
      in.source_address.clock_reference = 1;  // the members follow the engine's media clock
      in.number_of_channels = 1;
      in.sample_rate = RtpMember::kRate;
      in.packet_time = 3;
      in.audio_format = 4;
      EXPECT_TRUE(inbound_->StartInboundStream(in));
      member.Talk(in.source_address.port);
    }
    return member;
  }
  static AudioChannelKey Talk(std::uint32_t session) { return {MakeEntityKey(session, kEntityTypeInboundChannel), 0}; }
  static AudioChannelKey Listen(std::uint32_t session) {
    return {MakeEntityKey(session, kEntityTypeOutboundChannel), 0};
  }
  // A member that talks and listens, paired so it never hears itself.
  void JoinBoth(std::uint32_t line, std::uint32_t talk, std::uint32_t listen) {
    ASSERT_TRUE(lines_.JoinTalk(line, Talk(talk), Listen(listen).key, 0, {}));
    ASSERT_TRUE(lines_.JoinListen(line, Listen(listen), Talk(talk).key, 0, 0, false, {}));
  }

  static constexpr unsigned kPlayoutMs = 20;
  PtpWorker ptp_{nullptr, false};
  orvex::EngineConfigs settings_ = *orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(),
                                                                   orvex::WebPanelConfigData::defaults(),
                                                                   orvex::IntrameshConfigData::defaults());
  std::shared_ptr<AudioChannelManager> pool_ = std::make_shared<AudioChannelManager>(nullptr);
  std::shared_ptr<InboundStreamManager> inbound_ = std::make_shared<InboundStreamManager>(settings_, nullptr, pool_);
  std::shared_ptr<OutboundStreamManager> outbound_ =
      std::make_shared<OutboundStreamManager>(settings_, nullptr, pool_);
  PartyLineManager lines_{nullptr, outbound_};
  MediaClockAnchor anchor_;
  std::vector<std::unique_ptr<RtpMember>> members_;
};

TEST_F(IntercomAudio, EveryMemberHearsTheOthersAndABridgeCarriesTheLine) {
  RtpMember& a = Member(21, orvex::testing::kToneA, 11);
  RtpMember& b = Member(22, orvex::testing::kToneB, 12);
  RtpMember& c = Member(23);
  RtpMember& d = Member(24);
  ASSERT_TRUE(lines_.AddPartyLine(PartyLineConfig(1, "Production", "", {}), {}));
  ASSERT_TRUE(lines_.AddPartyLine(PartyLineConfig(2, "Lighting", "", {}), {}));
  JoinBoth(1, 11, 21);
  JoinBoth(1, 12, 22);
  ASSERT_TRUE(lines_.JoinListen(1, Listen(23), 0, 0, -1, false, {}));
  ASSERT_TRUE(lines_.JoinListen(2, Listen(24), 0, 0, -1, false, {}));

  Heard heard;
  EXPECT_TRUE(HearsAsWanted(a, false, true, heard)) << "A hears " << heard.describe();
  EXPECT_TRUE(HearsAsWanted(b, true, false, heard)) << "B hears " << heard.describe();
  EXPECT_TRUE(HearsAsWanted(c, true, true, heard)) << "C hears " << heard.describe();
  EXPECT_TRUE(HearsAsWanted(d, false, false, heard)) << "D hears " << heard.describe();

  // A leaves the line: C hears only B.
  ASSERT_TRUE(lines_.LeaveTalk(1, Talk(11), Listen(21).key, 0));
  ASSERT_TRUE(lines_.LeaveListen(1, Listen(21), Talk(11).key, 0));
  EXPECT_TRUE(HearsAsWanted(c, false, true, heard)) << "C hears " << heard.describe();
  EXPECT_TRUE(HearsAsWanted(a, false, false, heard)) << "A hears " << heard.describe();

  // A talks on line 1 again, and line 1 is bridged into line 2: D, line 2's
  // listener, hears A (and B); B still never hears itself.
  ASSERT_TRUE(lines_.JoinTalk(1, Talk(11), Listen(21).key, 0, {}));
  ASSERT_TRUE(lines_.BridgePartyLine(2, 1, true, false));
  EXPECT_TRUE(HearsAsWanted(d, true, true, heard)) << "D hears " << heard.describe();
  EXPECT_TRUE(HearsAsWanted(b, true, false, heard)) << "B hears " << heard.describe();
  ASSERT_TRUE(lines_.UnbridgePartyLine(2, 1));
  EXPECT_TRUE(HearsAsWanted(d, false, false, heard)) << "D hears " << heard.describe();
  EXPECT_GT(a.packets_sent(), 0u);
}

}  // namespace
