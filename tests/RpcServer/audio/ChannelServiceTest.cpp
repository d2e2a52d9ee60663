// Channel labels on the pool's slots, through the service's handlers.

#include <gtest/gtest.h>

#include <memory>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "mesh/MeshChannels.h"
#include "RpcServer/audio/ChannelService.h"

namespace {

// Builds one entry of a SetChannelLabels request. The entity type is a plain int put through a
// cast, so a test can also send a number that the enum doesn't define, such as 17.
audio_worker::LabeledAudioChannel Labelled(int entity_type, unsigned session, int index, std::string label,
                                           int core_id = 0) {
  audio_worker::LabeledAudioChannel entry;
  entry.mutable_audio_channel()->set_entity_type(static_cast<audio_worker::EntityType>(entity_type));
  entry.mutable_audio_channel()->set_session_id(session);
  entry.mutable_audio_channel()->set_channel_index(index);
  entry.mutable_audio_channel()->set_core_id(core_id);
  entry.set_label(std::move(label));
  return entry;
}

// Runs the handlers directly on a pool with three claimed channels, with no server and no client.
// SetUp claims the slots, Set and Get wrap the two RPCs and check their user_data, and the tests
// read the effect of one through the other. No audio is ever written to these channels.
class ChannelServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Slots 0..2: inbound 40 channels 1 and 0, then tone 7.
    ASSERT_NE(pool_->ClaimChannel(MakeEntityKey(40, kEntityTypeInboundChannel), 1, 48000, 4, 3, 0), nullptr);
    ASSERT_NE(pool_->ClaimChannel(MakeEntityKey(40, kEntityTypeInboundChannel), 0, 48000, 4, 3, 0), nullptr);
    ASSERT_NE(pool_->ClaimChannel(MakeEntityKey(7, kEntityTypeToneChannel), 0, 48000, 4, 3, 0), nullptr);
  }
  // The core's own id lives in a process-wide singleton. Left at 3 by the first test, it would
  // change which core_id values the next tests may name.
  void TearDown() override { MeshChannels::Instance().SetSelf(0); }

  // Returns one status per entry, in request order, or an empty vector when the call was refused
  // as a whole. A caller that expects a refusal passes status, since otherwise the gRPC status is
  // dropped.
  std::vector<int> Set(std::vector<audio_worker::LabeledAudioChannel> entries, grpc::Status* status = nullptr) {
    audio_worker::SetChannelLabelsRequest request;
    request.set_user_data(77);
    for (auto& e : entries) *request.add_channels() = std::move(e);
    audio_worker::SetChannelLabelsResponse response;
    grpc::ServerContext context;
    const grpc::Status s = service_.SetChannelLabels(&context, &request, &response);
    if (status) *status = s;
    EXPECT_EQ(response.user_data(), 0) << "SetChannelLabels does not echo user_data";
    return {response.status().begin(), response.status().end()};
  }
  audio_worker::GetChannelLabelsResponse Get() {
    audio_worker::GetChannelLabelsRequest request;
    request.set_user_data(5);
    audio_worker::GetChannelLabelsResponse response;
    grpc::ServerContext context;
    EXPECT_TRUE(service_.GetChannelLabels(&context, &request, &response).ok());
    EXPECT_EQ(response.user_data(), 5);
    return response;
  }

  // Declared before service_, because members are built in declaration order and service_ takes
  // this pointer in its initializer.
  std::shared_ptr<AudioChannelManager> pool_ = std::make_shared<AudioChannelManager>(nullptr);
  ChannelService service_{pool_};
};

constexpr int kOk = audio_worker::CHANNEL_ACTION_STATUS_SUCCESS;
constexpr int kFail = audio_worker::CHANNEL_ACTION_STATUS_FAIL;
constexpr int kInvalid = audio_worker::CHANNEL_ACTION_STATUS_INVALID;


TEST_F(ChannelServiceTest, LabelsAreSetPerEntryAndListedInSlotOrder) {
  MeshChannels::Instance().SetSelf(3);
  // Type 9 reaches the inbound channels of entity 40 and type 11 the tone of entity 7. Each entry
  // is judged by itself: index 5 was never claimed and fails, yet the tone after it is still
  // labelled, and 40/1 named twice succeeds twice.
  const auto statuses = Set({Labelled(9, 40, 0, "Mic L"), Labelled(9, 40, 1, "first"), Labelled(9, 40, 1, "Mic R"),
                             Labelled(9, 40, 5, "no such channel"), Labelled(11, 7, 0, "tone", /*own core*/ 3),
                             Labelled(17, 40, 0, "type 17 names nothing"), Labelled(8, 40, 0, "wrong type")});
  // Type 17 is no EntityType value: refused as invalid.
  EXPECT_EQ(statuses, (std::vector<int>{kOk, kOk, kOk, kFail, kOk, kInvalid, kFail}));

  const auto listed = Get();
  ASSERT_EQ(listed.channels_size(), 3);
  // Slot order: channel 1 was claimed first.
  EXPECT_EQ(listed.channels(0).label(), "Mic R") << "the later text wins";
  EXPECT_EQ(listed.channels(0).audio_channel().channel_index(), 1);
  EXPECT_EQ(listed.channels(1).label(), "Mic L");
  EXPECT_EQ(listed.channels(2).label(), "tone");
  const auto& tone = listed.channels(2).audio_channel();
  EXPECT_EQ(tone.entity_type(), audio_worker::ENTITYTYPE_TONE_CHANNEL);
  EXPECT_EQ(tone.session_id(), 7u);
  EXPECT_EQ(tone.activity(), audio_worker::CHANNEL_ACTIVITY_NEVER_RECEIVED);
  EXPECT_EQ(tone.current_volume(), -72);
  // The request named core 3, but the listing reports 0. The text sits on the entry around the
  // channel, so the channel's own label stays empty.
  EXPECT_EQ(tone.core_id(), 0);
  EXPECT_TRUE(tone.label().empty());

  // An empty label removes the channel from the listing.
  EXPECT_EQ(Set({Labelled(9, 40, 1, "")}), std::vector<int>{kOk});
  EXPECT_EQ(Get().channels_size(), 2);
}

TEST_F(ChannelServiceTest, AnotherCoresChannelRefusesTheWholeRequest) {
  grpc::Status status;
  // The valid entry comes first on purpose. If entries were applied while being checked, "would be
  // set" would appear in the listing below.
  const auto statuses = Set({Labelled(9, 40, 0, "would be set"), Labelled(9, 40, 1, "remote", 2)}, &status);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(),
            "this request names another core's channel (AudioChannel.core_id), which this RPC doesn't route; outbound "
            "stream source channels, panel keys and party line joins (JoinPartyLineRequest.core_id) do");
  EXPECT_TRUE(statuses.empty());
  EXPECT_EQ(Get().channels_size(), 0) << "nothing was applied";
}

TEST_F(ChannelServiceTest, ReleasedChannelIsNotListedAndCannotBeLabelled) {
  ASSERT_EQ(Set({Labelled(11, 7, 0, "tone")}), std::vector<int>{kOk});
  AudioChannel* tone = nullptr;
  ASSERT_TRUE(pool_->FindRemoteChannel(MakeEntityKey(7, kEntityTypeToneChannel), 0, &tone));
  // Disabling the slot takes its label out of the listing and also stops the lookup from matching
  // it, so a new label for the same key fails.
  tone->disable();
  EXPECT_EQ(Get().channels_size(), 0);
  EXPECT_EQ(Set({Labelled(11, 7, 0, "again")}), std::vector<int>{kFail});
}

}  // namespace
