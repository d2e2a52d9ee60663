// The allocations the sending thread of an outbound stream makes once it runs,
// counted by this program's own global allocation functions (this suite is a
// program of its own, so that no other suite runs with them). The stream
// sends to a real UDP destination on loopback through the sender the engine
// builds, with the activity report the manager installs.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "automation/AutomationManager.h"
#include "common/AudioPayloadFormat.h"
#include "config/EngineConfigs.h"
#include "outbound/OutboundStream.h"
#include "support/CapturingLogSink.h"
#include "support/AllocationCountingTransport.h"
#include "support/CountedAllocations.h"
#include "support/FreePort.h"
#include "support/MediaClockTime.h"
#include "support/WaitUntil.h"
#include "timing/FakePtpClockSource.h"

namespace outbound_allocation_test {

using orvex::testing::WaitUntil;

using CountingTransport = orvex::testing::AllocationCountingTransport;

struct Format {
  const char* name;
  std::uint64_t format;
  std::uint32_t rate;
  std::int32_t packet_time;
  std::uint32_t frames;  // per packet
  std::uint8_t channels;
};

class SendingThreadAllocations : public ::testing::TestWithParam<Format> {};

TEST_P(SendingThreadAllocations, NoneOnceTheStreamRuns) {
  const Format& f = GetParam();
  orvex::testing::CapturingLogSink log;
  orvex::FakePtpClockSource clock(orvex::testing::SteadyNsAtMediaIndex(4'800'000, f.rate));
  const orvex::EngineConfigs settings = *orvex::EngineConfigs::inMemory(
      orvex::SystemConfigData::defaults(), orvex::WebPanelConfigData::defaults(), orvex::IntrameshConfigData::defaults());
  auto pool = std::make_shared<AudioChannelManager>(nullptr);
  AudioChannel* source = pool->ClaimChannel(MakeEntityKey(3, kEntityTypeInboundChannel), 0, f.rate, 4, 3, 0);
  ASSERT_NE(source, nullptr);

  OutboundAudioStreamConfig config;
  config.session_id = 7;
  config.session_version = 11;
  config.number_of_channels = f.channels;
  config.sample_rate = f.rate;
  config.audio_format = f.format;
  config.packet_time = f.packet_time;
  RemoteAddressConfig destination;
  destination.ip_address = "127.0.0.1";
  destination.port = orvex::testing::FreePort();
  config.remote_addresses.push_back(destination);
  const OutputMediaFormat media{f.rate, f.channels, PayloadBytesPerSample(f.format), f.frames, config.session_id};
  auto wire = std::make_shared<CountingTransport>(
      CreateTransportFromRemoteAddresses(config.remote_addresses, settings.system, media));

  OutboundStream stream(config, settings, 1000, 18, 20, wire);
  for (std::uint16_t c = 0; c < f.channels; ++c)
    ASSERT_TRUE(stream.add_channel(c, *source, -6.0f, Orvex::StreamActivator{}));

  // A 997 Hz tone written a packet at a time ahead of the clock, as a
  // receiving stream writes its channel; then full-scale noise, which codes
  // into the largest packets a compressing format makes.
  std::vector<float> block(f.frames);
  std::uint64_t written = 4'800'000 - 48'00;
  bool noise = false;
  std::uint32_t seed = 12345;
  const auto write_up_to = [&](std::uint64_t index) {
    for (; written < index; written += f.frames) {
      for (std::uint32_t i = 0; i < f.frames; ++i) {
        seed = seed * 1664525u + 1013904223u;
        block[i] = noise ? static_cast<float>(static_cast<std::int32_t>(seed)) / 2147483648.0f
                         : 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 997.0 *
                                                              static_cast<double>(written + i) / f.rate));
      }
      source->set_buffer(static_cast<unsigned>(written), block.data(), f.frames);
    }
  };
  const std::int64_t period_ns = std::int64_t{f.frames} * 1'000'000'000 / f.rate;
  std::uint64_t now = 4'800'000;
  const auto run = [&](std::size_t periods) {
    for (std::size_t i = 0; i < periods; ++i) {
      write_up_to(now + 2 * f.frames);
      const std::size_t before = wire->packets();
      clock.Advance(period_ns);
      now += f.frames;
      ASSERT_TRUE(WaitUntil([&] { return wire->packets() > before; })) << "period " << i;
    }
  };
  // The first packets make what a stream makes once (the encoder's first
  // frames).
  run(50);
  const std::size_t settled = wire->allocations();
  // The report the manager installs, here once the stream runs (its
  // automation gone: nothing is told). Over a second of the stream's time:
  // four activity reports at least, the first its first report to a
  // callback, and the loudest packets from half way.
  stream.set_destination_activity_callback(OutboundStream::AutomationActivity(std::weak_ptr<AutomationManager>{}));
  run(f.rate / f.frames / 2);
  noise = true;
  run(f.rate / f.frames / 2 + 5);
  EXPECT_EQ(wire->allocations(), settled) << f.name << ": the sending thread allocated "
                                          << wire->allocations() - settled << " times in a second of packets";
}

