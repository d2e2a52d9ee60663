// The packet forwarding stream on an injected clock with a capturing output
// transport: the packet-time rule, the buffer's order (also across the 32-bit
// wrap), de-duplication of redundant legs, id offsets past the end, the span
// and count limits and trimming (also at the longest buffer), the dead-link
// timeout with its pauses, the arrival-gap alarms, the concealment problems,
// concealment filling a gap (also while a subscriber holds the event store),
// a retimed source stepped back under a second playing again once its offset
// is learnt, and a destination's answer relayed back to the source over real
// loopback sockets.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "forwarding/PacketForwardingStream.h"
#include "events/SystemEventManager.h"
#include "config/EngineConfigs.h"
#include "support/CapturingLogSink.h"
#include "support/CapturingOutputTransport.h"
#include "support/FreePort.h"
#include "support/HeldEventStore.h"
#include "support/LoopbackUdp.h"
#include "support/RtpPacket.h"
#include "support/UdpPacketCapture.h"
#include "support/WaitUntil.h"
#include "timing/FakePtpClockSource.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"

namespace packet_forwarding_stream_test {

using orvex::testing::CapturingOutputTransport;
using orvex::testing::MakeRtpPacket;
using orvex::testing::RtpPacketFields;
using orvex::testing::WaitUntil;
using namespace std::chrono_literals;

constexpr std::int64_t kMs = 1'000'000;

std::vector<std::uint8_t> Packet(std::uint16_t sequence, std::uint32_t timestamp, std::size_t payload = 288) {
  RtpPacketFields fields;
  fields.sequence = sequence;
  fields.timestamp = timestamp;
  return MakeRtpPacket(fields, std::vector<std::uint8_t>(payload, static_cast<std::uint8_t>(sequence)));
}

std::uint32_t TimestampOf(const std::vector<std::uint8_t>& p) {
  return (std::uint32_t{p[4]} << 24) | (std::uint32_t{p[5]} << 16) | (std::uint32_t{p[6]} << 8) | p[7];
}

class PacketForwardingStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto settings = orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(),
                                                   orvex::WebPanelConfigData::defaults(),
                                                   orvex::IntrameshConfigData::defaults());
    ASSERT_TRUE(settings);
    configs_ = std::make_unique<orvex::EngineConfigs>(std::move(*settings));
  }

  static PacketForwardingStreamConfig Config(std::int32_t buffer_ms, std::vector<std::uint32_t> id_bytes = {}) {
    PacketForwardingStreamConfig c;
    c.session_id = 7;
    c.source_address.ip_address = "127.0.0.1";
    c.source_address.port = 5004;
    c.buffer_milliseconds = buffer_ms;
    c.id_bytes = std::move(id_bytes);
    c.sample_rate = 48000;
    c.packet_time = 3;
    c.kind = 1;
    c.number_of_channels = 2;
    return c;
  }

  std::unique_ptr<PacketForwardingStream> Make(const PacketForwardingStreamConfig& config, int jitter_ms = 0) {
    return std::make_unique<PacketForwardingStream>(config, *configs_, jitter_ms, 0, nullptr, transport_);
  }

  static void Feed(PacketForwardingStream& stream, std::vector<std::uint8_t> packet) {
    stream.ProcessPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
  }

  std::vector<std::uint32_t> SentTimestamps() const {
    std::vector<std::uint32_t> out;
    for (const auto& p : transport_->packets()) out.push_back(TimestampOf(p.bytes));
    return out;
  }

  orvex::testing::CapturingLogSink log_;
  orvex::FakePtpClockSource clock_;
  std::unique_ptr<orvex::EngineConfigs> configs_;
  std::shared_ptr<CapturingOutputTransport> transport_ = std::make_shared<CapturingOutputTransport>();
};

TEST(FramesPerPacketFromPacketTime, FollowsThePacketTimeRule) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t packet_time;
    std::uint32_t custom_us;
    std::uint32_t frames;
  };
  const Case cases[] = {
      {48000, 1, 0, 6},      {48000, 2, 0, 12},       {48000, 3, 0, 48},       {48000, 4, 0, 192},
      {48000, 5, 0, 480},    {48000, 6, 0, 960},      {44100, 3, 0, 44},       {48000, 7, 125, 6},
      {48000, 7, 10, 0},     {48000, 7, 10000, 480},  {48000, 7, 10010, 480},  {48000, 7, 10011, 481},
      {48000, 7, 0, 0},      {48000, 0, 0, 0},        {48000, 8, 0, 0},        {0, 3, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FramesPerPacketFromPacketTime(c.rate, c.packet_time, c.custom_us), c.frames)
        << c.rate << " Hz, packet time " << c.packet_time << ", " << c.custom_us << " us";
}

