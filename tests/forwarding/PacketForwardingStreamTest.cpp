// The packet forwarding stream on an injected clock with a capturing output
// transport: the packet-time rule, the buffer's order (also across the 32-bit
// wrap, and of a sender restarted under another SSRC), de-duplication of
// redundant legs, id offsets past the end, the cost of a packet's id
// whatever the length of the offset list, the span and count limits and
// trimming (also at the longest buffer), the dead-link timeout with its
// pauses, the arrival-gap alarms, the concealment problems, concealment
// filling a gap (also while a subscriber holds the event store) and
// forwarding a source far behind the clock one for one, a retimed source
// whose clock steps under a second playing again within a few packets, and a
// destination's answer relayed back to the source over real loopback sockets.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "forwarding/PacketForwardingStream.h"
#include "automation/AutomationManager.h"
#include "events/SystemEventManager.h"
#include "common/TransportProtocol.h"
#include "config/EngineConfigs.h"
#include "net/TcpFramer.h"
#include "support/CapturingLogSink.h"
#include "support/CapturingOutputTransport.h"
#include "support/FreePort.h"
#include "support/HeldEventStore.h"
#include "support/LoopbackUdp.h"
#include "support/RtpPacket.h"
#include "support/ThreadCpuTime.h"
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

std::vector<std::uint8_t> Packet(std::uint16_t sequence, std::uint32_t timestamp, std::size_t payload = 288,
                                 std::uint32_t ssrc = 0x11223344) {
  RtpPacketFields fields;
  fields.sequence = sequence;
  fields.timestamp = timestamp;
  fields.ssrc = ssrc;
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

  std::unique_ptr<PacketForwardingStream> Make(const PacketForwardingStreamConfig& config, int jitter_ms = 0,
                                               std::shared_ptr<AutomationManager> automation = nullptr) {
    return std::make_unique<PacketForwardingStream>(config, *configs_, jitter_ms, 0, std::move(automation),
                                                    transport_);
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

// A forwarder's destinations are each another endpoint: one named twice
// would get every packet twice, and its status could not be told apart.
TEST(PacketForwardingStreamLimits, ADestinationNamedTwiceIsRefused) {
  const auto endpoint = [](std::string address, std::int32_t port) {
    RemoteAddressConfig e;
    e.ip_address = std::move(address);
    e.port = port;
    e.transport_protocol = 1;
    return e;
  };
  PacketForwardingStreamConfig config;
  config.source_address = endpoint("127.0.0.1", 5004);
  config.destination_addresses = {endpoint("127.0.0.1", 6000), endpoint("127.0.0.1", 6002)};
  EXPECT_EQ(PacketForwardingStream::EndpointProblem(config), "");
  config.destination_addresses.push_back(endpoint("127.0.0.1", 6000));
  EXPECT_EQ(PacketForwardingStream::EndpointProblem(config),
            "destinations 1 and 3 are one endpoint (127.0.0.1:6000): every packet would reach it twice, and its "
            "status could not be told apart");
}

// A link-local destination names its link, by a zone or an interface, as an
// outbound stream's does: the routes would pick it otherwise.
TEST(PacketForwardingStreamLimits, ALinkLocalDestinationNamesItsLink) {
  const auto endpoint = [](std::string address, std::string interface) {
    RemoteAddressConfig e;
    e.ip_address = std::move(address);
    e.port = 6000;
    e.transport_protocol = 1;
    e.destination_interface_address = std::move(interface);
    return e;
  };
  struct Case {
    RemoteAddressConfig destination;
    std::string problem;
  };
  const Case cases[] = {
      {endpoint("fe80::1", ""),
       "destination_addresses[0] address 'fe80::1' is a link-local address, which needs its interface: give it as "
       "fe80::...%<interface> or set destination_interface_address"},
      {endpoint("fe80::1%lo", ""), ""},
      {endpoint("fe80::1", "lo"), ""},
      {endpoint("ff02::1:3", ""), ""},
  };
  for (const Case& c : cases) {
    PacketForwardingStreamConfig config;
    config.source_address = endpoint("fe80::2", "");  // a source is received on whatever link it comes
    config.destination_addresses = {c.destination};
    EXPECT_EQ(PacketForwardingStream::EndpointProblem(config), c.problem) << c.destination.ip_address;
  }
  // Received by connecting out over TCP, a link-local source is reached by its
  // zone alone: the interface does not scope the receiver's connect.
  PacketForwardingStreamConfig connecting;
  connecting.source_address = endpoint("fe80::2", "lo");
  connecting.source_address.transport_protocol = 2;
  connecting.source_address.tcp_role = 1;
  connecting.destination_addresses = {endpoint("fe80::1%lo", "")};
  EXPECT_EQ(PacketForwardingStream::EndpointProblem(connecting),
            "source_address address 'fe80::2' is a link-local address, which a receiver connecting out reaches only "
            "by its zone: give it as fe80::...%<interface>");
  connecting.source_address.ip_address = "fe80::2%lo";
  EXPECT_EQ(PacketForwardingStream::EndpointProblem(connecting), "");
  // So is an SRT source, which calls its sender unless it listens.
  connecting.source_address.ip_address = "fe80::2";
  connecting.source_address.transport_protocol = 6;
  connecting.source_address.tcp_role = 0;
  EXPECT_EQ(PacketForwardingStream::EndpointProblem(connecting),
            "source_address address 'fe80::2' is a link-local address, which a receiver connecting out reaches only "
            "by its zone: give it as fe80::...%<interface>");
  connecting.source_address.tcp_role = 2;
  EXPECT_EQ(PacketForwardingStream::EndpointProblem(connecting), "");
}

// A buffer beyond the longest (or a negative one) is refused, and counts as
// the longest (or as none), so that the span a retimed stream keeps fits the
// 2^31 ticks of serial-number comparison even at the highest rate, and the
// packets it counts stay bounded.
TEST(PacketForwardingStreamLimits, TheLongestBufferBoundsTheSpanAndTheCount) {
  constexpr std::int32_t kLongest = PacketForwardingStreamConfig::kMaxBufferMilliseconds;
  constexpr std::int32_t kBeyond = std::numeric_limits<std::int32_t>::max();
  struct Case {
    std::int32_t configured;
    std::int32_t length_ms;
    std::string problem;
  };
  const Case cases[] = {
      // Refused as sent; a length that still comes (a record made in the engine) runs as none.
      {-20, 0, "buffer_milliseconds -20 is negative; 0 forwards each packet as it arrives"},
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

// The statistics window's first line says whether loss is measured: only a
// stream that places its packets on the media clock tracks their sequence.
TEST_F(PacketForwardingStreamTest, TheArmedLineSaysWhetherLossIsMeasured) {
  struct Case {
    const char* name;
    bool placed;
    const char* text;
  };
  const Case cases[] = {
      {"placed on the media clock", true, " rtp=1 (loss detection active)"},
      {"sent on as it comes", false,
       " rtp=1 (RTP, but loss, reordering and gap duration are measured only with update_media_clock_on_send)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvex::testing::CapturingLogSink log;
    auto config = Config(0);
    config.update_media_clock_on_send = c.placed;
    auto stream = Make(config);
    Feed(*stream, Packet(1, 100));
    PacketForwardingStream::StatsWindowState state;
    stream->EvaluateStatsWindow(10 * 1000 * kMs, state);
    EXPECT_TRUE(state.armed);
    EXPECT_EQ(log.matching(" stats armed ").size(), 1u);
    EXPECT_EQ(log.matching(c.text).size(), 1u);
  }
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
    const char* senders = "";  // each packet's sender, 'A' or 'B' (another SSRC); empty: all A
  };
  const Case cases[] = {
      {"100, 300, 200", {100, 300, 200}, {100, 200, 300}},
      {"across the wrap", {0xFFFFFF00u, 0x100u, 0xFFFFFF80u, 0x20u}, {0xFFFFFF00u, 0xFFFFFF80u, 0x20u, 0x100u}},
      // A sender restarted while its packets wait: both timelines leave
      // whole, the old one first, each in its own order, none counted as
      // an overflow.
      {"restarted far ahead", {1000, 1096, 1048, 1000000000u, 1000000048u}, {1000, 1048, 1096, 1000000000u,
       1000000048u}, "AAABB"},
      {"restarted far behind", {1000000000u, 1000000048u, 1000000096u, 1048, 1000}, {1000000000u, 1000000048u,
       1000000096u, 1000, 1048}, "AAABB"},
      {"restarted just behind", {100000, 100048, 100096, 99048, 99000}, {100000, 100048, 100096, 99000, 99048}, "AAABB"},
      {"restarted across the wrap", {0xFFFFFF00u, 0xFFFFFF30u, 0x7FFFFF00u, 0x7FFFFF30u}, {0xFFFFFF00u,
       0xFFFFFF30u, 0x7FFFFF00u, 0x7FFFFF30u}, "AABB"},
      // Two senders at once (a standby started before the main one stopped).
      {"two senders at once", {1000, 900000000u, 1048, 900000048u, 1096}, {1000, 900000000u, 1048, 900000048u,
       1096}, "ABABA"},
  };
  for (const auto& c : cases) {
    transport_ = std::make_shared<CapturingOutputTransport>();
    auto stream = Make(Config(20));
    ASSERT_TRUE(stream->buffer_thread_running());
    std::uint16_t sequence = 1;
    for (std::size_t i = 0; i < c.arriving.size(); ++i) {
      const bool restarted = c.senders[0] != '\0' && c.senders[i] == 'B';
      Feed(*stream, Packet(restarted ? static_cast<std::uint16_t>(sequence + 30000) : sequence, c.arriving[i],
                           288, restarted ? 0x55667788u : 0x11223344u));
      ++sequence;
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(transport_->count(), 0u) << c.name << ": nothing is due before the buffer length";
    clock_.Advance(25 * kMs);
    ASSERT_TRUE(WaitUntil([&] { return transport_->count() == c.leaving.size(); })) << c.name;
    EXPECT_EQ(SentTimestamps(), c.leaving) << c.name;
    EXPECT_EQ(stream->GetStats().buffer_overflows, 0u) << c.name;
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

// A list of millions of offsets (a request of a few MB) costs a packet no more
// than a short one: only the last 8 bytes before the id's end count. Judged on
// this thread's own processor time, which the machine's load does not move.
TEST_F(PacketForwardingStreamTest, ALongIdOffsetListCostsAPacketNoMoreThanAShortOne) {
  std::vector<std::uint32_t> offsets(2'000'000, 0);
  offsets.push_back(2);
  offsets.push_back(3);
  offsets.push_back(4000);  // past the end: the sequence bytes before it decide
  auto stream = Make(Config(20, std::move(offsets)));
  const auto before = orvex::testing::ThreadCpuTime();
  for (std::uint16_t s = 1; s <= 200; ++s) {
    Feed(*stream, Packet(s, s * 48u));
    Feed(*stream, Packet(s, s * 48u));  // the other leg's copy
  }
  const auto spent = orvex::testing::ThreadCpuTime() - before;
  EXPECT_LT(spent, 50ms) << std::chrono::duration_cast<std::chrono::milliseconds>(spent).count()
                         << " ms of processor time for 400 packets";
  clock_.Advance(25 * kMs);
  ASSERT_TRUE(WaitUntil([&] { return transport_->count() == 200; })) << transport_->count();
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

TEST_F(PacketForwardingStreamTest, IdentityFramesFromASourceAreLoggedNowAndThenWhateverItSends) {
  struct Case {
    const char* name;
    bool malformed;  // else a valid identity that changes with every frame
    const char* line;
    const char* count_after;
  };
  const Case cases[] = {
      {"a frame of another version every packet", true, "ignoring malformed ptp_master_id", "(ignored so far: 201)"},
      {"an identity flipping every packet", false, "ptp_master_id received", "(changes so far: 201)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvex::testing::CapturingLogSink log;
    auto config = Config(0);
    config.source_address.transport_protocol = kTransportTcp;
    auto stream = Make(config);
    const auto frame = [&](int n) {
      auto bytes = TcpFramer::Framer::EncodeSourceClockIdentity(
          orvex::SourceClockIdentity{{static_cast<std::uint64_t>(0x1000 + n % 2), 0}, 1, 2, 0});
      if (c.malformed) bytes[8] = 3;
      return bytes;
    };
    for (int n = 0; n < 200; ++n) Feed(*stream, frame(n));
    Feed(*stream, Packet(1, 100));
    EXPECT_EQ(log.matching(c.line).size(), 1u);
    clock_.AdvanceSeconds(11);
    Feed(*stream, frame(200));
    const auto lines = log.matching(c.line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines.back().find(c.count_after), std::string::npos) << lines.back();
  }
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

// A packet that revives the link the moment it is marked dead: automation
// hears "dead" and "alive" in that order, and ends on "alive".
TEST_F(PacketForwardingStreamTest, AutomationEndsOnAliveWhenAPacketRevivesTheLinkAsItDies) {
  constexpr std::uint32_t kDeadRule = 4, kAliveRule = 3;  // numbered as their trigger types
  auto automation = std::make_shared<AutomationManager>(
      AutomationManager::Clocks{[] { return std::int64_t{0}; }, [] { return std::int64_t{0}; }}, false);
  std::mutex mutex;
  std::vector<std::uint32_t> runs;
  automation->SetTriggerCallback([&](const AutomationRuleConfig& rule, const AutomationRunReport&) {
    std::lock_guard hold(mutex);
    runs.push_back(rule.rule_id);
  });
  for (const std::uint32_t type : {kDeadRule, kAliveRule}) {
    AutomationConditionConfig condition;
    condition.type = static_cast<std::int32_t>(type);
    StreamActivityConditionConfig activity;
    activity.remote_address.ip_address = "127.0.0.1";
    activity.remote_address.port = 5004;
    condition.stream_activity = activity;
    AutomationRuleConfig rule;
    rule.rule_id = type;
    rule.rule_name = "link " + std::to_string(type);
    rule.conditions = {condition};
    automation->AddAutomationRule(rule);
  }
  const auto told = [&] {
    std::lock_guard hold(mutex);
    return runs;
  };
  auto stream = Make(Config(0), 0, automation);
  Feed(*stream, Packet(1, 48));
  constexpr int kCycles = 20;
  for (int i = 0; i < kCycles; ++i) {
    clock_.Advance(2100 * kMs);
    const auto give_up = std::chrono::steady_clock::now() + 2s;
    while (!stream->dead() && std::chrono::steady_clock::now() < give_up) {
    }
    ASSERT_TRUE(stream->dead()) << "cycle " << i;
    Feed(*stream, Packet(static_cast<std::uint16_t>(2 + i), 96u * static_cast<std::uint32_t>(i + 2)));
    ASSERT_FALSE(stream->dead());
    // Told at once or not at all: a reviving packet may come before the
    // dead-link thread reports the death, and then automation hears neither.
    ASSERT_TRUE(WaitUntil([&] {
      const auto seen = told();
      return seen.size() % 2 == 0;
    }));
  }
  // And a death told before the packet comes back.
  clock_.Advance(2100 * kMs);
  ASSERT_TRUE(WaitUntil([&] { return !told().empty() && told().back() == kDeadRule; }));
  Feed(*stream, Packet(100, 96000));
  ASSERT_TRUE(WaitUntil([&] { return told().back() == kAliveRule; }));
  const auto seen = told();
  for (std::size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(seen[i], i % 2 == 0 ? kDeadRule : kAliveRule) << "report " << i << " of " << seen.size();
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
    c.source_address.clock_reference = 2;  // independent: retimed
    return c;
  };
  struct Case {
    std::function<void(PacketForwardingStreamConfig&)> change;
    std::string problem;
  };
  const std::string unretimed =
      "packet loss concealment on a source that isn't retimed needs a buffer longer than the network latency";
  const Case cases[] = {
      {[](auto&) {}, ""},
      // A source on this core's PTP (a UDP one on AUTO), or one deduplicated
      // by id_bytes, is not retimed: without a buffer its slots fall due as
      // its packets come, and no loss could be found.
      {[](auto& c) { c.source_address.clock_reference = 0; }, unretimed},
      {[](auto& c) { c.source_address.clock_reference = 1; }, unretimed},
      {[](auto& c) { c.id_bytes = {12}; }, unretimed},
      {[](auto& c) { c.source_address.clock_reference = 0, c.buffer_milliseconds = 1; }, ""},
      {[](auto& c) { c.source_address.clock_reference = 0, c.source_address.transport_protocol = 6; }, ""},
      {[](auto& c) { c.packet_loss_concealment.enabled = false; c.sample_rate = 0; }, ""},
      {[](auto& c) { c.update_media_clock_on_send = false; }, "packet loss concealment needs update_media_clock_on_send"},
      {[](auto& c) { c.sample_rate = 0; }, "packet loss concealment needs the sample rate"},
      {[](auto& c) { c.packet_time = 0; }, "packet loss concealment needs the packet time"},
      {[](auto& c) { c.packet_loss_concealment.codec = 3; }, "packet loss concealment needs the codec, L16 or L24"},
      {[](auto& c) { c.packet_loss_concealment.number_of_channels = 0; },
       "packet loss concealment needs the number of channels"},
      {[](auto& c) { c.packet_loss_concealment.number_of_channels = 257; },
       "packet loss concealment needs the number of channels"},
      // The stream's own count (its meter's) and the concealment's are one
      // audio's: a concealer told another could neither fade nor find LTC.
      {[](auto& c) { c.number_of_channels = 4; },
       "packet loss concealment needs the stream's number of channels (4), not 2"},
      {[](auto& c) { c.number_of_channels = 1; },
       "packet loss concealment needs the stream's number of channels (1), not 2"},
      {[](auto& c) { c.number_of_channels = 2; }, ""},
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

TEST_F(PacketForwardingStreamTest, ASourceLosingEveryOtherPacketFadesEachTimeAndIsLoggedNowAndThen) {
  orvex::testing::CapturingLogSink log;
  auto config = Config(5);
  config.update_media_clock_on_send = true;
  config.packet_loss_concealment = {true, 2, 2, 1, 1, 20, false, 0};
  auto stream = Make(config);
  ASSERT_TRUE(stream->has_concealer());
  const std::uint32_t base = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), 48000);
  for (std::uint16_t s = 0; s < 40; s += 2) Feed(*stream, Packet(s, base + s * 48u));
  clock_.Advance(60 * kMs);
  ASSERT_TRUE(WaitUntil([&] { return transport_->count() >= 39; }));
  EXPECT_GE(stream->GetStats().concealment_fades, 10u);
  EXPECT_EQ(log.matching("fading the audio out").size(), 1u);
  EXPECT_EQ(log.matching("audio restored after packet loss").size(), 1u);
}

// A source taken for one on this core's PTP whose timestamps lie 10 s behind
// its media clock: every slot is overdue, and the packets go out one for one
// as they come, not with a second of concealed slots behind each at 64 a wake.
TEST_F(PacketForwardingStreamTest, ConcealmentForwardsASourceFarBehindTheClockOneForOne) {
  auto config = Config(5);
  config.update_media_clock_on_send = true;
  config.packet_loss_concealment = {true, 2, 2, 4, 8, 20, false, 0};
  auto stream = Make(config);
  ASSERT_TRUE(stream->has_concealer());
  const std::uint32_t base = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), 48000) - 10u * 48000u;
  for (std::uint16_t s = 0; s < 50; ++s) Feed(*stream, Packet(s, base + s * 48u));
  ASSERT_TRUE(WaitUntil([&] { return transport_->count() >= 50; }));
  // A later packet, sent once the first ones are out, marks the end.
  clock_.Advance(60 * kMs);
  Feed(*stream, Packet(60, base + 60u * 48u));
  ASSERT_TRUE(WaitUntil([&] {
    const auto sent = SentTimestamps();
    return !sent.empty() && sent.back() == base + 60u * 48u;
  })) << transport_->count() << " sent";
  std::vector<std::uint32_t> expected;
  for (std::uint32_t s = 0; s < 50; ++s) expected.push_back(base + s * 48u);
  expected.push_back(base + 60u * 48u);
  EXPECT_EQ(SentTimestamps(), expected);
  EXPECT_EQ(stream->GetStats().packets_concealed, 0u);
}

// A retimed source whose clock steps by less than a second, back or forward
// (its grandmaster changed, or it stepped onto it), also across the 32-bit
// wrap of its timestamps: the retimer sees its timeline move for good within
// a few packets, the offset moves by the step at once, and the schedule goes
// on from the packet that follows, on the grid of those before it also when
// jitter leaves the step measured a few ticks off. Only the slots of those few packets are
// concealed, not the seconds a measurement round takes; the stream plays on,
// its condition cleared. A step smaller than the playout delay counts too:
// the concealing schedule drops what comes after its slot, whatever the
// delay downstream, and its statistics count those packets late. A source whose packets only scatter (jitter, one packet
// 300 ms late, a 40 ms stall released in a burst) keeps its offset.
TEST_F(PacketForwardingStreamTest, ARetimedSourceWhoseClockStepsUnderASecondPlaysAgainWithinAFewPackets) {
  struct Case {
    const char* name;
    std::int32_t step_ms;  // the source's timestamps move by this (negative: back)
    bool across_wrap;      // the step takes them across 2^32
    bool scatter;          // no step: jitter, a late packet and a burst instead
    // Packets arrive up to 0.75 ms late, from the step on never less than
    // 0.25 ms: the step is measured off by the path's change.
    bool jitter = false;
  };
  const Case cases[] = {
      {"10 ms back", -10, false, false},      {"20 ms back", -20, false, false},
      {"100 ms back", -100, false, false},
      {"900 ms back", -900, false, false},    {"20 ms forward", 20, false, false},
      {"100 ms forward", 100, false, false},  {"900 ms forward", 900, false, false},
      // Its packets then land more than a second ahead of the schedule's next
      // slot, which starts over from them.
      {"999 ms forward", 999, false, false},
      {"100 ms back across the wrap", -100, true, false},
      {"300 ms forward across the wrap", 300, true, false},
      {"jitter, a late packet and a burst", 0, false, true},
      {"20 ms back with jitter", -20, false, false, true},
      {"100 ms forward with jitter", 100, false, false, true},
  };
  // At most this many slots concealed after a step (120 ms of 1 ms packets).
  constexpr std::uint64_t kMostConcealedAfterStep = 120;
  constexpr std::int64_t kCalibrateMs = 12'500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvex::testing::CapturingLogSink log;
    transport_ = std::make_shared<CapturingOutputTransport>();
    PtpWorker ptp{nullptr, false};
    ptp.Start("", 0, 100, true, 8, static_cast<std::uint16_t>(orvex::testing::FreePort(SOCK_DGRAM)), false);
    auto config = Config(0);
    config.session_id = 8;
    config.update_media_clock_on_send = true;
    config.source_address.clock_reference = 2;  // independent: retimed
    config.packet_loss_concealment = {true, 2, 2, 4, 8, 20, false, 0};
    auto stream = Make(config);
    ASSERT_TRUE(stream->has_concealer());
    const PtpTime start = PtpWorker::GetPtpTime();
    // Across the wrap: the step comes 24 ticks after the timestamps pass 2^32
    // (stepping back) or 24 ticks before they reach it (stepping forward).
    std::uint32_t base = 0x5A5A0000u;
    if (c.across_wrap) {
      const std::uint32_t at_step = orvex::MediaClockIndex(
          PtpTime{start.seconds, start.nanoseconds + (kCalibrateMs - 2) * kMs}, 48000);
      base = (c.step_ms < 0 ? 24u : 0u - 24u) - at_step;
    }
    // Each millisecond the source sends one packet 2 ms before now, on its
    // timestamp grid; it arrives after its delay (0 unless scattering).
    std::uint16_t seq = 0;
    std::int64_t tick = 0;
    std::uint32_t jitter_seed = 1;
    struct Pending {
      std::int64_t due;
      std::uint16_t seq;
      std::uint32_t timestamp;
    };
    std::vector<Pending> pending;
    std::function<std::int64_t(std::int64_t)> delay_ms = [](std::int64_t) { return 0; };
    if (c.scatter) {
      delay_ms = [&](std::int64_t t) -> std::int64_t {
        jitter_seed = jitter_seed * 1'103'515'245u + 12'345u;
        const std::int64_t at = t - kCalibrateMs;
        if (at == 200) return 300;                      // one packet 300 ms late
        if (at >= 600 && at < 640) return 640 - at;  // a 40 ms stall, then all at once
        return (jitter_seed >> 16) % 4;              // 0 to 3 ms of jitter
      };
    }
    // Around a step the buffer thread keeps pace with the injected clock, one
    // slot a millisecond, so that what it conceals does not depend on when
    // the host lets it run.
    std::size_t paced = 0;
    const auto keep_pace = [&] {
      if (c.scatter || tick < kCalibrateMs - 8 || tick >= kCalibrateMs + 120) return;
      if (tick == kCalibrateMs - 8) {
        for (std::size_t last = ~std::size_t{0}; last != transport_->count();) {
          last = transport_->count();
          std::this_thread::sleep_for(20ms);
        }
        paced = transport_->count();
        return;
      }
      ++paced;
      // (A step forward by more than a second less the headroom leaves no
      // slot due until the offset moves; then those go out at once.)
      if (!WaitUntil([&] { return transport_->count() >= paced; }, 20ms)) paced = transport_->count();
    };
    const auto send_for = [&](std::int64_t ms) {
      for (std::int64_t i = 0; i < ms; ++i, ++tick) {
        const PtpTime now = PtpWorker::GetPtpTime();
        pending.push_back({tick + delay_ms(tick), seq++,
                           orvex::MediaClockIndex(PtpTime{now.seconds, now.nanoseconds - 2 * kMs}, 48000) + base});
        std::int64_t late_ns = 0;
        if (c.jitter) {
          jitter_seed = jitter_seed * 1'103'515'245u + 12'345u;
          late_ns = (jitter_seed >> 16) % 500 * 1000 + (tick >= kCalibrateMs ? 250'000 : 0);
        }
        clock_.Advance(late_ns);
        for (std::size_t k = 0; k < pending.size();) {
          if (pending[k].due > tick) {
            ++k;
            continue;
          }
          Feed(*stream, Packet(pending[k].seq, pending[k].timestamp));
          pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
        }
        clock_.Advance(kMs - late_ns);
        keep_pace();
        // Once calibrated, the buffer thread (on its own wake interval, up to
        // 64 slots a wake) gets time to release what became due.
        if (i % 32 == 31 && stream->GetStats().media_clock_offset_ticks) std::this_thread::sleep_for(1ms);
      }
    };
    send_for(kCalibrateMs);
    const auto before = stream->GetStats();
    ASSERT_TRUE(before.media_clock_offset_ticks) << "the source never calibrated";
    if (!c.scatter && !c.jitter) {
      EXPECT_EQ(before.packets_concealed, 0u);
    }
    base += static_cast<std::uint32_t>(c.step_ms * 48);
    send_for(2'000);
    const auto settled = stream->GetStats();
    send_for(1'000);
    const auto stats = stream->GetStats();
    ASSERT_TRUE(stats.media_clock_offset_ticks);
    if (c.scatter) {
      EXPECT_EQ(*stats.media_clock_offset_ticks, *before.media_clock_offset_ticks) << "the offset moved";
      EXPECT_FALSE(log.any("timeline stepped")) << "jitter taken for a step";
    } else {
      EXPECT_NEAR(static_cast<double>(*stats.media_clock_offset_ticks - *before.media_clock_offset_ticks),
                  -c.step_ms * 48.0, 48.0)
          << "the offset did not follow the step";
      EXPECT_EQ(log.matching("timeline stepped by").size(), 1u);
      EXPECT_LE(settled.packets_concealed - before.packets_concealed, kMostConcealedAfterStep)
          << "still concealing after the step";
      // The packets of a step back until the offset moved came after their
      // slots had gone out concealed: the statistics count them late, also
      // when the playout delay downstream would still have covered them.
      if (c.step_ms < 0) {
        EXPECT_GE(settled.counters.late - before.counters.late, 1) << "the dropped packets are not counted late";
        EXPECT_LE(settled.counters.late - before.counters.late,
                  static_cast<std::int64_t>(kMostConcealedAfterStep));
      }
    }
    EXPECT_EQ(stats.packets_concealed, settled.packets_concealed) << "still concealing 2 s after";
    EXPECT_FALSE(stats.concealment_muted);
    EXPECT_TRUE(WaitUntil([] { return !SystemEventManager::Instance().IsActive("forwarding/8/concealment"); }));
    // The forwarded timestamps go on without a gap or a repeat at the step.
    stream.reset();
    const auto sent = SentTimestamps();
    std::size_t jumps = 0;
    for (std::size_t i = 1; i < sent.size(); ++i) jumps += orvex::RtpTimestampDiff(sent[i], sent[i - 1]) != 48;
    EXPECT_EQ(jumps, 0u);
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
