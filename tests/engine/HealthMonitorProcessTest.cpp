// The health monitor of the running engine, read over the system event
// service as a client would: a configuration change is noted as one (and
// the configuration the engine starts with as none), an
// outgoing stream of the routing matrix that cannot reach its destination
// raises its routing condition, an inbound stream fed packets of another
// format names the mismatch, and a sealed one fed packets that do not open
// says so; a log of changes longer than one answer lists its newest.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "automation.grpc.pb.h"
#include "inbound_stream.grpc.pb.h"
#include "stream_routing.grpc.pb.h"
#include "support/LoopbackUdp.h"
#include "support/RtpPacket.h"
#include "support/FreePort.h"
#include "support/RunningEngine.h"
#include "support/WaitUntil.h"
#include "system_events.grpc.pb.h"
#include "tone_channel.grpc.pb.h"

namespace health_monitor_process_test {

using orvex::testing::CallDeadline;
using orvex::testing::FreePort;
using orvex::testing::RunningEngine;
using orvex::testing::WaitUntil;
using namespace std::chrono_literals;

class HealthMonitorProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
    const auto channel = engine_.Channel();
    events_ = audio_worker::SystemEventService::NewStub(channel);
    routing_ = audio_worker::StreamRoutingService::NewStub(channel);
    tones_ = audio_worker::ToneChannelService::NewStub(channel);
  }

  std::size_t Noted(const std::string& title) {
    audio_worker::GetRecentEventsRequest request;
    audio_worker::GetRecentEventsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    if (!events_->GetRecentEvents(&context, request, &response).ok()) return 0;
    std::size_t count = 0;
    for (const auto& event : response.events()) count += event.title() == title ? 1 : 0;
    return count;
  }
  std::vector<std::string> NoteDetails(const std::string& title) {
    audio_worker::GetRecentEventsRequest request;
    audio_worker::GetRecentEventsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    std::vector<std::string> details;
    if (!events_->GetRecentEvents(&context, request, &response).ok()) return details;
    for (const auto& event : response.events())
      if (event.title() == title) details.push_back(event.detail());
    return details;
  }
  std::string ConditionsUnder(const std::string& prefix) {
    audio_worker::GetActiveConditionsRequest request;
    audio_worker::GetActiveConditionsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    if (!events_->GetActiveConditions(&context, request, &response).ok()) return "";
    std::string found;
    for (const auto& condition : response.conditions())
      if (condition.condition_id().rfind(prefix, 0) == 0)
        found += condition.condition_id() + " " + condition.title() + ": " + condition.detail() + "\n";
    return found;
  }

  // A two-channel L24 stream of 1 ms packets on its own clock, on the port;
  // sealed with AES-256 under the pass phrase when one is given.
  void AddIndependentInbound(std::uint32_t id, const std::string& name, int port,
                             const std::string& passphrase = "") {
    auto inbound = audio_worker::InboundStreamService::NewStub(engine_.Channel());
    audio_worker::AddInboundAudioStreamsRequest request;
    auto* s = request.add_inbound_streams();
    s->set_session_id(id);
    s->set_stream_name(name);
    s->mutable_remote_address()->set_ip_address("127.0.0.1");
    s->mutable_remote_address()->set_port(port);
    s->mutable_remote_address()->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
    s->mutable_remote_address()->set_clock_reference(audio_worker::CLOCK_REFERENCE_INDEPENDENT);
    if (!passphrase.empty()) {
      s->mutable_remote_address()->mutable_security()->set_encryption(audio_worker::STREAM_ENCRYPTION_AES256);
      s->mutable_remote_address()->mutable_security()->set_passphrase(passphrase);
    }
    s->set_number_of_channels(2);
    s->set_sample_rate(48000);
    s->set_codec(audio_worker::CODEC_L24);
    s->set_packet_time(audio_worker::PACKETTIME_1MS);
    audio_worker::AddInboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    ASSERT_TRUE(inbound->AddInboundAudioStreams(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << engine_.Log();
  }
  // Silent L24 packets of `channels` channels, 48 frames every millisecond, while sending.
  static std::thread Feed(int port, std::size_t channels, std::atomic<bool>& sending) {
    return std::thread([port, channels, &sending] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      const sockaddr_in to = orvex::testing::LoopbackAddress(port);
      const std::vector<std::uint8_t> payload(48 * 3 * channels, 0);
      for (std::uint32_t n = 0; sending.load(); ++n) {
        const auto packet = orvex::testing::MakeRtpPacket(
            {.sequence = static_cast<std::uint16_t>(n), .timestamp = n * 48, .payload_type = 96}, payload);
        ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(1ms);
      }
      ::close(fd);
    });
  }

  RunningEngine engine_;
  std::unique_ptr<audio_worker::SystemEventService::Stub> events_;
  std::unique_ptr<audio_worker::StreamRoutingService::Stub> routing_;
  std::unique_ptr<audio_worker::ToneChannelService::Stub> tones_;
};

