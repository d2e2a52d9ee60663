// TURN relays through the running engine, driven only over gRPC, against a
// coturn the test starts on loopback: an inbound stream on a TURN port entry
// gets a relay, an outbound stream sends to that relay and the inbound stream
// plays what coturn forwards, the tone judged by sox in a recording of it; with
// a wrong password both live statuses carry
// the server's 401; a stream whose peer the server will not relay for shows
// the refusal while the other stream of its port entry keeps its relay and
// its audio. The engine has no SIP account: the libre loop the relays need
// runs on the audio facade's own thread.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "audio_recording.grpc.pb.h"
#include "inbound_stream.grpc.pb.h"
#include "outbound_stream.grpc.pb.h"
#include "support/RunningEngine.h"
#include "support/TurnServer.h"
#include "support/WavInspection.h"
#include "support/WaitUntil.h"
#include "tone_channel.grpc.pb.h"

namespace turn_relay_process_test {

using orvex::testing::CallDeadline;
using orvex::testing::FreePort;
using orvex::testing::RunningEngine;
using orvex::testing::TurnServer;
using orvex::testing::WaitUntil;
using namespace std::chrono_literals;

constexpr int kOk = audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
// Allocations on a loopback relay take milliseconds; this leaves room for a busy machine.
constexpr auto kRelayWait = 20s;

std::string TurnSettings(int port, const std::string& password, const std::string& server = "127.0.0.1") {
  return "[turn]\nturn_server_address = " + server + "\nturn_server_port = " + std::to_string(port) +
         "\nturn_username = " + TurnServer::kUser + "\nturn_password = " + password + "\n";
}

audio_worker::RemoteAddress TurnAddress(const std::string& address, int port) {
  audio_worker::RemoteAddress a;
  a.set_ip_address(address);
  a.set_port(port);
  a.set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_TURN);
  return a;
}

class TurnEngine {
 public:
  explicit TurnEngine(const std::string& settings) : engine_(settings) {}

  bool Start() {
    if (!engine_.WaitAudioStarted()) return false;
    auto channel = engine_.Channel();
    inbound_ = audio_worker::InboundStreamService::NewStub(channel);
    outbound_ = audio_worker::OutboundAudioService::NewStub(channel);
    tones_ = audio_worker::ToneChannelService::NewStub(channel);
    recordings_ = audio_worker::AudioRecordingService::NewStub(channel);
    return engine_.WaitForLog("AudioRecordingManager enabled successfully", 20s);
  }

  // A recording of both channels of the inbound stream for about a second;
  // its file, or empty when a step failed.
  std::string RecordInbound(unsigned recording, unsigned stream) {
    {
      audio_worker::AddAudioRecordingRequest request;
      auto* r = request.add_recording();
      r->set_recording_id(recording);
      r->set_recording_name("Relayed");
      r->set_file_path("turn");
      r->set_number_of_channels(2);
      r->set_sample_rate(48000);
      r->set_format(audio_worker::AUDIO_RECORDING_FORMAT_WAV);
      audio_worker::AddAudioRecordingResponse response;
      grpc::ClientContext context;
      CallDeadline(context);
      if (!recordings_->AddAudioRecording(&context, request, &response).ok() || response.status_size() != 1 ||
          response.status(0) != kOk)
        return {};
    }
    {
      audio_worker::AddInboundChannelsToAudioRecordingRequest request;
      request.set_recording_id(recording);
      for (int c = 0; c < 2; ++c) {
        auto* a = request.add_channel_associations();
        a->mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_INBOUND_CHANNEL);
        a->mutable_source_channel()->set_session_id(stream);
        a->mutable_source_channel()->set_channel_index(c);
        a->set_recording_channel_index(c);
      }
      audio_worker::AddInboundChannelsToAudioRecordingResponse response;
      grpc::ClientContext context;
      CallDeadline(context);
      if (!recordings_->AddInboundChannelsToAudioRecording(&context, request, &response).ok() ||
          response.status_size() != 2)
        return {};
    }
    const auto call = [&](auto method, auto request, auto response) {
      request.add_recording_id(recording);
      grpc::ClientContext context;
      CallDeadline(context);
      return ((*recordings_).*method)(&context, request, &response).ok();
    };
    if (!call(&audio_worker::AudioRecordingService::Stub::StartAudioRecording,
              audio_worker::StartAudioRecordingRequest(), audio_worker::StartAudioRecordingResponse()))
      return {};
    std::string path;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      audio_worker::GetAudioRecordingStatusRequest request;
      request.add_recording_id(recording);
      audio_worker::GetAudioRecordingStatusResponse response;
      grpc::ClientContext context;
      CallDeadline(context);
      if (recordings_->GetAudioRecordingStatus(&context, request, &response).ok() &&
          response.recording_status_size() == 1 && response.recording_status(0).elapsed_seconds() >= 1) {
        path = response.recording_status(0).current_file_path();
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (!call(&audio_worker::AudioRecordingService::Stub::StopAudioRecording,
              audio_worker::StopAudioRecordingRequest(), audio_worker::StopAudioRecordingResponse()))
      return {};
    return path;
  }

