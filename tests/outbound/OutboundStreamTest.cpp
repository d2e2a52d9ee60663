#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "support/CapturingOutputTransport.h"
#include "outbound/OutboundStream.h"
#include "OutputTransport/MultiDestinationTransport.h"
#include "OutputTransport/UdpOutputTransport.h"
#include "audio/SourceConcealment.h"
#include "outbound/ToneChannel.h"
#include "config/EngineConfigs.h"
#include "support/CapturingLogSink.h"
#include "support/MediaClockTime.h"
#include "support/PtpClockSteps.h"
#include "support/WaitUntil.h"
#include "support/RtpPacket.h"
#include "timing/FakePtpClockSource.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"

namespace {

using orvex::testing::CapturingLogSink;
using orvex::testing::CapturingOutputTransport;
using orvex::testing::SteadyNsAtMediaIndex;
using orvex::testing::WaitUntil;

OutboundAudioStreamConfig SendConfig(std::uint32_t id = 7, std::uint8_t channels = 2, std::uint32_t rate = 48000,
                                     std::uint64_t format = 4, std::int32_t packet_time = kPacketTime1ms) {
  OutboundAudioStreamConfig c;
  c.session_id = id;
  c.session_version = 0xABCD0123;
  c.stream_name = "send";
  c.number_of_channels = channels;
  c.sample_rate = rate;
  c.audio_format = format;
  c.packet_time = packet_time;
  RemoteAddressConfig d;
  d.ip_address = "127.0.0.1";
  d.port = 5004;
  c.remote_addresses.push_back(d);
  return c;
}

std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
using orvex::testing::L24Sample;

struct OutboundFixture : ::testing::Test {
  static constexpr std::uint32_t kRate = 48000;
  CapturingLogSink log;
  std::unique_ptr<orvex::FakePtpClockSource> clock;
  std::shared_ptr<AudioChannelManager> pool = std::make_shared<AudioChannelManager>(nullptr);
  orvex::EngineConfigs settings = *orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(),
                                                                  orvex::WebPanelConfigData::defaults(),
                                                                  orvex::IntrameshConfigData::defaults());
  std::shared_ptr<CapturingOutputTransport> wire = std::make_shared<CapturingOutputTransport>();

  void StartClockAt(std::uint64_t index, std::uint32_t rate = kRate) {
    clock = std::make_unique<orvex::FakePtpClockSource>(SteadyNsAtMediaIndex(index, rate));
  }
  std::unique_ptr<OutboundStream> Make(const OutboundAudioStreamConfig& config, unsigned playout_ms = 18,
                                       unsigned resync_ms = 20, OutboundStream::TransportFactory factory = {}) {
    return std::make_unique<OutboundStream>(config, settings, 1000, playout_ms, resync_ms, wire, std::move(factory));
  }
  // Moves the clock on by `ms` in steps of `step_ms` and waits after each step
  // until the wire holds `expected(step)` packets.
  void Step(int steps, std::int64_t step_ns, std::size_t& expected, std::size_t per_step) {
    for (int i = 0; i < steps; ++i) {
      clock->Advance(step_ns);
      expected += per_step;
      ASSERT_TRUE(WaitUntil([&] { return wire->count() >= expected; })) << "step " << i << ": " << wire->count();
    }
  }
  AudioChannel* Source(std::uint32_t session, float value_of_block_scale) {
    AudioChannel* ch = pool->ClaimChannel(MakeEntityKey(session, kEntityTypeInboundChannel), 0, kRate, 4, 3, 0);
    (void)value_of_block_scale;
    return ch;
  }
};

TEST_F(OutboundFixture, HeaderReadIndexAndPayload) {
  StartClockAt(4'800'000);
  // A source whose every 48-frame block at index k*48 carries (k % 100) / 200.
  AudioChannel* source = Source(3, 0);
  ASSERT_NE(source, nullptr);
  std::vector<float> block(48);
  for (std::uint32_t k = 4'800'000 / 48 - 100; k < 4'800'000 / 48 + 100; ++k) {
    std::fill(block.begin(), block.end(), static_cast<float>(k % 100) / 200.0f);
    source->set_buffer(k * 48, block.data(), 48);
  }
  auto stream = Make(SendConfig());
  ASSERT_TRUE(stream->add_channel(1, *source, 0.0f, Orvex::StreamActivator{}));
  ASSERT_TRUE(WaitUntil([&] { return wire->count() >= 1; }));
  std::size_t expected = wire->count();
  Step(20, 1'000'000, expected, 1);
  const auto packets = wire->packets();
  ASSERT_GE(packets.size(), 20u);
  for (std::size_t i = 1; i < packets.size(); ++i) {
    const auto& p = packets[i];
    ASSERT_EQ(p.bytes.size(), 12u + 48 * 2 * 3);
    EXPECT_EQ(p.bytes[0], 0x80);
    EXPECT_EQ(p.bytes[1], 96);
    EXPECT_EQ(Be32(&p.bytes[8]), 0xABCD0123u);
    EXPECT_EQ(Be32(&p.bytes[4]), p.timestamp);
    EXPECT_EQ(p.timestamp, packets[i - 1].timestamp + 48);
    EXPECT_EQ(p.sequence, static_cast<std::uint16_t>(packets[i - 1].sequence + 1));
    EXPECT_EQ(p.timestamp % 48, 0u);
    // Channel 1 (second of each frame) carries the block read 864 frames (18 ms) back.
    if (i >= 3) {
      const std::uint32_t k = (p.timestamp - 864) / 48;
      EXPECT_NEAR(L24Sample(&p.bytes[12 + 3 * 47 + 3 * 48]), static_cast<float>(k % 100) / 200.0f, 1e-4) << i;
      EXPECT_NEAR(L24Sample(&p.bytes[12]), 0.0f, 1e-6);  // channel 0 has no route
    }
  }
}