// The configuration an engine starts with, empty or restored, is no change:
// only the revisions after it are noted, each once. The absence is judged at
// the note of a real change.
TEST_F(HealthMonitorProcessTest, AConfigurationChangeIsNotedOnceAndTheStartIsNot) {
  for (const std::uint32_t session : {7u, 8u}) {
    if (session == 8u) {
      engine_.Restart();
      ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
      events_ = audio_worker::SystemEventService::NewStub(engine_.Channel());
      tones_ = audio_worker::ToneChannelService::NewStub(engine_.Channel());
    }
    audio_worker::AddToneChannelsRequest request;
    auto* tone = request.add_channels();
    tone->set_session_id(session);
    tone->set_frequency(1000);
    tone->set_gain(-20);
    tone->set_sample_rate(48000);
    tone->set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
    audio_worker::AddToneChannelsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(tones_->AddToneChannels(&context, request, &response).ok());
    ASSERT_TRUE(WaitUntil([&] { return Noted("Configuration changed") > 0; }, 10s)) << engine_.Log();
    // Nothing changed since: nothing more is noted.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(NoteDetails("Configuration changed"), std::vector<std::string>{"Revision 2"})
        << "tone " << session << (session == 8u ? ", after a restart" : "");
  }
}

TEST_F(HealthMonitorProcessTest, AnUnreachableRoutingDestinationRaisesItsCondition) {
  audio_worker::AddOutgoingStreamsRequest request;
  auto* stream = request.add_streams();
  stream->set_stream_id(4);
  stream->set_stream_name("to the truck");
  stream->set_number_of_channels(2);
  stream->set_sample_rate(48000);
  stream->set_codec(audio_worker::CODEC_L24);
  stream->set_packet_time(audio_worker::PACKETTIME_1MS);
  stream->set_session_version(1);
  auto* destination = stream->add_destination_addresses();
  destination->set_ip_address("127.0.0.1");
  // Nobody listens there.
  destination->set_port(FreePort(SOCK_STREAM));
  destination->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_TCP);
  audio_worker::AddOutgoingStreamsResponse response;
  {
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    ASSERT_TRUE(routing_->AddOutgoingStreams(&context, request, &response).ok());
  }
  ASSERT_EQ(response.status_size(), 1);
  ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << engine_.Log();
  const bool raised = WaitUntil([&] { return ConditionsUnder("routing/4/0/connection") != ""; }, 20s);
  audio_worker::GetOutgoingStreamsResponse listed;
  {
    grpc::ClientContext context;
    CallDeadline(context);
    routing_->GetOutgoingStreams(&context, {}, &listed);
  }
  EXPECT_TRUE(raised) << listed.ShortDebugString();
}

