// The timestamp-preserving streams: incoming packets split into channels
// (headers with CSRCs and extensions, short and foreign datagrams), outgoing
// packets on an injected clock (timestamps kept, gains, silence that goes on
// counting), and the receive manager over loopback sockets.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "stream_routing/TimestampPreservingInboundStream.h"
#include "stream_routing/TimestampPreservingInboundStreamManager.h"
#include "stream_routing/TimestampPreservingOutboundStream.h"
#include "stream_routing/TimestampPreservingOutboundStreamManager.h"
#include "config/EngineConfigs.h"
#include "config/SystemConfigData.h"
#include "support/CapturingLogSink.h"
#include "support/CapturingOutputTransport.h"
#include "support/FreePort.h"
#include "support/NetworkNamespace.h"
#include "support/ShellCommand.h"

namespace timestamp_preserving_streams_test {

using namespace std::chrono_literals;
using Clock = TimestampPreservingOutboundStream::Clock;

orvex::EngineConfigs Configs() {
  auto configs = orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(), {}, {});
  return std::move(*configs);
}

IncomingStreamConfig Incoming(std::uint32_t id, int channels, std::uint64_t format = 4, std::uint64_t packet_time = 3) {
  IncomingStreamConfig config;
  config.stream_id = id;
  config.source_address.ip_address = "127.0.0.1";
  config.source_address.port = 5004;
  config.number_of_channels = channels;
  config.sample_rate = 48000;
  config.audio_format = format;
  config.packet_time = packet_time;
  config.stream_name = "in" + std::to_string(id);
  return config;
}

// An RTP packet of `frames` interleaved L24 frames; sample (frame i, channel c) = base + i * channels + c.
std::vector<std::uint8_t> Packet(std::uint32_t timestamp, int channels, std::uint32_t frames, std::int32_t base,
                                 std::uint8_t first_byte = 0x80, std::size_t extra_header = 0) {
  std::vector<std::uint8_t> packet{first_byte, 96, 0, 1};
  for (int shift : {24, 16, 8, 0}) packet.push_back(static_cast<std::uint8_t>(timestamp >> shift));
  packet.insert(packet.end(), {0, 0, 0, 7});
  packet.insert(packet.end(), extra_header, 0);
  if (first_byte & 0x10) {  // a header extension of one word
    packet.insert(packet.end(), {0xBE, 0xDE, 0, 1, 1, 2, 3, 4});
  }
  for (std::uint32_t i = 0; i < frames * channels; ++i) {
    const auto v = static_cast<std::uint32_t>(base + static_cast<std::int32_t>(i));
    packet.insert(packet.end(), {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                                 static_cast<std::uint8_t>(v)});
  }
  return packet;
}

std::vector<std::int32_t> ChannelValues(TimestampPreservingChannelBuffer& buffer, std::uint32_t clock,
                                        std::uint32_t wanted) {
  std::vector<std::uint8_t> out(wanted * 3);
  buffer.GetAudioDataAt(out.data(), wanted, clock);
  std::vector<std::int32_t> values;
  for (std::size_t i = 0; i < out.size(); i += 3) values.push_back((out[i] << 16) | (out[i + 1] << 8) | out[i + 2]);
  return values;
}