  int AddInbound(unsigned id, int port_entry, int channels = 2, const std::string& peer = "127.0.0.1") {
    audio_worker::AddInboundAudioStreamsRequest request;
    auto* s = request.add_inbound_streams();
    s->set_session_id(id);
    *s->mutable_remote_address() = TurnAddress(peer, port_entry);
    // Sender and receiver are this one engine, on its one clock: the audio
    // plays at once, with no calibration holding it back, so what the relay
    // carries can be judged.
    s->mutable_remote_address()->set_clock_reference(audio_worker::CLOCK_REFERENCE_COMMON_PTP);
    s->set_number_of_channels(channels);
    s->set_sample_rate(48000);
    s->set_codec(audio_worker::CODEC_L24);
    s->set_packet_time(audio_worker::PACKETTIME_1MS);
    audio_worker::AddInboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    if (!inbound_->AddInboundAudioStreams(&context, request, &response).ok() || response.status_size() != 1)
      return -1;
    return response.status(0);
  }
  int AddOutbound(unsigned id, const audio_worker::RemoteAddress& destination, int channels = 2) {
    audio_worker::AddOutboundAudioStreamsRequest request;
    auto* s = request.add_streams();
    s->set_session_id(id);
    s->set_number_of_channels(channels);
    s->set_sample_rate(48000);
    s->set_codec(audio_worker::CODEC_L24);
    s->set_packet_time(audio_worker::PACKETTIME_1MS);
    s->set_session_version(1);
    *s->add_destination_addresses() = destination;
    audio_worker::AddOutboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    if (!outbound_->AddOutboundAudioStreams(&context, request, &response).ok() || response.status_size() != 1)
      return -1;
    return response.status(0);
  }
  // A tone on both channels of the outbound stream.
  bool RouteTone(unsigned tone, unsigned stream) {
    {
      audio_worker::AddToneChannelsRequest request;
      auto* t = request.add_channels();
      t->set_session_id(tone);
      t->set_frequency(1000);
      t->set_gain(-12);
      t->set_sample_rate(48000);
      t->set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
      audio_worker::AddToneChannelsResponse response;
      grpc::ClientContext context;
      CallDeadline(context);
      if (!tones_->AddToneChannels(&context, request, &response).ok() || response.status_size() != 1 ||
          response.status(0) != kOk)
        return false;
    }
    audio_worker::AddSourceChannelsToOutboundAudioStreamRequest request;
    for (int c = 0; c < 2; ++c) {
      auto* a = request.add_associations();
      a->mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
      a->mutable_source_channel()->set_session_id(tone);
      a->mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
      a->mutable_destination_channel()->set_session_id(stream);
      a->mutable_destination_channel()->set_channel_index(c);
    }
    audio_worker::AddSourceChannelsToOutboundAudioStreamResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    return outbound_->AddSourceChannelsToOutboundAudioStream(&context, request, &response).ok() &&
           response.status_size() == 2 && response.status(0) == kOk && response.status(1) == kOk;
  }
  // The live status of the only inbound stream, or of the outbound stream's only destination.
  audio_worker::RemoteConnectionLiveStatus InboundStatus() {
    audio_worker::GetInboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    if (!inbound_->GetInboundAudioStreams(&context, google::protobuf::Empty(), &response).ok() ||
        response.inbound_streams_size() != 1)
      return {};
    return response.inbound_streams(0).remote_address().live_status();
  }
  // The live status of the inbound stream of that id; empty when it is not listed.
  audio_worker::RemoteConnectionLiveStatus InboundStatusOf(unsigned id) {
    audio_worker::GetInboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    if (!inbound_->GetInboundAudioStreams(&context, google::protobuf::Empty(), &response).ok()) return {};
    for (const auto& stream : response.inbound_streams())
      if (stream.session_id() == id) return stream.remote_address().live_status();
    return {};
  }
  audio_worker::RemoteConnectionLiveStatus OutboundStatus() {
    audio_worker::GetOutboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    if (!outbound_->GetOutboundAudioStreams(&context, google::protobuf::Empty(), &response).ok() ||
        response.streams_size() != 1 || response.streams(0).destination_addresses_size() != 1)
      return {};
    return response.streams(0).destination_addresses(0).live_status();
  }
  RunningEngine& engine() { return engine_; }