// A sender of one channel where the stream expects two: the stream does not
// read dead, the log says once what arrives against what is expected, and the
// stream's condition carries the same text.
TEST_F(HealthMonitorProcessTest, AnInboundStreamFedAnotherFormatNamesTheMismatch) {
  const int port = FreePort(SOCK_DGRAM);
  auto inbound = audio_worker::InboundStreamService::NewStub(engine_.Channel());
  AddIndependentInbound(21, "from the truck", port);
  // One channel of L24 where the stream expects two.
  std::atomic<bool> sending{true};
  std::thread sender = Feed(port, 1, sending);
  const std::string text = "packets of 144 bytes: 2 channels of L24 at 1 ms expect 288";
  const bool logged = engine_.WaitForLog("InboundStream[21]: " + text, 20s);
  const bool raised = WaitUntil(
      [&] {
        const std::string found = ConditionsUnder("inbound/21/");
        return found.find("format mismatch: " + text) != std::string::npos;
      },
      30s);
  std::string listed;
  {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::GetInboundAudioStreamsResponse response;
    inbound->GetInboundAudioStreams(&context, google::protobuf::Empty(), &response);
    listed = response.ShortDebugString();
  }
  const std::string conditions = ConditionsUnder("inbound/21/");
  sending = false;
  sender.join();
  EXPECT_TRUE(logged) << engine_.Log();
  EXPECT_TRUE(raised) << conditions << "\n" << listed;
  // Logged once for the episode.
  const std::string log = engine_.LogThroughMarker();
  const std::string line = "InboundStream[21]: " + text;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);
}

// An independent stream whose packets arrive while the engine calibrates
// its clock (held until the offset is measured, or, without PTP lock, until
// there is one): its condition says so and for how long at most, not that
// no audio arrived.
TEST_F(HealthMonitorProcessTest, AStreamHeldForItsClocksCalibrationSaysSo) {
  const int port = FreePort(SOCK_DGRAM);
  AddIndependentInbound(22, "from the van", port);
  std::atomic<bool> sending{true};
  std::thread sender = Feed(port, 2, sending);
  auto inbound = audio_worker::InboundStreamService::NewStub(engine_.Channel());
  const auto listed = [&] {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::GetInboundAudioStreamsResponse response;
    inbound->GetInboundAudioStreams(&context, google::protobuf::Empty(), &response);
    return response;
  };
  std::string conditions;
  audio_worker::GetInboundAudioStreamsResponse held;
  const bool raised = WaitUntil(
      [&] {
        conditions = ConditionsUnder("inbound/22/signal");
        held = listed();
        return conditions.find("Calibrating") != std::string::npos;
      },
      30s);
  sending = false;
  sender.join();
  ASSERT_TRUE(raised) << conditions << "\n" << held.ShortDebugString();
  EXPECT_EQ(conditions,
            "inbound/22/signal Inbound stream \"from the van\" has no signal yet: Calibrating the sender's media clock "
            "offset: packets arrive and are held until it is measured, at most 120 s once this core's PTP is "
            "locked \u00b7 127.0.0.1:" +
                std::to_string(port) + "\n");
  ASSERT_EQ(held.inbound_streams_size(), 1);
  const auto& status = held.inbound_streams(0).remote_address().live_status();
  EXPECT_GT(status.held_for_calibration(), 0u);
  EXPECT_FALSE(status.has_media_clock_offset_ticks());
  EXPECT_GT(status.receive_statistics().packets_received(), 0u);
}

