// Packet-loss concealment of an output device of the running engine on a
// PulseAudio daemon of the test's own: a network source whose packets keep
// arriving (a tone the engine sends itself over loopback, received as an
// inbound stream) is played on a null sink with concealment on. The device's
// opening (a burst of callbacks, then the server's start-up stall) is no loss
// of the source; a real outage after the device has settled is concealed.

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "inbound_stream.grpc.pb.h"
#include "outbound_stream.grpc.pb.h"
#include "output_device_audio.grpc.pb.h"
#include "support/FreePort.h"
#include "support/InboundStreams.h"
#include "support/PulseAudioServer.h"
#include "support/RunTool.h"
#include "support/RunningEngine.h"
#include "support/WaitUntil.h"
#include "tone_channel.grpc.pb.h"

namespace device_concealment_process_test {

using namespace std::chrono_literals;
using orvex::testing::CallDeadline;
using orvex::testing::RunningEngine;

constexpr const char* kSink = "OrvexConcealed";
constexpr int kDevice = 12;
constexpr unsigned kTone = 73, kSent = 84, kReceived = 85;

class DeviceConcealmentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = pulse_.Start()) GTEST_SKIP() << *reason;
    ASSERT_TRUE(orvex::testing::RunTool(
        "/usr/bin/pactl", {"--server=" + pulse_.server(), "load-module", "module-null-sink",
                           std::string("sink_name=") + kSink, "rate=48000", "channels=2",
                           std::string("sink_properties=device.description=") + kSink}));
    engine_.emplace("audio_provider = LINUX_PULSE\n");
    ASSERT_TRUE(engine_->WaitAudioStarted()) << engine_->Log();
    channel_ = engine_->Channel();
    outputs_ = audio_worker::OutputDeviceAudioService::NewStub(channel_);
  }

  // A tone sent as L24 to the engine's own inbound stream on a leased port.
  void SendToneToItself() {
    const int port = orvex::testing::FreePort(SOCK_DGRAM);
    {
      audio_worker::AddToneChannelsRequest request;
      auto* tone = request.add_channels();
      tone->set_session_id(kTone);
      tone->set_frequency(1000);
      tone->set_gain(-20);
      tone->set_sample_rate(48000);
      tone->set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
      audio_worker::AddToneChannelsResponse response;
      grpc::ClientContext context;
      CallDeadline(context);
      ASSERT_TRUE(audio_worker::ToneChannelService::NewStub(channel_)->AddToneChannels(&context, request, &response).ok());
      ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << engine_->Log();
    }
    auto outbound = audio_worker::OutboundAudioService::NewStub(channel_);
    {
      audio_worker::AddOutboundAudioStreamsRequest request;
      auto* s = request.add_streams();
      s->set_session_id(kSent);
      s->set_number_of_channels(2);
      s->set_sample_rate(48000);
      s->set_codec(audio_worker::CODEC_L24);
      s->set_packet_time(audio_worker::PACKETTIME_1MS);
      auto* d = s->add_destination_addresses();
      d->set_ip_address("127.0.0.1");
      d->set_port(port);
      d->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
      audio_worker::AddOutboundAudioStreamsResponse response;
      grpc::ClientContext context;
      CallDeadline(context);
      ASSERT_TRUE(outbound->AddOutboundAudioStreams(&context, request, &response).ok());
      ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << engine_->Log();
    }
    {
      audio_worker::AddSourceChannelsToOutboundAudioStreamRequest request;
      auto* a = request.add_associations();
      a->mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
      a->mutable_source_channel()->set_session_id(kTone);
      a->mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
      a->mutable_destination_channel()->set_session_id(kSent);
      audio_worker::AddSourceChannelsToOutboundAudioStreamResponse response;
      grpc::ClientContext context;
      CallDeadline(context);
      ASSERT_TRUE(outbound->AddSourceChannelsToOutboundAudioStream(&context, request, &response).ok());
      ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << engine_->Log();
    }
    inbound_ = audio_worker::InboundStreamService::NewStub(channel_);
    ASSERT_EQ(orvex::testing::AddInboundStream(
                  *inbound_, orvex::testing::L24InboundStream(kReceived, "127.0.0.1", port,
                                                              audio_worker::TRANSPORT_PROTOCOL_UDP,
                                                              audio_worker::TCP_ROLE_NONE)),
              audio_worker::AUDIO_ACTION_STATUS_SUCCESS)
        << engine_->Log();
    ASSERT_TRUE(orvex::testing::WaitUntil(
        [&] {
          return orvex::testing::ListedInboundStream(*inbound_, kReceived).remote_address().live_status().packets_received() >
                 100;
        },
        20s))
        << engine_->Log();
  }

  // The device on the sink with concealment on, playing the received stream.
  void PlayOnTheSink() {
    audio_worker::AddOutputDeviceAudioStreamsRequest add;
    auto* out = add.add_output_devices();
    out->set_device_id(kDevice);
    out->set_out_channels(2);
    out->set_sample_rate(48000);
    out->set_device_name(kSink);
    out->set_stream_name(kSink);
    auto* plc = out->mutable_packet_loss_concealment();
    plc->set_enabled(true);
    plc->set_fade_after_lost_packets(3);
    plc->set_restore_after_packets(2);
    plc->set_fade_milliseconds(10);
    {
      audio_worker::AddOutputDeviceAudioStreamsResponse added;
      grpc::ClientContext context;
      CallDeadline(context);
      ASSERT_TRUE(outputs_->AddOutputDeviceAudioStreams(&context, add, &added).ok());
      ASSERT_EQ(added.status(0), audio_worker::OUTPUT_DEVICE_ACTION_STATUS_SUCCESS) << engine_->Log();
    }
    audio_worker::AddRemoteChannelsToOutputDeviceAudioStreamsRequest route;
    auto* r = route.add_channel_associations();
    r->mutable_audio_channel()->set_entity_type(audio_worker::ENTITYTYPE_INBOUND_CHANNEL);
    r->mutable_audio_channel()->set_session_id(kReceived);
    r->set_device_id(kDevice);
    r->set_output_device_channels_index(0);
    audio_worker::AddRemoteChannelsToOutputDeviceAudioStreamsResponse routed;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(outputs_->AddRemoteChannelsToOutputDeviceAudioStreams(&context, route, &routed).ok());
    ASSERT_EQ(routed.status(0), audio_worker::OUTPUT_DEVICE_ACTION_STATUS_SUCCESS) << engine_->Log();
  }

  std::optional<audio_worker::OutputDeviceAudio> Device() {
    audio_worker::GetOutputDeviceAudioStreamsResponse listed;
    grpc::ClientContext context;
    CallDeadline(context);
    if (!outputs_->GetOutputDeviceAudioStreams(&context, {}, &listed).ok()) return std::nullopt;
    for (const auto& d : listed.output_device_audio())
      if (d.device_id() == kDevice) return d;
    return std::nullopt;
  }

  orvex::testing::PulseAudioServer pulse_;
  std::optional<RunningEngine> engine_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<audio_worker::OutputDeviceAudioService::Stub> outputs_;
  std::unique_ptr<audio_worker::InboundStreamService::Stub> inbound_;
};