 private:
  RunningEngine engine_;
  std::unique_ptr<audio_worker::InboundStreamService::Stub> inbound_;
  std::unique_ptr<audio_worker::OutboundAudioService::Stub> outbound_;
  std::unique_ptr<audio_worker::ToneChannelService::Stub> tones_;
  std::unique_ptr<audio_worker::AudioRecordingService::Stub> recordings_;
};

// The server's address: on IPv4, and on IPv6 (the relays it hands out are
// IPv4 still).
class TurnRelayOverFamilyTest : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(ServerAddresses, TurnRelayOverFamilyTest, ::testing::Values("127.0.0.1", "::1"));

TEST_P(TurnRelayOverFamilyTest, AStreamOfTheEngineRelayedThroughCoturnReachesItsInboundStream) {
  TurnServer server(GetParam());
  if (!server.Ready()) GTEST_SKIP() << server.WhyNot();
  const bool ipv6 = std::string(GetParam()).find(':') != std::string::npos;
  TurnEngine engine((ipv6 ? "[network]\nipv6_enabled = true\n" : "") +
                    TurnSettings(server.port(), TurnServer::kPassword, GetParam()));
  ASSERT_TRUE(engine.Start()) << engine.engine().Log();
  EXPECT_TRUE(engine.engine().WaitForLog("LibreLoop: event loop running", 10s));

  const int port_entry = FreePort(SOCK_DGRAM);
  ASSERT_EQ(engine.AddInbound(1, port_entry), kOk) << engine.engine().Log();
  // The relay's address is known before the stream's permissions are on the
  // server: ready comes after it.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto status = engine.InboundStatus();
        return status.status() == audio_worker::REMOTE_CONNECTION_STATUS_READY && status.turn_relay_port() > 0;
      },
      kRelayWait))
      << engine.engine().Log();
  const audio_worker::RemoteConnectionLiveStatus relay = engine.InboundStatus();
  EXPECT_EQ(relay.status(), audio_worker::REMOTE_CONNECTION_STATUS_READY);
  EXPECT_EQ(relay.turn_relay_address(), "127.0.0.1");

  // The outbound stream's only destination is the inbound stream's relay.
  ASSERT_EQ(engine.AddOutbound(2, TurnAddress(relay.turn_relay_address(), relay.turn_relay_port())), kOk);
  ASSERT_TRUE(engine.RouteTone(7, 2));
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto status = engine.OutboundStatus();
        return status.status() == audio_worker::REMOTE_CONNECTION_STATUS_READY && status.turn_relay_port() > 0;
      },
      kRelayWait))
      << engine.OutboundStatus().last_error();
  EXPECT_NE(engine.OutboundStatus().turn_relay_port(), relay.turn_relay_port());

  // What coturn forwards from the sender's relay reaches the stream of that address's port entry.
  ASSERT_TRUE(WaitUntil([&] { return engine.InboundStatus().receive_statistics().packets_received() > 200; },
                        kRelayWait))
      << engine.engine().Log();
  EXPECT_EQ(engine.InboundStatus().last_error(), "");
  // And it is the tone: 1 kHz at -12 dBFS (an RMS of 0.178) on both channels,
  // not packets of silence.
  const std::string path = engine.RecordInbound(9, 1);
  ASSERT_FALSE(path.empty()) << engine.engine().Log();
  for (int channel = 1; channel <= 2; ++channel) {
    const auto frequency = orvex::testing::SoxFrequencyOf(path, channel);
    ASSERT_TRUE(frequency) << path << " channel " << channel;
    EXPECT_NEAR(*frequency, 1000, 20) << "channel " << channel;
    const auto rms = orvex::testing::SoxRmsOf(path, channel);
    ASSERT_TRUE(rms) << path << " channel " << channel;
    EXPECT_NEAR(*rms, 0.178, 0.02) << "channel " << channel;
  }
  EXPECT_EQ(engine.engine().Stop(), 0) << engine.engine().FinalLog();
}

