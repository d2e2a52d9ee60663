// The inbound and outbound stream services of the running engine, driven only
// over gRPC: per-item outcomes, routes, the two server streams, and audio from
// a GStreamer sender and a tone through an outbound stream to GStreamer's
// depayloader, with the click latency from network in to network out; a
// stream of 256 channels runs, lists, stores and restarts with all of them
// and counts them all toward the engine's 256-channel total.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <mutex>
#include <numbers>
#include <cmath>
#include <set>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "channel.grpc.pb.h"
#include "diagnostic_tools.grpc.pb.h"
#include "duplex_stream.grpc.pb.h"
#include "inbound_stream.grpc.pb.h"
#include "input_device_audio.grpc.pb.h"
#include "intermesh_configuration.grpc.pb.h"
#include "outbound_stream.grpc.pb.h"
#include "packet_forwarding.grpc.pb.h"
#include "support/ChildProcess.h"
#include "support/OpenStreams.h"
#include "support/ForwardingStreams.h"
#include "support/GstL24Receiver.h"
#include "support/HeldPort.h"
#include "support/LoopbackUdp.h"
#include "support/NetworkNamespace.h"
#include "support/OutboundStreams.h"
#include "support/RtpPacket.h"
#include "support/RunningEngine.h"
#include "support/ThreadNames.h"
#include "support/ToneMeasure.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "stream_routing.grpc.pb.h"
#include "system.grpc.pb.h"
#include "system_events.grpc.pb.h"
#include "tone_channel.grpc.pb.h"
#include "video_stream.grpc.pb.h"

namespace stream_services_test {

using orvex::testing::CallDeadline;
using orvex::testing::ForwardingFromNobody;
using orvex::testing::FreePort;
using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

constexpr int kOk = audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
constexpr int kFailed = audio_worker::AUDIO_ACTION_STATUS_FAIL;
constexpr int kInvalid = audio_worker::AUDIO_ACTION_STATUS_INVALID;
constexpr int kPortInUse = audio_worker::AUDIO_ACTION_STATUS_PORT_IN_USE;
constexpr const char* kGst = "/usr/bin/gst-launch-1.0";

std::vector<int> AsList(const google::protobuf::RepeatedField<int>& statuses) {
  return {statuses.begin(), statuses.end()};
}

audio_worker::InboundAudioStream Inbound(unsigned id, int port, int channels = 2) {
  audio_worker::InboundAudioStream s;
  s.set_session_id(id);
  s.mutable_remote_address()->set_ip_address("127.0.0.1");
  s.mutable_remote_address()->set_port(port);
  s.mutable_remote_address()->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
  s.mutable_remote_address()->set_clock_reference(audio_worker::CLOCK_REFERENCE_INDEPENDENT);
  s.set_number_of_channels(channels);
  s.set_sample_rate(48000);
  s.set_codec(audio_worker::CODEC_L24);
  s.set_packet_time(audio_worker::PACKETTIME_1MS);
  return s;
}

audio_worker::OutboundAudioStream Outbound(unsigned id, int port, int channels = 2) {
  audio_worker::OutboundAudioStream s;
  s.set_session_id(id);
  s.set_number_of_channels(channels);
  s.set_sample_rate(48000);
  s.set_codec(audio_worker::CODEC_L24);
  s.set_packet_time(audio_worker::PACKETTIME_1MS);
  s.set_session_version(1);
  auto* d = s.add_destination_addresses();
  d->set_ip_address("127.0.0.1");
  d->set_port(port);
  d->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
  return s;
}

audio_worker::AudioStreamChannelAssociation Route(int source_type, unsigned source, int source_index,
                                                  unsigned stream, int channel, float gain) {
  audio_worker::AudioStreamChannelAssociation a;
  a.mutable_source_channel()->set_entity_type(static_cast<audio_worker::EntityType>(source_type));
  a.mutable_source_channel()->set_session_id(source);
  a.mutable_source_channel()->set_channel_index(source_index);
  a.mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
  a.mutable_destination_channel()->set_session_id(stream);
  a.mutable_destination_channel()->set_channel_index(channel);
  a.set_gain(gain);
  return a;
}

// A socket of the test holding a local port, as another program would.
class HeldPort {
 public:
  explicit HeldPort(int type) : fd_(::socket(AF_INET, type, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      const int port = FreePort(type);
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port_ = port;
    }
    if (type == SOCK_STREAM) ::listen(fd_, 1);
  }
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  int port_ = 0;
};

class StreamServicesProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
    auto channel = engine_.Channel();
    inbound_ = audio_worker::InboundStreamService::NewStub(channel);
    outbound_ = audio_worker::OutboundAudioService::NewStub(channel);
    tones_ = audio_worker::ToneChannelService::NewStub(channel);
  }

  std::vector<int> AddInbound(const std::vector<audio_worker::InboundAudioStream>& streams) {
    audio_worker::AddInboundAudioStreamsRequest request;
    request.set_user_data(3);
    for (const auto& s : streams) *request.add_inbound_streams() = s;
    audio_worker::AddInboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    EXPECT_TRUE(inbound_->AddInboundAudioStreams(&context, request, &response).ok());
    EXPECT_EQ(response.user_data(), 3);
    return AsList(response.status());
  }
  std::vector<int> RemoveInbound(const std::vector<int>& ports) {
    audio_worker::RemoveInboundAudioStreamsRequest request;
    for (int port : ports) {
      auto* a = request.add_remote_addresses();
      a->set_ip_address("127.0.0.1");
      a->set_port(port);
    }
    audio_worker::RemoveInboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(inbound_->RemoveInboundAudioStream(&context, request, &response).ok());
    return AsList(response.status());
  }
  audio_worker::GetInboundAudioStreamsResponse ListInbound() {
    audio_worker::GetInboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(inbound_->GetInboundAudioStreams(&context, google::protobuf::Empty(), &response).ok());
    return response;
  }
  std::vector<int> AddOutbound(const std::vector<audio_worker::OutboundAudioStream>& streams) {
    audio_worker::AddOutboundAudioStreamsRequest request;
    request.set_user_data(4);
    for (const auto& s : streams) *request.add_streams() = s;
    audio_worker::AddOutboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    EXPECT_TRUE(outbound_->AddOutboundAudioStreams(&context, request, &response).ok());
    EXPECT_EQ(response.user_data(), 4);
    return AsList(response.status());
  }
  std::vector<int> RemoveOutbound(const std::vector<unsigned>& ids) {
    audio_worker::RemoveOutboundAudioStreamsRequest request;
    for (unsigned id : ids) request.add_session_ids(id);
    audio_worker::RemoveOutboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(outbound_->RemoveOutboundAudioStreams(&context, request, &response).ok());
    return AsList(response.status());
  }
  audio_worker::GetOutboundAudioStreamsResponse ListOutbound() {
    audio_worker::GetOutboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(outbound_->GetOutboundAudioStreams(&context, google::protobuf::Empty(), &response).ok());
    return response;
  }
  std::vector<int> AddRoutes(const std::vector<audio_worker::AudioStreamChannelAssociation>& routes) {
    audio_worker::AddSourceChannelsToOutboundAudioStreamRequest request;
    for (const auto& r : routes) *request.add_associations() = r;
    audio_worker::AddSourceChannelsToOutboundAudioStreamResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(outbound_->AddSourceChannelsToOutboundAudioStream(&context, request, &response).ok());
    return AsList(response.status());
  }
  std::vector<int> RemoveRoutes(const std::vector<audio_worker::AudioStreamChannelAssociation>& routes) {
    audio_worker::RemoveSourceChannelsFromOutboundAudioStreamRequest request;
    for (const auto& r : routes) *request.add_associations() = r;
    audio_worker::RemoveSourceChannelsFromOutboundAudioStreamResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(outbound_->RemoveSourceChannelsFromOutboundAudioStream(&context, request, &response).ok());
    return AsList(response.status());
  }
  audio_worker::GetOutboundStreamChannelAssociationsResponse Associations(unsigned id) {
    audio_worker::GetOutboundStreamChannelAssociationsRequest request;
    request.set_session_id(id);
    audio_worker::GetOutboundStreamChannelAssociationsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(outbound_->GetOutboundStreamChannelAssociations(&context, request, &response).ok());
    return response;
  }
  void AddTone(unsigned id, int frequency, int gain) {
    audio_worker::AddToneChannelsRequest request;
    auto* t = request.add_channels();
    t->set_session_id(id);
    t->set_frequency(frequency);
    t->set_gain(gain);
    t->set_sample_rate(48000);
    t->set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
    audio_worker::AddToneChannelsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(tones_->AddToneChannels(&context, request, &response).ok());
    ASSERT_EQ(AsList(response.status()), std::vector<int>{kOk});
  }

  // A playout delay with room for a busy machine.
  static constexpr int kPlayoutDelayMs = 40;
  // The health monitor's holds pass five times as fast.
  RunningEngine engine_{"[audio_tuning]\nplayout_delay_ms = " + std::to_string(kPlayoutDelayMs) + "\n", "",
                        {"/usr/bin/env", "ORVEX_HEALTH_CLOCK_RATE=5"}};
  std::unique_ptr<audio_worker::InboundStreamService::Stub> inbound_;
  std::unique_ptr<audio_worker::OutboundAudioService::Stub> outbound_;
  std::unique_ptr<audio_worker::ToneChannelService::Stub> tones_;
};