// A direct out: packets cut from pushed frames and sent from the push thread.
TEST(PushThreadAllocations, NoneOnceTheStreamRuns) {
  orvex::testing::CapturingLogSink log;
  orvex::FakePtpClockSource clock(orvex::testing::SteadyNsAtMediaIndex(4'800'000, 48000));
  const orvex::EngineConfigs settings = *orvex::EngineConfigs::inMemory(
      orvex::SystemConfigData::defaults(), orvex::WebPanelConfigData::defaults(), orvex::IntrameshConfigData::defaults());
  OutboundAudioStreamConfig config;
  config.session_id = 8;
  config.number_of_channels = 2;
  config.sample_rate = 48000;
  config.audio_format = kPayloadL24;
  config.packet_time = kPacketTime1ms;
  config.push = true;
  RemoteAddressConfig destination;
  destination.ip_address = "127.0.0.1";
  destination.port = orvex::testing::FreePort();
  config.remote_addresses.push_back(destination);
  const OutputMediaFormat media{48000, 2, 3, 48, config.session_id};
  auto wire = std::make_shared<CountingTransport>(
      CreateTransportFromRemoteAddresses(config.remote_addresses, settings.system, media));
  OutboundStream stream(config, settings, 1000, 0, 20, wire);
  stream.set_destination_activity_callback(OutboundStream::AutomationActivity(std::weak_ptr<AutomationManager>{}));
  std::vector<float> frames(48 * 2);
  std::uint32_t timestamp = 4'800'000;
  const auto push = [&](std::size_t packets) {
    for (std::size_t i = 0; i < packets; ++i) {
      for (std::size_t k = 0; k < frames.size(); ++k)
        frames[k] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 997.0 * (timestamp + k / 2) / 48000.0));
      const std::size_t before = wire->packets();
      stream.PushFrames(frames.data(), 48, timestamp);
      timestamp += 48;
      clock.Advance(1'000'000);
      ASSERT_TRUE(WaitUntil([&] { return wire->packets() > before; })) << "packet " << i;
    }
  };
  push(50);
  const std::size_t settled = wire->allocations();
  push(1005);
  EXPECT_EQ(wire->allocations(), settled) << "the push thread allocated " << wire->allocations() - settled
                                          << " times in a second of packets";
}

INSTANTIATE_TEST_SUITE_P(EveryPayload, SendingThreadAllocations,
                         ::testing::Values(Format{"L16", kPayloadL16, 48000, kPacketTime1ms, 48, 2},
                                           Format{"L24", kPayloadL24, 48000, kPacketTime1ms, 48, 2},
                                           Format{"L24Of64Channels", kPayloadL24, 48000, kPacketTime125us, 6, 64},
                                           Format{"G711u", kPayloadG711Ulaw, 8000, kPacketTime20ms, 160, 1},
                                           Format{"G711a", kPayloadG711Alaw, 8000, kPacketTime20ms, 160, 1},
                                           Format{"Opus", kPayloadOpus, 48000, kPacketTime20ms, 960, 2},
                                           Format{"WavPack", kPayloadWavPack, 48000, kPacketTime1ms, 48, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace outbound_allocation_test
