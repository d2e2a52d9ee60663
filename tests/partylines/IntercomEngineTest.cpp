// The intercom through the engine program, driven only by a gRPC client:
// three members are AES67 peers written in the test (A and B talk and listen,
// C only listens), their streams and the party line are set up over the API,
// and what each member hears is decoded from its listen stream.

#include <gtest/gtest.h>

#include <memory>

#include "inbound_stream.grpc.pb.h"
#include "outbound_stream.grpc.pb.h"
#include "partylines/IntercomScenario.h"
#include "partylines/PartyLineEngineFixture.h"
#include "support/FreePort.h"

namespace {

using orvex::testing::Heard;
using orvex::testing::HearsAsWanted;
using orvex::testing::MediaClockAnchor;
using orvex::testing::PartyLineEngine;
using orvex::testing::RtpMember;

// Checks the party line from outside the engine: Member() creates a peer, registers its listen
// stream and, if it talks, its talk stream, then the test joins those channels to a line and
// measures the tones each peer receives. Connect() has to run between StartEngine() and the first
// Member(), which calls through the stubs Connect() makes. The peers share one clock anchor, and
// members_ owns them until they are cleared ahead of the engine's stop.
constexpr int kOutboundChannel = 8;
constexpr int kInboundChannel = 9;

class IntercomEngine : public PartyLineEngine {
 protected:
  // An ASSERT that fails leaves the test body before its own clear(), so the peers are dropped
  // here too, ahead of the base teardown. Clearing an empty vector does nothing.
  void TearDown() override {
    members_.clear();
    PartyLineEngine::TearDown();
  }

  // A talk id of 0 makes a listen-only member: no inbound stream is added and Talk() is not
  // called. Failures are reported with EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  RtpMember& Member(std::uint32_t listen, double tone_hz = 0.0, std::uint32_t talk = 0) {
    members_.push_back(std::make_unique<RtpMember>(anchor_, tone_hz));
    RtpMember& member = *members_.back();
    audio_worker::AddOutboundAudioStreamsRequest out;
    auto* stream = out.add_streams();
    stream->set_session_id(listen);
    stream->set_number_of_channels(1);
    stream->set_sample_rate(RtpMember::kRate);
    stream->set_codec(audio_worker::CODEC_L24);
    stream->set_packet_time(audio_worker::PACKETTIME_1MS);
    stream->set_stream_name("listen " + std::to_string(listen));
    auto* destination = stream->add_destination_addresses();
    destination->set_ip_address("127.0.0.1");
    destination->set_port(member.listen_port());
    destination->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
    audio_worker::AddOutboundAudioStreamsResponse out_response;
    const auto out_status = outbound_->AddOutboundAudioStreams(Context().get(), out, &out_response);
    EXPECT_TRUE(out_status.ok()) << out_status.error_message();
    // One stream was requested, so status(0) is read only when exactly one status came back; other
    // counts compare as 0.
    EXPECT_EQ(out_response.status_size() == 1 ? out_response.status(0) : 0, audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    if (talk != 0) {
      // The port is picked first because the engine's stream address and the member's Talk() must
      // use the same one.
      const int port = orvex::testing::FreePort(SOCK_DGRAM);
      audio_worker::AddInboundAudioStreamsRequest in;
      auto* source = in.add_inbound_streams();
      source->set_session_id(talk);
      source->set_number_of_channels(1);
      source->set_sample_rate(RtpMember::kRate);
      source->set_codec(audio_worker::CODEC_L24);
      source->set_packet_time(audio_worker::PACKETTIME_1MS);
      source->set_stream_name("talk " + std::to_string(talk));
      auto* address = source->mutable_remote_address();
      address->set_ip_address("127.0.0.1");
      address->set_port(port);
      address->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
      // The members follow the engine's media clock.
      address->set_clock_reference(audio_worker::CLOCK_REFERENCE_COMMON_PTP);
      audio_worker::AddInboundAudioStreamsResponse in_response;
      const auto in_status = inbound_->AddInboundAudioStreams(Context().get(), in, &in_response);
      EXPECT_TRUE(in_status.ok()) << in_status.error_message();
      EXPECT_EQ(in_response.status_size() == 1 ? in_response.status(0) : 0, audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
      member.Talk(port);
    }
    return member;
  }

  void Connect() {
    inbound_ = audio_worker::InboundStreamService::NewStub(channel_);
    outbound_ = audio_worker::OutboundAudioService::NewStub(channel_);
  }

  std::unique_ptr<audio_worker::InboundStreamService::Stub> inbound_;
  std::unique_ptr<audio_worker::OutboundAudioService::Stub> outbound_;
  MediaClockAnchor anchor_;
  // Pointers keep the references returned by Member() valid when the vector grows. Declared after
  // anchor_, so the peers are destroyed before the anchor they were built with.
  std::vector<std::unique_ptr<RtpMember>> members_;
};

TEST_F(IntercomEngine, TalkersAreHeardByEveryOtherMemberAndNeverByThemselves) {
  WriteSettings();
  StartEngine();
  Connect();
  RtpMember& a = Member(21, orvex::testing::kToneA, 11);
  RtpMember& b = Member(22, orvex::testing::kToneB, 12);
  RtpMember& c = Member(23);
  ASSERT_EQ(AddLine(1, "Production"), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  // The ids repeat those given to Member(): 11 and 12 talk, 21 to 23 listen.
  const auto a_talk = Channel(kInboundChannel, 11), a_listen = Channel(kOutboundChannel, 21);
  const auto b_talk = Channel(kInboundChannel, 12), b_listen = Channel(kOutboundChannel, 22);
  const auto c_listen = Channel(kOutboundChannel, 23);
  ASSERT_EQ(Join(1, &a_talk, &a_listen), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(Join(1, &b_talk, &b_listen), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(Join(1, nullptr, &c_listen), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);

  Heard heard;
  // The two flags stand for tone A and tone B. Each check polls for up to ten seconds, so no sleep
  // is needed after the joins.
  EXPECT_TRUE(HearsAsWanted(a, false, true, heard)) << "A hears " << heard.describe();
  EXPECT_TRUE(HearsAsWanted(b, true, false, heard)) << "B hears " << heard.describe();
  EXPECT_TRUE(HearsAsWanted(c, true, true, heard)) << "C hears " << heard.describe();

  // A leaves the line: C hears only B, and A nobody.
  ASSERT_EQ(Leave(1, &a_talk, &a_listen), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  EXPECT_TRUE(HearsAsWanted(c, false, true, heard)) << "C hears " << heard.describe();
  EXPECT_TRUE(HearsAsWanted(a, false, false, heard)) << "A hears " << heard.describe();
  // A was the only other talker, so B now expects silence. A dead stream cannot pass for silence,
  // since a window short of samples is not judged.
  EXPECT_TRUE(HearsAsWanted(b, false, false, heard)) << "B hears " << heard.describe();
  EXPECT_GT(a.packets_sent(), 0u);
  EXPECT_GT(c.packets_heard(), 0u);
  members_.clear();
  EXPECT_EQ(StopEngine(), 0);
}

}  // namespace