TEST_F(StreamServicesProcessTest, EachItemGetsItsOwnOutcome) {
  const HeldPort busy_udp(SOCK_DGRAM);
  const HeldPort busy_tcp(SOCK_STREAM);
  ASSERT_NE(busy_udp.port(), 0);
  ASSERT_NE(busy_tcp.port(), 0);
  const int in1 = FreePort(SOCK_DGRAM), in5 = FreePort(SOCK_DGRAM);

  auto labelled = Inbound(1, in1);
  labelled.add_channel_labels("Left");
  labelled.add_channel_labels("Right");
  auto low_rate = Inbound(2, FreePort(SOCK_DGRAM));
  low_rate.set_sample_rate(4000);
  auto no_duration = Inbound(3, FreePort(SOCK_DGRAM));
  no_duration.set_packet_time(audio_worker::PACKETTIME_CUSTOM);
  // Labels are one per channel or none: one label for two would label nothing.
  auto one_label = Inbound(6, FreePort(SOCK_DGRAM));
  one_label.add_channel_labels("only one");
  // An interface address this host lacks is bad input, as it is for a sender.
  auto absent_interface = Inbound(7, FreePort(SOCK_DGRAM));
  absent_interface.mutable_remote_address()->set_ip_address("239.69.83.7");
  absent_interface.mutable_remote_address()->set_destination_interface_address("192.0.2.77");
  EXPECT_EQ(AddInbound({labelled, low_rate, no_duration, Inbound(4, busy_udp.port()), Inbound(5, in5), one_label,
                        absent_interface}),
            (std::vector<int>{kOk, kInvalid, kInvalid, kPortInUse, kOk, kInvalid, kInvalid}));
  EXPECT_TRUE(engine_.WaitForLog("AddInboundAudioStreams: refusing stream 7, destination_interface_address "
                                 "'192.0.2.77' isn't an interface or IPv4 address here",
                                 5s));
  EXPECT_TRUE(engine_.WaitForLog("AddInboundAudioStreams: refusing stream 2, sample rate 4000 Hz is outside 8000-384000",
                                 5s));
  EXPECT_TRUE(engine_.WaitForLog(
      "refusing stream 6, channel_labels has 1 labels for 2 channels: give one label per channel, or none", 5s));

  const auto inbound = ListInbound();
  ASSERT_EQ(inbound.inbound_streams_size(), 2);
  const auto& first = inbound.inbound_streams(0).session_id() == 1 ? inbound.inbound_streams(0)
                                                                   : inbound.inbound_streams(1);
  EXPECT_EQ(first.audio_channels_size(), 2);
  ASSERT_EQ(first.channel_labels_size(), 2);
  EXPECT_EQ(first.channel_labels(0), "Left");
  EXPECT_EQ(first.channel_labels(1), "Right");
  ASSERT_EQ(first.audio_channels_size(), 2);
  EXPECT_EQ(first.audio_channels(0).label(), "Left");
  EXPECT_EQ(first.audio_channels(1).label(), "Right");
  // A label set over the channel API is the one both fields show.
  {
    auto labels = audio_worker::ChannelService::NewStub(engine_.Channel());
    audio_worker::SetChannelLabelsRequest request;
    auto* relabel = request.add_channels();
    *relabel->mutable_audio_channel() = first.audio_channels(0);
    relabel->set_label("Talkback");
    audio_worker::SetChannelLabelsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(labels->SetChannelLabels(&context, request, &response).ok());
    const auto relabelled = ListInbound();
    for (const auto& stream : relabelled.inbound_streams()) {
      if (stream.session_id() != 1) continue;
      ASSERT_EQ(stream.audio_channels_size(), 2);
      EXPECT_EQ(stream.channel_labels(0), "Talkback");
      EXPECT_EQ(stream.audio_channels(0).label(), "Talkback");
      EXPECT_EQ(stream.audio_channels(1).label(), "Right");
    }
  }
  EXPECT_EQ(first.codec(), audio_worker::CODEC_L24);
  EXPECT_EQ(first.remote_address().port(), in1);
  EXPECT_TRUE(first.remote_address().has_live_status());

  // A duplex stream's receive half is shown only as the duplex stream: in
  // neither the listing nor the activity stream.
  {
    auto duplex = audio_worker::DuplexStreamService::NewStub(engine_.Channel());
    audio_worker::AddDuplexStreamsRequest request;
    auto* stream = request.add_streams();
    stream->set_session_id(30);
    stream->set_stream_name("duplex");
    stream->set_number_of_channels(2);
    *stream->mutable_receive() = Inbound(31, FreePort(SOCK_DGRAM));
    *stream->mutable_send() = Outbound(32, FreePort(SOCK_DGRAM));
    audio_worker::AddDuplexStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(duplex->AddDuplexStreams(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    EXPECT_EQ(ListInbound().inbound_streams_size(), 2);
  }

  // The inbound activity stream starts with one message per stream, then
  // waits for its next snapshot (which begins with the first stream's again:
  // what the first snapshot held is judged there); a client that cancels
  // ends it CANCELLED.
  {
    grpc::ClientContext context;
    CallDeadline(context, 30s);
    audio_worker::GetInboundAudioStreamActivityRequest request;
    request.set_user_data(8);
    auto reader = inbound_->GetInboundAudioStreamsActivity(&context, request);
    std::vector<int> ports;
    audio_worker::GetInboundAudioStreamsActivityResponse message;
    while (reader->Read(&message)) {
      EXPECT_EQ(message.user_data(), 8);
      EXPECT_TRUE(message.remote_address().has_live_status());
      if (!ports.empty() && message.remote_address().port() == ports.front()) break;
      ports.push_back(message.remote_address().port());
    }
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports, (std::vector<int>{std::min(in1, in5), std::max(in1, in5)}));
    context.TryCancel();
    while (reader->Read(&message)) ADD_FAILURE() << "a message before the next snapshot";
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  {
    auto duplex = audio_worker::DuplexStreamService::NewStub(engine_.Channel());
    audio_worker::RemoveDuplexStreamsRequest request;
    request.add_session_ids(30);
    audio_worker::RemoveDuplexStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(duplex->RemoveDuplexStreams(&context, request, &response).ok());
  }

  // Outbound: a bad definition, a good one, the same id again, a listening
  // TCP destination whose port another program holds.
  auto custom = Outbound(20, FreePort(SOCK_DGRAM));
  custom.set_packet_time(audio_worker::PACKETTIME_CUSTOM);
  auto listening = Outbound(22, busy_tcp.port());
  listening.mutable_destination_addresses(0)->set_ip_address("");
  listening.mutable_destination_addresses(0)->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_TCP);
  listening.mutable_destination_addresses(0)->set_tcp_role(audio_worker::TCP_ROLE_LISTEN);
  const int out21 = FreePort(SOCK_DGRAM);
  EXPECT_EQ(AddOutbound({custom, Outbound(21, out21), Outbound(21, out21), listening}),
            (std::vector<int>{kInvalid, kOk, kFailed, kPortInUse}));
  EXPECT_TRUE(engine_.WaitForLog(
      "AddOutboundAudioStreams: refusing stream 20, packet time gives 0 frames per packet at 48000 Hz", 5s));
  // A sender that listens, added again under its id, is refused as a
  // duplicate, not for the port it holds itself.
  auto listening_free = listening;
  listening_free.set_session_id(23);
  listening_free.mutable_destination_addresses(0)->set_port(FreePort(SOCK_STREAM));
  EXPECT_EQ(AddOutbound({listening_free, listening_free}), (std::vector<int>{kOk, kFailed}));
  EXPECT_TRUE(engine_.WaitForLog(
      "AddOutboundAudioStreams: refusing stream 23, session id 23 is already an outbound stream", 5s));
  EXPECT_EQ(RemoveOutbound({23}), (std::vector<int>{kOk}));

  // A packet forwarding stream sends through the same destinations: one that
  // listens on the held port is refused like the outbound stream, one that
  // listens on a free port is not.
  {
    auto forwarding = audio_worker::PacketForwardingService::NewStub(engine_.Channel());
    audio_worker::AddPacketForwardingStreamsRequest request;
    for (const auto& [id, port] : {std::pair{40u, FreePort(SOCK_STREAM)}, std::pair{41u, busy_tcp.port()}}) {
      auto* stream = request.add_packet_forwarding_streams();
      *stream = ForwardingFromNobody(id);
      *stream->add_destination_addresses() = listening.destination_addresses(0);
      stream->mutable_destination_addresses(0)->set_port(port);
    }
    audio_worker::AddPacketForwardingStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(forwarding->AddPacketForwardingStreams(&context, request, &response).ok());
    EXPECT_EQ(AsList(response.status()), (std::vector<int>{kOk, kPortInUse}));
    EXPECT_TRUE(engine_.WaitForLog("AddPacketForwardingStreams: refusing stream 41, 0.0.0.0:" +
                                       std::to_string(busy_tcp.port()) + "/TCP is in use",
                                   5s));
  }
  auto outbound = ListOutbound();
  ASSERT_EQ(outbound.streams_size(), 1);
  EXPECT_EQ(outbound.streams(0).session_id(), 21u);
  EXPECT_FALSE(outbound.streams(0).has_packet_loss_concealment()) << "defaults are not listed";
  ASSERT_EQ(outbound.streams(0).destination_addresses_size(), 1);
  EXPECT_TRUE(outbound.streams(0).destination_addresses(0).has_live_status());

  // An input device's direct out sends through the same destinations: one
  // that listens on the held port is refused like the outbound stream, one
  // that listens on a free port is not.
  {
    auto devices = audio_worker::InputDeviceAudioService::NewStub(engine_.Channel());
    audio_worker::AddInputDeviceAudioStreamsRequest request;
    for (const auto& [id, port] : {std::pair{50u, FreePort(SOCK_STREAM)}, std::pair{51u, busy_tcp.port()}}) {
      auto* device = request.add_input_streams();
      device->set_session_id(id);
      device->set_device_id(4000);
      device->set_number_of_channels(2);
      device->set_sample_rate(48000);
      device->set_stream_name("mic " + std::to_string(id));
      auto* direct = device->mutable_direct_out();
      direct->set_enabled(true);
      direct->set_session_id(id + 10);
      direct->set_codec(audio_worker::CODEC_L24);
      direct->set_packet_time(audio_worker::PACKETTIME_1MS);
      *direct->add_destination_addresses() = listening.destination_addresses(0);
      direct->mutable_destination_addresses(0)->set_port(port);
    }
    audio_worker::AddInputDeviceAudioStreamsResponse response;
    {
      grpc::ClientContext context;
      CallDeadline(context);
      ASSERT_TRUE(devices->AddInputDeviceAudioStreams(&context, request, &response).ok());
    }
    EXPECT_EQ(AsList(response.status()), (std::vector<int>{kOk, kPortInUse}));
    EXPECT_TRUE(engine_.WaitForLog("AddInputDeviceAudioStreams: refusing stream 51, 0.0.0.0:" +
                                       std::to_string(busy_tcp.port()) + "/TCP is in use",
                                   5s));
    audio_worker::RemoveInputDeviceAudioStreamsRequest removal;
    removal.add_session_ids(50);
    audio_worker::RemoveInputDeviceAudioStreamsResponse removed;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(devices->RemoveInputDeviceAudioStreams(&context, removal, &removed).ok());
    EXPECT_EQ(AsList(removed.status()), (std::vector<int>{kOk}));
  }

  // The same route twice at two levels is mixed once, at the higher level,
  // whichever came first.
  AddTone(7, 1000, -12);
  constexpr int kTone = audio_worker::ENTITYTYPE_TONE_CHANNEL;
  EXPECT_EQ(AddRoutes({Route(kTone, 7, 0, 21, 0, -3.7f), Route(kTone, 7, 0, 21, 0, -10), Route(kTone, 7, 0, 99, 0, 0),
                       Route(kTone, 7, 0, 21, 5, 0), Route(kTone, 8, 0, 21, 1, 0)}),
            (std::vector<int>{kOk, kOk, kFailed, kFailed, kFailed}));
  auto routes = Associations(21);
  ASSERT_EQ(routes.outbound_channel_associations_size(), 1);
  EXPECT_EQ(routes.outbound_channel_associations(0).gain(), -3.7f) << "the system tag keeps the level asked for";
  EXPECT_EQ(routes.outbound_channel_associations(0).source_channel().session_id(), 7u);
  EXPECT_EQ(routes.outbound_channel_associations(0).destination_channel().channel_index(), 0);
  // The route made again and again through the API is held by its one system
  // tag, at the louder level: a client that re-asserts its routes does not
  // grow the route table.
  EXPECT_EQ(AddRoutes({Route(kTone, 7, 0, 21, 0, -20), Route(kTone, 7, 0, 21, 0, -20)}),
            (std::vector<int>{kOk, kOk}));
  {
    audio_worker::GetOutboundStreamAudioActivatorsRequest request;
    audio_worker::GetOutboundStreamAudioActivatorsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(outbound_->GetOutboundStreamAudioActivators(&context, request, &response).ok());
    ASSERT_EQ(response.activators_size(), 1);
    ASSERT_GE(response.activators(0).channel_activators_size(), 1);
    const auto& channel = response.activators(0).channel_activators(0);
    ASSERT_EQ(channel.remote_sources_size(), 1);
    EXPECT_EQ(channel.remote_sources(0).applied_db_level(), -3);
    ASSERT_EQ(channel.remote_sources(0).activators_size(), 1);
    EXPECT_EQ(channel.remote_sources(0).activators(0).type(), audio_worker::ENTITYTYPE_SYSTEM);
    EXPECT_EQ(channel.remote_sources(0).activators(0).db_level(), -3);
  }
  // One removal drops the route; a second finds none.
  EXPECT_EQ(RemoveRoutes({Route(kTone, 7, 0, 21, 0, 0)}), std::vector<int>{kOk});
  EXPECT_EQ(Associations(21).outbound_channel_associations_size(), 0);
  EXPECT_EQ(RemoveRoutes({Route(kTone, 7, 0, 21, 0, 0)}), std::vector<int>{kFailed});

  // The tone family names the tone by its index when no session id is given.
  {
    audio_worker::AddGeneratedToneChannelsToOutboundAudioStreamRequest request;
    auto* t = request.add_tone_channel_associations();
    t->set_tone_channel_index(7);
    t->mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
    t->mutable_destination_channel()->set_session_id(21);
    t->mutable_destination_channel()->set_channel_index(1);
    t->set_gain(-6);
    audio_worker::AddGeneratedToneChannelsToOutboundAudioStreamResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(outbound_->AddGeneratedToneChannelsToOutboundAudioStream(&context, request, &response).ok());
    EXPECT_EQ(AsList(response.status()), std::vector<int>{kOk});
    EXPECT_EQ(Associations(21).outbound_channel_associations(0).destination_channel().channel_index(), 1);
  }

  // A second stream on a port whose receiver it cannot share is refused as
  // the port in use, with the reason, like a port of another transport type.
  {
    struct Clash {
      const char* name;
      audio_worker::TransportProtocol protocol;
      audio_worker::TcpRole opener_role, joiner_role;
      const char* joiner_address;
      int type;
      std::string reason;
    };
    const Clash clashes[] = {
        {"TCP listener, then a TCP connect", audio_worker::TRANSPORT_PROTOCOL_TCP, audio_worker::TCP_ROLE_LISTEN,
         audio_worker::TCP_ROLE_CONNECT, "127.0.0.1", SOCK_STREAM,
         " is already a TCP listener; a stream that connects out must use a different port"},
        {"TCP connect, then one to another sender", audio_worker::TRANSPORT_PROTOCOL_TCP,
         audio_worker::TCP_ROLE_CONNECT, audio_worker::TCP_ROLE_CONNECT, "127.0.0.2", SOCK_STREAM,
         " already connects out to 127.0.0.1 for TCP; it cannot also connect to 127.0.0.2"},
        {"SRT listener, then an SRT caller", audio_worker::TRANSPORT_PROTOCOL_SRT, audio_worker::TCP_ROLE_LISTEN,
         audio_worker::TCP_ROLE_CONNECT, "127.0.0.1", SOCK_DGRAM,
         " is already an SRT listener; a stream that needs an SRT caller must use a different port"},
        {"SRT caller, then one to another sender", audio_worker::TRANSPORT_PROTOCOL_SRT, audio_worker::TCP_ROLE_CONNECT,
         audio_worker::TCP_ROLE_CONNECT, "127.0.0.2", SOCK_DGRAM,
         " already has an SRT caller connected to 127.0.0.1; it cannot also connect to 127.0.0.2"},
    };
    unsigned id = 60;
    for (const Clash& c : clashes) {
      SCOPED_TRACE(c.name);
      const int port = FreePort(c.type);
      auto opener = Inbound(++id, port);
      opener.mutable_remote_address()->set_transport_protocol(c.protocol);
      opener.mutable_remote_address()->set_tcp_role(c.opener_role);
      auto joiner = Inbound(++id, port);
      joiner.mutable_remote_address()->set_ip_address(c.joiner_address);
      joiner.mutable_remote_address()->set_transport_protocol(c.protocol);
      joiner.mutable_remote_address()->set_tcp_role(c.joiner_role);
      EXPECT_EQ(AddInbound({opener, joiner}), (std::vector<int>{kOk, kPortInUse}));
      EXPECT_TRUE(engine_.WaitForLog("AddInboundAudioStreams: refusing stream " + std::to_string(id) + ", port " +
                                         std::to_string(port) + c.reason,
                                     5s));
      EXPECT_EQ(RemoveInbound({port}), std::vector<int>{kOk});
    }
  }

  EXPECT_EQ(RemoveOutbound({99, 21}), (std::vector<int>{kFailed, kOk}));
  EXPECT_EQ(RemoveInbound({FreePort(SOCK_DGRAM), in1, in5}), (std::vector<int>{kFailed, kOk, kOk}));
  EXPECT_EQ(ListInbound().inbound_streams_size(), 0);
  EXPECT_EQ(ListOutbound().streams_size(), 0);
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

// A listening socket of the test: a unix socket at the path, or TCP on the
// loopback port when the path is empty; -1 when it could not be made.
int ListeningSocket(const std::string& path, int port) {
  const int fd = ::socket(path.empty() ? AF_INET : AF_UNIX, SOCK_STREAM, 0);
  int bound = -1;
  if (path.empty()) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  } else {
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    path.copy(at.sun_path, sizeof at.sun_path - 1);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  }
  if (bound != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listening TCP socket on [::1] alone, or -1.
int ListeningSocket6(int port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  const int only = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_port = htons(static_cast<std::uint16_t>(port));
  at.sin6_addr = in6addr_loopback;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a caller reached the listening socket within the wait.
bool Called(int listener, std::chrono::milliseconds wait) {
  pollfd ready{listener, POLLIN, 0};
  return ::poll(&ready, 1, static_cast<int>(wait.count())) == 1;
}

// The route views show a stream's destination as its listing does: an AVB
// destination by its AVB settings, with no address or port (it has none; the
// engine keys it under a made-up pair), an IP one by its address and port.
TEST_F(StreamServicesProcessTest, TheRouteViewsShowAnAvbDestinationAsTheListingDoes) {
  auto avb = Outbound(31, 0, 8);
  avb.clear_destination_addresses();
  auto* talker = avb.add_destination_addresses();
  talker->set_media_transport(audio_worker::MEDIA_TRANSPORT_AVB);
  talker->mutable_avb_settings()->set_stream_id(0x0123456789ABCDEFULL);
  talker->mutable_avb_settings()->set_interface_name("lo");
  const int port = FreePort(SOCK_DGRAM);
  ASSERT_EQ(AddOutbound({avb, Outbound(32, port)}), (std::vector<int>{kOk, kOk}));
  audio_worker::GetOutboundStreamAudioActivatorsResponse response;
  {
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(outbound_->GetOutboundStreamAudioActivators(&context, {}, &response).ok());
  }
  ASSERT_EQ(response.activators_size(), 2);
  const auto& shown = response.activators(0).address();
  EXPECT_EQ(shown.ip_address(), "");
  EXPECT_EQ(shown.port(), 0);
  EXPECT_EQ(shown.media_transport(), audio_worker::MEDIA_TRANSPORT_AVB);
  EXPECT_EQ(shown.avb_settings().stream_id(), 0x0123456789ABCDEFULL);
  EXPECT_EQ(response.activators(0).channel_activators_size(), 8);
  EXPECT_EQ(response.activators(1).address().ip_address(), "127.0.0.1");
  EXPECT_EQ(response.activators(1).address().port(), port);
  EXPECT_EQ(response.activators(1).address().media_transport(), audio_worker::MEDIA_TRANSPORT_AES67);
}

// An input device whose direct out sends under a session id and an outbound
// stream of that id, added by two clients at once: each looked for the other
// before either had started, and both went on to send under the one id. One
// of the two is refused, however closely the calls meet.
TEST_F(StreamServicesProcessTest, ADirectOutAndAnOutboundStreamAddedAtOnceNeverShareTheirSessionId) {
  auto devices = audio_worker::InputDeviceAudioService::NewStub(engine_.Channel());
  const int port = FreePort(SOCK_DGRAM);
  int both = 0;
  for (unsigned round = 0; round < 200; ++round) {
    const unsigned session = 700 + round;
    audio_worker::AddInputDeviceAudioStreamsRequest device_request;
    auto* device = device_request.add_input_streams();
    device->set_session_id(300 + round);
    device->set_device_id(4000);
    device->set_number_of_channels(2);
    device->set_sample_rate(48000);
    auto* direct = device->mutable_direct_out();
    direct->set_enabled(true);
    direct->set_session_id(session);
    direct->set_codec(audio_worker::CODEC_L24);
    direct->set_packet_time(audio_worker::PACKETTIME_1MS);
    auto* to = direct->add_destination_addresses();
    to->set_ip_address("127.0.0.1");
    to->set_port(port);
    audio_worker::AddOutboundAudioStreamsRequest outbound_request;
    *outbound_request.add_streams() = orvex::testing::L24OutboundStream(
        session, "127.0.0.1", port, audio_worker::TRANSPORT_PROTOCOL_UDP, audio_worker::TCP_ROLE_NONE);
    std::latch start(2);
    int device_status = -1;
    int outbound_status = -1;
    // The later of the two calls is sent 0 to 49 us after the other (waited
    // for on the steady clock: a sleep this short would take the timer slack).
    const auto lag = std::chrono::microseconds(round / 4);
    const auto wait = [](std::chrono::microseconds span) {
      for (const auto end = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < end;) {
      }
    };
    std::thread adding_device([&] {
      start.arrive_and_wait();
      if (round % 2 == 0) wait(lag);
      audio_worker::AddInputDeviceAudioStreamsResponse response;
      grpc::ClientContext context;
      CallDeadline(context);
      if (devices->AddInputDeviceAudioStreams(&context, device_request, &response).ok() && response.status_size() == 1)
        device_status = response.status(0);
    });
    std::thread adding_outbound([&] {
      start.arrive_and_wait();
      if (round % 2 == 1) wait(lag);
      audio_worker::AddOutboundAudioStreamsResponse response;
      grpc::ClientContext context;
      CallDeadline(context);
      if (outbound_->AddOutboundAudioStreams(&context, outbound_request, &response).ok() && response.status_size() == 1)
        outbound_status = response.status(0);
    });
    adding_device.join();
    adding_outbound.join();
    ASSERT_TRUE(device_status == kOk || outbound_status == kOk) << round << engine_.Log();
    if (device_status == kOk && outbound_status == kOk) ++both;
  }
  EXPECT_EQ(both, 0);
}

// The key exchange of an ML-KEM leg calls the peer engine at a host and a
// port: an endpoint naming any other gRPC target (a local socket path) is
// refused when the stream is added, and the engine never calls it.
// Callers at once asking for streams that listen on one TCP port, senders and
// a receiver: one is answered SUCCESS and listens, every other is told the
// port is in use (none is answered SUCCESS and left unable to listen).
TEST_F(StreamServicesProcessTest, CallersAtOnceCannotAllBeGivenOneListeningPort) {
  constexpr int kCallers = 8;
  for (unsigned round = 0; round < 3; ++round) {
    const int port = FreePort(SOCK_STREAM);
    std::vector<int> outcomes(kCallers, 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        const unsigned id = 100 * round + static_cast<unsigned>(i) + 1;
        auto channel = engine_.Channel();
        ready.fetch_add(1);
        while (ready.load() < kCallers) std::this_thread::yield();
        grpc::ClientContext context;
        CallDeadline(context, 20s);
        if (i != 1) {
          auto stream = Outbound(id, port);
          stream.mutable_destination_addresses(0)->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_TCP);
          stream.mutable_destination_addresses(0)->set_tcp_role(audio_worker::TCP_ROLE_LISTEN);
          audio_worker::AddOutboundAudioStreamsRequest request;
          *request.add_streams() = stream;
          audio_worker::AddOutboundAudioStreamsResponse response;
          if (audio_worker::OutboundAudioService::NewStub(channel)->AddOutboundAudioStreams(&context, request, &response)
                  .ok() &&
              response.status_size() == 1)
            outcomes[static_cast<std::size_t>(i)] = response.status(0);
        } else {
          auto stream = Inbound(id, port);
          stream.mutable_remote_address()->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_TCP);
          stream.mutable_remote_address()->set_tcp_role(audio_worker::TCP_ROLE_LISTEN);
          audio_worker::AddInboundAudioStreamsRequest request;
          *request.add_inbound_streams() = stream;
          audio_worker::AddInboundAudioStreamsResponse response;
          if (audio_worker::InboundStreamService::NewStub(channel)->AddInboundAudioStreams(&context, request, &response)
                  .ok() &&
              response.status_size() == 1)
            outcomes[static_cast<std::size_t>(i)] = response.status(0);
        }
      });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), kOk), 1) << "round " << round << "\n" << engine_.Log();
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), kPortInUse), kCallers - 1)
        << "round " << round << ": " << ::testing::PrintToString(outcomes) << "\n" << engine_.Log();
  }
}