// A TURN leg carries each packet in one UDP datagram through the relay, and
// the relay's receiver takes a datagram's worth at most: a stream whose
// packets are larger would be taken and never play, so it is refused, sending
// or receiving, with the reason. No relay is needed to be refused.
TEST(TurnRelayProcessTest, StreamsWhosePacketsExceedOneDatagramAreRefused) {
  TurnEngine engine(TurnSettings(FreePort(SOCK_DGRAM), TurnServer::kPassword));
  ASSERT_TRUE(engine.Start()) << engine.engine().Log();
  struct Case {
    unsigned id;
    int channels;  // of L24 at 1 ms: 12 + channels x 144 bytes
    int expected;
  };
  for (const Case& c : {Case{20, 16, audio_worker::AUDIO_ACTION_STATUS_INVALID}, Case{30, 10, kOk}}) {
    SCOPED_TRACE(c.channels);
    const int port = FreePort(SOCK_DGRAM);
    EXPECT_EQ(engine.AddInbound(c.id, port, c.channels), c.expected) << engine.engine().Log();
    EXPECT_EQ(engine.AddOutbound(c.id + 1, TurnAddress("127.0.0.1", port), c.channels), c.expected)
        << engine.engine().Log();
    if (c.expected == kOk) continue;
    const std::string size = "packets of " + std::to_string(12 + c.channels * 144) + " bytes are over the 1500 byte UDP limit";
    EXPECT_TRUE(engine.engine().WaitForLog(
        "AddInboundAudioStreams: refusing stream " + std::to_string(c.id) + ", " + size, 5s))
        << engine.engine().Log();
    EXPECT_TRUE(engine.engine().WaitForLog("AddOutboundAudioStreams: refusing stream " + std::to_string(c.id + 1) +
                                               ", destination 127.0.0.1:" + std::to_string(port) + ": " + size,
                                           5s))
        << engine.engine().Log();
  }
  EXPECT_EQ(engine.engine().Stop(), 0) << engine.engine().FinalLog();
}