TEST(PacketForwardingStreamLimits, SpanAndArrivalGapAlarm) {
  EXPECT_EQ(PacketForwardingStream::SpanLimitTicks(48000, 20, false), 9600);
  EXPECT_EQ(PacketForwardingStream::SpanLimitTicks(48000, 100, false), 19200);
  EXPECT_EQ(PacketForwardingStream::SpanLimitTicks(48000, 100, true), 52800);
  EXPECT_EQ(PacketForwardingStream::SpanLimitTicks(0, 100, true), 0);
  EXPECT_EQ(PacketForwardingStream::ArrivalGapAlarmUs(48000, 48), 50000);
  EXPECT_EQ(PacketForwardingStream::ArrivalGapAlarmUs(48000, 0), 5000);
  EXPECT_EQ(PacketForwardingStream::ArrivalGapAlarmUs(0, 48), 5000);
}

// A buffer beyond the longest counts as the longest, so that the span a
// retimed stream keeps fits the 2^31 ticks of serial-number comparison even
// at the highest rate, and the packets it counts stay bounded.
TEST(PacketForwardingStreamLimits, TheLongestBufferBoundsTheSpanAndTheCount) {
  constexpr std::int32_t kLongest = PacketForwardingStreamConfig::kMaxBufferMilliseconds;
  constexpr std::int32_t kBeyond = std::numeric_limits<std::int32_t>::max();
  struct Case {
    std::int32_t configured;
    std::int32_t length_ms;
    std::string problem;
  };
  const Case cases[] = {
      {-20, 0, ""},
      {0, 0, ""},
      {kLongest, kLongest, ""},
      {kLongest + 1, kLongest,
       "buffer_milliseconds 10001 is beyond the longest buffer a forwarding stream holds, 10000 ms"},
      {kBeyond, kLongest,
       "buffer_milliseconds 2147483647 is beyond the longest buffer a forwarding stream holds, 10000 ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PacketForwardingStream::BufferLengthMs(c.configured), c.length_ms) << c.configured;
    PacketForwardingStreamConfig config;
    config.buffer_milliseconds = c.configured;
    EXPECT_EQ(PacketForwardingStream::BufferProblem(config), c.problem) << c.configured;
  }
  EXPECT_EQ(kLongest, 10000);
  // Four buffer lengths, 40 s, at 384 kHz: far inside 2^31 ticks.
  EXPECT_EQ(PacketForwardingStream::SpanLimitTicks(384000, kLongest, true), 15'360'000);
  EXPECT_EQ(PacketForwardingStream::SpanLimitTicks(384000, kBeyond, true), 15'360'000);
  // Two 1 ms packets per millisecond of that span at 48 kHz.
  EXPECT_EQ(PacketForwardingStream::QueueCountLimit(48000, kLongest, true, 48), 80'000u);
  EXPECT_EQ(PacketForwardingStream::QueueCountLimit(48000, kBeyond, true, 48), 80'000u);
  constexpr std::size_t kDefaultCount = PacketForwardingStream::kQueueCountLimit;
  EXPECT_EQ(PacketForwardingStream::QueueCountLimit(48000, kBeyond, false, 48), kDefaultCount);
  EXPECT_EQ(PacketForwardingStream::QueueCountLimit(48000, 20, true, 48), kDefaultCount);
  EXPECT_EQ(PacketForwardingStream::QueueCountLimit(48000, kBeyond, true, 0), kDefaultCount);
}

// A stream given a longer buffer than it can hold runs with the longest and
// trims what lies beyond four of its lengths, as with any other buffer.
TEST_F(PacketForwardingStreamTest, ABufferBeyondTheLongestIsHeldAtTheLongestAndStillTrimmed) {
  auto stream = Make(Config(std::numeric_limits<std::int32_t>::max()));
  EXPECT_EQ(stream->buffer_milliseconds(), PacketForwardingStreamConfig::kMaxBufferMilliseconds);
  EXPECT_EQ(stream->BufferTicks(), 480'000);
  Feed(*stream, Packet(1, 0));
  Feed(*stream, Packet(2, 1'920'000));  // 40 s of 48 kHz ahead: the span, kept
  EXPECT_EQ(stream->GetStats().buffer_overflows, 0u);
  Feed(*stream, Packet(3, 1'920'001));  // one tick beyond it: the oldest goes
  EXPECT_EQ(stream->GetStats().buffer_overflows, 1u);
}

TEST_F(PacketForwardingStreamTest, WithoutBufferEachPacketGoesOutAtOnceAndCopiesAreKept) {
  auto stream = Make(Config(0, {2, 3}));
  EXPECT_FALSE(stream->buffer_thread_running());
  Feed(*stream, Packet(1, 100));
  Feed(*stream, Packet(1, 100));
  EXPECT_EQ(SentTimestamps(), (std::vector<std::uint32_t>{100, 100}));
}

TEST_F(PacketForwardingStreamTest, BufferReleasesInTimestampOrderAlsoAcrossTheWrap) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> arriving;
    std::vector<std::uint32_t> leaving;
  };
  const Case cases[] = {
      {"100, 300, 200", {100, 300, 200}, {100, 200, 300}},
      {"across the wrap", {0xFFFFFF00u, 0x100u, 0xFFFFFF80u, 0x20u}, {0xFFFFFF00u, 0xFFFFFF80u, 0x20u, 0x100u}},
  };
  for (const auto& c : cases) {
    transport_ = std::make_shared<CapturingOutputTransport>();
    auto stream = Make(Config(20));
    ASSERT_TRUE(stream->buffer_thread_running());
    std::uint16_t sequence = 1;
    for (const auto ts : c.arriving) Feed(*stream, Packet(sequence++, ts));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(transport_->count(), 0u) << c.name << ": nothing is due before the buffer length";
    clock_.Advance(25 * kMs);
    ASSERT_TRUE(WaitUntil([&] { return transport_->count() == c.leaving.size(); })) << c.name;
    EXPECT_EQ(SentTimestamps(), c.leaving) << c.name;
  }
}

TEST_F(PacketForwardingStreamTest, RedundantLegsLeaveOnceWhileTheFirstCopyIsQueued) {
  auto stream = Make(Config(20, {2, 3}));
  for (std::uint16_t s = 1; s <= 4; ++s) {
    Feed(*stream, Packet(s, s * 48u));  // leg A
    Feed(*stream, Packet(s, s * 48u));  // leg B, same packet
  }
  clock_.Advance(25 * kMs);
  ASSERT_TRUE(WaitUntil([&] { return transport_->count() == 4; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(SentTimestamps(), (std::vector<std::uint32_t>{48, 96, 144, 192}));
  // A copy that arrives after the first one left is forwarded again.
  Feed(*stream, Packet(4, 192));
  clock_.Advance(25 * kMs);
  ASSERT_TRUE(WaitUntil([&] { return transport_->count() == 5; }));
}

TEST_F(PacketForwardingStreamTest, AnIdOffsetPastTheEndEndsTheId) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> id_bytes;
    std::size_t forwarded;  // of two short packets with sequence numbers 1 and 2
  };
  // The packets are 12 + 4 bytes long.
  const Case cases[] = {
      {"sequence bytes", {2, 3}, 2},
      {"an offset past the end first: every id is 0", {40, 3}, 1},
      {"an offset past the end last: the sequence decides", {2, 3, 40}, 2},
      {"only the high sequence byte (equal)", {2, 40, 3}, 1},
  };
  for (const auto& c : cases) {
    transport_ = std::make_shared<CapturingOutputTransport>();
    auto stream = Make(Config(20, c.id_bytes));
    Feed(*stream, Packet(1, 48, 4));
    Feed(*stream, Packet(2, 96, 4));
    clock_.Advance(25 * kMs);
    ASSERT_TRUE(WaitUntil([&] { return transport_->count() == c.forwarded; })) << c.name;
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(transport_->count(), c.forwarded) << c.name;
  }
}

TEST_F(PacketForwardingStreamTest, TrimmingDropsTheOldestBeyondTheSpanButNeverTheLast) {
  auto stream = Make(Config(20));
  Feed(*stream, Packet(1, 0));
  Feed(*stream, Packet(2, 5000));
  EXPECT_EQ(stream->GetStats().buffer_overflows, 0u);
  Feed(*stream, Packet(3, 9601));  // 9601 ticks after the front: beyond 9600
  EXPECT_EQ(stream->GetStats().buffer_overflows, 1u);
  Feed(*stream, Packet(4, 500000));  // far ahead: everything before it goes, it stays
  EXPECT_EQ(stream->GetStats().buffer_overflows, 3u);
  clock_.Advance(25 * kMs);
  ASSERT_TRUE(WaitUntil([&] { return transport_->count() == 1; }));
  EXPECT_EQ(SentTimestamps(), (std::vector<std::uint32_t>{500000}));
}

TEST_F(PacketForwardingStreamTest, DeadLinkTimeoutFollowsTheInboundJitter) {
  const std::pair<int, std::int64_t> cases[] = {{0, 2000}, {500, 2000}, {2000, 2000}, {5000, 5000}};
  for (const auto& [jitter, timeout] : cases) EXPECT_EQ(Make(Config(0), jitter)->dead_link_timeout_ms(), timeout) << jitter;
}

TEST_F(PacketForwardingStreamTest, APauseBeyondTheTimeoutKillsTheLinkAndTheNextPacketRevivesIt) {
  auto stream = Make(Config(0));
  Feed(*stream, Packet(1, 48));
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(1900 * kMs);
    std::this_thread::sleep_for(250ms);  // the dead-link thread looks every 100 ms
    EXPECT_FALSE(stream->dead()) << "a 1.9 s pause is within the 2000 ms timeout";
    Feed(*stream, Packet(static_cast<std::uint16_t>(2 + i), 96));
  }
  clock_.Advance(2100 * kMs);
  ASSERT_TRUE(WaitUntil([&] { return stream->dead(); })) << "a 2.1 s pause goes beyond it";
  EXPECT_TRUE(WaitUntil([&] { return log_.any("Link marked dead (no packet for 2100 ms, threshold=2000 ms)"); }));
  Feed(*stream, Packet(9, 144));
  EXPECT_FALSE(stream->dead());
  EXPECT_EQ(log_.matching("Link was dead, reviving on new packet (was dead for 2100 ms)").size(), 1u);
}

TEST(PacketLossConcealmentProblem, NamesTheFirstProblem) {
  const auto base = [] {
    PacketForwardingStreamConfig c;
    c.update_media_clock_on_send = true;
    c.sample_rate = 48000;
    c.packet_time = 3;
    c.packet_loss_concealment.enabled = true;
    c.packet_loss_concealment.codec = 2;
    c.packet_loss_concealment.number_of_channels = 2;
    return c;
  };
  struct Case {
    std::function<void(PacketForwardingStreamConfig&)> change;
    std::string problem;
  };
  const Case cases[] = {
      {[](auto&) {}, ""},
      {[](auto& c) { c.packet_loss_concealment.enabled = false; c.sample_rate = 0; }, ""},
      {[](auto& c) { c.update_media_clock_on_send = false; }, "packet loss concealment needs update_media_clock_on_send"},
      {[](auto& c) { c.sample_rate = 0; }, "packet loss concealment needs the sample rate"},
      {[](auto& c) { c.packet_time = 0; }, "packet loss concealment needs the packet time"},
      {[](auto& c) { c.packet_loss_concealment.codec = 3; }, "packet loss concealment needs the codec, L16 or L24"},
      {[](auto& c) { c.packet_loss_concealment.number_of_channels = 0; },
       "packet loss concealment needs the number of channels"},
      {[](auto& c) { c.packet_loss_concealment.number_of_channels = 257; },
       "packet loss concealment needs the number of channels"},
      {[](auto& c) { c.packet_loss_concealment.fade_after_lost_packets = 0; },
       "packet loss concealment needs at least 1 lost packet before fading"},
      {[](auto& c) { c.packet_loss_concealment.ltc_enabled = true; }, "the LTC channel must be one of the stream's channels"},
      {[](auto& c) {
         c.packet_loss_concealment.ltc_enabled = true;
         c.packet_loss_concealment.ltc_channel = 3;
       },
       "the LTC channel must be one of the stream's channels"},
      {[](auto& c) {
         c.packet_loss_concealment.ltc_enabled = true;
         c.packet_loss_concealment.ltc_channel = 2;
       },
       ""},
  };
  for (const auto& c : cases) {
    auto config = base();
    c.change(config);
    EXPECT_EQ(PacketForwardingStream::PacketLossConcealmentProblem(config), c.problem) << c.problem;
  }
}

TEST_F(PacketForwardingStreamTest, ConcealmentOnAnUnretimedSourceNeedsABuffer) {
  auto config = Config(0);
  config.update_media_clock_on_send = true;  // a UDP source on AUTO is common PTP: no retiming
  config.packet_loss_concealment = {true, 2, 2, 4, 8, 20, false, 0};
  EXPECT_FALSE(Make(config)->has_concealer());
  EXPECT_EQ(log_.matching("packet loss concealment on a source that isn't retimed needs a buffer longer than the "
                          "network latency, forwarding without it")
                .size(),
            1u);
  config.buffer_milliseconds = 5;
  EXPECT_TRUE(Make(config)->has_concealer());
}

TEST_F(PacketForwardingStreamTest, ConcealmentFillsAGapAndFadesOutWithItsCondition) {
  // A common-PTP source with a 5 ms buffer: slots are due when the PTP media
  // clock passes timestamp + 240 ticks.
  auto config = Config(5);
  config.update_media_clock_on_send = true;
  config.packet_loss_concealment = {true, 2, 2, 4, 8, 20, false, 0};
  auto stream = Make(config);
  ASSERT_TRUE(stream->has_concealer());
  const std::uint32_t base = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), 48000);
  for (std::uint16_t s = 0; s < 3; ++s) Feed(*stream, Packet(s, base + s * 48u));
  // 20 ms later the three packets and thirteen missing slots are due.
  clock_.Advance(20 * kMs);
  ASSERT_TRUE(WaitUntil([&] { return transport_->count() >= 8; }));
  const auto sent = SentTimestamps();
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], base + 48u * i) << i;
  const auto stats = stream->GetStats();
  EXPECT_GE(stats.packets_concealed, 4u);
  EXPECT_EQ(stats.concealment_fades, 1u);
  // The buffer thread hands the condition over; it reaches the store within a drain interval.
  EXPECT_TRUE(WaitUntil([] { return SystemEventManager::Instance().IsActive("forwarding/7/concealment"); }));
  stream.reset();
  EXPECT_FALSE(SystemEventManager::Instance().IsActive("forwarding/7/concealment"))
      << "the stream clears its condition when it goes";
}