TEST_F(StreamServicesProcessTest, AKeyExchangeEndpointIsAHostAndAPortOnly) {
  orvex::testing::TempFolder folder;
  const std::string path = (folder.path() / "key-exchange.sock").string();
  const int local = ListeningSocket(path, 0);
  const int peer_port = FreePort();
  const int peer = ListeningSocket("", peer_port);
  ASSERT_GE(local, 0);
  ASSERT_GE(peer, 0);
  const auto sealed = [](unsigned id, const std::string& endpoint) {
    auto stream = Outbound(id, FreePort(SOCK_DGRAM));
    auto* security = stream.mutable_destination_addresses(0)->mutable_security();
    security->set_encryption(audio_worker::STREAM_ENCRYPTION_MLKEM);
    security->set_trust(audio_worker::STREAM_KEY_TRUST_SAME_ADMIN);
    security->set_key_exchange_endpoint(endpoint);
    return stream;
  };
  // With IPv6 off (as here) an IPv6 endpoint is refused as an IPv6 stream
  // address is, and a name is dialled at its IPv4 address only, never at
  // the IPv6 one gRPC's own resolver would give first.
  const int named_port = FreePort();
  const int named4 = ListeningSocket("", named_port);
  const int named6 = ListeningSocket6(named_port);
  const int v6_port = FreePort();
  const int v6 = ListeningSocket6(v6_port);
  ASSERT_GE(named4, 0);
  ASSERT_GE(named6, 0);
  ASSERT_GE(v6, 0);
  EXPECT_EQ(AddOutbound({sealed(80, "unix:" + path), sealed(81, "unix://" + path), sealed(82, "127.0.0.1"),
                         sealed(83, "127.0.0.1:" + std::to_string(peer_port)),
                         sealed(84, "[::1]:" + std::to_string(v6_port)),
                         sealed(85, "localhost:" + std::to_string(named_port))}),
            (std::vector<int>{kInvalid, kInvalid, kInvalid, kOk, kInvalid, kOk}));
  EXPECT_TRUE(engine_.WaitForLog("security.key_exchange_endpoint '[::1]:" + std::to_string(v6_port) +
                                     "' is an IPv6 address, and IPv6 is disabled",
                                 5s))
      << engine_.Log();
  EXPECT_TRUE(Called(named4, 15s)) << engine_.Log();
  EXPECT_FALSE(Called(named6, 0ms));
  EXPECT_FALSE(Called(v6, 0ms));
  ::close(named4);
  ::close(named6);
  ::close(v6);
  EXPECT_TRUE(engine_.WaitForLog(
      "refusing stream 80, destination 127.0.0.1:", 5s));
  EXPECT_TRUE(engine_.WaitForLog(
      "security.key_exchange_endpoint must be host:port or [IPv6]:port, got 'unix:" + path + "'", 5s))
      << engine_.Log();
  // The stream keyed at a host and port calls it; the local socket, judged after that call, was never called.
  EXPECT_TRUE(Called(peer, 15s)) << engine_.Log();
  EXPECT_FALSE(Called(local, 0ms));
  ::close(peer);
  ::close(local);
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

// A stream without destinations: no datagram bounds its channel count.
audio_worker::OutboundAudioStream Unsent(unsigned id, int channels) {
  audio_worker::OutboundAudioStream s = Outbound(id, 0, channels);
  s.clear_destination_addresses();
  return s;
}

// A listening TCP sender whose peer went away with a reset shows that error
// while it waits; the next peer it serves is not shown the old one's error.
TEST_F(StreamServicesProcessTest, AListeningSendersNextPeerIsNotShownTheLastPeersError) {
  const int port = FreePort(SOCK_STREAM);
  auto stream = Outbound(70, port);
  auto* destination = stream.mutable_destination_addresses(0);
  destination->set_ip_address("");
  destination->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_TCP);
  destination->set_tcp_role(audio_worker::TCP_ROLE_LISTEN);
  ASSERT_EQ(AddOutbound({stream}), std::vector<int>{kOk});
  const auto live = [&] {
    const auto listing = ListOutbound();
    return listing.streams_size() == 1 ? listing.streams(0).destination_addresses(0).live_status()
                                       : audio_worker::RemoteConnectionLiveStatus();
  };
  const auto peer = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char byte = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::recv(fd, &byte, 1, 0) != 1) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  const int first = peer();
  ASSERT_GE(first, 0);
  const linger reset{1, 0};
  ::setsockopt(first, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(first);
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] {
        std::this_thread::sleep_for(10ms);
        const auto status = live();
        return status.status() == audio_worker::REMOTE_CONNECTION_STATUS_LISTENING && !status.last_error().empty();
      },
      10s));
  const int second = peer();
  ASSERT_GE(second, 0);
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] {
        std::this_thread::sleep_for(10ms);
        return live().connect_count() == 2;
      },
      10s));
  const auto status = live();
  EXPECT_EQ(status.status(), audio_worker::REMOTE_CONNECTION_STATUS_CONNECTED);
  EXPECT_EQ(status.last_error(), "");
  // The reset is met by the next audio frame, which counts a send error, or
  // by the next source clock identity message, which counts none.
  EXPECT_LE(status.send_errors(), 1u);
  ::close(second);
  EXPECT_EQ(RemoveOutbound({70}), std::vector<int>{kOk});
}

// A TCP sender whose far end lets its call wait (its queue of connections to
// take is full, so the engine's call is never answered) is removed at once,
// not when its attempt gives up 3 s later.
TEST_F(StreamServicesProcessTest, ATcpSenderWhoseCallWaitsUnansweredIsRemovedAtOnce) {
  const int port = FreePort(SOCK_STREAM);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int far_end = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(far_end, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(far_end, 0), 0);
  const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(waiting, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  auto stream = Outbound(72, port);
  stream.mutable_destination_addresses(0)->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_TCP);
  stream.mutable_destination_addresses(0)->set_tcp_role(audio_worker::TCP_ROLE_CONNECT);
  ASSERT_EQ(AddOutbound({stream}), std::vector<int>{kOk});
  ASSERT_TRUE(engine_.WaitForLog("TcpOutputTransport: Connect attempt to 127.0.0.1:" + std::to_string(port), 10s))
      << engine_.Log();
  // The attempt began just before its line: waited out, the removal would
  // take nearly its 3 s; a busy host is given the rest as margin.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RemoveOutbound({72}), std::vector<int>{kOk});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  ::close(waiting);
  ::close(far_end);
}

// A TCP destination that is sent nothing (a forwarding stream whose source is
// silent) is looked at once a second: a peer that closed is no longer shown
// connected (the connect role calls again, the listen role listens), and one
// that only shut its writing half, still reading, stays served. The empty
// frames the look sends such a peer show the look came.
TEST_F(StreamServicesProcessTest, ATcpDestinationNothingIsSentToIsNotShownConnectedToAPeerThatLeft) {
  enum class Peer { kCloses, kShutsItsWritingHalf };
  struct Case {
    const char* name;
    audio_worker::TcpRole role;
    Peer peer;
  };
  const Case cases[] = {
      {"connect role, the peer closes", audio_worker::TCP_ROLE_CONNECT, Peer::kCloses},
      {"listen role, the peer closes", audio_worker::TCP_ROLE_LISTEN, Peer::kCloses},
      {"listen role, the peer only shuts its writing half", audio_worker::TCP_ROLE_LISTEN,
       Peer::kShutsItsWritingHalf},
  };
  auto forwarding = audio_worker::PacketForwardingService::NewStub(engine_.Channel());
  std::uint32_t id = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const int port = FreePort(SOCK_STREAM);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connect role calls the test's listener, which keeps listening.
    int listener = -1;
    if (c.role == audio_worker::TCP_ROLE_CONNECT) {
      listener = ::socket(AF_INET, SOCK_STREAM, 0);
      const int on = 1;
      ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
      ASSERT_EQ(::listen(listener, 4), 0);
    }
    audio_worker::AddPacketForwardingStreamsRequest request;
    auto* stream = request.add_packet_forwarding_streams();
    *stream = ForwardingFromNobody(id);
    auto* destination = stream->add_destination_addresses();
    destination->set_ip_address(c.role == audio_worker::TCP_ROLE_CONNECT ? "127.0.0.1" : "");
    destination->set_port(port);
    destination->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_TCP);
    destination->set_tcp_role(c.role);
    audio_worker::AddPacketForwardingStreamsResponse response;
    {
      grpc::ClientContext context;
      CallDeadline(context);
      ASSERT_TRUE(forwarding->AddPacketForwardingStreams(&context, request, &response).ok());
    }
    ASSERT_EQ(AsList(response.status()), std::vector<int>{kOk}) << engine_.Log();
    const auto live = [&] {
      audio_worker::GetPacketForwardingStreamsResponse listing;
      grpc::ClientContext context;
      CallDeadline(context);
      EXPECT_TRUE(forwarding->GetPacketForwardingStreams(&context, {}, &listing).ok());
      for (const auto& listed : listing.packet_forwarding_streams())
        if (listed.session_id() == id && listed.destination_addresses_size() == 1)
          return listed.destination_addresses(0).live_status();
      return audio_worker::RemoteConnectionLiveStatus();
    };
    int peer = -1;
    if (listener >= 0) {
      peer = ::accept(listener, nullptr, nullptr);
    } else {
      ASSERT_TRUE(orvex::testing::WaitUntil(
          [&] {
            std::this_thread::sleep_for(10ms);
            return live().status() == audio_worker::REMOTE_CONNECTION_STATUS_LISTENING;
          },
          10s));
      peer = ::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    }
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(orvex::testing::WaitUntil(
        [&] {
          std::this_thread::sleep_for(10ms);
          return live().status() == audio_worker::REMOTE_CONNECTION_STATUS_CONNECTED;
        },
        10s));
    if (c.peer == Peer::kCloses) {
      ::close(peer);
      const bool left = orvex::testing::WaitUntil(
          [&] {
            std::this_thread::sleep_for(10ms);
            const auto status = live();
            return c.role == audio_worker::TCP_ROLE_CONNECT
                       ? status.connect_count() == 2
                       : status.status() == audio_worker::REMOTE_CONNECTION_STATUS_LISTENING;
          },
          10s);
      EXPECT_TRUE(left) << live().DebugString() << engine_.Log();
      if (c.role == audio_worker::TCP_ROLE_CONNECT) {
        // The first connection, made in the background, is no reconnection; the second is.
        const std::string to = "127.0.0.1:" + std::to_string(port);
        EXPECT_TRUE(engine_.WaitForLog("Reconnected to " + to + " after ", 5s)) << engine_.Log();
        const std::string log = engine_.LogThroughMarker();
        EXPECT_EQ(orvex::testing::CountIn(log, "Reconnected to " + to + " after "), 1u) << log;
        EXPECT_EQ(orvex::testing::CountIn(log, "TcpOutputTransport: Connected to " + to + " (total connections="), 1u)
            << log;
      }
    } else {
      ASSERT_EQ(::shutdown(peer, SHUT_WR), 0);
      // Two empty frames (header only, no payload): the look has come twice.
      std::string bytes;
      const timeval wait{10, 0};
      ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char buffer[64];
      while (bytes.size() < 16) {
        const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
      }
      ASSERT_EQ(bytes.size(), 16u) << engine_.Log();
      EXPECT_EQ(bytes.substr(0, 8), std::string("\xDE\xCA\xFB\xAD\0\0\0\0", 8));
      const auto status = live();
      EXPECT_EQ(status.status(), audio_worker::REMOTE_CONNECTION_STATUS_CONNECTED);
      EXPECT_EQ(status.connect_count(), 1u);
      ::close(peer);
    }
    if (listener >= 0) ::close(listener);
  }
}

TEST_F(StreamServicesProcessTest, AStreamOf256ChannelsHasThemAllAndFillsTheEnginesTotal) {
  EXPECT_EQ(AddOutbound({Unsent(30, 256), Unsent(31, 256), Unsent(32, 1)}),
            (std::vector<int>{kOk, kFailed, kFailed}));
  EXPECT_TRUE(engine_.WaitForLog(
      "refusing outbound stream 31, 512 channels in all, over the 256 that the outbound streams carry together", 5s))
      << engine_.Log();
  EXPECT_TRUE(engine_.WaitForLog(
      "refusing outbound stream 32, 257 channels in all, over the 256 that the outbound streams carry together", 5s))
      << engine_.Log();
  auto listed = ListOutbound();
  ASSERT_EQ(listed.streams_size(), 1);
  EXPECT_EQ(listed.streams(0).number_of_channels(), 256);
  // Its last channel takes a route; one past it does not.
  AddTone(7, 1000, -12);
  constexpr int kTone = audio_worker::ENTITYTYPE_TONE_CHANNEL;
  EXPECT_EQ(AddRoutes({Route(kTone, 7, 0, 30, 255, -6), Route(kTone, 7, 0, 30, 256, -6)}),
            (std::vector<int>{kOk, kFailed}));
  ASSERT_EQ(Associations(30).outbound_channel_associations_size(), 1);

  // Stored with its 256 channels, it comes back with them and its route.
  const std::string stored = engine_.data().file("default.config.json");
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] {
        std::ifstream in(stored);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("\"number_of_channels\":256") != std::string::npos &&
               text.find("\"channel_index\":255") != std::string::npos;
      },
      20s));
  ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
  ASSERT_TRUE(engine_.WaitForLog("(config apply completed)", 30s)) << engine_.Log();
  outbound_ = audio_worker::OutboundAudioService::NewStub(engine_.Channel());
  listed = ListOutbound();
  ASSERT_EQ(listed.streams_size(), 1);
  EXPECT_EQ(listed.streams(0).number_of_channels(), 256);
  const auto routes = Associations(30);
  ASSERT_EQ(routes.outbound_channel_associations_size(), 1);
  EXPECT_EQ(routes.outbound_channel_associations(0).destination_channel().channel_index(), 255);
  EXPECT_EQ(AddOutbound({Unsent(33, 1)}), std::vector<int>{kFailed});
  // With it gone, 200 and 56 channels fill the total again.
  EXPECT_EQ(RemoveOutbound({30}), std::vector<int>{kOk});
  EXPECT_EQ(AddOutbound({Unsent(34, 200), Unsent(35, 56), Unsent(36, 1)}), (std::vector<int>{kOk, kOk, kFailed}));
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

// Outbound streams of no channels (announced, carrying nothing) cost the
// engine no thread each, however many run, and still show the media clock
// as a sender's would.
TEST_F(StreamServicesProcessTest, OutboundStreamsOfNoChannelsRunNoThreadAndShowTheClock) {
  constexpr unsigned kEmpty = 300;
  const pid_t pid = engine_.pid();
  const std::size_t threads_before = orvex::testing::ThreadNames(pid).size();
  std::vector<audio_worker::OutboundAudioStream> empty;
  for (unsigned i = 0; i < kEmpty; ++i) empty.push_back(Unsent(500 + i, 0));
  ASSERT_EQ(AddOutbound(empty), std::vector<int>(kEmpty, kOk));
  EXPECT_EQ(ListOutbound().streams_size(), static_cast<int>(kEmpty));
  EXPECT_LE(orvex::testing::ThreadNames(pid).size(), threads_before + 16) << "threads before: " << threads_before;

  auto diagnostics = audio_worker::DiagnosticService::NewStub(engine_.Channel());
  const auto clock_of = [&](std::uint32_t session) -> std::optional<std::uint32_t> {
    grpc::ClientContext context;
    audio_worker::GetCurrentMediaClocksResponse clocks;
    if (!diagnostics->GetCurrentMediaClocks(&context, {}, &clocks).ok()) return std::nullopt;
    for (const auto& clock : clocks.media_clocks())
      if (clock.session_id() == session) return clock.current_clock();
    return std::nullopt;
  };
  const auto first = clock_of(500);
  const auto asked = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(100ms);
  const auto second = clock_of(500);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  ASSERT_TRUE(first && second);
  // 48 frames a packet at 48 kHz: the clock moved on by the time between.
  const auto moved = static_cast<std::int32_t>(*second - *first);
  EXPECT_EQ(*first % 48, 0u);
  EXPECT_GE(moved, static_cast<std::int32_t>(48000 * 0.1) - 96);
  EXPECT_LE(moved, static_cast<std::int32_t>(48000 * seconds) + 96);
  EXPECT_EQ(RemoveOutbound({500}), std::vector<int>{kOk});
}

// An inbound stream of 256 channels (over TCP, whose packets may be larger
// than a datagram) takes the engine's whole channel pool, and gives it back.
TEST_F(StreamServicesProcessTest, AnInboundStreamOf256ChannelsTakesTheWholeChannelPool) {
  const int whole_port = FreePort(SOCK_STREAM);
  auto whole = Inbound(40, whole_port, 256);
  whole.mutable_remote_address()->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_TCP);
  whole.mutable_remote_address()->set_tcp_role(audio_worker::TCP_ROLE_LISTEN);
  whole.set_codec(audio_worker::CODEC_L16);
  whole.set_packet_time(audio_worker::PACKETTIME_125US);
  EXPECT_EQ(AddInbound({whole}), std::vector<int>{kOk}) << engine_.Log();
  const auto listed = ListInbound();
  ASSERT_EQ(listed.inbound_streams_size(), 1);
  EXPECT_EQ(listed.inbound_streams(0).audio_channels_size(), 256);
  const int one_port = FreePort(SOCK_DGRAM);
  EXPECT_EQ(AddInbound({Inbound(41, one_port, 1)}), std::vector<int>{kFailed});
  EXPECT_EQ(RemoveInbound({whole_port}), std::vector<int>{kOk});
  // The channels go back when the stream's last holder lets it go.
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return AddInbound({Inbound(41, one_port, 1)}) == std::vector<int>{kOk}; },
                                        10s))
      << engine_.Log();
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

// A stream the engine refuses, added or in a configuration change, changes
// nothing of the session it names: not the labels of the channels its running
// leg plays on, as listed, stored and restarted.
// An Opus stream of 60 ms packets, as the engine sends one (a custom packet
// time of 60000 us), is received by an inbound stream of the same engine over
// loopback: its packets counted and decoded into its channels at the tone's
// level, and so again after a restart from the stored configuration. Such a
// stream was once refused over every path, held to 480 frames a packet.
TEST_F(StreamServicesProcessTest, AnOpusStreamOf60MsPacketsIsReceivedAsTheEngineSendsIt) {
  auto diagnostics = audio_worker::DiagnosticService::NewStub(engine_.Channel());
  const auto opus_60ms = [](auto& stream) {
    stream.set_codec(audio_worker::CODEC_OPUS);
    stream.set_packet_time(audio_worker::PACKETTIME_CUSTOM);
    stream.set_packet_time_custom_microseconds(60000);
  };
  const int port = FreePort(SOCK_DGRAM);
  AddTone(61, 1000, -12);
  auto sent = Outbound(60, port);
  opus_60ms(sent);
  ASSERT_EQ(AddOutbound({sent}), std::vector<int>{kOk}) << engine_.Log();
  constexpr int kTone = audio_worker::ENTITYTYPE_TONE_CHANNEL;
  ASSERT_EQ(AddRoutes({Route(kTone, 61, 0, 60, 0, 0), Route(kTone, 61, 0, 60, 1, 0)}), (std::vector<int>{kOk, kOk}));
  auto received = Inbound(62, port);
  opus_60ms(received);
  ASSERT_EQ(AddInbound({received}), std::vector<int>{kOk}) << engine_.Log();

  // The stream's packets counted, and both its channels written at about the
  // tone's level (a sine at -12 dB).
  const auto heard = [&] {
    std::uint64_t packets = 0;
    const auto listed = ListInbound();
    for (const auto& stream : listed.inbound_streams())
      if (stream.session_id() == 62)
        packets = stream.remote_address().live_status().receive_statistics().packets_received();
    audio_worker::GetAudioChannelsResponse channels;
    grpc::ClientContext context;
    CallDeadline(context);
    if (!diagnostics->GetAudioChannels(&context, {}, &channels).ok()) return false;
    int loud = 0;
    for (const auto& slot : channels.audio_channel_params()) {
      const auto& channel = slot.audio_channel();
      if (channel.entity_type() == audio_worker::ENTITYTYPE_INBOUND_CHANNEL && channel.session_id() == 62 &&
          channel.current_volume() > -24 && channel.current_volume() < -6)
        ++loud;
    }
    return packets >= 10 && loud == 2;
  };
  EXPECT_TRUE(orvex::testing::WaitUntil(heard, 20s)) << engine_.Log();
  auto listed = ListInbound();
  ASSERT_EQ(listed.inbound_streams_size(), 1);
  EXPECT_EQ(listed.inbound_streams(0).packet_time(), audio_worker::PACKETTIME_CUSTOM);
  EXPECT_EQ(listed.inbound_streams(0).packet_time_custom_microseconds(), 60000u);

  // Stored, it is restored at start and received again.
  const std::string stored = engine_.data().file("default.config.json");
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] {
        std::ifstream in(stored);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("\"session_id\":62") != std::string::npos;
      },
      20s));
  ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
  ASSERT_TRUE(engine_.WaitForLog("(config apply completed)", 30s)) << engine_.Log();
  inbound_ = audio_worker::InboundStreamService::NewStub(engine_.Channel());
  diagnostics = audio_worker::DiagnosticService::NewStub(engine_.Channel());
  EXPECT_TRUE(orvex::testing::WaitUntil(heard, 20s)) << engine_.Log();
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