TEST(TurnRelayProcessTest, AWrongPasswordShowsTheServersRefusalInBothLiveStatuses) {
  TurnServer server;
  if (!server.Ready()) GTEST_SKIP() << server.WhyNot();
  TurnEngine engine(TurnSettings(server.port(), "not-the-password"));
  ASSERT_TRUE(engine.Start()) << engine.engine().Log();

  ASSERT_EQ(engine.AddInbound(1, FreePort(SOCK_DGRAM)), kOk) << engine.engine().Log();
  ASSERT_TRUE(
      WaitUntil([&] { return engine.InboundStatus().last_error() == "TURN server error 401"; }, kRelayWait))
      << engine.InboundStatus().last_error();
  EXPECT_EQ(engine.InboundStatus().status(), audio_worker::REMOTE_CONNECTION_STATUS_NOT_RUNNING);
  EXPECT_EQ(engine.InboundStatus().turn_relay_port(), 0);

  ASSERT_EQ(engine.AddOutbound(2, TurnAddress("127.0.0.1", FreePort(SOCK_DGRAM))), kOk);
  ASSERT_TRUE(
      WaitUntil([&] { return engine.OutboundStatus().last_error() == "TURN server error 401"; }, kRelayWait))
      << engine.OutboundStatus().last_error();
  EXPECT_FALSE(engine.OutboundStatus().connected());
  EXPECT_EQ(engine.engine().Stop(), 0) << engine.engine().FinalLog();
}

// coturn relays for no peer 0.0.0.0: a stream from it on the same port entry
// as a stream from the sender is refused its permission, which the server
// answers apart from the allocation.
TEST(TurnRelayProcessTest, APeerTheServerWillNotRelayForCostsOnlyItsOwnStream) {
  TurnServer server;
  if (!server.Ready()) GTEST_SKIP() << server.WhyNot();
  TurnEngine engine(TurnSettings(server.port(), TurnServer::kPassword));
  ASSERT_TRUE(engine.Start()) << engine.engine().Log();

  const int port_entry = FreePort(SOCK_DGRAM);
  ASSERT_EQ(engine.AddInbound(1, port_entry), kOk) << engine.engine().Log();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto status = engine.InboundStatusOf(1);
        return status.status() == audio_worker::REMOTE_CONNECTION_STATUS_READY && status.turn_relay_port() > 0;
      },
      kRelayWait))
      << engine.engine().Log();
  const auto relay = engine.InboundStatusOf(1);
  ASSERT_EQ(engine.AddInbound(3, port_entry, 2, "0.0.0.0"), kOk) << engine.engine().Log();
  ASSERT_TRUE(WaitUntil(
      [&] { return engine.InboundStatusOf(3).status() == audio_worker::REMOTE_CONNECTION_STATUS_ERROR; }, kRelayWait))
      << engine.InboundStatusOf(3).DebugString() << engine.engine().Log();
  const auto refused = engine.InboundStatusOf(3);
  EXPECT_EQ(refused.last_error().rfind("the TURN server refused to relay from 0.0.0.0 (403", 0), 0u)
      << refused.last_error();
  ASSERT_EQ(refused.errors_size(), 1);
  EXPECT_EQ(refused.errors(0), audio_worker::REMOTE_CONNECTION_ERROR_CONNECT_FAILED);

  // The port entry keeps its allocation: the sender's stream gets the relayed audio.
  ASSERT_EQ(engine.AddOutbound(2, TurnAddress(relay.turn_relay_address(), relay.turn_relay_port())), kOk);
  ASSERT_TRUE(WaitUntil([&] { return engine.InboundStatusOf(1).receive_statistics().packets_received() > 200; },
                        kRelayWait))
      << engine.engine().Log();
  const auto kept = engine.InboundStatusOf(1);
  EXPECT_EQ(kept.status(), audio_worker::REMOTE_CONNECTION_STATUS_READY);
  EXPECT_EQ(kept.last_error(), "");
  EXPECT_EQ(kept.turn_relay_port(), relay.turn_relay_port());
  EXPECT_EQ(engine.InboundStatusOf(3).status(), audio_worker::REMOTE_CONNECTION_STATUS_ERROR);
  const std::string log = engine.engine().LogThroughMarker();
  EXPECT_EQ(log.find("TurnInboundTransport: allocating again"), std::string::npos) << log;
  EXPECT_EQ(engine.engine().Stop(), 0) << engine.engine().FinalLog();
}

}  // namespace turn_relay_process_test