TEST_F(OutboundFixture, PayloadTypesSsrcAndSizes) {
  struct Case {
    std::uint64_t format;
    std::uint32_t rate;
    std::uint8_t channels;
    std::uint8_t type;
    bool ssrc_is_id;
    std::size_t payload;
  };
  // G.711 keeps the static types 0 and 8 for 8000 Hz mono only, what they
  // stand for; at another rate or width it goes as the dynamic type.
  const Case cases[] = {
      {4, 48000, 2, 96, false, 48 * 2 * 3},
      {2, 48000, 2, 96, false, 48 * 2 * 2},
      {258, 8000, 1, 0, true, 8},
      {259, 8000, 1, 8, true, 8},
      {258, 8000, 2, 96, true, 8 * 2},
      {259, 8000, 2, 96, true, 8 * 2},
      {258, 16000, 1, 96, true, 16},
      {259, 48000, 1, 96, true, 48},
  };
  for (const Case& c : cases) {
    wire = std::make_shared<CapturingOutputTransport>();
    StartClockAt(800'000, c.rate);
    auto stream = Make(SendConfig(7, c.channels, c.rate, c.format));
    ASSERT_TRUE(WaitUntil([&] { return wire->count() >= 1; })) << c.format;
    const auto p = wire->packets().front();
    EXPECT_EQ(p.bytes[1], c.type) << c.format << " " << c.rate << " Hz " << int{c.channels};
    EXPECT_EQ(Be32(&p.bytes[8]), c.ssrc_is_id ? 7u : 0xABCD0123u) << c.format << " " << c.rate;
    EXPECT_EQ(p.bytes.size(), 12 + c.payload) << c.format << " " << c.rate;
    stream.reset();
    clock.reset();
  }
}

TEST_F(OutboundFixture, CustomPacketTime) {
  StartClockAt(4'800'000);
  auto config = SendConfig(7, 2, 48000, 4, kPacketTimeCustom);
  config.packet_time_custom_microseconds = 2500;
  auto stream = Make(config);
  EXPECT_EQ(stream->frames_per_packet(), 120u);
  EXPECT_FLOAT_EQ(stream->packet_period_ms(), 2.5f);
  ASSERT_TRUE(WaitUntil([&] { return wire->count() >= 1; }));
  std::size_t expected = wire->count();
  Step(4, 2'500'000, expected, 1);
  const auto packets = wire->packets();
  for (std::size_t i = 1; i < packets.size(); ++i) EXPECT_EQ(packets[i].timestamp - packets[i - 1].timestamp, 120u);
  EXPECT_EQ(packets.back().bytes.size(), 12u + 120 * 2 * 3);
}

// A browser's listen stream sleeps until its next packet is due instead of
// waking every millisecond: its thread switches in a small fraction of the
// times an ordinary stream's does over the same window, and it still sends
// every packet the clock makes due, one period apart.
TEST_F(OutboundFixture, AListenStreamWakesOncePerPacketAndStillSendsEachOnTime) {
  const auto switches = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
  };
  long counted[2] = {};
  for (const bool listen : {false, true}) {
    wire = std::make_shared<CapturingOutputTransport>();
    StartClockAt(4'800'000);
    auto stream = Make(SendConfig(7, 1, 48000, 4, kPacketTime20ms));
    stream->browser_listen.store(listen);
    ASSERT_TRUE(WaitUntil([&] { return wire->count() >= 1; }));
    std::size_t expected = wire->count();
    Step(5, 20'000'000, expected, 1);
    const long before = switches();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    counted[listen] = switches() - before;
    const auto packets = wire->packets();
    for (std::size_t i = 1; i < packets.size(); ++i) EXPECT_EQ(packets[i].timestamp - packets[i - 1].timestamp, 960u);
  }
  EXPECT_LT(counted[true] * 5, counted[false]) << "listen " << counted[true] << ", ordinary " << counted[false];
}

// A lag under the threshold is caught up; beyond it, a step of the clock
// moves the stream to the clock (forward and back), while a sending thread
// that ran late, the clock keeping its pace against the steady clock (the
// host left the thread waiting to run), sends what it owes back to back, up
// to 200 ms. The fake steady clock moving on is what such a thread sees
// when it runs again; PtpWorker::ApplyCorrection is a step of the clock.
TEST_F(OutboundFixture, ResyncOnAClockStepAndCatchUpBelowTheThresholdOrAfterRunningLate) {
  StartClockAt(4'800'000);
  orvex::testing::PtpClockSteps steps;
  auto stream = Make(SendConfig());
  EXPECT_EQ(stream->resync_threshold_frames(), 960u);  // 48 kHz x 20 ms, not 48 x 20 x 48
  ASSERT_TRUE(WaitUntil([&] { return wire->count() >= 1; }));
  const std::size_t initial = log.matching("Needed to update the total_frames_sent").size();
  EXPECT_EQ(initial, 0u);  // a stream that starts is not behind
  auto continuous = [&](std::size_t from) {
    const auto packets = wire->packets();
    for (std::size_t i = from + 1; i < packets.size(); ++i) {
      if (packets[i].timestamp != packets[i - 1].timestamp + 48) return false;
    }
    return true;
  };

  // 15 ms (below 20 ms) are caught up at once: 15 packets back to back, no warning.
  clock->Advance(15'000'000);
  ASSERT_TRUE(WaitUntil([&] { return wire->count() == 16; }));
  EXPECT_EQ(log.matching("Needed to update the total_frames_sent").size(), initial);

  // The thread ran 60 ms late and the clock kept its pace: all 60 packets, no gap.
  clock->Advance(60'000'000);
  ASSERT_TRUE(WaitUntil([&] { return wire->count() == 76; }));
  EXPECT_TRUE(continuous(0));
  EXPECT_EQ(stream->send_state().late_passes, 1u);
  EXPECT_EQ(stream->send_state().resyncs, 0u);
  EXPECT_TRUE(WaitUntil(
      [&] { return log.any("the sending thread ran late, not the clock: sent the 60 packets it owed back to back"); }));

  // 300 ms late is longer than a catch-up reaches: the stream moves to the clock.
  auto before = wire->packets().back();
  clock->Advance(300'000'000);
  ASSERT_TRUE(WaitUntil([&] { return log.any("off by: 299packets."); }));
  ASSERT_TRUE(WaitUntil([&] { return wire->count() == 77; }));
  EXPECT_EQ(wire->packets().back().timestamp, before.timestamp + 300 * 48);

  // The clock steps 25 ms forward: beyond the threshold; the stream jumps instead of sending 25 packets.
  before = wire->packets().back();
  steps.Step(-25'000'000);
  ASSERT_TRUE(WaitUntil([&] { return log.any("off by: 24packets."); }));
  ASSERT_TRUE(WaitUntil([&] { return wire->count() == 78; }));
  EXPECT_EQ(wire->packets().back().timestamp, before.timestamp + 25 * 48);

  // 500 ms back: the stream follows the clock back.
  steps.Step(500'000'000);
  ASSERT_TRUE(WaitUntil([&] { return log.any("off by: 501packets."); }));
  ASSERT_TRUE(WaitUntil([&] { return wire->count() == 79; }));
  EXPECT_EQ(wire->packets().back().timestamp, before.timestamp + 25 * 48 - 500 * 48);
  EXPECT_EQ(stream->send_state().resyncs, 3u);
  EXPECT_EQ(stream->send_state().late_passes, 1u);
}