TEST_F(StreamServicesProcessTest, ARefusedLegLeavesTheRunningSessionsLabels) {
  auto running = Inbound(50, FreePort(SOCK_DGRAM));
  running.add_channel_labels("Left");
  running.add_channel_labels("Right");
  ASSERT_EQ(AddInbound({running}), std::vector<int>{kOk}) << engine_.Log();
  // A second leg not marked redundant, and a redundant one of another packet time.
  auto unmarked = Inbound(50, FreePort(SOCK_DGRAM));
  unmarked.add_channel_labels("Unmarked 1");
  unmarked.add_channel_labels("Unmarked 2");
  auto other_format = Inbound(50, FreePort(SOCK_DGRAM));
  other_format.set_redundant_leg(true);
  other_format.set_packet_time(audio_worker::PACKETTIME_4MS);
  other_format.add_channel_labels("Other format 1");
  other_format.add_channel_labels("Other format 2");
  EXPECT_EQ(AddInbound({unmarked, other_format}), (std::vector<int>{kFailed, kFailed})) << engine_.Log();
  const auto labels = [&] {
    const auto listed = ListInbound();
    std::vector<std::string> shown;
    for (const auto& stream : listed.inbound_streams())
      if (stream.session_id() == 50) shown.assign(stream.channel_labels().begin(), stream.channel_labels().end());
    return shown;
  };
  EXPECT_EQ(labels(), (std::vector<std::string>{"Left", "Right"}));
  // The same by a configuration change that names the running leg and the refused one.
  {
    auto system = audio_worker::SystemService::NewStub(engine_.Channel());
    audio_worker::ApplyConfigurationChangesRequest request;
    *request.mutable_configuration()->add_inbound_streams() = running;
    *request.mutable_configuration()->add_inbound_streams() = other_format;
    audio_worker::ApplyConfigurationChangesResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(system->ApplyConfigurationChanges(&context, request, &response).ok());
    EXPECT_EQ(response.status(), audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  }
  EXPECT_EQ(labels(), (std::vector<std::string>{"Left", "Right"}));
  const std::string stored = engine_.data().file("default.config.json");
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] {
        std::ifstream in(stored);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("\"Right\"") != std::string::npos;
      },
      20s));
  ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
  ASSERT_TRUE(engine_.WaitForLog("(config apply completed)", 30s)) << engine_.Log();
  inbound_ = audio_worker::InboundStreamService::NewStub(engine_.Channel());
  EXPECT_EQ(labels(), (std::vector<std::string>{"Left", "Right"})) << engine_.Log();
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

// A redundant leg's packet time is judged as the packet time it names: the
// custom microseconds a 1 ms leg carries (the API takes and lists them) are
// no other format, while a custom packet time of 1000 us is.
TEST_F(StreamServicesProcessTest, ARedundantLegIsJudgedOnThePacketTimeItNames) {
  const int port = FreePort(SOCK_DGRAM);
  auto first = Inbound(55, port);
  first.set_packet_time_custom_microseconds(1000);
  ASSERT_EQ(AddInbound({first}), std::vector<int>{kOk}) << engine_.Log();
  auto same = Inbound(55, port);
  same.mutable_remote_address()->set_ip_address("127.0.0.2");
  same.set_redundant_leg(true);
  auto custom = Inbound(55, port);
  custom.mutable_remote_address()->set_ip_address("127.0.0.3");
  custom.set_redundant_leg(true);
  custom.set_packet_time(audio_worker::PACKETTIME_CUSTOM);
  custom.set_packet_time_custom_microseconds(1000);
  EXPECT_EQ(AddInbound({same, custom}), (std::vector<int>{kOk, kFailed})) << engine_.Log();
  EXPECT_EQ(ListInbound().inbound_streams_size(), 2);
}