// A sealed stream whose packets arrive but do not open under its key (sent
// in the clear here, as by a sender with no or another key) plays nothing:
// its condition says why no audio arrives.
TEST_F(HealthMonitorProcessTest, ASealedStreamWhosePacketsDoNotOpenSaysSo) {
  const int port = FreePort(SOCK_DGRAM);
  AddIndependentInbound(23, "from the booth", port, "correct horse battery");
  std::atomic<bool> sending{true};
  std::thread sender = Feed(port, 2, sending);
  std::string conditions;
  const bool raised = WaitUntil(
      [&] {
        conditions = ConditionsUnder("inbound/23/signal");
        return conditions.find("do not open") != std::string::npos;
      },
      30s);
  sending = false;
  sender.join();
  ASSERT_TRUE(raised) << conditions;
  const std::string head =
      "inbound/23/signal Inbound stream \"from the booth\" has no signal yet: No audio has arrived: its ";
  const std::string tail =
      " packets do not open under this leg's key: the sender seals them with another key or pass phrase, or not "
      "at all \u00b7 127.0.0.1:" +
      std::to_string(port) + "\n";
  ASSERT_GT(conditions.size(), head.size() + tail.size()) << conditions;
  EXPECT_EQ(conditions.substr(0, head.size()), head) << conditions;
  EXPECT_EQ(conditions.substr(conditions.size() - tail.size()), tail) << conditions;
  const std::string count = conditions.substr(head.size(), conditions.size() - head.size() - tail.size());
  EXPECT_FALSE(count.empty());
  EXPECT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << conditions;
}

// Automation runs that fail quote their long URLs in the changes they note:
// 600 of them are more than the 4 MiB answer a client receives, where no
// client could read the log at all. The newest are listed, oldest of them
// first, as far as one answer holds, and the older ones counted.
TEST_F(HealthMonitorProcessTest, ALogLongerThanOneAnswerListsItsNewestChanges) {
  auto automation = audio_worker::AutomationService::NewStub(engine_.Channel());
  {
    audio_worker::AddAutomationRulesRequest request;
    auto* rule = request.add_rules();
    rule->set_rule_id(1);
    rule->set_rule_name(std::string(256, 'R'));
    rule->set_enabled(true);
    rule->add_condition()->set_type(audio_worker::CONDITION_TYPE_STREAM_ALIVE);
    const std::string unanswered = "http://127.0.0.1:" + std::to_string(FreePort()) + "/" + std::string(4000, 'a');
    for (int i = 0; i < 2; ++i) {
      auto* action = rule->add_actions();
      action->set_type(audio_worker::ACTION_TYPE_HTTP_REQUEST);
      action->mutable_http_request()->set_url(unanswered);
    }
    audio_worker::AddAutomationRulesResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(automation->AddAutomationRules(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), audio_worker::AUTOMATION_ACTION_STATUS_SUCCESS) << engine_.Log();
  }
  for (int run = 0; run < 600; ++run) {
    audio_worker::TriggerAutomationRuleRequest request;
    request.set_rule_id(1);
    audio_worker::TriggerAutomationRuleResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(automation->TriggerAutomationRule(&context, request, &response).ok()) << run;
    ASSERT_EQ(response.status(), audio_worker::AUTOMATION_ACTION_STATUS_FAIL) << response.message();
  }
  const auto recent = [&](std::uint32_t limit) {
    audio_worker::GetRecentEventsRequest request;
    request.set_limit(limit);
    audio_worker::GetRecentEventsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    const grpc::Status status = events_->GetRecentEvents(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  };
  const auto log = recent(0);
  ASSERT_GT(log.events_size(), 0);
  EXPECT_GT(log.events_left_out(), 0u);
  // Fewer than the 1000 the log keeps: every change of this run, the newest last.
  EXPECT_EQ(log.events_size() + log.events_left_out(), log.events(log.events_size() - 1).sequence());
  for (int i = 1; i < log.events_size(); ++i)
    ASSERT_EQ(log.events(i).sequence(), log.events(i - 1).sequence() + 1) << "newest and in order";
  EXPECT_TRUE(log.events(0).title().starts_with("Automation rule \"RRR"));
  EXPECT_TRUE(engine_.WaitForLog("SystemEventService::GetRecentEvents: " + std::to_string(log.events_size()) +
                                 " listed, " + std::to_string(log.events_left_out()) + " more left out"))
      << engine_.Log();
}

}  // namespace health_monitor_process_test
