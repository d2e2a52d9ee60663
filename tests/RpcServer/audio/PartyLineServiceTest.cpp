// The join of a party-line member on the engine's own managers in process:
// whoever asks for it (the API, or a take-over rejoining the members the old
// active had joined at run time), a channel no line can take is refused.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AES67Worker.h"
#include "audio/AudioChannelManager.h"
#include "devices/InputDeviceManager.h"
#include "devices/OutputDeviceManager.h"
#include "inbound/InboundStreamManager.h"
#include "outbound/OutboundStreamManager.h"
#include "outbound/ToneChannelManager.h"
#include "partylines/PanelConfigurationManager.h"
#include "partylines/PartyLineManager.h"
#include "partylines/RuntimePartyLineMembers.h"
#include "RpcServer/audio/PartyLineServiceFactory.h"
#include "support/AudioWorkerFixture.h"
#include "support/CapturingLogSink.h"

namespace party_line_service_test {

class PartyLineJoinCheck : public orvex::testing::AudioWorkerFixture {
 protected:
  PartyLineJoinCheck() { RuntimePartyLineMembers::Instance().Clear(); }
  ~PartyLineJoinCheck() override { RuntimePartyLineMembers::Instance().Clear(); }

  orvex::testing::CapturingLogSink log_;
};

TEST_F(PartyLineJoinCheck, AChannelNoLineCanTakeIsRefusedWhoeverAsks) {
  ASSERT_TRUE(lines_->AddPartyLine(PartyLineConfig(1, "Production", "", {}), {}));
  struct Case {
    const char* name;
    audio_worker::EntityType type;
    std::int32_t index;
    const char* reason;
  };
  const Case cases[] = {
      {"an outbound stream as the talker", audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL, 0, "is not an audio source"},
      {"a talker without a channel", audio_worker::ENTITYTYPE_TONE_CHANNEL, -1, "names no channel"},
  };
  for (const Case& c : cases) {
    audio_worker::JoinPartyLineRequest join;
    join.set_party_line_id(1);
    join.mutable_talk_channel()->set_entity_type(c.type);
    join.mutable_talk_channel()->set_session_id(5);
    join.mutable_talk_channel()->set_channel_index(c.index);
    EXPECT_EQ(JoinPartyLineMember(worker_, join, "runtime replication"), PartyLineJoin::kInvalid) << c.name;
    EXPECT_TRUE(log_.any("runtime replication: refusing the join to party line 1, the talker")) << c.name;
    EXPECT_TRUE(log_.any(c.reason)) << c.name;
  }
  EXPECT_TRUE(RuntimePartyLineMembers::Instance().Snapshot().empty());
}

}  // namespace party_line_service_test