// The ML-KEM an outbound stream's encryption method gives its destination is
// the method's: the listing and the running configuration show the
// destination as it was defined, so a client that turns the method off in
// what it fetched gets a destination that is no longer sealed.
TEST_F(StreamServicesProcessTest, AnEncryptionMethodTurnedOffInTheFetchedConfigurationSealsNoMore) {
  auto sealed = Outbound(57, FreePort(SOCK_DGRAM), 1);
  sealed.set_encryption(audio_worker::ENCRYPTION_MLKEM);
  ASSERT_EQ(AddOutbound({sealed}), std::vector<int>{kOk}) << engine_.Log();
  const auto live_encryption = [&] {
    const auto listed = ListOutbound();
    return listed.streams_size() == 1 ? listed.streams(0).destination_addresses(0).live_status().encryption()
                                      : audio_worker::STREAM_ENCRYPTION_AES256;
  };
  EXPECT_EQ(live_encryption(), audio_worker::STREAM_ENCRYPTION_MLKEM);
  EXPECT_FALSE(ListOutbound().streams(0).destination_addresses(0).has_security());
  auto system = audio_worker::SystemService::NewStub(engine_.Channel());
  audio_worker::GetFullConfigurationResponse running;
  {
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(system->GetFullConfiguration(&context, {}, &running).ok());
  }
  ASSERT_EQ(running.outbound_streams_size(), 1);
  audio_worker::OutboundAudioStream edited = running.outbound_streams(0);
  EXPECT_FALSE(edited.destination_addresses(0).has_security()) << edited.ShortDebugString();
  edited.set_encryption(audio_worker::ENCRYPTION_NONE);
  {
    audio_worker::ApplyConfigurationChangesRequest request;
    *request.mutable_configuration()->add_outbound_streams() = edited;
    audio_worker::ApplyConfigurationChangesResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    ASSERT_TRUE(system->ApplyConfigurationChanges(&context, request, &response).ok());
    ASSERT_EQ(response.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << response.ShortDebugString();
  }
  EXPECT_EQ(ListOutbound().streams(0).encryption(), audio_worker::ENCRYPTION_NONE);
  EXPECT_EQ(live_encryption(), audio_worker::STREAM_ENCRYPTION_NONE) << ListOutbound().ShortDebugString();
}

TEST_F(StreamServicesProcessTest, ActivityReportsARemovedDestinationDeadOnceAndSlowReadersAreCut) {
  ASSERT_EQ(AddOutbound({Outbound(30, FreePort(SOCK_DGRAM))}), std::vector<int>{kOk});
  {
    grpc::ClientContext context;
    CallDeadline(context, 30s);
    audio_worker::GetOutboundAudioStreamActivityRequest request;
    request.set_user_data(12);
    auto reader = outbound_->GetOutboundAudioStreamsActivity(&context, request);
    audio_worker::GetOutboundAudioStreamsActivityResponse message;
    // Until the first packet has gone the destination may still be starting.
    do {
      ASSERT_TRUE(reader->Read(&message));
      EXPECT_EQ(message.user_data(), 12);
      EXPECT_EQ(message.session_id(), 30);
      EXPECT_EQ(message.destination_index(), 0);
      EXPECT_FALSE(message.remote_address().has_live_status());
    } while (message.status() != audio_worker::OUTBOUND_AUDIO_STREAM_ACTIVITY_ALIVE);
    EXPECT_EQ(RemoveOutbound({30}), std::vector<int>{kOk});
    ASSERT_TRUE(reader->Read(&message));
    EXPECT_EQ(message.session_id(), 30);
    EXPECT_EQ(message.status(), audio_worker::OUTBOUND_AUDIO_STREAM_ACTIVITY_DEAD);
    EXPECT_NE(message.remote_address().port(), 0);
    // Nothing more for a second: the removal is told once.
    const auto quiet_until = std::chrono::steady_clock::now() + 1s;
    std::atomic<bool> more{false};
    std::thread watch([&] { more = reader->Read(&message); });
    std::this_thread::sleep_until(quiet_until);
    context.TryCancel();
    watch.join();
    EXPECT_FALSE(more.load()) << "a second message after the removal";
    reader->Finish();
  }

  // A client of the activator stream that does not read is cut off once 1000
  // messages wait, or fewer of many bytes; the engine goes on serving.
  ASSERT_EQ(AddOutbound({Outbound(31, FreePort(SOCK_DGRAM), 8)}), std::vector<int>{kOk});
  AddTone(9, 500, -20);
  std::vector<audio_worker::AudioStreamChannelAssociation> all;
  for (int c = 0; c < 8; ++c) all.push_back(Route(audio_worker::ENTITYTYPE_TONE_CHANNEL, 9, 0, 31, c, -20));
  ASSERT_EQ(AddRoutes(all), std::vector<int>(8, kOk));
  // A reader whose flow-control window stays small, so that what it does not
  // read piles up at the engine.
  grpc::ChannelArguments small_window;
  small_window.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  small_window.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 8192);
  small_window.SetInt("grpc.http2.max_frame_size", 16384);
  const auto slow = audio_worker::OutboundAudioService::NewStub(engine_.Channel(small_window));
  grpc::ClientContext context;
  CallDeadline(context, 30s);
  auto reader = slow->StreamOutboundStreamAudioActivators(&context, {});
  audio_worker::StreamOutboundStreamAudioActivatorsResponse first;
  ASSERT_TRUE(reader->Read(&first));
  EXPECT_EQ(first.change_type(), audio_worker::TYPEOFCHANGE_CREATE);
  ASSERT_EQ(first.activator().channel_activators_size(), 8);
  ASSERT_EQ(first.activator().channel_activators(0).remote_sources_size(), 1);
  EXPECT_EQ(first.activator().channel_activators(0).remote_sources(0).applied_db_level(), -20);
  // One change a call: the changes of one call are told once.
  const auto adjust = [this](const audio_worker::AudioStreamChannelAssociation& route) {
    audio_worker::AdjustLevelOfSourceChannelsToOutboundAudioStreamRequest request;
    *request.add_associations() = route;
    audio_worker::AdjustLevelOfSourceChannelsToOutboundAudioStreamResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    return outbound_->AdjustLevelOfSourceChannelsToOutboundAudioStream(&context, request, &response).ok() &&
           response.status_size() == 1 && response.status(0) == kOk;
  };
  constexpr int kSmallChanges = 2000;
  for (int i = 0; i < kSmallChanges; ++i)
    ASSERT_TRUE(adjust(Route(audio_worker::ENTITYTYPE_TONE_CHANNEL, 9, 0, 31, i % 8, -20 - i % 10))) << i;
  audio_worker::StreamOutboundStreamAudioActivatorsResponse update;
  int read = 0;
  while (reader->Read(&update)) ++read;
  const grpc::Status ended = reader->Finish();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << ended.error_message();
  EXPECT_EQ(ended.error_message(), "Client is not reading the stream");
  EXPECT_LT(read, kSmallChanges);
  EXPECT_EQ(ListOutbound().streams_size(), 1) << "the engine still serves";

  // Reports of many routes are cut off by their bytes long before 1000 wait:
  // 64 channels of 40 sources each make reports of about 110 kB, and 8 MiB of
  // them is about 75.
  constexpr int kChannels = 64, kSources = 40, kChanges = 300;
  audio_worker::InboundAudioStream sources = Inbound(40, FreePort(SOCK_DGRAM), kSources);
  sources.set_packet_time(audio_worker::PACKETTIME_125US);
  ASSERT_EQ(AddInbound({sources}), std::vector<int>{kOk}) << engine_.Log();
  const int wide_port = FreePort(SOCK_DGRAM);
  audio_worker::OutboundAudioStream wide = Outbound(41, wide_port, kChannels);
  wide.set_packet_time(audio_worker::PACKETTIME_125US);
  ASSERT_EQ(AddOutbound({wide}), std::vector<int>{kOk}) << engine_.Log();
  std::vector<audio_worker::AudioStreamChannelAssociation> mesh;
  for (int c = 0; c < kChannels; ++c)
    for (int source = 0; source < kSources; ++source)
      mesh.push_back(Route(audio_worker::ENTITYTYPE_INBOUND_CHANNEL, 40, source, 41, c, -20));
  {
    // A client that reads is told of the routes one request makes once, with
    // all of them: a report per route rebuilt the whole stream's for each.
    grpc::ClientContext watching;
    CallDeadline(watching, 30s);
    auto watcher = outbound_->StreamOutboundStreamAudioActivators(&watching, {});
    audio_worker::StreamOutboundStreamAudioActivatorsResponse opening;
    ASSERT_TRUE(watcher->Read(&opening));  // the stream's first CREATE: it is open
    ASSERT_EQ(AddRoutes(mesh), std::vector<int>(mesh.size(), kOk));
    audio_worker::StreamOutboundStreamAudioActivatorsResponse told;
    do {
      ASSERT_TRUE(watcher->Read(&told));
    } while (told.change_type() != audio_worker::TYPEOFCHANGE_UPDATE || told.activator().address().port() != wide_port);
    int routes = 0;
    for (const auto& channel : told.activator().channel_activators()) routes += channel.remote_sources_size();
    EXPECT_EQ(routes, kChannels * kSources);
    watching.TryCancel();
    while (watcher->Read(&told)) {
    }
    watcher->Finish();
  }
  grpc::ClientContext large_context;
  CallDeadline(large_context, 30s);
  auto large = slow->StreamOutboundStreamAudioActivators(&large_context, {});
  for (int i = 0; i < kChanges; ++i)
    ASSERT_TRUE(adjust(Route(audio_worker::ENTITYTYPE_INBOUND_CHANNEL, 40, 0, 41, 0, -20 - i % 10))) << i;
  int large_read = 0;
  while (large->Read(&update)) ++large_read;
  const grpc::Status large_ended = large->Finish();
  EXPECT_EQ(large_ended.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << large_ended.error_message();
  EXPECT_EQ(large_ended.error_message(), "Client is not reading the stream");
  EXPECT_LT(large_read, kChanges);
  EXPECT_EQ(ListOutbound().streams_size(), 2) << "the engine still serves";
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

// One pass over more destinations than the activity queue holds: a client
// that reads takes every one of them and is not cut off as not reading.
TEST_F(StreamServicesProcessTest, AClientThatReadsTakesAPassOverMoreDestinationsThanTheActivityQueue) {
  constexpr int kDestinations = 2500;
  // Small packets at 20 ms, to loopback addresses that nothing listens on.
  audio_worker::OutboundAudioStream many = Outbound(40, FreePort(SOCK_DGRAM), 1);
  many.set_sample_rate(16000);
  many.set_codec(audio_worker::CODEC_L16);
  many.set_packet_time(audio_worker::PACKETTIME_20MS);
  const auto first = many.destination_addresses(0);
  many.clear_destination_addresses();
  for (int i = 0; i < kDestinations; ++i) {
    auto* d = many.add_destination_addresses();
    *d = first;
    d->set_ip_address("127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  }
  ASSERT_EQ(AddOutbound({many}), std::vector<int>{kOk});
  // The line that names its transport's 2500 legs (60 KB) is cut to 16 KiB and says so.
  ASSERT_TRUE(engine_.WaitForLog("OutboundStream[40]: Created ", 5s)) << engine_.Log();
  {
    const std::string log = engine_.Log();
    const auto start = log.rfind('\n', log.find("OutboundStream[40]: Created ")) + 1;
    const std::string line = log.substr(start, log.find('\n', start) - start);
    EXPECT_LE(line.size(), 16384u + 256u) << line.substr(0, 200);
    EXPECT_NE(line.find(" more bytes]"), std::string::npos) << line.substr(0, 200);
  }
  grpc::ClientContext context;
  CallDeadline(context, 30s);
  auto reader = outbound_->GetOutboundAudioStreamsActivity(&context, {});
  std::set<int> told;
  for (audio_worker::GetOutboundAudioStreamsActivityResponse message;
       told.size() < static_cast<std::size_t>(kDestinations) && reader->Read(&message);)
    told.insert(message.destination_index());
  EXPECT_EQ(told.size(), static_cast<std::size_t>(kDestinations));
  context.TryCancel();
  const grpc::Status ended = reader->Finish();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::CANCELLED) << ended.error_message();
  EXPECT_EQ(RemoveOutbound({40}), std::vector<int>{kOk});
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

// Activity watchers cost the engine no thread each: 300 open streams from one
// client, each told its destination, leave the thread count where one stream
// does, and a stream beside them is still told a change.
TEST_F(StreamServicesProcessTest, ActivityWatchersDoNotTakeAThreadEach) {
  ASSERT_EQ(AddOutbound({Outbound(50, FreePort(SOCK_DGRAM))}), std::vector<int>{kOk});
  grpc::ClientContext first_context;
  CallDeadline(first_context, 60s);
  auto first = outbound_->GetOutboundAudioStreamsActivity(&first_context, {});
  audio_worker::GetOutboundAudioStreamsActivityResponse message;
  ASSERT_TRUE(first->Read(&message));
  const std::size_t before = orvex::testing::ThreadCount(engine_.pid());

  constexpr int kWatchers = 300;
  {
    orvex::testing::OpenStreams<audio_worker::GetOutboundAudioStreamsActivityResponse> watchers;
    ASSERT_EQ(watchers.OpenAndReadFirst(kWatchers,
                                        [&](grpc::ClientContext* context, grpc::CompletionQueue* queue) {
                                          return outbound_->PrepareAsyncGetOutboundAudioStreamsActivity(
                                              context, audio_worker::GetOutboundAudioStreamActivityRequest(), queue);
                                        }),
              kWatchers);
    EXPECT_LT(orvex::testing::ThreadCount(engine_.pid()), before + kWatchers / 4);
  }
  EXPECT_EQ(RemoveOutbound({50}), std::vector<int>{kOk});
  do {
    ASSERT_TRUE(first->Read(&message));
  } while (message.status() != audio_worker::OUTBOUND_AUDIO_STREAM_ACTIVITY_DEAD);
  EXPECT_EQ(message.session_id(), 50);
  first_context.TryCancel();
  first->Finish();
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

std::size_t Count(const std::string& text, const std::string& fragment) {
  std::size_t n = 0;
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
  return n;
}

// Decoded big-endian 24-bit samples of one channel of an interleaved file.
std::vector<float> ChannelOf(const std::string& bytes, int channels, int channel) {
  const std::size_t frames = bytes.size() / (3 * static_cast<std::size_t>(channels));
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    out[i] = orvex::testing::L24Sample(reinterpret_cast<const std::uint8_t*>(bytes.data()) + (i * channels + channel) * 3);
  }
  return out;
}

struct Measured {
  double rising_per_second = 0;
  double rms_db = -200;
};

Measured Measure(const std::vector<float>& samples, std::size_t from, std::size_t count) {
  const double rms = orvex::testing::ToneRms(samples, from, count);
  return {orvex::testing::ToneFrequency(samples, from, count, 48000.0), rms > 0 ? 20 * std::log10(rms) : -200.0};
}

std::uint32_t ReadBe32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::int64_t SteadyNs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// This host's steady clock in 48 kHz ticks, as 32-bit media-clock values.
std::uint32_t SteadyTicks(std::int64_t ns) { return static_cast<std::uint32_t>(ns / 1000 * 48 / 1000); }

// Receives an outbound L24 mono stream and notes when a packet carrying a
// sample above 0.6 of full scale (the 440 Hz sine peaks at 0.5) arrives. It
// also learns the engine's media clock: a packet leaves when the clock
// reaches its timestamp, so the smallest arrival-minus-timestamp is the
// clock's offset from this host's steady clock (the engine counts on the same
// steady clock while its PTP clock runs free).
class ClickReceiver {
 public:
  ClickReceiver() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    timeval wait{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    thread_ = std::thread([this] { Run(); });
  }
  ~ClickReceiver() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int Packets() const { return packets_.load(); }
  std::vector<std::int64_t> Arrivals() {
    std::lock_guard hold(mutex_);
    return arrivals_;
  }
  // The engine's media clock now, once a few hundred packets have been seen.
  std::optional<std::uint32_t> MediaNow() const {
    if (packets_.load() < 300) return std::nullopt;
    return SteadyTicks(SteadyNs(std::chrono::steady_clock::now())) - lag_.load();
  }

 private:
  void Run() {
    std::uint8_t buffer[2048];
    while (!stop_) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got < 12 + 3) continue;
      const auto now = std::chrono::steady_clock::now();
      const std::uint32_t lag = SteadyTicks(SteadyNs(now)) - ReadBe32(buffer + 4);
      // Once, after its first 1000 packets, a stream sends the next one at
      // once, ahead of its time; the packets around it are left out.
      const int n = packets_.load();
      const bool early = n >= 990 && n <= 1010;
      if (n == 0 || (!early && static_cast<std::int32_t>(lag - lag_.load()) < 0)) lag_ = lag;
      ++packets_;
      bool loud = false;
      for (ssize_t at = 12; at + 3 <= got; at += 3) {
        loud |= std::abs(orvex::testing::L24Value(&buffer[at])) > 0x4ccccc;
      }
      if (loud) {
        std::lock_guard hold(mutex_);
        arrivals_.push_back(SteadyNs(now));
      }
    }
  }

  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint32_t> lag_{0};
  std::atomic<int> packets_{0};
  std::mutex mutex_;
  std::vector<std::int64_t> arrivals_;
  std::thread thread_;
};

// Forwards a GStreamer sender's packets to the engine as a sender on the
// engine's PTP clock would send them: the first 200 packets only measure how
// far GStreamer's timestamps lie behind the engine's media clock, every later
// one leaves with its timestamp moved by the smallest of those distances, so
// that a packet's audio is stamped with the moment it enters the network.
// It writes a full-scale click into the first frame of the second channel of
// every 100th packet and notes when each click packet left (network in).
class ClickRelay {
 public:
  using MediaClock = std::function<std::optional<std::uint32_t>()>;

  ClickRelay(int engine_port, MediaClock media_now)
      : media_now_(std::move(media_now)),
        in_(::socket(AF_INET, SOCK_DGRAM, 0)),
        out_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    port_ = orvex::testing::BindLoopbackUdp(in_, std::chrono::milliseconds(100));
    to_ = orvex::testing::LoopbackAddress(engine_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~ClickRelay() {
    stop_ = true;
    thread_.join();
    ::close(in_);
    ::close(out_);
  }
  int port() const { return port_; }
  void StartClicking() { clicking_ = true; }
  void StopClicking() { clicking_ = false; }
  std::vector<std::int64_t> Clicks() {
    std::lock_guard hold(mutex_);
    return clicks_;
  }

 private:
  void Run() {
    std::uint8_t packet[2048];
    int measured = 0;
    std::uint32_t shift = 0;
    for (std::uint64_t n = 0; !stop_;) {
      const ssize_t got = ::recv(in_, packet, sizeof packet, 0);
      if (got < 12 + 6) continue;
      const std::optional<std::uint32_t> now = media_now_();
      if (!now) continue;
      const std::uint32_t timestamp = ReadBe32(packet + 4);
      if (measured < 200) {
        const std::uint32_t behind = *now - timestamp;
        if (measured++ == 0 || static_cast<std::int32_t>(behind - shift) < 0) shift = behind;
        continue;
      }
      const std::uint32_t stamped = timestamp + shift;
      for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<std::uint8_t>(stamped >> (24 - 8 * i));
      const bool click = clicking_ && ++n % 100 == 0;
      if (click) packet[15] = 0x7f, packet[16] = 0xff, packet[17] = 0xff;
      const auto sent = std::chrono::steady_clock::now();
      ::sendto(out_, packet, static_cast<std::size_t>(got), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
      if (click) {
        std::lock_guard hold(mutex_);
        clicks_.push_back(SteadyNs(sent));
      }
    }
  }

  const MediaClock media_now_;
  int in_, out_;
  int port_ = 0;
  sockaddr_in to_{};
  std::atomic<bool> stop_{false};
  std::atomic<bool> clicking_{false};
  std::mutex mutex_;
  std::vector<std::int64_t> clicks_;
  std::thread thread_;
};

TEST_F(StreamServicesProcessTest, GStreamerAndAToneThroughTheEngineToGStreamer) {
  struct stat st {};
  if (::stat(kGst, &st) != 0) GTEST_SKIP() << kGst << " is missing (gstreamer1.0-tools)";
  orvex::testing::TempFolder folder;
  const std::string raw = folder.file("received.s24be");
  const int out_port = FreePort(SOCK_DGRAM);
  orvex::testing::ChildProcess receiver(
      kGst, orvex::testing::GstL24ReceiverArgs(out_port, 100, raw));
  ASSERT_TRUE(receiver.WaitForStdout("New clock", 60s)) << receiver.out() << receiver.err();

  // Inbound 40 from GStreamer (440 Hz at half scale, through the click relay,
  // on the engine's media clock): its first channel and tone 41 (750 Hz,
  // -20 dB) into outbound 50, its second channel (with the clicks) into
  // outbound 51, whose packets also tell the relay the engine's clock.
  const int in_port = FreePort(SOCK_DGRAM);
  ClickReceiver clicks_out;
  ClickRelay relay(in_port, [&clicks_out] { return clicks_out.MediaNow(); });
  auto common_clock = Inbound(40, in_port);
  common_clock.mutable_remote_address()->set_clock_reference(audio_worker::CLOCK_REFERENCE_COMMON_PTP);
  ASSERT_EQ(AddInbound({common_clock}), std::vector<int>{kOk});
  AddTone(41, 750, -20);
  ASSERT_EQ(AddOutbound({Outbound(50, out_port), Outbound(51, clicks_out.port(), 1)}), (std::vector<int>{kOk, kOk}));
  constexpr int kIn = audio_worker::ENTITYTYPE_INBOUND_CHANNEL, kTone = audio_worker::ENTITYTYPE_TONE_CHANNEL;
  ASSERT_EQ(AddRoutes({Route(kIn, 40, 0, 50, 0, 0), Route(kTone, 41, 0, 50, 1, 0), Route(kIn, 40, 1, 51, 0, 0)}),
            (std::vector<int>{kOk, kOk, kOk}));

  orvex::testing::ChildProcess sender(
      kGst, {"-q", "audiotestsrc", "is-live=true", "samplesperbuffer=48", "freq=440", "volume=0.5", "!",
             "audio/x-raw,format=S24BE,rate=48000,channels=2,layout=interleaved", "!", "rtpL24pay", "pt=96",
             "min-ptime=1000000", "max-ptime=1000000", "!", "udpsink", "host=127.0.0.1",
             "port=" + std::to_string(relay.port()), "bind-address=127.0.0.1", "sync=false", "async=false"});
  // The relay forwards once it knows the engine's clock; then the audio flows.
  auto all_active = [&] {
    int active = 0;
    const auto listed = ListInbound();
    for (const auto& s : listed.inbound_streams())
      for (const auto& c : s.audio_channels()) active += c.activity() == audio_worker::CHANNEL_ACTIVITY_ACTIVE;
    return active == 2;
  };
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!all_active() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(all_active()) << engine_.Log();
  std::this_thread::sleep_for(500ms);
  const std::size_t behind_before = Count(engine_.LogThroughMarker(), "from falling behind");
  // Packets the inbound leg took late or resynchronised on: each is concealed,
  // which breaks the sender's sine where a starved sender or engine held them up.
  const auto held_up = [](const audio_worker::GetInboundAudioStreamsResponse& listed) {
    std::uint64_t held = 0;
    for (const auto& s : listed.inbound_streams()) {
      const auto& stats = s.remote_address().live_status().receive_statistics();
      held += stats.packets_late() + stats.resyncs();
    }
    return held;
  };
  const std::uint64_t held_before = held_up(ListInbound());
  relay.StartClicking();
  std::this_thread::sleep_for(3s);
  // No click is still on its way when the two lists are compared.
  relay.StopClicking();
  // A machine that holds the engine's real-time threads up for longer than the
  // playout delay makes jumps no receiver could hide.
  const bool busy = Count(engine_.LogThroughMarker(), "from falling behind") > behind_before;

  // The inbound leg lost nothing while the audio was measured (a machine that
  // held the engine up may also have let the socket's queue overflow).
  const auto measured = ListInbound();
  for (const auto& s : measured.inbound_streams()) {
    const auto& stats = s.remote_address().live_status().receive_statistics();
    EXPECT_GT(stats.packets_received(), 2000u) << s.session_id();
    if (busy) {
      std::printf("busy machine: %llu packets lost on the way in\n",
                  static_cast<unsigned long long>(stats.packets_lost()));
    } else {
      EXPECT_EQ(stats.packets_lost(), 0u) << s.session_id();
    }
  }
  receiver.Signal(SIGINT);
  ASSERT_TRUE(receiver.Wait(10s).has_value()) << receiver.err();
  const std::uint64_t held_in = held_up(ListInbound()) - held_before;

  const std::string bytes = orvex::testing::ReadWholeFile(raw);
  const std::vector<float> left = ChannelOf(bytes, 2, 0), right = ChannelOf(bytes, 2, 1);
  ASSERT_GT(left.size(), 48000u * 2);
  // One second, ending 50 ms before the end of the recording.
  const std::size_t count = 48000, from = left.size() - count - 48 * 50;
  const Measured in = Measure(left, from, count), tone = Measure(right, from, count);
  // Jumps on a busy machine cost whole packets: the counts then only roughly hold.
  const double slack = busy ? 0.05 : 0.005;
  EXPECT_NEAR(in.rising_per_second, 440, 440 * slack);
  EXPECT_NEAR(in.rms_db, -9.03, 0.5);
  EXPECT_NEAR(tone.rising_per_second, 750, 750 * slack);
  EXPECT_NEAR(tone.rms_db, -23.01, 0.5);
  // 750 Hz repeats every 64 samples; a lost or doubled 48-frame packet on the
  // way out would break the repetition.
  if (busy) {
    std::printf("the machine is too busy: the engine's send threads fell behind, so sample continuity is not judged\n");
  } else {
    for (std::size_t i = from; i + 64 < from + count; ++i) ASSERT_NEAR(right[i], right[i + 64], 2e-5) << "frame " << i;
  }
  if (busy || held_in > 0) {
    std::printf("the inbound leg took %llu packets late or resynchronised: the sender's sine is not judged\n",
                static_cast<unsigned long long>(held_in));
  } else {
    // The sender's sine, sample for sample: x[n-1] + x[n+1] = 2 cos(w) x[n]
    // holds across every packet boundary unless a sample went missing or came twice.
    const double twice_cos = 2 * std::cos(2 * std::numbers::pi * 440 / 48000);
    for (std::size_t i = from + 1; i + 1 < from + count; ++i)
      ASSERT_NEAR(left[i - 1] + left[i + 1], twice_cos * left[i], 1e-4) << "frame " << i;
  }

  // Click latency, network in to network out.
  const auto sent = relay.Clicks(), arrived = clicks_out.Arrivals();
  // A busy machine also delays the sender GStreamer runs, and so the clicks.
  ASSERT_GE(sent.size(), busy ? 5u : 20u);
  std::vector<double> latencies_ms;
  for (std::int64_t s : sent) {
    const auto it = std::lower_bound(arrived.begin(), arrived.end(), s);
    if (it != arrived.end() && *it - s < 500'000'000) latencies_ms.push_back((*it - s) / 1e6);
  }
  // A sending thread that resynchronised skipped the packets it fell behind
  // by, and a click among them with them.
  if (busy) {
    std::printf("busy machine: %zu of %zu clicks came back\n", latencies_ms.size(), sent.size());
    ASSERT_GE(latencies_ms.size(), sent.size() * 3 / 4) << "clicks lost on the way";
  } else {
    ASSERT_GE(latencies_ms.size(), sent.size() - 1) << "clicks lost on the way";
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  const double median = latencies_ms[latencies_ms.size() / 2], maximum = latencies_ms.back();
  constexpr double kPacketMs = 1;
  std::printf("click latency network in to network out: median %.2f ms, max %.2f ms over %zu clicks "
              "(playout delay %d ms, packet time %.0f ms: expected at most %.0f ms)\n",
              median, maximum, latencies_ms.size(), kPlayoutDelayMs, kPacketMs, kPlayoutDelayMs + kPacketMs);
  RecordProperty("click_latency_median_ms", std::to_string(median));
  RecordProperty("click_latency_max_ms", std::to_string(maximum));
  // A click stamped with the moment it entered the network is read one
  // playout delay later, by the packet that holds that moment: it leaves up
  // to one packet time before the delay is over, as soon as the sending
  // thread wakes. Threads held up on a shared machine delay single clicks
  // (a sending thread later than the 20 ms resync threshold counts as busy);
  // the median still holds.
  EXPECT_LE(median, kPlayoutDelayMs + kPacketMs);
  EXPECT_GE(median, kPlayoutDelayMs - 3 * kPacketMs) << "audio read before its playout delay";
  if (!busy) {
    constexpr double kResyncThresholdMs = 20;
    EXPECT_LE(maximum, kPlayoutDelayMs + kPacketMs + kResyncThresholdMs);
  }
}

// Context switches of every thread of the process so far.
std::uint64_t Wakes(pid_t pid) {
  std::uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      // A thread that sleeps or blocks and wakes again switches voluntarily;
      // preemption by a busy host's other work is not a wake of the engine.
      if (line.starts_with("voluntary_ctxt_switches:")) total += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// Idle inbound streams: a stream that receives nothing wakes only for its
// supervision, about once a second; its receive thread sleeps until a datagram
// comes. Outbound streams send every period, and a SIGTERM ends the engine
// with its streams at once.
TEST_F(StreamServicesProcessTest, IdleStreamsSleepSendersKeepTimeAndAStopEndsThemAtOnce) {
  constexpr int kIdle = 100, kSenders = 128;
  const auto window = 2s;
  // The engine's own threads, before any stream.
  const pid_t pid = engine_.pid();
  ASSERT_GT(pid, 0);
  const std::uint64_t empty_before = Wakes(pid);
  std::this_thread::sleep_for(window);
  const std::uint64_t empty = Wakes(pid) - empty_before;

  std::vector<audio_worker::InboundAudioStream> idle;
  std::set<int> taken;  // a port the kernel hands out twice is one stream's only
  for (int i = 0; i < kIdle; ++i) {
    int port = FreePort(SOCK_DGRAM);
    while (port == 0 || !taken.insert(port).second) port = FreePort(SOCK_DGRAM);
    idle.push_back(Inbound(100 + i, port, 1));
  }
  ASSERT_EQ(AddInbound(idle), std::vector<int>(kIdle, kOk));
  std::this_thread::sleep_for(500ms);
  const std::uint64_t idle_before = Wakes(pid);
  std::this_thread::sleep_for(window);
  const std::uint64_t with_idle = Wakes(pid) - idle_before;
  // A supervision pass a second each, and room for a busy host; a receive
  // thread polling a time-out (100 a second) would be far above.
  const std::uint64_t budget = empty * 2 + kIdle * 6 + 200;
  std::printf("wakes in 2 s: empty engine %llu, with %d idle inbound streams %llu (at most %llu)\n",
              static_cast<unsigned long long>(empty), kIdle, static_cast<unsigned long long>(with_idle),
              static_cast<unsigned long long>(budget));
  EXPECT_LE(with_idle, budget);

  // Senders of a tone; one of them is counted at a socket of the test.
  AddTone(300, 1000, -20);
  ClickReceiver counted;
  std::vector<audio_worker::OutboundAudioStream> senders{Outbound(400, counted.port(), 1)};
  for (int i = 1; i < kSenders; ++i) senders.push_back(Outbound(400 + i, 9, 1));
  ASSERT_EQ(AddOutbound(senders), std::vector<int>(kSenders, kOk));
  std::vector<audio_worker::AudioStreamChannelAssociation> routes;
  for (int i = 0; i < kSenders; ++i) routes.push_back(Route(audio_worker::ENTITYTYPE_TONE_CHANNEL, 300, 0, 400 + i, 0, 0));
  ASSERT_EQ(AddRoutes(routes), std::vector<int>(kSenders, kOk));
  std::this_thread::sleep_for(500ms);
  const std::string log_before = engine_.LogThroughMarker();
  const std::size_t behind_before = Count(log_before, "from falling behind");
  const int counted_before = counted.Packets();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int packets = counted.Packets() - counted_before;
  const bool busy = Count(engine_.LogThroughMarker(), "from falling behind") > behind_before;
  std::printf("one of %d senders: %d packets in %.2f s (1 ms packets)%s\n", kSenders, packets, seconds,
              busy ? ", on a busy machine whose senders fell behind" : "");
  // Every period one packet. A sender that fell behind skips what it missed
  // (logged): on a host starved that far (a whole parallel run on two cores
  // has left three in ten periods unsent) only the stream going on is judged.
  EXPECT_GE(packets, static_cast<int>(seconds * 1000 * (busy ? 0.5 : 0.97)));
  EXPECT_LE(packets, static_cast<int>(seconds * 1000 * 1.03) + 5);

  // Two API streams stay open, as a client watching the engine keeps them:
  // the stop ends them at once, with its reason, instead of waiting out the
  // listener's grace for open calls.
  struct OpenCall {
    grpc::ClientContext context;
    std::thread reader;
    grpc::Status status;
    std::atomic<int> messages = 0;  // counted by the reader, watched by the test
  };
  OpenCall events_call, activity_call;
  auto events = audio_worker::SystemEventService::NewStub(engine_.Channel());
  events_call.reader = std::thread([&] {
    audio_worker::StreamSystemEventsRequest request;
    auto reader = events->StreamSystemEvents(&events_call.context, request);
    audio_worker::SystemEvent event;
    while (reader->Read(&event)) ++events_call.messages;
    events_call.status = reader->Finish();
  });
  activity_call.reader = std::thread([&] {
    audio_worker::GetInboundAudioStreamActivityRequest request;
    auto reader = inbound_->GetInboundAudioStreamsActivity(&activity_call.context, request);
    audio_worker::GetInboundAudioStreamsActivityResponse response;
    while (reader->Read(&response)) ++activity_call.messages;
    activity_call.status = reader->Finish();
  });
  const auto opened = std::chrono::steady_clock::now();
  while (activity_call.messages < kIdle && std::chrono::steady_clock::now() - opened < 5s) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(activity_call.messages.load(), kIdle) << "the activity stream lists every inbound stream";

  // Every thread wakes on the stop, the open streams end at once and the
  // listener waits only for calls still running.
  const auto stop_start = std::chrono::steady_clock::now();
  const std::optional<int> code = engine_.Stop();
  const double stop_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_start).count();
  events_call.reader.join();
  activity_call.reader.join();
  std::printf("SIGTERM to exit with %d inbound and %d outbound streams and two open API streams: %.3f s\n", kIdle,
              kSenders, stop_seconds);
  ASSERT_EQ(code, 0) << engine_.FinalLog();
  for (const OpenCall* call : {&events_call, &activity_call}) {
    EXPECT_EQ(call->status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(call->status.error_message(), "The engine is stopping.");
  }
  // The fault's own mark is the API's: a stream left open, or this test's
  // idle connection held against the listener, takes the stop's 2 s grace.
  // The engine says how long its API took to stop, which leaves out the
  // teardown of 228 streams after it (what a loaded host stretches: three
  // such engines on two processors took up to 4.4 s in all).
  const std::string final_log = engine_.FinalLog();
  std::smatch api_stop;
  ASSERT_TRUE(std::regex_search(final_log, api_stop, std::regex("RpcServer: the API stopped in ([0-9]+) ms")));
  const int api_ms = std::stoi(api_stop[1].str());
  std::printf("the API stopped in %d ms\n", api_ms);
  EXPECT_LT(api_ms, 2000) << "the API's stop waited out its grace";
  EXPECT_EQ(Count(final_log, "are cut off"), 0u);
  // The whole stop is judged only where the engine's own senders kept time
  // through the window and the stop: about half a second on a quiet host.
  const std::string since = final_log.size() > log_before.size() ? final_log.substr(log_before.size()) : std::string();
  const bool held_up = busy || Count(since, "from falling behind") > 0 || Count(since, "the sending thread ran late") > 0;
  if (held_up) {
    std::printf("the host held the senders up (they fell behind or ran late): the whole stop is not judged\n");
  } else {
    EXPECT_LT(stop_seconds, 1.8);
  }
}

// Forwards the packets of one of the engine's own outbound streams to one of
// its inbound ports, each RTP timestamp moved by the shift in force: a sender
// on the engine's clock, or with a shift, one whose packets all fall far
// outside the inbound stream's playout window.
class ShiftingRelay {
 public:
  explicit ShiftingRelay(int to_port) : in_(::socket(AF_INET, SOCK_DGRAM, 0)), out_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    port_ = orvex::testing::BindLoopbackUdp(in_, std::chrono::milliseconds(100));
    to_ = orvex::testing::LoopbackAddress(to_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~ShiftingRelay() {
    stop_ = true;
    thread_.join();
    ::close(in_);
    ::close(out_);
  }
  int port() const { return port_; }
  void Shift(std::uint32_t ticks) { shift_ = ticks; }

 private:
  void Run() {
    std::uint8_t packet[2048];
    while (!stop_) {
      const ssize_t got = ::recv(in_, packet, sizeof packet, 0);
      if (got < 12) continue;
      const std::uint32_t timestamp = ReadBe32(packet + 4) + shift_.load();
      for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
      ::sendto(out_, packet, static_cast<std::size_t>(got), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    }
  }

  int in_, out_;
  int port_ = 0;
  sockaddr_in to_{};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint32_t> shift_{0};
  std::thread thread_;
};

// The health monitor of the running engine judges its streams: an inbound
// stream whose packets all arrive outside its playout window has no signal
// after the 5 s hold (1 s of real time at the fixture's clock rate) and is
// cleared once its audio plays, and raises nothing once switched off; an outbound
// destination whose TCP port refuses the connection raises its connection
// alarm, swept when the stream goes.
TEST_F(StreamServicesProcessTest, HealthMonitorJudgesTheStreams) {
  auto events = audio_worker::SystemEventService::NewStub(engine_.Channel());
  auto condition = [&](const std::string& id) -> std::optional<audio_worker::SystemEvent> {
    audio_worker::GetActiveConditionsResponse active;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(events->GetActiveConditions(&context, {}, &active).ok());
    for (const auto& c : active.conditions())
      if (c.condition_id() == id) return c;
    return std::nullopt;
  };
  auto wait_for = [&](const std::string& id, bool raised, std::chrono::seconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (condition(id).has_value() != raised && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(100ms);
    return condition(id).has_value() == raised;
  };

  // Tone 62 through outbound 61 and the relay into inbound 60, first half a
  // day's worth of ticks (2^30 at 48 kHz) away from the engine's media clock.
  const int in_port = FreePort(SOCK_DGRAM);
  ShiftingRelay relay(in_port);
  relay.Shift(1u << 30);
  auto inbound = Inbound(60, in_port);
  inbound.set_stream_name("far off");
  inbound.mutable_remote_address()->set_clock_reference(audio_worker::CLOCK_REFERENCE_COMMON_PTP);
  AddTone(62, 1000, -6);
  ASSERT_EQ(AddOutbound({Outbound(61, relay.port())}), std::vector<int>{kOk});
  constexpr int kTone = audio_worker::ENTITYTYPE_TONE_CHANNEL;
  ASSERT_EQ(AddRoutes({Route(kTone, 62, 0, 61, 0, 0), Route(kTone, 62, 0, 61, 1, 0)}), (std::vector<int>{kOk, kOk}));
  const auto added = std::chrono::steady_clock::now();
  ASSERT_EQ(AddInbound({inbound}), std::vector<int>{kOk});

  ASSERT_TRUE(wait_for("inbound/60/signal", true, 10s)) << engine_.Log();
  const auto held_for = std::chrono::steady_clock::now() - added;
  const auto signal = condition("inbound/60/signal");
  ASSERT_TRUE(signal.has_value());
  EXPECT_EQ(signal->severity(), audio_worker::SYSTEM_EVENT_SEVERITY_WARNING);
  EXPECT_EQ(signal->title(), "Inbound stream \"far off\" has no signal yet");
  // The sender's timestamps lie 2^30 samples (about 22,369,621 ms at 48 kHz) ahead: the detail says so and what to do.
  EXPECT_THAT(signal->detail(), ::testing::StartsWith("No audio has arrived: packets arrive 2236962"));
  EXPECT_THAT(signal->detail(),
              ::testing::EndsWith(" ms ahead of this core's media clock, so the sender is not on this core's PTP: set "
                                  "CLOCK_REFERENCE_INDEPENDENT or lock the sender to PTP \u00b7 127.0.0.1:" +
                                  std::to_string(in_port)));
  EXPECT_EQ(signal->entity_type(), audio_worker::ENTITYTYPE_INBOUND_CHANNEL);
  EXPECT_EQ(signal->session_id(), 60u);
  EXPECT_GE(held_for, 800ms) << "raised before its hold time";
  // The packets did arrive (hundreds in the hold, however a loaded host paced
  // the sender); none of them played.
  const auto listed = ListInbound();
  ASSERT_EQ(listed.inbound_streams_size(), 1);
  EXPECT_GT(listed.inbound_streams(0).remote_address().live_status().receive_statistics().packets_received(), 400u);
  for (const auto& c : listed.inbound_streams(0).audio_channels())
    EXPECT_EQ(c.activity(), audio_worker::CHANNEL_ACTIVITY_NEVER_RECEIVED);

  // On the engine's clock the tone plays, and the next pass clears the condition.
  relay.Shift(0);
  ASSERT_TRUE(wait_for("inbound/60/signal", false, 15s)) << engine_.Log();
  const auto playing = ListInbound();
  ASSERT_EQ(playing.inbound_streams_size(), 1);
  for (const auto& c : playing.inbound_streams(0).audio_channels())
    EXPECT_EQ(c.activity(), audio_worker::CHANNEL_ACTIVITY_ACTIVE);

  // Switched off, the stream drops the tone that still arrives: its channels
  // read lost, the listing says it is off, and it is no lost signal.
  {
    audio_worker::SetInboundAudioStreamReceivingRequest off;
    off.set_session_id(60);
    off.set_receiving(false);
    audio_worker::SetInboundAudioStreamReceivingResponse answer;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(inbound_->SetInboundAudioStreamReceiving(&context, off, &answer).ok());
    ASSERT_EQ(answer.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  audio_worker::GetInboundAudioStreamsResponse switched_off;
  const bool reads_lost = orvex::testing::WaitUntil(
      [&] {
        switched_off = ListInbound();
        if (switched_off.inbound_streams_size() != 1) return false;
        for (const auto& c : switched_off.inbound_streams(0).audio_channels())
          if (c.activity() != audio_worker::CHANNEL_ACTIVITY_LOST) return false;
        return true;
      },
      15s);
  ASSERT_TRUE(reads_lost) << switched_off.ShortDebugString();
  EXPECT_TRUE(switched_off.inbound_streams(0).remote_address().live_status().receive_off());

  // A TCP destination where nobody listens: the pass that raises its alarm
  // has judged the switched-off stream too.
  const int closed_port = FreePort(SOCK_STREAM);
  auto refused = Outbound(63, closed_port);
  refused.set_stream_name("refused");
  refused.mutable_destination_addresses(0)->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_TCP);
  refused.mutable_destination_addresses(0)->set_tcp_role(audio_worker::TCP_ROLE_CONNECT);
  ASSERT_EQ(AddOutbound({refused}), std::vector<int>{kOk});
  ASSERT_TRUE(wait_for("outbound/63/0/connection", true, 15s)) << engine_.Log();
  const auto connection = condition("outbound/63/0/connection");
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(connection->severity(), audio_worker::SYSTEM_EVENT_SEVERITY_ALARM);
  EXPECT_EQ(connection->title(), "Outbound stream \"refused\": connect failed");
  EXPECT_NE(connection->detail().find(" \u00b7 127.0.0.1:" + std::to_string(closed_port)), std::string::npos)
      << connection->detail();
  EXPECT_EQ(connection->entity_type(), audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
  EXPECT_FALSE(condition("outbound/61/0/connection")) << "a UDP destination that sends is healthy";
  EXPECT_FALSE(condition("inbound/60/signal")) << "a stream switched off has not lost its signal";
  ASSERT_EQ(RemoveOutbound({63}), std::vector<int>{kOk});
  EXPECT_TRUE(wait_for("outbound/63/0/connection", false, 10s));

  // A duplex stream is judged as its two halves: nothing arrives at its
  // receive half and its send half's TCP peer refuses; removed, both clear.
  auto duplex = audio_worker::DuplexStreamService::NewStub(engine_.Channel());
  {
    audio_worker::AddDuplexStreamsRequest request;
    auto* stream = request.add_streams();
    stream->set_session_id(70);
    stream->set_stream_name("commentary");
    stream->set_number_of_channels(2);
    *stream->mutable_receive() = Inbound(70, FreePort(SOCK_DGRAM));
    *stream->mutable_send() = Outbound(70, FreePort(SOCK_STREAM));
    stream->mutable_send()->mutable_destination_addresses(0)->set_transport_protocol(
        audio_worker::TRANSPORT_PROTOCOL_TCP);
    stream->mutable_send()->mutable_destination_addresses(0)->set_tcp_role(audio_worker::TCP_ROLE_CONNECT);
    audio_worker::AddDuplexStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(duplex->AddDuplexStreams(&context, request, &response).ok());
    ASSERT_EQ(AsList(response.status()), std::vector<int>{kOk}) << engine_.Log();
  }
  ASSERT_TRUE(wait_for("inbound/70/signal", true, 15s)) << engine_.Log();
  EXPECT_EQ(condition("inbound/70/signal")->title(), "Inbound stream \"commentary\" has no signal yet");
  ASSERT_TRUE(wait_for("outbound/70/0/connection", true, 15s)) << engine_.Log();
  EXPECT_EQ(condition("outbound/70/0/connection")->title(), "Outbound stream \"commentary\": connect failed");
  {
    audio_worker::RemoveDuplexStreamsRequest request;
    request.add_session_ids(70);
    audio_worker::RemoveDuplexStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(duplex->RemoveDuplexStreams(&context, request, &response).ok());
  }
  EXPECT_TRUE(wait_for("inbound/70/signal", false, 10s));
  EXPECT_TRUE(wait_for("outbound/70/0/connection", false, 10s));
}

// Reception is switched off for a session, not for the legs it has then: a
// redundant leg added while it is off drops what arrives as the first does,
// and the session plays once it is switched on again.
TEST_F(StreamServicesProcessTest, ALegAddedToASessionSwitchedOffReceivesNothing) {
  constexpr unsigned kSession = 80;
  const int in_port = FreePort(SOCK_DGRAM);
  // The first leg names a sender that sends nothing; the tone comes to the
  // second from the engine's own outbound stream.
  auto first = Inbound(kSession, in_port);
  first.mutable_remote_address()->set_ip_address("127.0.0.2");
  first.mutable_remote_address()->set_clock_reference(audio_worker::CLOCK_REFERENCE_COMMON_PTP);
  ASSERT_EQ(AddInbound({first}), std::vector<int>{kOk});
  const auto switch_to = [&](bool receiving) {
    audio_worker::SetInboundAudioStreamReceivingRequest request;
    request.set_session_id(kSession);
    request.set_receiving(receiving);
    audio_worker::SetInboundAudioStreamReceivingResponse answer;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(inbound_->SetInboundAudioStreamReceiving(&context, request, &answer).ok());
    ASSERT_EQ(answer.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  };
  switch_to(false);
  auto second = Inbound(kSession, in_port);
  second.mutable_remote_address()->set_clock_reference(audio_worker::CLOCK_REFERENCE_COMMON_PTP);
  second.set_redundant_leg(true);
  ASSERT_EQ(AddInbound({second}), std::vector<int>{kOk});
  AddTone(82, 1000, -6);
  ASSERT_EQ(AddOutbound({Outbound(81, in_port)}), std::vector<int>{kOk});
  constexpr int kTone = audio_worker::ENTITYTYPE_TONE_CHANNEL;
  ASSERT_EQ(AddRoutes({Route(kTone, 82, 0, 81, 0, 0), Route(kTone, 82, 0, 81, 1, 0)}), (std::vector<int>{kOk, kOk}));
  // Half a second of packets has gone to the second leg.
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] {
        const auto listed = ListOutbound();
        return listed.streams_size() == 1 &&
               listed.streams(0).destination_addresses(0).live_status().packets_sent() >= 500;
      },
      15s));
  auto listed = ListInbound();
  ASSERT_EQ(listed.inbound_streams_size(), 2);
  for (const auto& leg : listed.inbound_streams())
    EXPECT_TRUE(leg.remote_address().live_status().receive_off()) << leg.remote_address().ip_address();
  for (const auto& c : listed.inbound_streams(0).audio_channels())
    EXPECT_EQ(c.activity(), audio_worker::CHANNEL_ACTIVITY_NEVER_RECEIVED) << listed.ShortDebugString();

  switch_to(true);
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] {
        listed = ListInbound();
        if (listed.inbound_streams_size() != 2 || listed.inbound_streams(0).audio_channels_size() != 2) return false;
        for (const auto& c : listed.inbound_streams(0).audio_channels())
          if (c.activity() != audio_worker::CHANNEL_ACTIVITY_ACTIVE) return false;
        return true;
      },
      15s))
      << listed.ShortDebugString();
  for (const auto& leg : listed.inbound_streams())
    EXPECT_FALSE(leg.remote_address().live_status().receive_off()) << leg.remote_address().ip_address();
}

// A sender removed and made again with the same session version (so the same
// SSRC) starts a new run of packets. The receiver, which heard the first run
// and has not gone quiet in between, plays the new run at once: its packets
// are not taken for copies of the ones the first run sent.
TEST_F(StreamServicesProcessTest, ASenderMadeAgainWithItsSessionVersionIsHeardAgainAtOnce) {
  const int port = FreePort(SOCK_DGRAM);
  auto received = Inbound(84, port);
  received.mutable_remote_address()->set_clock_reference(audio_worker::CLOCK_REFERENCE_COMMON_PTP);
  ASSERT_EQ(AddInbound({received}), std::vector<int>{kOk});
  AddTone(85, 1000, -6);
  constexpr int kTone = audio_worker::ENTITYTYPE_TONE_CHANNEL;
  const auto send = [&] {
    ASSERT_EQ(AddOutbound({Outbound(86, port)}), std::vector<int>{kOk});
    ASSERT_EQ(AddRoutes({Route(kTone, 85, 0, 86, 0, 0), Route(kTone, 85, 0, 86, 1, 0)}),
              (std::vector<int>{kOk, kOk}));
  };
  const auto sent = [&] {
    const auto listed = ListOutbound();
    return listed.streams_size() == 1 ? listed.streams(0).destination_addresses(0).live_status().packets_sent() : 0;
  };
  audio_worker::GetInboundAudioStreamsResponse listed;
  // Both channels written in the last 450 ms at about the tone's level.
  const auto playing = [&] {
    listed = ListInbound();
    if (listed.inbound_streams_size() != 1 || listed.inbound_streams(0).audio_channels_size() != 2) return false;
    for (const auto& c : listed.inbound_streams(0).audio_channels())
      if (c.activity() != audio_worker::CHANNEL_ACTIVITY_ACTIVE || c.current_volume() < -24) return false;
    return true;
  };
  const auto duplicated = [&] {
    return listed.inbound_streams(0).remote_address().live_status().receive_statistics().packets_duplicated();
  };

  // The first run: 1.5 s of packets, well within the 4096 numbers a receiver
  // tracks.
  send();
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return sent() >= 1500; }, 15s));
  ASSERT_TRUE(orvex::testing::WaitUntil(playing, 5s)) << listed.ShortDebugString();
  const auto copies_before = duplicated();

  ASSERT_EQ(RemoveOutbound({86}), std::vector<int>{kOk});
  send();
  // A second of the new run: its audio plays, and none of it was dropped as a
  // copy (the first run's numbers reached 1500 and more).
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return sent() >= 1000; }, 15s));
  EXPECT_TRUE(playing()) << listed.ShortDebugString();
  EXPECT_LT(duplicated() - copies_before, 10u) << listed.ShortDebugString();
}