TEST(TimestampPreservingInboundStreamTest, PacketsAreSplitIntoChannelsAtTheirTimestamps) {
  orvex::testing::CapturingLogSink log;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> packet;
    std::size_t pieces;  // per channel
  };
  const Case cases[] = {
      {"a 1 ms packet of 2 channels", Packet(1000, 2, 48, 0), 8},
      {"two CSRCs", Packet(1000, 2, 48, 0, 0x82, 8), 8},
      {"a header extension", Packet(1000, 2, 48, 0, 0x90), 8},
      {"version 1", Packet(1000, 2, 48, 0, 0x40), 0},
      {"one frame short", [] {
         auto p = Packet(1000, 2, 48, 0);
         p.resize(p.size() - 5);
         return p;
       }(), 8},
      {"11 bytes", std::vector<std::uint8_t>(11, 0x80), 0},
      {"a bare header", Packet(1000, 2, 0, 0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimestampPreservingInboundStream stream(Incoming(1, 2), 0);
    stream.ProcessPacket(c.packet.data(), static_cast<std::uint32_t>(c.packet.size()));
    for (std::uint32_t ch = 0; ch < 2; ++ch) EXPECT_EQ(stream.GetChannelBuffer(ch)->GetFrameCount(), c.pieces);
  }
  EXPECT_TRUE(log.any("Packet too short: 11 bytes"));
  EXPECT_TRUE(log.any("Audio data size mismatch. Expected: 288, Got: 283"));

  TimestampPreservingInboundStream stream(Incoming(1, 2), 0);
  const auto packet = Packet(4294967290u, 2, 48, 100, 0x90);
  stream.ProcessPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
  const auto left = ChannelValues(*stream.GetChannelBuffer(0), 4294967290u, 4);
  const auto right = ChannelValues(*stream.GetChannelBuffer(1), 4294967290u, 4);
  EXPECT_EQ(left, (std::vector<std::int32_t>{100, 102, 104, 106}));
  EXPECT_EQ(right, (std::vector<std::int32_t>{101, 103, 105, 107}));
  EXPECT_FALSE(stream.GetChannelBuffer(2));

  TimestampPreservingInboundStream opus(Incoming(2, 1, 256), 0);
  EXPECT_EQ(opus.audio_format, 4u);
  EXPECT_TRUE(log.any("Unsupported audio format for timestamp-preserving stream: 256. Only L16 and L24 are supported."));
}

TEST(TimestampPreservingOutboundStreamTest, FramesAndIntervalsOfEachPacketTime) {
  struct Case {
    std::uint64_t code;
    std::uint32_t custom;
    std::uint32_t rate;
    std::uint32_t frames;
    std::int64_t interval_ns;
  } cases[] = {{1, 0, 48000, 6, 125000}, {3, 0, 48000, 48, 1000000}, {7, 333, 48000, 16, 333000},
               {3, 0, 44100, 44, 1000000}, {7, 0, 48000, 48, 1000000}, {0, 0, 48000, 48, 1000000},
               {6, 0, 48000, 960, 20000000}};
  for (const Case& c : cases) {
    EXPECT_EQ(TimestampPreservingInboundStream::FramesPerPacket(c.code, c.custom, c.rate), c.frames) << c.code;
    EXPECT_EQ(TimestampPreservingOutboundStream::PacketInterval(c.code, c.custom).count(), c.interval_ns) << c.code;
  }
}

struct Routed {
  Routed(std::uint64_t out_packet_time, float gain, std::uint64_t format = 4)
      : incoming(Incoming(1, 2, format), 0), transport(std::make_shared<orvex::testing::CapturingOutputTransport>()) {
    OutgoingStreamConfig config;
    config.stream_id = 9;
    config.number_of_channels = 1;
    config.sample_rate = 48000;
    config.audio_format = format;
    config.packet_time = out_packet_time;
    config.session_version = 0x01020304;
    outgoing = std::make_unique<TimestampPreservingOutboundStream>(config, Configs().system, transport, false);
    EXPECT_TRUE(outgoing->AddChannelMapping(0, incoming.GetChannelBuffer(1), 1, 1, gain));
  }
  TimestampPreservingInboundStream incoming;
  std::shared_ptr<orvex::testing::CapturingOutputTransport> transport;
  std::unique_ptr<TimestampPreservingOutboundStream> outgoing;
};

std::int32_t Sample(const std::vector<std::uint8_t>& packet, std::size_t index, std::size_t bytes) {
  const std::uint8_t* at = packet.data() + 12 + index * bytes;
  if (bytes == 2) return static_cast<std::int16_t>((at[0] << 8) | at[1]);
  const std::int32_t v = (at[0] << 16) | (at[1] << 8) | at[2];
  return v & 0x800000 ? v - 0x1000000 : v;
}

TEST(TimestampPreservingOutboundStreamTest, SamplesLeaveWithTheirIncomingTimestamps) {
  Routed routed(1, 0.0f);  // 1 ms in, 125 us out
  const Clock::time_point t0{};
  routed.outgoing->Tick(t0);
  // 20 pieces prime the buffer: three 1 ms packets hold 24.
  for (int i = 0; i < 3; ++i) {
    const auto packet = Packet(7000 + 48 * i, 2, 48, 1000 * i);
    routed.incoming.ProcessPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
  }
  routed.outgoing->Tick(t0 + 1ms);
  const auto packets = routed.transport->packets();
  ASSERT_EQ(packets.size(), 8u);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].timestamp, 7000u + 6 * i);
    EXPECT_EQ(packets[i].sequence, i);
    EXPECT_EQ(packets[i].bytes.size(), 12u + 6 * 3);
    EXPECT_EQ(Sample(packets[i].bytes, 0, 3), static_cast<std::int32_t>(12 * i + 1)) << "channel 1, frame 6i";
    EXPECT_EQ(packets[i].bytes[8], 1);  // SSRC: the session version
  }
}

