// Two engines' worth of streams in one process: an outbound stream sealed
// with a pre-shared key sends over loopback UDP into an inbound stream that
// the manager subscribed through the port registry, on an injected PTP clock.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "common/EntityKey.h"
#include "inbound/InboundChannelSet.h"
#include "inbound/InboundStream.h"
#include "inbound/InboundStreamManager.h"
#include "outbound/OutboundStream.h"
#include "config/EngineConfigs.h"
#include "net/ports/SocketManager.h"
#include "support/FreePort.h"
#include "support/MediaClockTime.h"
#include "support/WaitUntil.h"
#include "timing/FakePtpClockSource.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"

namespace sealed_stream_test {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFpp = 48;
constexpr unsigned kPlayoutMs = 18;
constexpr std::uint32_t kReadBehind = kRate * kPlayoutMs / 1000;  // 864 frames, whole packets
constexpr const char* kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Sample n of source c: two tones, well below the mixer's soft-clip knee.
float SourceSample(unsigned c, std::uint32_t n) {
  const double frequency = c == 0 ? 1000.0 : 1500.0;
  return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * frequency * n / kRate));
}

TEST(SealedStreamThroughTheRegistry, APreSharedKeyStreamArrivesIntact) {
  orvex::FakePtpClockSource clock(orvex::testing::SteadyNsAtMediaIndex(4'800'000, kRate));
  // The media clock where the test starts (a PTP slave an earlier test ran may
  // have left its offset behind), on a packet boundary.
  const std::uint32_t start = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), kRate) / kFpp * kFpp;
  auto settings = orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(),
                                                 orvex::WebPanelConfigData::defaults(),
                                                 orvex::IntrameshConfigData::defaults());
  ASSERT_TRUE(settings);
  auto pool = std::make_shared<AudioChannelManager>(nullptr);
  const int port = orvex::testing::FreePort(SOCK_DGRAM);

  // Two tone sources, written well around the span the stream reads.
  std::vector<AudioChannel*> sources;
  for (unsigned c = 0; c < 2; ++c) {
    AudioChannel* source = pool->ClaimChannel(MakeEntityKey(40 + c, kEntityTypeToneChannel), 0, kRate, 4, 3, 0);
    ASSERT_NE(source, nullptr);
    std::vector<float> block(kFpp);
    for (std::uint32_t k = 0; k < 200; ++k) {
      const std::uint32_t at = start - 100 * kFpp + k * kFpp;
      for (std::uint32_t i = 0; i < kFpp; ++i) block[i] = SourceSample(c, at + i);
      source->set_buffer(at, block.data(), kFpp);
    }
    sources.push_back(source);
  }

  // The receiving side.
  InboundStreamManager inbound(*settings, nullptr, pool);
  InboundAudioStreamConfig receive;
  receive.session_id = 31;
  receive.source_address.ip_address = "127.0.0.1";
  receive.source_address.port = port;
  receive.source_address.transport_protocol = 1;
  receive.source_address.clock_reference = 1;  // both ends read the one injected PTP clock
  receive.source_address.security.method = 1;
  receive.source_address.security.key = kKey;
  receive.number_of_channels = 2;
  receive.sample_rate = kRate;
  receive.packet_time = 3;
  receive.audio_format = 4;
  ASSERT_TRUE(inbound.StartInboundStream(receive));
  const StreamKey key = StreamKey::Ipv4(inet_addr("127.0.0.1"), port);
  const std::shared_ptr<InboundStream> stream = inbound.GetInboundStreams().at(key);

  // The sending side.
  OutboundAudioStreamConfig send;
  send.session_id = 30;
  send.session_version = 1;
  send.stream_name = "sealed";
  send.number_of_channels = 2;
  send.sample_rate = kRate;
  send.audio_format = 4;
  send.packet_time = kPacketTime1ms;
  RemoteAddressConfig destination;
  destination.ip_address = "127.0.0.1";
  destination.port = port;
  destination.transport_protocol = 1;
  destination.security.method = 1;
  destination.security.key = kKey;
  send.remote_addresses.push_back(destination);
  OutboundStream outbound(send, *settings, 0, kPlayoutMs, 20);
  ASSERT_NE(outbound.transport()->GetDescription().find("(AES-256)"), std::string::npos);
  for (std::uint8_t c = 0; c < 2; ++c) ASSERT_TRUE(outbound.add_channel(c, *sources[c], 0.0f, Orvex::StreamActivator{}));

  // The first packet, then one packet period at a time, each received before
  // the clock moves on.
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return stream->get_receive_statistics().rx >= 1; }));
  constexpr int kPackets = 60;
  for (int n = 0; n < kPackets; ++n) {
    clock.Advance(1'000'000);
    ASSERT_TRUE(orvex::testing::WaitUntil([&] { return stream->get_receive_statistics().rx >= n + 2; }))
        << "packet " << n << ", received " << stream->get_receive_statistics().rx;
  }

  // Every block after the routes were in place carries the sources as read
  // one playout delay before its own timestamp.
  const std::vector<AudioChannel*> received = stream->channel_set()->channels();
  ASSERT_EQ(received.size(), 2u);
  std::vector<float> got(kFpp);
  unsigned compared = 0;
  for (std::uint32_t k = 10; k < kPackets; ++k) {
    const std::uint32_t at = start + k * kFpp;
    for (unsigned c = 0; c < 2; ++c) {
      received[c]->get_buffer_native(at, got.data(), kFpp, false);
      for (std::uint32_t i = 0; i < kFpp; ++i)
        ASSERT_NEAR(got[i], SourceSample(c, at - kReadBehind + i), 1e-5) << "channel " << c << " at " << at + i;
    }
    ++compared;
  }
  EXPECT_GE(compared, 40u);
  EXPECT_EQ(stream->drop_counts().total(), 0u);
  const orvex::ConnectionLiveStatus status = inbound.GetLiveStatus(key);
  EXPECT_EQ(status.encryption, 1);
  EXPECT_TRUE(status.encryption_keyed);
  EXPECT_EQ(status.packets_undecryptable, 0u);
  EXPECT_EQ(orvex::SocketManager::Instance().SourceCount(port), 1u);
  EXPECT_TRUE(inbound.TeardownAllInboundStreams());
  EXPECT_FALSE(orvex::SocketManager::Instance().OpenProtocol(port));
}

}  // namespace sealed_stream_test