// A TCP receiver that connects anew (its stream made again) learns the
// sender's clock within about a second, also from a stream of 20 ms packets,
// whose 1000th packet comes 20 s after the identity its first connection got.
TEST_F(StreamServicesProcessTest, AReceiverThatConnectsAnewLearnsTheSendersClockAtOnce) {
  const int port = FreePort(SOCK_STREAM);
  auto receiver = Inbound(90, port, 1);
  receiver.mutable_remote_address()->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_TCP);
  receiver.mutable_remote_address()->set_tcp_role(audio_worker::TCP_ROLE_LISTEN);
  receiver.mutable_remote_address()->set_clock_reference(audio_worker::CLOCK_REFERENCE_AUTO);
  receiver.set_packet_time(audio_worker::PACKETTIME_20MS);
  auto sender = Outbound(91, port, 1);
  sender.mutable_destination_addresses(0)->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_TCP);
  sender.mutable_destination_addresses(0)->set_tcp_role(audio_worker::TCP_ROLE_CONNECT);
  sender.set_packet_time(audio_worker::PACKETTIME_20MS);
  ASSERT_EQ(AddInbound({receiver}), std::vector<int>{kOk});
  ASSERT_EQ(AddOutbound({sender}), std::vector<int>{kOk});
  const std::string learned = "InboundStream[90]: source clock ";
  ASSERT_EQ(engine_.WaitForLogCount(learned, 1, 15s), 1u) << engine_.Log();
  ASSERT_EQ(RemoveInbound({port}), std::vector<int>{kOk});
  ASSERT_EQ(AddInbound({receiver}), std::vector<int>{kOk});
  const auto added = std::chrono::steady_clock::now();
  // The sender connects again within a second or so, and sends the identity
  // within a second of that.
  EXPECT_EQ(engine_.WaitForLogCount(learned, 2, 6s), 2u) << engine_.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - added, 5s) << "past the 5 s a receiver waits for the identity";
}