// The opening burst reads ahead of what the source wrote and the null sink's
// start-up stall falls behind it; neither is a packet the source lost. Once
// the device has settled, a pause of the source is concealed and faded.
TEST_F(DeviceConcealmentProcessTest, AnOpeningDeviceConcealsNothingOfASourceWhosePacketsKeepArriving) {
  SendToneToItself();
  if (HasFatalFailure()) return;
  PlayOnTheSink();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(engine_->WaitForLog(std::string(kSink) + ": device timing settled", 20s)) << engine_->Log();
  const std::string log = engine_->LogThroughMarker();
  EXPECT_EQ(log.find("SystemEvent raised [concealment/output/" + std::to_string(kDevice) + "/"), std::string::npos)
      << log;
  const auto settled = Device();
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->concealment_status().packets_concealed(), 0u) << settled->DebugString();
  EXPECT_EQ(settled->concealment_status().fades(), 0u) << settled->DebugString();

  // The source pauses: its blocks are concealed, then faded.
  {
    audio_worker::SetInboundAudioStreamReceivingRequest request;
    request.set_session_id(kReceived);
    request.set_receiving(false);
    audio_worker::SetInboundAudioStreamReceivingResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(inbound_->SetInboundAudioStreamReceiving(&context, request, &response).ok());
  }
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] {
        const auto d = Device();
        return d && d->concealment_status().packets_concealed() > 0 && d->concealment_status().fades() > 0;
      },
      20s))
      << Device()->DebugString() << engine_->Log();
}

}  // namespace device_concealment_process_test
