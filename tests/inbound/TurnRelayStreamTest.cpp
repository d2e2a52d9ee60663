// An engine stream relayed through coturn: an outbound stream whose destination
// is the TURN receiver's relay sends through its TURN leg, coturn relays it,
// and the inbound stream that the manager subscribed through the port registry
// (a TURN receiver on its port entry) receives it, on an injected PTP clock.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "common/EntityKey.h"
#include "inbound/InboundChannelSet.h"
#include "inbound/InboundStream.h"
#include "inbound/InboundStreamManager.h"
#include "outbound/OutboundStream.h"
#include "config/EngineConfigs.h"
#include "net/LibreLoop.h"
#include "net/ports/SocketManager.h"
#include "support/MediaClockTime.h"
#include "support/TurnServer.h"
#include "support/WaitUntil.h"
#include "timing/FakePtpClockSource.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"

namespace turn_relay_stream_test {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFpp = 48;
constexpr unsigned kPlayoutMs = 18;
constexpr std::uint32_t kReadBehind = kRate * kPlayoutMs / 1000;
constexpr auto kAllocationWait = std::chrono::seconds(20);

float RelaySample(unsigned c, std::uint32_t n) {
  const double frequency = c == 0 ? 700.0 : 1100.0;
  return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * frequency * n / kRate));
}