// A retimed source whose clock steps back by less than a second (a PTP step):
// its packets all sit the step behind the release schedule and are concealed
// as late, "audio faded out" is raised, until the retimer has learnt the new
// offset; then the schedule waits out the step, the packets are on time
// again, concealment stops and the condition clears.
TEST_F(PacketForwardingStreamTest, ARetimedSourceSteppedBackUnderASecondPlaysAgainOnceTheOffsetIsLearnt) {
  for (const std::uint32_t step_ms : {20u, 900u}) {
    SCOPED_TRACE(step_ms);
    PtpWorker ptp{nullptr, false};
    ptp.Start("", 0, 100, true, 8, static_cast<std::uint16_t>(orvex::testing::FreePort(SOCK_DGRAM)), false);
    auto config = Config(0);
    config.session_id = 8;
    config.update_media_clock_on_send = true;
    config.source_address.clock_reference = 2;  // independent: retimed
    config.packet_loss_concealment = {true, 2, 2, 4, 8, 20, false, 0};
    auto stream = Make(config);
    ASSERT_TRUE(stream->has_concealer());
    std::uint32_t base = 0x5A5A0000u;
    std::uint16_t seq = 0;
    const auto send_for = [&](std::int64_t ms) {
      for (std::int64_t i = 0; i < ms; ++i, ++seq) {
        const PtpTime now = PtpWorker::GetPtpTime();
        Feed(*stream, Packet(seq, orvex::MediaClockIndex(PtpTime{now.seconds, now.nanoseconds - 2 * kMs}, 48000) +
                                      base));
        clock_.Advance(kMs);
        // Once calibrated, the buffer thread (on its own wake interval, up to
        // 64 slots a wake) gets time to release what became due.
        if (i % 32 == 31 && stream->GetStats().media_clock_offset_ticks) std::this_thread::sleep_for(1ms);
      }
    };
    send_for(12'500);
    const auto before = stream->GetStats();
    ASSERT_TRUE(before.media_clock_offset_ticks) << "the source never calibrated";
    EXPECT_EQ(before.packets_concealed, 0u);
    base -= step_ms * 48u;
    send_for(2'000);
    EXPECT_TRUE(WaitUntil([] { return SystemEventManager::Instance().IsActive("forwarding/8/concealment"); }));
    send_for(10'000);
    const auto settled = stream->GetStats();
    ASSERT_NE(settled.media_clock_offset_ticks, before.media_clock_offset_ticks) << "the retimer kept its offset";
    send_for(2'000);
    const auto stats = stream->GetStats();
    EXPECT_EQ(stats.packets_concealed, settled.packets_concealed) << "still concealing 12 s after the step";
    EXPECT_FALSE(stats.concealment_muted);
    EXPECT_TRUE(WaitUntil([] { return !SystemEventManager::Instance().IsActive("forwarding/8/concealment"); }));
    stream.reset();
    ptp.Stop();
  }
}

// A subscriber of the event store that blocks (holding the store's mutex)
// does not hold up the buffer thread: the fade-out's condition waits in the
// stream's hand-off while the concealed slots keep leaving.
TEST_F(PacketForwardingStreamTest, TheBufferThreadFadesOutWhileTheEventStoreIsHeld) {
  auto& store = SystemEventManager::Instance();
  store.ResetForTesting();
  orvex::testing::HeldEventStore held;
  ASSERT_TRUE(held.held());

  auto config = Config(5);
  config.update_media_clock_on_send = true;
  config.packet_loss_concealment = {true, 2, 2, 4, 8, 20, false, 0};
  auto stream = Make(config);
  const std::uint32_t base = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), 48000);
  for (std::uint16_t s = 0; s < 3; ++s) Feed(*stream, Packet(s, base + s * 48u));
  clock_.Advance(20 * kMs);
  // Three packets and thirteen concealed slots, the fade-out among them.
  const bool forwarded = WaitUntil([&] { return transport_->count() >= 16; }, 10s);
  const std::size_t count = transport_->count();
  held.Release();
  ASSERT_TRUE(forwarded) << "the buffer thread stopped after " << count << " packets";
  EXPECT_EQ(stream->GetStats().concealment_fades, 1u);
  EXPECT_TRUE(WaitUntil([&] { return store.IsActive("forwarding/7/concealment"); }));
  stream.reset();
  EXPECT_FALSE(store.IsActive("forwarding/7/concealment"));
}

TEST_F(PacketForwardingStreamTest, WhatADestinationAnswersGoesBackToTheSource) {
  // The destination is a plain loopback socket that answers the sender it
  // got the packet from; the source is a test receiver on the source port.
  orvex::testing::UdpPacketCapture source;
  const int destination_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int destination_port = orvex::testing::BindLoopbackUdp(destination_fd, std::chrono::seconds(5));
  auto config = Config(0);
  config.source_address.port = source.port();
  RemoteAddressConfig destination;
  destination.ip_address = "127.0.0.1";
  destination.port = destination_port;
  destination.transport_protocol = 1;
  config.destination_addresses = {destination};
  config.relay_destination_responses = true;
  auto stream = std::make_unique<PacketForwardingStream>(config, *configs_, 0, 0, nullptr);
  Feed(*stream, Packet(1, 480));
  std::vector<std::uint8_t> got(2048);
  sockaddr_in sender{};
  socklen_t length = sizeof sender;
  const ssize_t n = ::recvfrom(destination_fd, got.data(), got.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
  ASSERT_GT(n, 0) << "the packet did not reach its destination";
  got.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(got, Packet(1, 480));
  const std::vector<std::uint8_t> answer = {'R', 'R', 0x81, 0xC9};
  ASSERT_EQ(::sendto(destination_fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&sender), length),
            static_cast<ssize_t>(answer.size()));
  EXPECT_TRUE(WaitUntil([&] { return source.count() == 1; })) << "the answer did not come back to the source";
  if (source.count() == 1) {
    EXPECT_EQ(source.packets().front(), answer);
  }
  stream.reset();
  ::close(destination_fd);
}

}  // namespace packet_forwarding_stream_test