// A port another program holds on IPv6 alone. With IPv6 on, the engine's
// listeners bind every IPv6 address as well as every IPv4 one, so each
// definition that would listen on that port is refused as in use, naming the
// IPv6 wildcard, and nothing is created.
TEST(StreamPortProbe, APortHeldOnIpv6AloneIsInUseWhenTheListenersBindIpv6) {
  RunningEngine engine("[network]\nipv6_enabled = true\n");
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  auto channel = engine.Channel();
  auto inbound = audio_worker::InboundStreamService::NewStub(channel);
  auto outbound = audio_worker::OutboundAudioService::NewStub(channel);
  struct Case {
    const char* name;
    bool receives;
    audio_worker::TransportProtocol protocol;
    audio_worker::TcpRole role;
    int type;
  };
  const Case cases[] = {
      {"UDP receiver", true, audio_worker::TRANSPORT_PROTOCOL_UDP, audio_worker::TCP_ROLE_NONE, SOCK_DGRAM},
      {"TCP receiver", true, audio_worker::TRANSPORT_PROTOCOL_TCP, audio_worker::TCP_ROLE_LISTEN, SOCK_STREAM},
      {"SRT receiver", true, audio_worker::TRANSPORT_PROTOCOL_SRT, audio_worker::TCP_ROLE_LISTEN, SOCK_DGRAM},
      {"TCP sender", false, audio_worker::TRANSPORT_PROTOCOL_TCP, audio_worker::TCP_ROLE_LISTEN, SOCK_STREAM},
      {"SRT sender", false, audio_worker::TRANSPORT_PROTOCOL_SRT, audio_worker::TCP_ROLE_LISTEN, SOCK_DGRAM},
  };
  unsigned id = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const int port = FreePort(c.type);
    const orvex::testing::HeldPort held(port, c.type, AF_INET6);
    if (!held.held()) GTEST_SKIP() << "this machine cannot bind [::]";
    int status = -1;
    if (c.receives) {
      auto stream = Inbound(id, port);
      stream.mutable_remote_address()->set_transport_protocol(c.protocol);
      stream.mutable_remote_address()->set_tcp_role(c.role);
      audio_worker::AddInboundAudioStreamsRequest request;
      *request.add_inbound_streams() = stream;
      audio_worker::AddInboundAudioStreamsResponse response;
      grpc::ClientContext context;
      CallDeadline(context, 20s);
      ASSERT_TRUE(inbound->AddInboundAudioStreams(&context, request, &response).ok());
      ASSERT_EQ(response.status_size(), 1);
      status = response.status(0);
    } else {
      auto stream = Outbound(id, port);
      stream.mutable_destination_addresses(0)->set_ip_address("");
      stream.mutable_destination_addresses(0)->set_transport_protocol(c.protocol);
      stream.mutable_destination_addresses(0)->set_tcp_role(c.role);
      audio_worker::AddOutboundAudioStreamsRequest request;
      *request.add_streams() = stream;
      audio_worker::AddOutboundAudioStreamsResponse response;
      grpc::ClientContext context;
      CallDeadline(context, 20s);
      ASSERT_TRUE(outbound->AddOutboundAudioStreams(&context, request, &response).ok());
      ASSERT_EQ(response.status_size(), 1);
      status = response.status(0);
    }
    EXPECT_EQ(status, kPortInUse) << engine.Log();
    EXPECT_TRUE(engine.WaitForLog("refusing stream " + std::to_string(id) + ", [::]:" + std::to_string(port) + "/" +
                                      (c.type == SOCK_STREAM ? "TCP" : "UDP") + " is in use: Address already in use",
                                  5s))
        << engine.Log();
  }
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}


// An inbound stream's source is taken as every path that starts one takes it:
// an IPv6 address or a host name is kept, listed and restored after a
// restart; while IPv6 is off an IPv6 source is refused with the reason (and
// an IPv4 address with a port after it is not taken for one: it is refused
// as a source that does not resolve).
TEST(StreamPortProbe, AnIpv6OrNamedSourceIsTakenAndRestoredAndRefusedWhileIpv6IsOff) {
  const auto add = [](RunningEngine& engine, const audio_worker::InboundAudioStream& stream) {
    auto inbound = audio_worker::InboundStreamService::NewStub(engine.Channel());
    audio_worker::AddInboundAudioStreamsRequest request;
    *request.add_inbound_streams() = stream;
    audio_worker::AddInboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    EXPECT_TRUE(inbound->AddInboundAudioStreams(&context, request, &response).ok());
    return response.status_size() == 1 ? response.status(0) : -1;
  };
  const auto sources = [](RunningEngine& engine) {
    auto inbound = audio_worker::InboundStreamService::NewStub(engine.Channel());
    audio_worker::GetInboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(inbound->GetInboundAudioStreams(&context, google::protobuf::Empty(), &response).ok());
    std::map<unsigned, std::string> listed;
    for (const auto& s : response.inbound_streams()) listed[s.session_id()] = s.remote_address().ip_address();
    return listed;
  };
  struct Case {
    unsigned id;
    const char* address;
  };
  const Case cases[] = {{71, "::1"}, {72, "localhost"}, {73, "127.0.0.1"}};
  std::map<unsigned, std::string> expected;
  {
    RunningEngine engine("[network]\nipv6_enabled = true\n");
    ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.address);
      auto stream = Inbound(c.id, FreePort(SOCK_DGRAM));
      stream.mutable_remote_address()->set_ip_address(c.address);
      EXPECT_EQ(add(engine, stream), kOk) << engine.Log();
      expected[c.id] = c.address;
    }
    EXPECT_EQ(sources(engine), expected);
    engine.Restart();
    ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
    EXPECT_EQ(sources(engine), expected) << engine.Log();
  }
  RunningEngine engine;
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  auto stream = Inbound(74, FreePort(SOCK_DGRAM));
  stream.mutable_remote_address()->set_ip_address("::1");
  EXPECT_EQ(add(engine, stream), kInvalid);
  EXPECT_TRUE(engine.WaitForLog("refusing stream 74, source address '::1' is an IPv6 address, and IPv6 is disabled", 5s))
      << engine.Log();
  // An IPv4 address with a port typed after it is no address, nor an IPv6 one.
  auto with_port = Inbound(75, FreePort(SOCK_DGRAM));
  with_port.mutable_remote_address()->set_ip_address("127.0.0.1:5004");
  EXPECT_NE(add(engine, with_port), kOk);
  EXPECT_TRUE(engine.WaitForLog("refusing inbound stream 75, source address '127.0.0.1:5004' ", 5s)) << engine.Log();
  EXPECT_EQ(engine.LogThroughMarker().find("'127.0.0.1:5004' is an IPv6 address"), std::string::npos) << engine.Log();
  EXPECT_TRUE(sources(engine).empty());
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