TEST(TimestampPreservingOutboundStreamTest, GainsAreLimitedAndRounded) {
  struct Case {
    float gain;
    std::uint64_t format;
    std::int32_t in;
    std::int32_t out;
  } cases[] = {{24.0f, 4, 1000, 7943},       {-6.0f, 4, 1001, 502},        {6.0f, 2, 20000, 32767},
               {-6.0f, 4, -1001, -502},      {0.0f, 4, 8388607, 8388607},  {-200.0f, 4, 8388607, 2107},
               {-72.0f, 4, -8388608, -2107}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gain);
    Routed routed(3, c.gain, c.format);
    // Held as the stored routes keep them, -72..+18 dB.
    EXPECT_FLOAT_EQ(routed.outgoing->GetChannelMappings(0).front().gain, std::clamp(c.gain, -72.0f, 18.0f));
    const std::size_t bytes = c.format == 2 ? 2 : 3;
    for (int i = 0; i < 3; ++i) {
      std::vector<std::uint8_t> packet = Packet(48 * i, 2, 48, 0);
      packet.resize(12);
      for (int f = 0; f < 48 * 2; ++f) {
        const auto v = static_cast<std::uint32_t>(c.in);
        if (bytes == 3) packet.insert(packet.end(), {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
        else packet.insert(packet.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
      }
      routed.incoming.ProcessPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
    }
    routed.outgoing->Tick(Clock::time_point{});
    routed.outgoing->Tick(Clock::time_point{} + 1ms);
    const auto packets = routed.transport->packets();
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(Sample(packets.front().bytes, 0, bytes), c.out);
  }
  Routed refused(3, 0.0f);
  EXPECT_FALSE(refused.outgoing->AddChannelMapping(0, refused.incoming.GetChannelBuffer(0), 1, 0, NAN));
  EXPECT_FALSE(refused.outgoing->AddChannelMapping(0, refused.incoming.GetChannelBuffer(0), 1, 0, INFINITY));
  EXPECT_FALSE(refused.outgoing->AddChannelMapping(1, refused.incoming.GetChannelBuffer(0), 1, 0, 0.0f));
  EXPECT_FALSE(refused.outgoing->AddChannelMapping(0, nullptr, 1, 0, 0.0f));
}

TEST(TimestampPreservingOutboundStreamTest, SilenceFollowsAQuarterSecondWithoutAudioAndKeepsCounting) {
  // `tail` 1 ms packets come after the buffer ran dry, fewer pieces than a
  // read starts on: they go out before the silence (they waited for more, and
  // the silence was sent stamped with their timestamps).
  struct Case {
    std::uint64_t packet_time;
    std::size_t burst;
    int tail;
  } cases[] = {{3, 250, 0}, {1, 1000, 0}, {3, 250, 2}, {1, 1000, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.packet_time << " tail " << c.tail);
    Routed routed(c.packet_time, 0.0f);
    const Clock::time_point t0{};
    routed.outgoing->Tick(t0);
    for (int i = 0; i < 3; ++i) {
      const auto packet = Packet(500 + 48 * i, 2, 48, 0);
      routed.incoming.ProcessPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
    }
    const auto interval = TimestampPreservingOutboundStream::PacketInterval(c.packet_time, 0);
    // The audio (3 ms) goes out, then nothing until 250 ms have passed.
    routed.outgoing->Tick(t0 + 3ms);
    const std::size_t audio = routed.transport->packets().size();
    routed.outgoing->Tick(t0 + 4ms);
    for (int i = 0; i < c.tail; ++i) {
      const auto packet = Packet(500 + 48 * (3 + i), 2, 48, 7000 + 1000 * i);
      routed.incoming.ProcessPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
    }
    routed.outgoing->Tick(t0 + 200ms);
    EXPECT_EQ(routed.transport->packets().size(), audio);
    routed.outgoing->Tick(t0 + 3ms + 250ms + interval / 2);
    const auto packets = routed.transport->packets();
    ASSERT_GE(packets.size(), audio + c.burst);
    EXPECT_EQ(packets.size() - audio, std::min<std::size_t>(c.burst, packets.size() - audio));
    // The tail, then silent packets that go on from the last audio timestamp.
    const std::uint32_t frames = TimestampPreservingInboundStream::FramesPerPacket(c.packet_time, 0, 48000);
    const std::size_t tail = static_cast<std::size_t>(c.tail) * 48 / frames;
    for (std::size_t i = 0; i < tail; ++i) {
      EXPECT_EQ(packets[audio + i].timestamp, 644u + frames * i);
      EXPECT_NE(Sample(packets[audio + i].bytes, 0, 3), 0) << "tail packet " << i << " went out silent";
    }
    if (c.tail > 0) EXPECT_EQ(Sample(packets[audio].bytes, 0, 3), 7001);
    EXPECT_EQ(Sample(packets[audio + tail].bytes, 0, 3), 0);
    EXPECT_EQ(packets[audio].timestamp, packets[audio - 1].timestamp + frames);
    EXPECT_EQ(packets.back().timestamp, packets[audio].timestamp + frames * (packets.size() - audio - 1));
    EXPECT_EQ(Sample(packets.back().bytes, 0, 3), 0);
  }
}

// An input whose clock runs ahead of this host's (a source 1% fast, or
// 100 ppm over 100 times as long): the outgoing packets keep up with it,
// every sample going out once and in order, instead of falling further
// behind their timestamps with every second until the buffer's 125 ms.
// One that runs slow is sent as it comes.
TEST(TimestampPreservingOutboundStreamTest, PacketsKeepUpWithAnInputWhoseClockRunsAhead) {
  struct Case {
    std::uint64_t packet_time;
    std::chrono::microseconds input_interval;
  } cases[] = {{3, 990us}, {1, 990us}, {3, 1010us}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.packet_time << " input every " << c.input_interval.count() << " us");
    Routed routed(c.packet_time, 0.0f);
    const Clock::time_point t0{};
    routed.outgoing->Tick(t0);
    constexpr int kPackets = 2000;
    std::uint32_t newest = 0;
    for (int i = 0; i < kPackets; ++i) {
      const auto now = t0 + c.input_interval * i;
      newest = 10000 + 48 * i;
      const auto packet = Packet(newest, 2, 48, 96 * i);
      routed.incoming.ProcessPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
      for (auto at = now; at < now + c.input_interval; at += 100us) routed.outgoing->Tick(at);
    }
    const auto packets = routed.transport->packets();
    const std::uint32_t frames = TimestampPreservingInboundStream::FramesPerPacket(c.packet_time, 0, 48000);
    std::uint32_t expected = 10000;
    for (const auto& packet : packets) {
      if (Sample(packet.bytes, 0, 3) == 0 && packet.timestamp != 10000) continue;  // silence before the audio
      ASSERT_EQ(packet.timestamp, expected) << "a piece of audio went out twice, late or not at all";
      expected += frames;
    }
    // Behind the newest packet by no more than a few milliseconds.
    EXPECT_LT(static_cast<std::int64_t>(newest) + 48 - static_cast<std::int64_t>(expected), 48 * 6);
  }
}

// Outgoing packets longer than the input's: each is sent once all of its
// window has come, so the packets follow each other by their length, every
// one whole. The first was read once 2.5 ms had come, sent with zeros for
// the rest, and the next stamped where the first one's audio ended, inside
// the first one's window.
TEST(TimestampPreservingOutboundStreamTest, APacketLongerThanTheInputsWaitsForItsWholeWindow) {
  for (const std::uint64_t packet_time : {3u, 4u, 5u}) {
    SCOPED_TRACE(packet_time);
    Routed routed(packet_time, 0.0f);
    const Clock::time_point t0{};
    // The input starts between two of the output's packets, and stops inside
    // one (98 ms): that last packet goes out before the silence.
    constexpr int kPackets = 98;
    const Clock::time_point first = t0 + 1500us;
    for (auto at = t0; at < first; at += 100us) routed.outgoing->Tick(at);
    for (int i = 0; i < kPackets; ++i) {
      const auto packet = Packet(10000 + 48 * i, 2, 48, 96 * i);
      routed.incoming.ProcessPacket(packet.data(), static_cast<std::uint32_t>(packet.size()));
      for (auto at = first + 1ms * i; at < first + 1ms * (i + 1); at += 100us) routed.outgoing->Tick(at);
    }
    for (auto at = first + 1ms * kPackets; at < first + 1ms * kPackets + 300ms; at += 1ms) routed.outgoing->Tick(at);
    const std::uint32_t frames = TimestampPreservingInboundStream::FramesPerPacket(packet_time, 0, 48000);
    std::uint32_t expected = 10000;
    std::size_t audio = 0;
    for (const auto& packet : routed.transport->packets()) {
      if (Sample(packet.bytes, 0, 3) == 0) continue;  // silence
      ASSERT_EQ(packet.timestamp, expected) << "packet " << audio;
      for (std::uint32_t k = 0; k < frames; ++k) {
        const std::uint32_t n = expected - 10000 + k;
        ASSERT_EQ(Sample(packet.bytes, k, 3), n < 48u * kPackets ? static_cast<std::int32_t>(2 * n + 1) : 0)
            << "packet " << audio << " sample " << k;
      }
      expected += frames;
      ++audio;
    }
    EXPECT_GE(expected, 10000u + 48 * kPackets) << "the last audio never went out";
  }
}

TEST(TimestampPreservingOutboundStreamTest, AStreamWithoutMappingsSendsSilenceFromItsStart) {
  auto transport = std::make_shared<orvex::testing::CapturingOutputTransport>();
  OutgoingStreamConfig config;
  config.stream_id = 3;
  config.number_of_channels = 2;
  config.sample_rate = 48000;
  config.audio_format = 2;
  config.packet_time = 3;
  TimestampPreservingOutboundStream stream(config, Configs().system, transport, false);
  stream.Tick(Clock::time_point{});
  stream.Tick(Clock::time_point{} + 3ms);
  const auto packets = transport->packets();
  ASSERT_EQ(packets.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(packets[i].sequence, i);
    EXPECT_EQ(packets[i].timestamp, 48u * i);
    EXPECT_EQ(packets[i].bytes.size(), 12u + 48 * 2 * 2);
  }
}

// Datagrams to one port for two loopback addresses and one for a stray.
TEST(TimestampPreservingInboundManagerTest, EachStreamOfAPortGetsOnlyItsOwnPackets) {
  auto configs = Configs();
  TimestampPreservingInboundStreamManager manager(configs, nullptr);
  const int port = orvex::testing::FreePort();
  auto first = Incoming(5, 1);
  first.source_address.port = port;
  auto second = Incoming(9, 1);
  second.source_address.ip_address = "127.0.0.2";
  second.source_address.port = port;
  ASSERT_TRUE(manager.AddIncomingStream(first));
  ASSERT_TRUE(manager.AddIncomingStream(second));
  EXPECT_TRUE(manager.HoldsPort(port));
  EXPECT_FALSE(manager.AddIncomingStream(first)) << "an id twice";
  auto wide = Incoming(11, 256);
  EXPECT_FALSE(manager.AddIncomingStream(wide)) << "256 channels do not fit the count";
  EXPECT_FALSE(manager.AddIncomingStream(Incoming(13, 1, 256))) << "Opus is not carried (nor run as L24)";
  auto nameless = Incoming(12, 1);
  nameless.source_address.ip_address = "no-such-host.invalid";
  EXPECT_FALSE(manager.AddIncomingStream(nameless));

  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  const auto send_to = [&](const char* address, const std::vector<std::uint8_t>& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &to.sin_addr);
    ::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  // Empty, short and foreign datagrams first: none holds the port up.
  send_to("127.0.0.1", {});
  send_to("127.0.0.1", std::vector<std::uint8_t>(5, 1));
  send_to("127.0.0.1", Packet(0, 1, 48, 0, 0x40));
  send_to("127.0.0.1", Packet(100, 1, 48, 1));
  send_to("127.0.0.2", Packet(200, 1, 48, 2));
  send_to("127.0.0.2", Packet(248, 1, 48, 2));
  for (int i = 0; i < 200; ++i) {
    if (manager.GetIncomingStream(5)->GetChannelBuffer(0)->GetFrameCount() == 8 &&
        manager.GetIncomingStream(9)->GetChannelBuffer(0)->GetFrameCount() == 16)
      break;
    std::this_thread::sleep_for(5ms);
  }
  ::close(s);
  EXPECT_EQ(manager.GetIncomingStream(5)->GetChannelBuffer(0)->GetFrameCount(), 8u);
  EXPECT_EQ(manager.GetIncomingStream(9)->GetChannelBuffer(0)->GetFrameCount(), 16u);
  EXPECT_TRUE(manager.RemoveIncomingStream(5));
  EXPECT_TRUE(manager.HoldsPort(port)) << "the other stream still uses the port";
  EXPECT_TRUE(manager.RemoveIncomingStream(9));
  EXPECT_FALSE(manager.HoldsPort(port));
  EXPECT_FALSE(manager.RemoveIncomingStream(9));
}

// Inputs of one address and port that each take one sender: a datagram goes
// to the input of its sender, else to the input of every sender, whatever
// their ids (one of every sender with the lower id took them all).
TEST(TimestampPreservingInboundManagerTest, ADatagramGoesToTheInputOfItsSenderElseToOneOfEverySender) {
  struct Case {
    const char* name;
    const char* sender_of_5;  // empty: every sender
    const char* sender_of_9;
    const char* sent_from;
    bool taken_by_5;
    bool taken_by_9;
  };
  for (const Case& c : {Case{"the second input's sender", "127.0.0.2", "127.0.0.3", "127.0.0.3", false, true},
                        Case{"the first input's sender", "127.0.0.2", "127.0.0.3", "127.0.0.2", true, false},
                        Case{"past a first input of another sender", "127.0.0.2", "", "127.0.0.4", false, true},
                        Case{"the sender's own input past a first input of every sender", "", "127.0.0.3",
                             "127.0.0.3", false, true},
                        Case{"a first input of every sender for the others", "", "127.0.0.3", "127.0.0.4", true, false},
                        Case{"a sender neither takes", "127.0.0.2", "127.0.0.3", "127.0.0.4", false, false}}) {
    SCOPED_TRACE(c.name);
    auto configs = Configs();
    TimestampPreservingInboundStreamManager manager(configs, nullptr);
    const int port = orvex::testing::FreePort(SOCK_DGRAM);
    auto first = Incoming(5, 1);
    first.source_address.port = port;
    first.source_address.multicast_sender_ip = c.sender_of_5;
    auto second = Incoming(9, 1);
    second.source_address.port = port;
    second.source_address.multicast_sender_ip = c.sender_of_9;
    ASSERT_TRUE(manager.AddIncomingStream(first));
    ASSERT_TRUE(manager.AddIncomingStream(second));
    const auto send_from = [&](const char* sender, const std::vector<std::uint8_t>& bytes) {
      const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, sender, &from.sin_addr);
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << sender;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
      ::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ::close(s);
    };
    const auto frames = [&](std::uint32_t id) {
      return manager.GetIncomingStream(id)->GetChannelBuffer(0)->GetFrameCount();
    };
    // What one 48-frame packet fills (as in the case above).
    constexpr std::size_t kPerPacket = 8;
    send_from(c.sent_from, Packet(100, 1, 48, 1));
    // A marker that the first input takes, after which the case's datagram
    // has been handed on or dropped (one thread reads the port in order).
    const std::size_t with_marker = (c.taken_by_5 ? 2 : 1) * kPerPacket;
    send_from(c.sender_of_5[0] != '\0' ? c.sender_of_5 : "127.0.0.2", Packet(148, 1, 48, 2));
    for (int i = 0; i < 400 && frames(5) < with_marker; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(frames(5), with_marker);
    EXPECT_EQ(frames(9), c.taken_by_9 ? kPerPacket : 0u);
  }
}

// An input that cannot be added leaves no port bound and no thread behind:
// an interface that does not resolve, a group that cannot be joined there.
// A route added while its incoming stream is being removed (two clients at
// once): the removal retires the stream's buffers before it takes the routes
// away, so a route that comes after it is refused instead of staying listed,
// silent and saved.
TEST(TimestampPreservingInboundManagerTest, ARemovedStreamsBufferTakesNoNewRoute) {
  auto configs = Configs();
  TimestampPreservingInboundStreamManager manager(configs, nullptr);
  auto input = Incoming(5, 2);
  input.source_address.port = orvex::testing::FreePort();
  ASSERT_TRUE(manager.AddIncomingStream(input));
  const auto buffer = manager.GetIncomingStream(5)->GetChannelBuffer(1);
  ASSERT_TRUE(buffer);
  OutgoingStreamConfig config;
  config.stream_id = 9;
  config.number_of_channels = 1;
  config.sample_rate = 48000;
  config.audio_format = 4;
  config.packet_time = 3;
  TimestampPreservingOutboundStream outgoing(config, Configs().system,
                                             std::make_shared<orvex::testing::CapturingOutputTransport>(), false);
  ASSERT_TRUE(outgoing.AddChannelMapping(0, buffer, 5, 1, 0.0f));
  ASSERT_TRUE(manager.RemoveIncomingStream(5));
  EXPECT_EQ(outgoing.RemoveMappingsFromIncomingStream(5), 1u);
  EXPECT_FALSE(outgoing.AddChannelMapping(0, buffer, 5, 1, 0.0f));
  EXPECT_TRUE(outgoing.GetChannelMappings(0).empty());
}

// A stored record reaches the manager without the service's codec check: a
// format other than L16 and L24 is refused there, not sent as L24.
TEST(TimestampPreservingOutboundManagerTest, OnlyL16AndL24AreCarried) {
  TimestampPreservingOutboundStreamManager manager(Configs(), nullptr);
  RemoteAddressConfig destination;
  destination.ip_address = "127.0.0.1";
  destination.port = orvex::testing::FreePort();
  EXPECT_FALSE(manager.AddOutgoingStream(1, {destination}, 1, 48000, 259, 3, 0, 1, "g711a", {}));
  EXPECT_FALSE(manager.AddOutgoingStream(2, {destination}, 1, 48000, 256, 3, 0, 1, "opus", {}));
  EXPECT_TRUE(manager.GetOutgoingStreams().empty());
}

TEST(TimestampPreservingInboundManagerTest, AFailedAddLeavesNoPortOpen) {
  auto configs = Configs();
  TimestampPreservingInboundStreamManager manager(configs, nullptr);
  struct Case {
    const char* name;
    const char* address;
    const char* interface;
  };
  for (const Case& c : {Case{"no such interface", "127.0.0.1", "nosuch0"},
                        Case{"a group on an address of no interface", "239.10.20.31", "192.0.2.77"}}) {
    SCOPED_TRACE(c.name);
    const int port = orvex::testing::FreePort(SOCK_DGRAM);
    auto input = Incoming(21, 1);
    input.source_address.ip_address = c.address;
    input.source_address.port = port;
    input.source_address.destination_interface_address = c.interface;
    EXPECT_FALSE(manager.AddIncomingStream(input));
    EXPECT_FALSE(manager.HoldsPort(port));
    EXPECT_EQ(manager.GetIncomingStream(21), nullptr);
    // The next input on the port opens it afresh.
    auto plain = Incoming(22, 1);
    plain.source_address.port = port;
    EXPECT_TRUE(manager.AddIncomingStream(plain));
    EXPECT_TRUE(manager.RemoveIncomingStream(22));
    EXPECT_FALSE(manager.HoldsPort(port));
  }
}

// Two streams of one multicast group and port share one membership of the
// port's socket: joined with the first, left with the last. In a namespace
// of the test's own, so that no real interface joins anything.
TEST(TimestampPreservingInboundManagerTest, StreamsOfOneGroupJoinItOnceAndTheLastRemovalLeavesIt) {
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << namespaces.WhyNot();
  ASSERT_TRUE(namespaces.EnterA());
  const auto joined = [&] {
    const std::string listing = orvex::testing::RunShellCommand("ip -n " + namespaces.NameA() + " maddr show dev " +
                                                                std::string(NetworkNamespacePair::kLinkA))
                                  .out;
    return listing.find("239.10.20.30") != std::string::npos;
  };
  {
    auto configs = Configs();
    TimestampPreservingInboundStreamManager manager(configs, nullptr);
    const int port = orvex::testing::FreePort();
    auto first = Incoming(5, 1);
    first.source_address.ip_address = "239.10.20.30";
    first.source_address.port = port;
    first.source_address.destination_interface_address = NetworkNamespacePair::kA1;
    // Of one sender: a second input of every sender of the group and port
    // would hear nothing, and is refused.
    auto second = first;
    second.stream_id = 6;
    second.source_address.multicast_sender_ip = "10.9.8.7";
    EXPECT_FALSE(joined());
    ASSERT_TRUE(manager.AddIncomingStream(first));
    EXPECT_TRUE(joined());
    // A second join of the group on the same socket would be refused by the kernel.
    ASSERT_TRUE(manager.AddIncomingStream(second));
    EXPECT_TRUE(manager.RemoveIncomingStream(5));
    EXPECT_TRUE(joined()) << "the other stream still receives the group";
    EXPECT_TRUE(manager.RemoveIncomingStream(6));
    EXPECT_FALSE(joined());
  }
  namespaces.Leave();
}

// A group joined on an interface that is removed and made again (a VLAN, a
// USB or virtual interface) loses its membership with the device: the
// membership check lets it go while the interface is gone and joins it again
// once it is back, and the stream receives again.
TEST(TimestampPreservingInboundManagerTest, GroupIsJoinedAgainOnAnInterfaceRemovedAndMadeAgain) {
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << namespaces.WhyNot();
  constexpr const char* kGroup = "239.10.20.31";
  const auto joined = [&] {
    const std::string listing = orvex::testing::RunShellCommand("ip -n " + namespaces.NameB() + " maddr show dev " +
                                                                std::string(NetworkNamespacePair::kLinkB))
                                    .out;
    return listing.find(kGroup) != std::string::npos;
  };
  const int port = orvex::testing::FreePort();
  // One datagram from side a to the group, from a socket opened for it there.
  const auto send = [&](std::uint32_t timestamp) {
    if (!namespaces.EnterA()) return false;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    namespaces.EnterB();
    if (s < 0) return false;
    in_addr from{};
    ::inet_pton(AF_INET, NetworkNamespacePair::kA1, &from);
    ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, kGroup, &to.sin_addr);
    const auto bytes = Packet(timestamp, 1, 48, 1);
    const bool sent = ::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                      static_cast<ssize_t>(bytes.size());
    ::close(s);
    return sent;
  };
  ASSERT_TRUE(namespaces.EnterB());
  {
    auto configs = Configs();
    TimestampPreservingInboundStreamManager manager(configs, nullptr);
    auto input = Incoming(5, 1);
    input.source_address.ip_address = kGroup;
    input.source_address.port = port;
    input.source_address.destination_interface_address = NetworkNamespacePair::kB;
    ASSERT_TRUE(manager.AddIncomingStream(input));
    EXPECT_TRUE(joined());
    EXPECT_TRUE(manager.IsGroupJoined(port, kGroup, NetworkNamespacePair::kB));
    const auto frames = [&] { return manager.GetIncomingStream(5)->GetChannelBuffer(0)->GetFrameCount(); };
    const auto receives = [&](std::uint32_t timestamp) {
      const auto before = frames();
      for (int i = 0; i < 100; ++i) {
        if (!send(timestamp + 48 * static_cast<std::uint32_t>(i))) return false;
        for (int wait = 0; wait < 4; ++wait) {
          if (frames() != before) return true;
          std::this_thread::sleep_for(5ms);
        }
      }
      return false;
    };
    ASSERT_TRUE(receives(100));

    ASSERT_TRUE(namespaces.RemoveLink());
    manager.KeepMembershipsJoined();
    EXPECT_FALSE(manager.IsGroupJoined(port, kGroup, NetworkNamespacePair::kB)) << "the interface is gone";

    ASSERT_TRUE(namespaces.RemakeLink());
    manager.KeepMembershipsJoined();
    EXPECT_TRUE(manager.IsGroupJoined(port, kGroup, NetworkNamespacePair::kB));
    EXPECT_TRUE(joined());
    EXPECT_TRUE(receives(100'000)) << "the stream receives the group again";

    EXPECT_TRUE(manager.RemoveIncomingStream(5));
    EXPECT_FALSE(joined()) << "the group joined again is left with its last stream";
  }
  namespaces.Leave();
}

}  // namespace timestamp_preserving_streams_test