TEST(TurnRelayStream, AStreamRelayedThroughCoturnArrivesIntact) {
  orvex::testing::TurnServer server;
  if (!server.Ready()) GTEST_SKIP() << server.WhyNot();
  std::thread loop([] { orvex::LibreLoop::Instance().Run(); });
  struct LoopStop {
    std::thread& loop;
    ~LoopStop() {
      orvex::LibreLoop::Instance().Stop();
      loop.join();
    }
  } loop_stop{loop};

  orvex::FakePtpClockSource clock(orvex::testing::SteadyNsAtMediaIndex(4'800'000, kRate));
  const std::uint32_t start = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), kRate) / kFpp * kFpp;
  auto system = orvex::SystemConfigData::defaults();
  system.turn.turn_server_address = "127.0.0.1";
  system.turn.turn_server_port = static_cast<std::uint16_t>(server.port());
  system.turn.turn_username = orvex::testing::TurnServer::kUser;
  system.turn.turn_password = orvex::Secret(orvex::testing::TurnServer::kPassword);
  auto settings = orvex::EngineConfigs::inMemory(system, orvex::WebPanelConfigData::defaults(),
                                                 orvex::IntrameshConfigData::defaults());
  ASSERT_TRUE(settings);
  auto pool = std::make_shared<AudioChannelManager>(nullptr);

  std::vector<AudioChannel*> sources;
  for (unsigned c = 0; c < 2; ++c) {
    AudioChannel* source = pool->ClaimChannel(MakeEntityKey(60 + c, kEntityTypeToneChannel), 0, kRate, 4, 3, 0);
    ASSERT_NE(source, nullptr);
    std::vector<float> block(kFpp);
    for (std::uint32_t k = 0; k < 400; ++k) {
      const std::uint32_t at = start - 100 * kFpp + k * kFpp;
      for (std::uint32_t i = 0; i < kFpp; ++i) block[i] = RelaySample(c, at + i);
      source->set_buffer(at, block.data(), kFpp);
    }
    sources.push_back(source);
  }

  // The receiving side: the sender's relay address with a port entry of its own.
  constexpr int kPortEntry = 47004;
  InboundStreamManager inbound(*settings, nullptr, pool);
  InboundAudioStreamConfig receive;
  receive.session_id = 41;
  receive.source_address.ip_address = "127.0.0.1";
  receive.source_address.port = kPortEntry;
  receive.source_address.transport_protocol = 5;
  receive.source_address.clock_reference = 1;
  receive.number_of_channels = 2;
  receive.sample_rate = kRate;
  receive.packet_time = 3;
  receive.audio_format = 4;
  ASSERT_TRUE(inbound.StartInboundStream(receive));
  const StreamKey key = StreamKey::Ipv4(inet_addr("127.0.0.1"), kPortEntry);
  const std::shared_ptr<InboundStream> stream = inbound.GetInboundStreams().at(key);
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return inbound.GetLiveStatus(key).turn_relay_port > 0; },
                                        kAllocationWait))
      << inbound.GetLiveStatus(key).last_error;
  const orvex::ConnectionLiveStatus relay = inbound.GetLiveStatus(key);
  EXPECT_EQ(relay.turn_relay_address, "127.0.0.1");

  // The sending side targets the receiver's relay.
  OutboundAudioStreamConfig send;
  send.session_id = 40;
  send.session_version = 1;
  send.stream_name = "relayed";
  send.number_of_channels = 2;
  send.sample_rate = kRate;
  send.audio_format = 4;
  send.packet_time = kPacketTime1ms;
  RemoteAddressConfig destination;
  destination.ip_address = relay.turn_relay_address;
  destination.port = relay.turn_relay_port;
  destination.transport_protocol = 5;
  send.remote_addresses.push_back(destination);
  OutboundStream outbound(send, *settings, 0, kPlayoutMs, 20);
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return outbound.transport()->IsReady(); }, kAllocationWait))
      << outbound.transport()->GetLastError();
  EXPECT_GT(outbound.GetDestinationLiveStatus(destination).turn_relay_port, 0);
  for (std::uint8_t c = 0; c < 2; ++c) ASSERT_TRUE(outbound.add_channel(c, *sources[c], 0.0f, Orvex::StreamActivator{}));

  // Packets flow once both permissions are at the server: step the clock one
  // packet at a time until the first arrives, then one packet each.
  // Each step gives the packet time to travel, so the sender never falls behind the clock.
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] {
        clock.Advance(1'000'000);
        return orvex::testing::WaitUntil([&] { return stream->get_receive_statistics().rx >= 1; },
                                         std::chrono::milliseconds(50));
      },
      kAllocationWait));
  // Let what is still in flight through the relay land before the lockstep.
  auto first = stream->get_receive_statistics().rx;
  while (orvex::testing::WaitUntil([&] { return stream->get_receive_statistics().rx != first; },
                                   std::chrono::milliseconds(300)))
    first = stream->get_receive_statistics().rx;
  const std::uint32_t first_index = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), kRate) / kFpp * kFpp;
  constexpr int kPackets = 60;
  for (int n = 0; n < kPackets; ++n) {
    clock.Advance(1'000'000);
    ASSERT_TRUE(orvex::testing::WaitUntil([&] { return stream->get_receive_statistics().rx >= first + n + 1; }))
        << "packet " << n;
  }

  const std::vector<AudioChannel*> received = stream->channel_set()->channels();
  ASSERT_EQ(received.size(), 2u);
  std::vector<float> got(kFpp);
  unsigned compared = 0;
  for (std::uint32_t k = 10; k < kPackets; ++k) {
    const std::uint32_t at = first_index + k * kFpp;
    if (at - kReadBehind + kFpp > start + 300 * kFpp) break;  // beyond the written source span
    for (unsigned c = 0; c < 2; ++c) {
      received[c]->get_buffer_native(at, got.data(), kFpp, false);
      for (std::uint32_t i = 0; i < kFpp; ++i)
        ASSERT_NEAR(got[i], RelaySample(c, at - kReadBehind + i), 1e-5) << "channel " << c << " at " << at + i;
    }
    ++compared;
  }
  EXPECT_GE(compared, 30u);
  EXPECT_EQ(stream->drop_counts().total(), 0u);
  EXPECT_TRUE(inbound.TeardownAllInboundStreams());
  EXPECT_FALSE(orvex::SocketManager::Instance().OpenProtocol(kPortEntry));
}

}  // namespace turn_relay_stream_test