TEST_F(OutboundFixture, RunsAcrossTheMediaClockWrap) {
  const std::uint64_t start = (1ull << 32) - 16 - 48 * 100;  // 100 ms before the wrap, on the 48 grid
  StartClockAt(start);
  auto stream = Make(SendConfig());
  ASSERT_TRUE(WaitUntil([&] { return wire->count() >= 1; }));
  std::size_t expected = wire->count();
  Step(200, 1'000'000, expected, 1);
  const auto packets = wire->packets();
  ASSERT_EQ(packets.size(), 201u);
  EXPECT_EQ(packets.front().timestamp, static_cast<std::uint32_t>(start));
  bool wrapped = false;
  for (std::size_t i = 1; i < packets.size(); ++i) {
    ASSERT_EQ(static_cast<std::uint32_t>(packets[i].timestamp - packets[i - 1].timestamp), 48u) << i;
    wrapped |= packets[i].timestamp < packets[i - 1].timestamp;
  }
  EXPECT_TRUE(wrapped);
  EXPECT_EQ(log.matching("Needed to update the total_frames_sent").size(), 0u);  // not even at the start
}

// One packet per period and no more, across 2,000 periods (the 1000th
// included); the clock identity goes out again 1000 packets later.
TEST_F(OutboundFixture, ClockIdentityCadenceAndOnePacketPerPeriodOverTwoThousandPeriods) {
  PtpWorker::SetGrandmaster(orvex::PtpClockDomain{}, 0);
  StartClockAt(4'800'000);
  wire->sends_identity = true;
  wire->identity_ok = false;  // the first identity send fails
  auto stream = Make(SendConfig());
  ASSERT_TRUE(WaitUntil([&] { return wire->count() >= 1; }));
  EXPECT_EQ(wire->packets().front().identities_before, 0u);
  wire->identity_ok = true;  // and is retried before the next packet
  std::size_t expected = 1;
  Step(1, 1'000'000, expected, 1);
  EXPECT_EQ(wire->packets()[1].identities_before, 1u);
  Step(1, 8'000'000, expected, 8);
  // 10 ms steps stay below the resync threshold; after each, exactly the
  // packets of the clock. One step ends on the 1000th period.
  for (int i = 0; i < 199; ++i) {
    Step(1, 10'000'000, expected, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(wire->count(), expected) << "after " << expected << " periods";
  }
  // The sender looks at the clock every millisecond: an extra packet would be out by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(wire->count(), 2000u);
  EXPECT_EQ(stream->send_state().processed_periods, 2000u);
  const auto packets = wire->packets();
  ASSERT_EQ(packets.size(), 2000u);
  // Identities before packets 2 and 1002 (1000 packets later), none in between.
  EXPECT_EQ(packets[1000].identities_before, 1u);
  EXPECT_EQ(packets[1001].identities_before, 2u);
  EXPECT_EQ(packets[1999].identities_before, 2u);
  for (std::size_t i = 1; i < packets.size(); ++i) ASSERT_EQ(packets[i].timestamp - packets[i - 1].timestamp, 48u);
  // The last packet is the clock's: its timestamp is that of the period the clock is in.
  EXPECT_EQ(packets.back().timestamp, packets.front().timestamp + 1999u * 48u);
}

// Streams of packets longer than 1 ms send their clock identity once a
// second rather than every 1000 packets (20 s at 20 ms): a receiver that
// connects anew waits for it, and calibrates without it after 5 s.
TEST_F(OutboundFixture, AStreamOfLongPacketsSendsItsClockIdentityEverySecond) {
  PtpWorker::SetGrandmaster(orvex::PtpClockDomain{}, 0);
  struct Row {
    std::int32_t packet_time;
    std::uint32_t frames;
    std::size_t interval;  // packets from one identity to the next
  };
  for (const Row& row : {Row{kPacketTime4ms, 192, 250}, Row{kPacketTime20ms, 960, 50}}) {
    SCOPED_TRACE(row.packet_time);
    wire = std::make_shared<CapturingOutputTransport>();
    wire->sends_identity = true;
    StartClockAt(4'800'000);
    auto stream = Make(SendConfig(7, 1, kRate, 4, row.packet_time));
    ASSERT_TRUE(WaitUntil([&] { return wire->count() >= 1; }));
    std::size_t expected = wire->count();
    // Two intervals and a packet, one packet period at a time.
    const std::int64_t period_ns = std::int64_t{row.frames} * 1'000'000'000 / kRate;
    Step(static_cast<int>(2 * row.interval + 1 - expected), period_ns, expected, 1);
    const auto packets = wire->packets();
    ASSERT_GE(packets.size(), 2 * row.interval + 1);
    EXPECT_EQ(packets[0].identities_before, 1u);
    EXPECT_EQ(packets[row.interval - 1].identities_before, 1u);
    EXPECT_EQ(packets[row.interval].identities_before, 2u);
    EXPECT_EQ(packets[2 * row.interval].identities_before, 3u);
    stream.reset();
  }
}

TEST_F(OutboundFixture, AfterThePauseForTenResyncsInARowTheStreamRecovers) {
  StartClockAt(4'800'000);
  orvex::testing::PtpClockSteps steps;
  auto stream = Make(SendConfig());
  ASSERT_TRUE(WaitUntil([&] { return wire->count() >= 1; }));
  // A clock that steps 30 ms at every look: every period is a resync.
  std::atomic<bool> jumping{true};
  std::thread jumper([&] {
    while (jumping.load()) {
      steps.Step(-30'000'000);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  const bool paused = WaitUntil([&] { return log.any("we are pausing for 1 second"); });
  jumping = false;
  jumper.join();
  ASSERT_TRUE(paused);
  // The second of the pause passes on the clock too, so the stream finds
  // itself a second behind when it wakes: that must not pause it again.
  clock->Advance(1'000'000'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the pause itself
  std::size_t expected = wire->count();
  Step(20, 1'000'000, expected, 1);
  EXPECT_EQ(log.matching("we are pausing for 1 second").size(), 1u);
}

// A stream of no channels sends nothing and counts no packet; the clock it
// shows is the media clock's next packet, as a sender's would be.
TEST_F(OutboundFixture, NoChannelsSendsNothingAndShowsTheMediaClock) {
  StartClockAt(4'800'000);
  auto stream = Make(SendConfig(7, 0));
  EXPECT_TRUE(log.any("configured with 0 channels so stream will not transmit audio"));
  const auto first = stream->send_state();
  EXPECT_EQ(first.next_timestamp % 48, 0u);
  clock->Advance(5'000'000);
  const auto later = stream->send_state();
  EXPECT_EQ(later.next_timestamp, first.next_timestamp + 5 * 48);
  EXPECT_EQ(later.sequence, first.sequence);
  EXPECT_EQ(later.packet_count, 0u);
  EXPECT_EQ(later.processed_periods, 0u);
  EXPECT_EQ(wire->count(), 0u);
}

TEST_F(OutboundFixture, RtpDisabledSendsNothingButStillMeters) {
  StartClockAt(4'800'000);
  AudioChannel* source = Source(3, 0);
  std::vector<float> block(48, 0.5f);
  for (std::uint32_t k = 4'800'000 / 48 - 100; k < 4'800'000 / 48 + 100; ++k) source->set_buffer(k * 48, block.data(), 48);
  PtpWorker::SetGrandmaster(orvex::PtpClockDomain{}, 0);
  wire->sends_identity = true;
  auto stream = Make(SendConfig());
  stream->rtp_sending_enabled = false;
  ASSERT_TRUE(stream->add_channel(0, *source, 0.0f, Orvex::StreamActivator{}));
  wire->send_ok = false;  // would start a reconnect if anything were sent
  ASSERT_TRUE(WaitUntil([&] { return stream->send_state().packet_count >= 1; }));
  const std::uint32_t base = stream->send_state().packet_count;
  const std::size_t calls = wire->send_calls(), identities = wire->identities();
  clock->Advance(10'000'000);
  ASSERT_TRUE(WaitUntil([&] { return stream->send_state().packet_count >= base + 10; }));
  EXPECT_EQ(wire->send_calls(), calls);
  EXPECT_EQ(wire->identities(), identities);
  EXPECT_FALSE(stream->send_state().reconnecting);
  EXPECT_NEAR(stream->get_levels()[0], 20 * std::log10(0.5f), 0.1);
  EXPECT_EQ(stream->get_levels()[1], -72.0f);
}

// A controller turns sending off and on again: while it is off the
// destination, which gets nothing, is shown not running and reported inactive.
TEST_F(OutboundFixture, ADestinationOfAStreamWhoseSendingIsOffIsNotShownServed) {
  StartClockAt(4'800'000);
  auto stream = Make(SendConfig());
  std::mutex reports_lock;
  std::vector<bool> reports;
  stream->set_destination_activity_callback([&](const RemoteAddressConfig&, bool active) {
    std::lock_guard hold(reports_lock);
    reports.push_back(active);
  });
  auto seen = [&] {
    std::lock_guard hold(reports_lock);
    return reports;
  };
  const RemoteAddressConfig destination = stream->session_info().destinations.front();
  const auto reported = [&](std::size_t count) {
    return WaitUntil([&] {
      clock->Advance(1'000'000);
      return seen().size() >= count;
    });
  };
  ASSERT_TRUE(reported(1));
  EXPECT_EQ(stream->GetDestinationLiveStatus(destination).status, orvex::kStatusReady);
  stream->rtp_sending_enabled = false;
  const auto off = stream->GetDestinationLiveStatus(destination);
  EXPECT_EQ(off.status, orvex::kStatusNotRunning);
  EXPECT_FALSE(off.connected);
  EXPECT_EQ(off.last_error, "sending is off");
  ASSERT_TRUE(reported(2));
  stream->rtp_sending_enabled = true;
  ASSERT_TRUE(reported(3));
  EXPECT_EQ(seen(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(stream->GetDestinationLiveStatus(destination).status, orvex::kStatusReady);
}

TEST_F(OutboundFixture, ReconnectBuildsTheReplacementOffTheSendingThread) {
  StartClockAt(4'800'000);
  auto replacement = std::make_shared<CapturingOutputTransport>("replacement");
  std::promise<void> builder_may_finish;
  std::shared_future<void> may_finish = builder_may_finish.get_future().share();
  std::atomic<int> builds{0};
  auto stream = Make(SendConfig(), 18, 20, [&](const std::vector<RemoteAddressConfig>& destinations,
                                               const OutputMediaFormat& format) -> std::shared_ptr<IOutputTransport> {
    EXPECT_EQ(destinations.size(), 1u);
    EXPECT_EQ(format.session_id, 7u);
    EXPECT_EQ(format.frames_per_packet, 48u);
    ++builds;
    may_finish.wait();  // a connect or handshake that takes its time
    return replacement;
  });
  ASSERT_TRUE(WaitUntil([&] { return wire->count() >= 1; }));
  wire->send_ok = false;
  clock->Advance(1'000'000);
  ASSERT_TRUE(WaitUntil([&] { return log.any("Connection lost, will retry every 5s"); }));
  EXPECT_TRUE(log.any("Transport error - socket closed"));
  // Nothing is rebuilt before 5 s have passed (each second is a resync, and harmless).
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t periods = stream->send_state().processed_periods;
    clock->Advance(1'000'000'000);
    ASSERT_TRUE(WaitUntil([&] { return stream->send_state().processed_periods > periods; }));
  }
  EXPECT_EQ(builds.load(), 0);
  clock->Advance(1'000'000'000);
  ASSERT_TRUE(WaitUntil([&] { return builds.load() == 1; }));
  // The builder is held up; the sending thread and route changes go on.
  const std::uint32_t periods = stream->send_state().processed_periods;
  clock->Advance(3'000'000);
  ASSERT_TRUE(WaitUntil([&] { return stream->send_state().processed_periods >= periods + 3; }));
  AudioChannel* source = Source(3, 0);
  EXPECT_TRUE(stream->add_channel(0, *source, -6.0f, Orvex::StreamActivator{}));
  builder_may_finish.set_value();
  // The next packet period after the build installs the replacement.
  ASSERT_TRUE(WaitUntil([&] {
    clock->Advance(100'000);
    return log.any("Reconnected - replacement");
  }));
  EXPECT_EQ(stream->transport(), replacement);
  ASSERT_TRUE(WaitUntil([&] {
    clock->Advance(100'000);
    return replacement->count() >= 1;
  }));
  EXPECT_EQ(builds.load(), 1);
}

// Without a given transport a stream sends through one leg per destination,
// sealed where the destination asks for it.
TEST_F(OutboundFixture, DestinationsGetALegEachSealedWhereSecured) {
  StartClockAt(4'800'000);
  auto config = SendConfig();
  RemoteAddressConfig sealed = config.remote_addresses[0];
  sealed.port = 5006;
  sealed.security.method = 1;
  sealed.security.key = std::string(64, 'a');
  config.remote_addresses.push_back(sealed);
  OutboundStream stream(config, settings, 1000, 18, 20, nullptr);
  const auto multi = std::dynamic_pointer_cast<MultiDestinationTransport>(stream.transport());
  ASSERT_TRUE(multi);
  EXPECT_TRUE(multi->IsReady());
  const std::string description = multi->GetDescription();
  EXPECT_TRUE(log.any("OutboundStream[7]: Created " + description + " transport for 2 destination(s)"));
  EXPECT_EQ(description.find("(AES-256)"), description.rfind("(AES-256)")) << description;
  EXPECT_NE(description.find("(AES-256)"), std::string::npos) << description;
  EXPECT_EQ(stream.GetDestinationLiveStatus(config.remote_addresses[0]).encryption, 0);
  const auto status = stream.GetDestinationLiveStatus(sealed);
  EXPECT_EQ(status.encryption, 1);
  EXPECT_TRUE(status.encryption_keyed);
}

// A stream whose only destination failed: its sender is not ready but still
// gets the packets, so the failed leg is rebuilt 5 s later (off the sending
// thread) and the stream sends again without a reconnect of its own.
TEST_F(OutboundFixture, AFailedOnlyDestinationIsRebuiltByItsLeg) {
  StartClockAt(4'800'000);
  auto first = std::make_shared<CapturingOutputTransport>("first");
  first->ready = false;
  first->send_ok = false;
  auto rebuilt = std::make_shared<CapturingOutputTransport>("rebuilt");
  std::atomic<int> builds{0};
  std::atomic<std::int64_t> seconds{1000};
  std::shared_ptr<MultiDestinationTransport> multi;
  OutboundStream::TransportFactory factory = [&](const std::vector<RemoteAddressConfig>& destinations,
                                                 const OutputMediaFormat& format) {
    multi = std::make_shared<MultiDestinationTransport>(
        destinations, settings.system, format, orvex::TrafficClass::Audio,
        [&](const RemoteAddressConfig&) -> std::shared_ptr<IOutputTransport> {
          return ++builds == 1 ? first : rebuilt;
        },
        [&] { return MultiDestinationTransport::Clock::time_point{} + std::chrono::seconds(seconds.load()); });
    return multi;
  };
  OutboundStream stream(SendConfig(), settings, 1000, 18, 20, nullptr, factory);
  ASSERT_TRUE(WaitUntil([&] {
    return log.any("MultiDestinationTransport: 127.0.0.1:5004 send failed, retrying every 5s - socket closed");
  }));
  seconds += 5;
  ASSERT_TRUE(WaitUntil([&] {
    clock->Advance(1'000'000);
    return builds.load() == 2 && multi->WaitForRebuilds(std::chrono::milliseconds(1));
  }));
  ASSERT_TRUE(WaitUntil([&] {
    clock->Advance(1'000'000);
    return rebuilt->count() >= 3;
  }));
  EXPECT_TRUE(log.any("MultiDestinationTransport: 127.0.0.1:5004 recovered - rebuilt"));
  EXPECT_EQ(stream.transport(), multi);
  EXPECT_FALSE(stream.send_state().reconnecting);
  EXPECT_EQ(builds.load(), 2);
}

// A network source that lost three packets, sent by two streams: the one with
// concealment on sends the source's last real block again in their place, the
// other one silence.
TEST_F(OutboundFixture, ConcealmentRepeatsTheLastBlockOfASourceThatLostPackets) {
  StartClockAt(4'800'000);
  constexpr std::uint32_t kFirst = 4'800'000 / 48;  // the first packet's block
  const auto value = [](std::uint32_t block) { return 0.1f + static_cast<float>(block % 100) / 400.0f; };
  const auto lost = [&](std::uint32_t block) { return block >= kFirst + 5 && block < kFirst + 8; };
  AudioChannel* source = Source(12, 0);
  ASSERT_NE(source, nullptr);
  std::vector<float> samples(48);
  for (std::uint32_t b = kFirst - 100; b < kFirst + 100; ++b) {
    if (lost(b)) continue;
    std::fill(samples.begin(), samples.end(), value(b));
    source->set_buffer(b * 48, samples.data(), 48);
  }
  auto config = SendConfig(7, 1);
  auto plain = std::make_unique<OutboundStream>(config, settings, 1000, 18, 20,
                                                std::make_shared<CapturingOutputTransport>());
  config.packet_loss_concealment.enabled = true;
  auto concealing = Make(config);
  ASSERT_NE(concealing->source_concealment(), nullptr);
  EXPECT_EQ(plain->source_concealment(), nullptr);
  const auto plain_wire = std::dynamic_pointer_cast<CapturingOutputTransport>(plain->transport());
  for (OutboundStream* stream : {plain.get(), concealing.get()})
    ASSERT_TRUE(stream->add_channel(0, *source, 0.0f, Orvex::StreamActivator{}));
  ASSERT_TRUE(WaitUntil([&] { return wire->count() >= 1 && plain_wire->count() >= 1; }));
  for (int i = 0; i < 40; ++i) {
    clock->Advance(1'000'000);
    const std::size_t n = static_cast<std::size_t>(i) + 2;
    ASSERT_TRUE(WaitUntil([&] { return wire->count() >= n && plain_wire->count() >= n; })) << i;
  }
  struct Case {
    const char* what;
    std::shared_ptr<CapturingOutputTransport> wire;
    bool conceals;
  };
  for (const Case& c : {Case{"concealment on", wire, true}, Case{"concealment off", plain_wire, false}}) {
    int lost_blocks = 0;
    for (const auto& packet : c.wire->packets()) {
      const std::uint32_t block = (packet.timestamp - 864) / 48;
      if (block <= kFirst + 1 || block >= kFirst + 20) continue;  // first packets: routes not yet in place
      float want = value(block);
      if (lost(block)) {
        ++lost_blocks;
        want = c.conceals ? value(kFirst + 4) : 0.0f;
      }
      for (std::size_t f = 0; f < 48; ++f)
        ASSERT_NEAR(L24Sample(&packet.bytes[12 + 3 * f]), want, 1e-4) << c.what << " block " << block << " frame " << f;
    }
    EXPECT_EQ(lost_blocks, 3) << c.what;
  }
  EXPECT_EQ(concealing->source_concealment()->GetTotals().packets_concealed, 3u);
}

TEST_F(OutboundFixture, DestinationActivityReports) {
  StartClockAt(4'800'000);
  wire->live_state = orvex::kStatusConnecting;
  auto stream = Make(SendConfig());
  std::mutex reports_lock;
  std::vector<bool> reports;
  stream->set_destination_activity_callback([&](const RemoteAddressConfig& d, bool active) {
    EXPECT_EQ(d.port, 5004);
    std::lock_guard hold(reports_lock);
    reports.push_back(active);
  });
  auto seen = [&] {
    std::lock_guard hold(reports_lock);
    return reports;
  };
  std::size_t expected = 0;
  ASSERT_TRUE(WaitUntil([&] { return wire->count() >= 1; }));
  expected = wire->count();
  Step(300, 1'000'000, expected, 1);
  EXPECT_TRUE(seen().empty());  // connecting is not active
  wire->live_state = orvex::kStatusConnected;
  Step(100, 1'000'000, expected, 1);
  EXPECT_TRUE(seen().empty());  // the next report is due 250 ms after the last
  Step(160, 1'000'000, expected, 1);
  EXPECT_EQ(seen(), std::vector<bool>{true});
  wire->live_state = orvex::kStatusError;
  Step(260, 1'000'000, expected, 1);
  EXPECT_EQ(seen(), (std::vector<bool>{true, false}));
}

// A controller moves the destination of a stream whose destination was
// reported active: the old one, served no longer, is reported inactive, and
// the new one active once packets go to it.
TEST_F(OutboundFixture, AMovedDestinationIsReportedInactiveAndItsSuccessorActive) {
  StartClockAt(4'800'000);
  auto stream = Make(SendConfig(), 18, 20, [](const std::vector<RemoteAddressConfig>& destinations,
                                              const OutputMediaFormat&) -> std::shared_ptr<IOutputTransport> {
    return std::make_shared<CapturingOutputTransport>(destinations.front().ip_address + ":" +
                                                      std::to_string(destinations.front().port));
  });
  std::mutex reports_lock;
  std::vector<std::pair<std::uint16_t, bool>> reports;
  stream->set_destination_activity_callback([&](const RemoteAddressConfig& d, bool active) {
    std::lock_guard hold(reports_lock);
    reports.emplace_back(static_cast<std::uint16_t>(d.port), active);
  });
  using Reports = std::vector<std::pair<std::uint16_t, bool>>;
  auto seen = [&] {
    std::lock_guard hold(reports_lock);
    return reports;
  };
  ASSERT_TRUE(WaitUntil([&] {
    clock->Advance(1'000'000);
    return !seen().empty();
  }));
  EXPECT_EQ(seen(), (Reports{{5004, true}}));
  ASSERT_TRUE(stream->ChangeDestination("127.0.0.1", 6000));
  EXPECT_EQ(seen(), (Reports{{5004, true}, {5004, false}}));
  ASSERT_TRUE(WaitUntil([&] {
    clock->Advance(1'000'000);
    return seen().size() >= 3;
  }));
  EXPECT_EQ(seen(), (Reports{{5004, true}, {5004, false}, {6000, true}}));
}

// A stream made without a destination sends nowhere until a controller
// gives it one: the destination becomes its first, packets go there, and it
// is reported active.
TEST_F(OutboundFixture, AStreamWithoutADestinationTakesTheOneItIsGiven) {
  StartClockAt(4'800'000);
  auto config = SendConfig();
  config.remote_addresses.clear();
  std::mutex made_lock;
  std::shared_ptr<CapturingOutputTransport> made;
  auto stream = std::make_unique<OutboundStream>(
      config, settings, 1000, 18, 20, nullptr,
      [&](const std::vector<RemoteAddressConfig>& destinations,
          const OutputMediaFormat&) -> std::shared_ptr<IOutputTransport> {
        if (destinations.empty()) return nullptr;
        auto transport = std::make_shared<CapturingOutputTransport>(destinations.front().ip_address + ":" +
                                                                    std::to_string(destinations.front().port));
        std::lock_guard hold(made_lock);
        made = transport;
        return transport;
      });
  std::mutex reports_lock;
  std::vector<std::pair<std::uint16_t, bool>> reports;
  stream->set_destination_activity_callback([&](const RemoteAddressConfig& d, bool active) {
    std::lock_guard hold(reports_lock);
    reports.emplace_back(static_cast<std::uint16_t>(d.port), active);
  });
  const auto sent = [&]() -> std::size_t {
    std::lock_guard hold(made_lock);
    return made ? made->count() : 0;
  };
  const std::uint32_t periods = stream->send_state().processed_periods;
  clock->Advance(3'000'000);
  ASSERT_TRUE(WaitUntil([&] { return stream->send_state().processed_periods > periods; }));
  ASSERT_TRUE(stream->ChangeDestination("127.0.0.1", 6000));
  ASSERT_EQ(stream->session_info().destinations.size(), 1u);
  EXPECT_EQ(stream->session_info().destinations.front().ip_address, "127.0.0.1");
  EXPECT_EQ(stream->session_info().destinations.front().port, 6000);
  EXPECT_EQ(stream->session_info().destinations.front().transport_protocol, 1);
  EXPECT_TRUE(log.any("destination moved from nowhere to 127.0.0.1:6000"));
  ASSERT_TRUE(WaitUntil([&] {
    clock->Advance(1'000'000);
    std::lock_guard hold(reports_lock);
    return sent() >= 3 && !reports.empty();
  }));
  std::lock_guard hold(reports_lock);
  EXPECT_EQ(reports, (std::vector<std::pair<std::uint16_t, bool>>{{6000, true}}));
}

// A controller moving the first destination onto another of the stream's
// destinations is refused: the stream would send it every packet twice.
TEST_F(OutboundFixture, AMoveOntoAnotherOfItsDestinationsIsRefused) {
  StartClockAt(4'800'000);
  auto config = SendConfig();
  RemoteAddressConfig second = config.remote_addresses.front();
  second.port = 6002;
  config.remote_addresses.push_back(second);
  std::atomic<int> built{0};
  auto stream = Make(config, 18, 20, [&](const std::vector<RemoteAddressConfig>& destinations,
                                         const OutputMediaFormat&) -> std::shared_ptr<IOutputTransport> {
    ++built;
    return std::make_shared<CapturingOutputTransport>(destinations.front().ip_address + ":" +
                                                      std::to_string(destinations.front().port));
  });
  const int before = built.load();
  EXPECT_FALSE(stream->ChangeDestination("127.0.0.1", 6002));
  EXPECT_TRUE(log.any("not moved from 127.0.0.1:5004 to 127.0.0.1:6002, destinations 1 and 2 are one endpoint"));
  ASSERT_EQ(stream->session_info().destinations.size(), 2u);
  EXPECT_EQ(stream->session_info().destinations.front().port, 5004);
  EXPECT_EQ(built.load(), before);
  EXPECT_TRUE(stream->ChangeDestination("127.0.0.1", 6004));
  EXPECT_EQ(stream->session_info().destinations.front().port, 6004);
}

TEST_F(OutboundFixture, LiveStatusWithoutATransportIsNotRunning) {
  StartClockAt(4'800'000);
  auto config = SendConfig();
  config.remote_addresses.clear();
  OutboundStream stream(config, settings, 1000, 18, 20, nullptr);
  EXPECT_TRUE(log.any("CreateTransportFromRemoteAddresses: no remote addresses, returning null"));
  EXPECT_TRUE(log.any("OutboundStream[7]: Created null transport for 0 destination(s)"));
  const auto status = stream.GetDestinationLiveStatus(RemoteAddressConfig{});
  EXPECT_EQ(status.status, orvex::kStatusNotRunning);
  EXPECT_EQ(status.packets_sent, 0u);
}

TEST_F(OutboundFixture, ConstructionChecksDestinations) {
  StartClockAt(4'800'000);
  auto config = SendConfig(9, 16);
  config.encryption_method = 1;
  RemoteAddressConfig srt;
  srt.ip_address = "10.0.0.2";
  srt.port = 9000;
  srt.transport_protocol = 6;
  srt.srt_settings.fec.cols = 10;
  srt.srt_settings.fec.rows = 5;
  srt.srt_settings.latency_ms = 20;
  config.remote_addresses.push_back(srt);
  config.packet_loss_concealment.enabled = true;
  config.packet_loss_concealment.fade_after_lost_packets = 0;
  auto stream = Make(config);
  const auto& d = stream->session_info().destinations;
  ASSERT_EQ(d.size(), 2u);
  EXPECT_FALSE(d[0].send_clock_identity);
  EXPECT_TRUE(d[1].send_clock_identity);
  EXPECT_EQ(d[0].security.method, 2);  // ML-KEM
  EXPECT_TRUE(log.any("packets are 2316 bytes but SRT to 10.0.0.2:9000 carries at most 1316 bytes"));
  EXPECT_TRUE(log.any("has latency_ms 20 but FEC (cols 10, rows 5) needs 42 packets, about 42 ms"));
  EXPECT_TRUE(log.any("OutboundStream[9]: packet loss concealment needs at least 1 lost packet before fading, sending without it"));
}

// ---------------------------------------------------------------- push mode

TEST_F(OutboundFixture, PushModeCutsPacketsAndDropsDiscontinuities) {
  StartClockAt(4'800'000);
  auto config = SendConfig(7, 2);
  config.push = true;
  auto stream = Make(config);
  EXPECT_EQ(stream->get_levels(), std::vector<float>(2, -72.0f));  // nothing pushed yet
  std::vector<float> frames(120 * 2, 0.25f);
  stream->PushFrames(frames.data(), 120, 1000);  // 2.5 packets
  ASSERT_TRUE(WaitUntil([&] { return wire->count() == 2; }));
  stream->PushFrames(frames.data(), 24, 1120);  // completes the third at 1096
  ASSERT_TRUE(WaitUntil([&] { return wire->count() == 3; }));
  auto packets = wire->packets();
  EXPECT_EQ(packets[0].timestamp, 1000u);
  EXPECT_EQ(packets[1].timestamp, 1048u);
  EXPECT_EQ(packets[2].timestamp, 1096u);
  EXPECT_NEAR(stream->get_levels()[0], 20 * std::log10(0.25f), 0.1);
  // A discontinuity discards the staged half packet.
  stream->PushFrames(frames.data(), 24, 2000);
  stream->PushFrames(frames.data(), 48, 5000);
  ASSERT_TRUE(WaitUntil([&] { return wire->count() == 4; }));
  EXPECT_EQ(wire->packets().back().timestamp, 5000u);
  // Pushing nothing, or into a stream that is not in push mode, queues nothing.
  stream->PushFrames(nullptr, 48, 6000);
  stream->PushFrames(frames.data(), 0, 6000);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(wire->count(), 4u);
  // Levels come from the pushed frames while they come; once the producer
  // has pushed nothing for longer than a channel stays active, they are silent.
  clock->Advance(400'000'000);
  EXPECT_NEAR(stream->get_levels()[0], 20 * std::log10(0.25f), 0.1);
  clock->Advance(100'000'000);
  EXPECT_EQ(stream->get_levels(), std::vector<float>(2, -72.0f));
}

TEST_F(OutboundFixture, PushRingHoldsAtMost127Packets) {
  StartClockAt(4'800'000);
  auto config = SendConfig(7, 1);
  config.push = true;
  auto stream = Make(config);
  std::vector<float> frames(48, 0.1f);
  wire->Hold();
  stream->PushFrames(frames.data(), 48, 0);  // the push thread takes it and waits in the send
  ASSERT_TRUE(WaitUntil([&] { return wire->entered() == 1; }));
  for (std::uint32_t i = 1; i <= 127; ++i) stream->PushFrames(frames.data(), 48, i * 48);
  wire->Release();
  ASSERT_TRUE(WaitUntil([&] { return wire->count() == 127; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto packets = wire->packets();
  ASSERT_EQ(packets.size(), 127u);  // the 128th in a row was lost
  EXPECT_EQ(packets.back().timestamp, 126u * 48);
}

// Two Opus streams of one tone whose records ask for 16 and 128 kbit/s, each
// received on loopback by a plain UDP socket: their packets are about as large
// as their bitrates make them (20 ms at 16 kbit/s is 40 bytes); a record
// without settings keeps the encoder's own choice.
TEST(OutboundOpus, TheRecordsBitrateSetsThePacketSizes) {
  CapturingLogSink log;
  auto settings = *orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(),
                                                  orvex::WebPanelConfigData::defaults(),
                                                  orvex::IntrameshConfigData::defaults());
  auto pool = std::make_shared<AudioChannelManager>(nullptr);
  ToneChannelConfig tone_config;
  tone_config.frequency = 997;
  tone_config.gain = -6;
  ToneChannel tone(tone_config, 21, 1000, 20, pool, settings.audioTuning);
  ASSERT_TRUE(tone.started());

  struct Receiver {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int port = 0;
    Receiver() {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t length = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
      port = ntohs(a.sin_port);
    }
    ~Receiver() { ::close(fd); }
    // The mean payload of the packets queued so far, the first ten left out
    // (the encoder settles).
    double MeanPayload(std::size_t& count) const {
      std::uint8_t packet[2048];
      std::size_t total = 0;
      count = 0;
      for (ssize_t got; (got = ::recv(fd, packet, sizeof packet, MSG_DONTWAIT)) >= 12;) {
        if (++count > 10) total += static_cast<std::size_t>(got - 12);
      }
      return count > 10 ? static_cast<double>(total) / static_cast<double>(count - 10) : 0;
    }
  };
  struct Case {
    std::optional<std::int32_t> bitrate;
    double low, high;  // payload bytes per 20 ms packet
  };
  // Around the bitrate's own size (the encoder's rate control varies it).
  const Case cases[] = {{16000, 20, 60}, {128000, 200, 400}, {std::nullopt, 0, 1e9}};
  std::vector<std::unique_ptr<Receiver>> receivers;
  std::vector<std::shared_ptr<UdpOutputTransport>> transports;
  std::vector<std::unique_ptr<OutboundStream>> streams;
  for (const Case& c : cases) {
    receivers.push_back(std::make_unique<Receiver>());
    OutboundAudioStreamConfig config = SendConfig(static_cast<std::uint32_t>(30 + streams.size()), 1, 48000, 256,
                                                  kPacketTime20ms);
    config.remote_addresses[0].port = receivers.back()->port;
    if (c.bitrate) {
      OpusEncoderSettings opus;
      opus.bitrate = *c.bitrate;
      config.opus_settings = opus;
    }
    transports.push_back(std::make_shared<UdpOutputTransport>(config.remote_addresses, 8, 46));
    ASSERT_TRUE(transports.back()->IsReady()) << transports.back()->GetLastError();
    streams.push_back(std::make_unique<OutboundStream>(config, settings, 1000, 40, 20, transports.back()));
    ASSERT_TRUE(streams.back()->add_channel(0, *tone.audio_channel(), 0.0f, Orvex::StreamActivator::System(0, 0)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  streams.clear();

  std::vector<double> means;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::size_t count = 0;
    means.push_back(receivers[i]->MeanPayload(count));
    ASSERT_GE(count, 30u) << "stream " << i;
    EXPECT_GE(means.back(), cases[i].low) << "stream " << i;
    EXPECT_LE(means.back(), cases[i].high) << "stream " << i;
  }
  EXPECT_GT(means[1], 4 * means[0]) << "eight times the bitrate";
  std::printf("mean Opus payload per 20 ms packet: %.1f bytes at 16 kbit/s, %.1f at 128 kbit/s, %.1f automatic\n",
              means[0], means[1], means[2]);
}

// A controller moves the stream's destination while it runs: the new sender
// is built by the caller and taken by the sending thread at its next packet,
// the sequence running on; a rebuild under way for the old destination is
// waited for and its result never installed.
TEST_F(OutboundFixture, AMovedDestinationIsTakenAtTheNextPacketAndOutlastsARebuild) {
  StartClockAt(4'800'000);
  std::mutex made_lock;
  std::vector<std::pair<std::string, std::shared_ptr<CapturingOutputTransport>>> made;
  std::promise<void> rebuild_may_finish;
  std::shared_future<void> may_finish = rebuild_may_finish.get_future().share();
  std::atomic<bool> hold_rebuilds{false};
  auto stream = Make(SendConfig(), 18, 20, [&](const std::vector<RemoteAddressConfig>& destinations,
                                               const OutputMediaFormat&) -> std::shared_ptr<IOutputTransport> {
    const std::string where = destinations.front().ip_address + ":" + std::to_string(destinations.front().port);
    auto transport = std::make_shared<CapturingOutputTransport>(where);
    {
      std::lock_guard hold(made_lock);
      made.emplace_back(where, transport);
    }
    if (hold_rebuilds.load() && where == "127.0.0.1:6000") may_finish.wait();
    return transport;
  });
  const auto built = [&](const std::string& where) -> std::shared_ptr<CapturingOutputTransport> {
    std::lock_guard hold(made_lock);
    for (const auto& [name, transport] : made)
      if (name == where) return transport;
    return nullptr;
  };
  ASSERT_TRUE(WaitUntil([&] { return wire->count() >= 1; }));

  ASSERT_TRUE(stream->ChangeDestination("127.0.0.1", 6000));
  EXPECT_EQ(stream->session_info().destinations.front().port, 6000);
  ASSERT_TRUE(built("127.0.0.1:6000"));
  ASSERT_TRUE(WaitUntil([&] {
    clock->Advance(1'000'000);
    return built("127.0.0.1:6000")->count() >= 3;
  }));
  const std::size_t on_the_old = wire->count();
  const std::uint16_t last_old = wire->packets().back().sequence;
  EXPECT_EQ(built("127.0.0.1:6000")->packets().front().sequence, static_cast<std::uint16_t>(last_old + 1));
  clock->Advance(5'000'000);
  ASSERT_TRUE(WaitUntil([&] { return built("127.0.0.1:6000")->count() >= 8; }));
  EXPECT_EQ(wire->count(), on_the_old);
  EXPECT_TRUE(log.any("destination moved from 127.0.0.1:5004 to 127.0.0.1:6000"));
  // The same destination changes nothing and builds nothing.
  ASSERT_TRUE(stream->ChangeDestination("127.0.0.1", 6000));
  const auto made_count = [&] {
    std::lock_guard hold(made_lock);
    return made.size();
  };
  EXPECT_EQ(made_count(), 1u);

  // The sender fails; after 5 s its rebuild (for 127.0.0.1:6000) is held.
  hold_rebuilds.store(true);
  built("127.0.0.1:6000")->send_ok = false;
  clock->Advance(1'000'000);
  ASSERT_TRUE(WaitUntil([&] { return log.any("Connection lost, will retry every 5s"); }));
  for (int i = 0; i < 6 && made_count() < 2; ++i) {
    const std::uint32_t periods = stream->send_state().processed_periods;
    clock->Advance(1'000'000'000);
    ASSERT_TRUE(WaitUntil([&] { return stream->send_state().processed_periods > periods; }));
  }
  ASSERT_TRUE(WaitUntil([&] { return made_count() == 2; }));
  auto moving = std::async(std::launch::async, [&] { return stream->ChangeDestination("127.0.0.1", 7000); });
  EXPECT_EQ(moving.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  rebuild_may_finish.set_value();
  ASSERT_EQ(moving.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(moving.get());
  ASSERT_TRUE(built("127.0.0.1:7000"));
  ASSERT_TRUE(WaitUntil([&] {
    clock->Advance(1'000'000);
    return built("127.0.0.1:7000")->count() >= 3;
  }));
  EXPECT_EQ(stream->transport(), built("127.0.0.1:7000"));
  // The stale rebuild was never sent through.
  std::lock_guard hold(made_lock);
  EXPECT_EQ(made[1].second->send_calls(), 0u);
}

}  // namespace