// A multicast stream's port that another program of the host receives on the
// way multicast receivers do (allowing others on the port) is taken, and the
// group's packets reach the stream beside that program; a port held without
// sharing is refused as in use.
TEST(StreamPortProbe, AMulticastStreamSharesItsPortWithAnotherReceiverThatAllowsIt) {
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << "needs network namespaces: " << namespaces.WhyNot();
  RunningEngine engine("", namespaces.NameB());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  auto inbound = audio_worker::InboundStreamService::NewStub(engine.Channel());
  const int shared_port = FreePort(SOCK_DGRAM), held_port = FreePort(SOCK_DGRAM);
  ASSERT_TRUE(namespaces.EnterB());
  const orvex::testing::HeldPort shared(shared_port, SOCK_DGRAM, AF_INET, true);
  const orvex::testing::HeldPort held(held_port, SOCK_DGRAM, AF_INET, false);
  namespaces.Leave();
  ASSERT_TRUE(shared.held());
  ASSERT_TRUE(held.held());
  constexpr const char* kGroup = "239.71.4.5";
  audio_worker::AddInboundAudioStreamsRequest request;
  for (const auto& [id, port] : {std::pair{101u, shared_port}, std::pair{102u, held_port}}) {
    auto stream = Inbound(id, port);
    stream.mutable_remote_address()->set_ip_address(kGroup);
    stream.mutable_remote_address()->set_destination_interface_address(NetworkNamespacePair::kB);
    *request.add_inbound_streams() = stream;
  }
  audio_worker::AddInboundAudioStreamsResponse response;
  {
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    ASSERT_TRUE(inbound->AddInboundAudioStreams(&context, request, &response).ok());
  }
  EXPECT_EQ(AsList(response.status()), (std::vector<int>{kOk, kPortInUse})) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("refusing stream 102, 0.0.0.0:" + std::to_string(held_port) +
                                    "/UDP is in use: Address already in use",
                                5s))
      << engine.Log();

  // The group's packets from the other namespace reach stream 101.
  ASSERT_TRUE(namespaces.EnterA());
  const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  namespaces.Leave();
  ASSERT_GE(sender, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, NetworkNamespacePair::kA1, &from.sin_addr);
  ASSERT_EQ(::bind(sender, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  ::setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &from.sin_addr, sizeof from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(shared_port));
  ::inet_pton(AF_INET, kGroup, &to.sin_addr);
  std::uint16_t sequence = 0;
  const bool arrived = orvex::testing::WaitUntil(
      [&] {
        for (int i = 0; i < 20; ++i, ++sequence) {
          orvex::testing::RtpPacketFields fields;
          fields.sequence = sequence;
          fields.timestamp = 48u * sequence;
          fields.payload_type = 96;
          const auto packet =
              orvex::testing::MakeRtpPacket(fields, orvex::testing::PcmPayload(std::vector<std::int32_t>(96, 0), 3));
          ::sendto(sender, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
          std::this_thread::sleep_for(1ms);
        }
        audio_worker::GetInboundAudioStreamsResponse listed;
        grpc::ClientContext context;
        CallDeadline(context);
        if (!inbound->GetInboundAudioStreams(&context, google::protobuf::Empty(), &listed).ok()) return false;
        for (const auto& stream : listed.inbound_streams())
          if (stream.session_id() == 101u &&
              stream.remote_address().live_status().receive_statistics().packets_received() > 0)
            return true;
        return false;
      },
      10s);
  ::close(sender);
  EXPECT_TRUE(arrived) << engine.Log();
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}


// A host on two networks, its audio interface on the first and the routing
// table sending multicast onto the second: an outbound stream to a group,
// naming no interface, is sent on the audio interface (from its address),
// where the engine's inbound streams join their groups and SAP names the
// origin; nothing reaches the second network.
TEST(StreamPortProbe, AMulticastDestinationNamingNoInterfaceIsSentOnTheAudioInterface) {
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << "needs network namespaces: " << namespaces.WhyNot();
  ASSERT_TRUE(namespaces.AddSecondNetwork());
  ASSERT_EQ(std::system(("ip -n " + namespaces.NameA() + " route add 224.0.0.0/4 dev orvC").c_str()), 0);
  RunningEngine engine(std::string("audio_interface_address = ") + NetworkNamespacePair::kA1 + "\n",
                       namespaces.NameA());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  constexpr const char* kGroup = "239.71.4.9";
  const int port = FreePort(SOCK_DGRAM);
  // One receiver of the group on each network of the other host.
  struct Receiver {
    const char* device;
    const char* address;
    int fd = -1;
    int packets = 0;
    std::string sender;
  };
  Receiver receivers[] = {{"orvB", NetworkNamespacePair::kB}, {"orvD", NetworkNamespacePair::kSecondB}};
  ASSERT_TRUE(namespaces.EnterB());
  for (Receiver& r : receivers) {
    r.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    ::setsockopt(r.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(r.fd, SOL_SOCKET, SO_BINDTODEVICE, r.device, static_cast<socklen_t>(std::strlen(r.device)));
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, kGroup, &bound.sin_addr);
    EXPECT_EQ(::bind(r.fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0) << r.device;
    ip_mreq join{};
    ::inet_pton(AF_INET, kGroup, &join.imr_multiaddr);
    ::inet_pton(AF_INET, r.address, &join.imr_interface);
    EXPECT_EQ(::setsockopt(r.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0) << r.device;
  }
  namespaces.Leave();
  auto outbound = audio_worker::OutboundAudioService::NewStub(engine.Channel());
  audio_worker::AddOutboundAudioStreamsRequest request;
  *request.add_streams() = Outbound(61, port, 1);
  request.mutable_streams(0)->mutable_destination_addresses(0)->set_ip_address(kGroup);
  audio_worker::AddOutboundAudioStreamsResponse response;
  {
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    ASSERT_TRUE(outbound->AddOutboundAudioStreams(&context, request, &response).ok());
  }
  ASSERT_EQ(AsList(response.status()), std::vector<int>{kOk}) << engine.Log();
  const auto drain = [&] {
    for (Receiver& r : receivers) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      char packet[2048];
      while (::recvfrom(r.fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &length) > 0) {
        ++r.packets;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        r.sender = text;
        length = sizeof from;
      }
    }
    return receivers[0].packets + receivers[1].packets >= 200;
  };
  EXPECT_TRUE(orvex::testing::WaitUntil(drain, 10s)) << engine.Log();
  // Whichever network the packets took, 200 of them have come by now.
  EXPECT_GE(receivers[0].packets, 200) << "on the audio network";
  EXPECT_EQ(receivers[0].sender, NetworkNamespacePair::kA1);
  EXPECT_EQ(receivers[1].packets, 0) << "on the other network, from " << receivers[1].sender;
  for (const Receiver& r : receivers) ::close(r.fd);
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

// A route from another core's channel that waits for the mesh goes with the
// outbound (or duplex) stream it feeds: once a client removes the stream, the route is
// neither listed nor saved, and a new stream under the same id does not take
// it over (it would be made into that stream once the mesh could open its
// source). With no mesh node here nothing else forgets it; with the node
// alone, only a later change of the mesh state did.
TEST(StreamServicesPendingRoutes, ARouteWaitingForTheMeshGoesWithItsOutboundStream) {
  for (const bool mesh : {false, true}) {
    SCOPED_TRACE(mesh ? "the mesh node alone" : "no mesh node");
    const auto prepare = [mesh](const orvex::testing::TempFolder& data) {
      if (!mesh) std::ofstream(data.file("intramesh.ini")) << "[intramesh]\nenabled = false\n";
      return std::vector<std::string>{};
    };
    RunningEngine engine("", "", {}, 0, prepare);
    ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
    auto channel = engine.Channel();
    auto outbound = audio_worker::OutboundAudioService::NewStub(channel);
    auto system = audio_worker::SystemService::NewStub(channel);
    const auto add = [&] {
      audio_worker::AddOutboundAudioStreamsRequest request;
      *request.add_streams() = Outbound(50, FreePort(SOCK_DGRAM));
      audio_worker::AddOutboundAudioStreamsResponse response;
      grpc::ClientContext context;
      CallDeadline(context, 20s);
      EXPECT_TRUE(outbound->AddOutboundAudioStreams(&context, request, &response).ok());
      return AsList(response.status());
    };
    const auto configuration = [&] {
      audio_worker::GetFullConfigurationResponse response;
      grpc::ClientContext context;
      CallDeadline(context);
      EXPECT_TRUE(system->GetFullConfiguration(&context, audio_worker::GetFullConfigurationRequest(), &response).ok());
      return response;
    };
    const auto waiting = [&] {
      int routes = 0;
      const auto listed = configuration();
      for (const auto& route : listed.outbound_channel_associations())
        if (route.source_channel().core_id() == 7 || route.source_channel().core_id() < 0) ++routes;
      return routes;
    };
    ASSERT_EQ(add(), std::vector<int>{kOk});
    // The configuration names a tone of core 7, which this core cannot open.
    audio_worker::ApplyConfigurationChangesRequest apply;
    const auto running = configuration();
    for (const auto& stream : running.outbound_streams()) *apply.mutable_configuration()->add_outbound_streams() = stream;
    // Its level lies past the range: it waits limited, as a route of this
    // core's own tone is made, and as the stored configuration holds it.
    auto route = Route(audio_worker::ENTITYTYPE_TONE_CHANNEL, 41, 0, 50, 0, 1e30f);
    route.mutable_source_channel()->set_core_id(7);
    *apply.mutable_configuration()->add_outbound_channel_associations() = route;
    {
      audio_worker::ApplyConfigurationChangesResponse response;
      grpc::ClientContext context;
      CallDeadline(context, 20s);
      ASSERT_TRUE(system->ApplyConfigurationChanges(&context, apply, &response).ok());
      ASSERT_EQ(response.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
    }
    ASSERT_TRUE(engine.WaitForLog("route from core 7 kept pending: ")) << engine.Log();
    ASSERT_EQ(waiting(), 1);
    {
      const auto listed = configuration();
      for (const auto& waits : listed.outbound_channel_associations())
        if (waits.source_channel().core_id() == 7) EXPECT_EQ(waits.gain(), 18.0f) << "the level it waits with";
    }
    if (mesh) {
      // The stream named by this core's own id is the stream named by 0: a
      // client re-levelling and cancelling the waiting route under that name
      // reaches it, and the configuration naming it so is the same route.
      audio_worker::IntermeshNodeStatus node;
      {
        grpc::ClientContext context;
        CallDeadline(context);
        ASSERT_TRUE(audio_worker::IntermeshConfigurationService::NewStub(channel)
                        ->GetIntermeshNodeStatus(&context, {}, &node)
                        .ok());
      }
      ASSERT_GT(node.raft_server_id(), 0);
      auto by_id = route;
      by_id.mutable_destination_channel()->set_core_id(node.raft_server_id());
      by_id.set_gain(-12);
      {
        audio_worker::AdjustLevelOfSourceChannelsToOutboundAudioStreamRequest request;
        *request.add_associations() = by_id;
        audio_worker::AdjustLevelOfSourceChannelsToOutboundAudioStreamResponse response;
        grpc::ClientContext context;
        CallDeadline(context);
        ASSERT_TRUE(outbound->AdjustLevelOfSourceChannelsToOutboundAudioStream(&context, request, &response).ok());
        EXPECT_EQ(AsList(response.status()), std::vector<int>{kOk});
      }
      const auto levelled = configuration();
      for (const auto& waits : levelled.outbound_channel_associations())
        if (waits.source_channel().core_id() == 7) EXPECT_EQ(waits.gain(), -12.0f) << "the level it was given";
      {
        audio_worker::RemoveSourceChannelsFromOutboundAudioStreamRequest request;
        *request.add_associations() = by_id;
        audio_worker::RemoveSourceChannelsFromOutboundAudioStreamResponse response;
        grpc::ClientContext context;
        CallDeadline(context);
        ASSERT_TRUE(outbound->RemoveSourceChannelsFromOutboundAudioStream(&context, request, &response).ok());
        EXPECT_EQ(AsList(response.status()), std::vector<int>{kOk});
      }
      EXPECT_EQ(waiting(), 0) << "the route cancelled under this core's id still waits";
      *apply.mutable_configuration()->mutable_outbound_channel_associations(0) = by_id;
      *apply.mutable_configuration()->add_outbound_channel_associations() = route;
      {
        audio_worker::ApplyConfigurationChangesResponse response;
        grpc::ClientContext context;
        CallDeadline(context, 20s);
        ASSERT_TRUE(system->ApplyConfigurationChanges(&context, apply, &response).ok());
      }
      EXPECT_EQ(waiting(), 1) << "one route under both names of its stream";
      apply.mutable_configuration()->mutable_outbound_channel_associations()->RemoveLast();
      *apply.mutable_configuration()->mutable_outbound_channel_associations(0) = route;
    }

    audio_worker::RemoveOutboundAudioStreamsRequest remove;
    remove.add_session_ids(50);
    {
      audio_worker::RemoveOutboundAudioStreamsResponse response;
      grpc::ClientContext context;
      CallDeadline(context);
      ASSERT_TRUE(outbound->RemoveOutboundAudioStreams(&context, remove, &response).ok());
      ASSERT_EQ(AsList(response.status()), std::vector<int>{kOk});
    }
    EXPECT_EQ(waiting(), 0) << "the route into the removed stream is still configuration";
    ASSERT_EQ(add(), std::vector<int>{kOk});
    EXPECT_EQ(waiting(), 0) << "the new stream 50 took over the removed one's route";

    // A configuration naming such a route into a stream that does not run:
    // refused as a route of this core's own channels would be, not kept.
    auto into_nothing = route;
    into_nothing.mutable_destination_channel()->set_session_id(51);
    *apply.mutable_configuration()->mutable_outbound_channel_associations(0) = into_nothing;
    {
      audio_worker::ApplyConfigurationChangesResponse response;
      grpc::ClientContext context;
      CallDeadline(context, 20s);
      ASSERT_TRUE(system->ApplyConfigurationChanges(&context, apply, &response).ok());
      EXPECT_NE(response.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
      EXPECT_THAT(response.problems(), testing::Contains(testing::HasSubstr("into outbound stream 51, which does not run")))
          << response.ShortDebugString();
    }
    EXPECT_EQ(waiting(), 0) << "a route into no stream waits for the mesh";
    // Nor one from a channel no core can send: a negative channel, a core
    // numbered below 1, or an entity kind no core shares with the mesh.
    struct FromNothing {
      const char* what;
      std::int32_t core_id;
      audio_worker::EntityType entity_type;
      std::int32_t channel_index;
      const char* problem;
    };
    for (const FromNothing& row : std::initializer_list<FromNothing>{
             {"a negative channel", 7, audio_worker::ENTITYTYPE_TONE_CHANNEL, -3, "a negative channel index is no channel"},
             {"core -2", -2, audio_worker::ENTITYTYPE_TONE_CHANNEL, 0, "cores are numbered from 1"},
             {"an entity of no kind", 7, audio_worker::ENTITYTYPE_UNKNOWN, 0, "entity type 0 is no kind a core shares"},
             {"a recording", 7, audio_worker::ENTITYTYPE_AUDIO_RECORDING, 0, "entity type 12 is no kind a core shares"},
         }) {
      SCOPED_TRACE(row.what);
      auto from_nothing = route;
      from_nothing.mutable_source_channel()->set_core_id(row.core_id);
      from_nothing.mutable_source_channel()->set_entity_type(row.entity_type);
      from_nothing.mutable_source_channel()->set_channel_index(row.channel_index);
      *apply.mutable_configuration()->mutable_outbound_channel_associations(0) = from_nothing;
      {
        audio_worker::ApplyConfigurationChangesResponse response;
        grpc::ClientContext context;
        CallDeadline(context, 20s);
        ASSERT_TRUE(system->ApplyConfigurationChanges(&context, apply, &response).ok());
        EXPECT_NE(response.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
        EXPECT_THAT(response.problems(), testing::Contains(testing::HasSubstr(row.problem)))
            << response.ShortDebugString();
      }
      EXPECT_EQ(waiting(), 0) << "a route from no channel waits for the mesh";
      // Nor does a panel key's listen channel naming it.
      auto keyed = apply;
      keyed.mutable_configuration()->clear_outbound_channel_associations();
      auto* panel = keyed.mutable_configuration()->add_panels();
      panel->set_panel_id(3);
      panel->set_panel_name("Desk");
      panel->set_listen_channel_count(1);
      panel->set_listen_sample_rate(48000);
      panel->set_listen_codec(audio_worker::CODEC_L24);
      panel->set_listen_packet_time(audio_worker::PACKETTIME_1MS);
      panel->set_listen_port(FreePort(SOCK_DGRAM));
      auto* key = panel->add_key_configurations();
      key->set_key_position(1);
      key->set_activation(audio_worker::ACTIVATION_LISTEN);
      *key->add_listen_channels() = from_nothing.source_channel();
      {
        audio_worker::ApplyConfigurationChangesResponse response;
        grpc::ClientContext context;
        CallDeadline(context, 20s);
        ASSERT_TRUE(system->ApplyConfigurationChanges(&context, keyed, &response).ok());
        EXPECT_NE(response.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
        EXPECT_THAT(response.problems(), testing::Contains(testing::HasSubstr(row.problem)))
            << response.ShortDebugString();
      }
      EXPECT_EQ(configuration().panels_size(), 0) << "a key's channel no core sends waits for the mesh";
    }

    // Waiting into the running stream 50 again, then every stream torn down.
    *apply.mutable_configuration()->mutable_outbound_channel_associations(0) = route;
    {
      audio_worker::ApplyConfigurationChangesResponse response;
      grpc::ClientContext context;
      CallDeadline(context, 20s);
      ASSERT_TRUE(system->ApplyConfigurationChanges(&context, apply, &response).ok());
    }
    ASSERT_EQ(waiting(), 1);
    {
      audio_worker::ReinitializeSystemResponse response;
      grpc::ClientContext context;
      CallDeadline(context, 20s);
      ASSERT_TRUE(system->ReinitializeSystem(&context, google::protobuf::Empty(), &response).ok());
      ASSERT_EQ(response.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
    }
    EXPECT_EQ(waiting(), 0) << "the route outlived the teardown of its stream";

    // Waiting into the send side of a duplex stream, which a client removes.
    {
      auto duplex = audio_worker::DuplexStreamService::NewStub(channel);
      audio_worker::AddDuplexStreamsRequest request;
      auto* stream = request.add_streams();
      stream->set_session_id(60);
      stream->set_stream_name("duplex");
      stream->set_number_of_channels(2);
      *stream->mutable_receive() = Inbound(61, FreePort(SOCK_DGRAM));
      *stream->mutable_send() = Outbound(62, FreePort(SOCK_DGRAM));
      audio_worker::AddDuplexStreamsResponse added;
      grpc::ClientContext context;
      CallDeadline(context);
      ASSERT_TRUE(duplex->AddDuplexStreams(&context, request, &added).ok());
      ASSERT_EQ(AsList(added.status()), std::vector<int>{kOk}) << engine.Log();
      audio_worker::ApplyConfigurationChangesRequest into_duplex;
      *into_duplex.mutable_configuration()->mutable_duplex_streams() = configuration().duplex_streams();
      auto duplex_route = route;
      duplex_route.mutable_destination_channel()->set_session_id(60);
      *into_duplex.mutable_configuration()->add_outbound_channel_associations() = duplex_route;
      {
        audio_worker::ApplyConfigurationChangesResponse response;
        grpc::ClientContext apply_context;
        CallDeadline(apply_context, 20s);
        ASSERT_TRUE(system->ApplyConfigurationChanges(&apply_context, into_duplex, &response).ok());
        ASSERT_EQ(response.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << response.ShortDebugString();
      }
      ASSERT_EQ(waiting(), 1);
      audio_worker::RemoveDuplexStreamsRequest gone;
      gone.add_session_ids(60);
      audio_worker::RemoveDuplexStreamsResponse removed;
      grpc::ClientContext remove_context;
      CallDeadline(remove_context);
      ASSERT_TRUE(duplex->RemoveDuplexStreams(&remove_context, gone, &removed).ok());
      ASSERT_EQ(AsList(removed.status()), std::vector<int>{kOk});
      EXPECT_EQ(waiting(), 0) << "the route into the removed duplex stream is still configuration";
    }
  }
}

// Every destination of a stream sends from a socket of its own. A stream of
// more destinations than the engine had descriptors left was answered SUCCESS
// with the destinations past the limit failing ("Too many open files"), and
// left no descriptor to write the configuration with: every change after it
// was lost at the next start. Such a stream is refused, whichever kind of
// sender it is (an audio stream, a packet forwarding, a video stream, a
// stream routing output); one
// that fits starts, and the configuration is still saved.
TEST(StreamDescriptorsProcessTest, AStreamOfMoreDestinationsThanTheEngineHasDescriptorsForIsRefused) {
  constexpr int kLimit = 1024;
  const std::string limit = std::to_string(kLimit);
  RunningEngine engine("", "", {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--"});
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const int port = FreePort(SOCK_DGRAM);
  // Each destination its own loopback address, all on the one leased port.
  const auto fill = [&](auto* list, int destinations) {
    for (int i = 0; i < destinations; ++i) {
      auto* d = list->Add();
      d->set_ip_address("127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250));
      d->set_port(port);
      d->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
    }
  };
  auto outbound = audio_worker::OutboundAudioService::NewStub(engine.Channel());
  auto forwarding = audio_worker::PacketForwardingService::NewStub(engine.Channel());
  auto video = audio_worker::VideoStreamService::NewStub(engine.Channel());
  auto routing = audio_worker::StreamRoutingService::NewStub(engine.Channel());
  const struct {
    const char* kind;
    std::function<int(unsigned id, int destinations)> add;
    std::string before_id, after_id;  // the log line of a refused one, around its id
  } senders[] = {
      {"audio stream",
       [&](unsigned id, int destinations) {
         audio_worker::AddOutboundAudioStreamsRequest request;
         auto* stream = request.add_streams();
         *stream = Outbound(id, port, 1);
         stream->clear_destination_addresses();
         fill(stream->mutable_destination_addresses(), destinations);
         audio_worker::AddOutboundAudioStreamsResponse response;
         grpc::ClientContext context;
         CallDeadline(context, 20s);
         EXPECT_TRUE(outbound->AddOutboundAudioStreams(&context, request, &response).ok());
         return response.status_size() == 1 ? response.status(0) : -1;
       },
       "refusing outbound stream ", ", "},
      {"packet forwarding",
       [&](unsigned id, int destinations) {
         audio_worker::AddPacketForwardingStreamsRequest request;
         auto* stream = request.add_packet_forwarding_streams();
         *stream = ForwardingFromNobody(id);
         fill(stream->mutable_destination_addresses(), destinations);
         audio_worker::AddPacketForwardingStreamsResponse response;
         grpc::ClientContext context;
         CallDeadline(context, 20s);
         EXPECT_TRUE(forwarding->AddPacketForwardingStreams(&context, request, &response).ok());
         return response.status_size() == 1 ? response.status(0) : -1;
       },
       "PacketForwardingStreamManager: refusing stream ", ", "},
      {"video stream",
       [&](unsigned id, int destinations) {
         audio_worker::AddVideoOutboundStreamsRequest request;
         auto* stream = request.add_streams();
         stream->set_session_id(id);
         stream->set_codec(audio_worker::VIDEO_CODEC_VP8);
         stream->mutable_source()->set_kind(audio_worker::VIDEO_SOURCE_INBOUND_STREAM);
         stream->mutable_source()->set_session_id(1);
         fill(stream->mutable_destination_addresses(), destinations);
         audio_worker::VideoStreamActionResponse response;
         grpc::ClientContext context;
         CallDeadline(context, 20s);
         EXPECT_TRUE(video->AddVideoOutboundStreams(&context, request, &response).ok());
         return response.status_size() == 1 ? response.status(0) : -1;
       },
       "AddVideoOutboundStreams: ", " refused: "},
      {"stream routing output",
       [&](unsigned id, int destinations) {
         audio_worker::AddOutgoingStreamsRequest request;
         auto* stream = request.add_streams();
         stream->set_stream_id(id);
         stream->set_number_of_channels(2);
         stream->set_sample_rate(48000);
         stream->set_codec(audio_worker::CODEC_L24);
         stream->set_packet_time(audio_worker::PACKETTIME_1MS);
         fill(stream->mutable_destination_addresses(), destinations);
         audio_worker::AddOutgoingStreamsResponse response;
         grpc::ClientContext context;
         CallDeadline(context, 20s);
         EXPECT_TRUE(routing->AddOutgoingStreams(&context, request, &response).ok());
         return response.status_size() == 1 ? response.status(0) : -1;
       },
       "Stream routing output ", " not added, "},
  };
  unsigned id = 1;
  for (const auto& sender : senders) {
    SCOPED_TRACE(sender.kind);
    EXPECT_EQ(sender.add(id, kLimit), kFailed);
    EXPECT_TRUE(engine.WaitForLog(sender.before_id + std::to_string(id) + sender.after_id +
                                      "its 1024 destination(s) send from a socket each: it needs 1024 more open "
                                      "files (sockets)",
                                  5s))
        << engine.Log();
    ++id;
    EXPECT_EQ(sender.add(id, 4), kOk);
    ++id;
  }
  const std::string stored = engine.data().file("default.config.json");
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] {
        std::ifstream in(stored);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("\"session_id\":6") != std::string::npos &&
               text.find("\"stream_id\":8") != std::string::npos;
      },
      20s))
      << engine.Log();
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

}  // namespace stream_services_test
