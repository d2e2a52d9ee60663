// The checks every stream definition passes before the audio engine sees it,
// one table per building block, with the exact texts.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "config/InboundAudioStreamConfig.h"
#include "config/OutboundAudioStreamConfig.h"
#include "config/RemoteAddressConfig.h"
#include "config/ServiceUtils.h"
#include "config/StreamValidation.h"
#include "common/NetworkPolicy.h"

namespace {

// Runs the stream checks over tables of inputs and compares the returned text exactly, an empty
// text meaning that the input passes. Most early tests call one check with plain values; the later
// ones fill endpoint, inbound and outbound records and ask for their first problem, so they also
// pin which check speaks first. For sizes, rate and packet time give frames, frames and channels
// give bytes, and the sum with header and sealing is held to the transport's limit. The fixture
// resets the shared IPv6 policy around each test, as address answers depend on it.
constexpr std::uint64_t kL16 = 2, kL24 = 4, kOpus = 256, kUlaw = 258, kWavPack = 260;

// The defaults give a UDP leg on port 5004. The texts expected below show the other transports: 2
// is TCP, 3 TLS, 4 DTLS, 5 TURN and 6 SRT, while 0 and 7 are refused by destination_error().
RemoteAddressConfig Endpoint(std::string address, int port = 5004, int transport = 1) {
  RemoteAddressConfig e;
  e.ip_address = std::move(address);
  e.port = port;
  e.transport_protocol = transport;
  return e;
}

// media_transport 1 makes the endpoint AVB. The stream id is nonzero so that a listener passes
// too; rows about a missing id set it to 0. sr_class 0 is class A, with 125 us intervals and a 2
// ms transit limit, and 1 is class B, with 250 us and 50 ms.
RemoteAddressConfig AvbEndpoint(std::uint8_t sr_class = 0) {
  RemoteAddressConfig e;
  e.media_transport = 1;
  e.avb_settings.stream_id = 0x0011223344550001;
  e.avb_settings.sr_class = sr_class;
  e.ip_address = "239.0.0.1";
  e.port = 5004;
  return e;
}

// The network policy is a singleton, so a test that turns IPv6 on would change the answers of the
// tests after it. Resetting it before and after covers a policy left on by another suite as well
// as one left on here, also when an ASSERT ends a test early.
class StreamValidationTest : public ::testing::Test {
 protected:
  void SetUp() override { orvex::NetworkPolicy::Instance().Update(false, orvex::AddressFamilyPreference::Auto); }
  void TearDown() override { orvex::NetworkPolicy::Instance().Update(false, orvex::AddressFamilyPreference::Auto); }
};

// Frames per packet are rate times duration, cut to a whole number, and must lie within 1-2880.
// 60000 us at 48000 Hz is exactly 2880 and passes; 60021 us is 2881.008 and is refused as 2881. At
// the low end, 8000 Hz for 125 us gives exactly 1 frame.
TEST_F(StreamValidationTest, StreamFormat) {
  struct Case {
    std::uint32_t rate;
    // Signed, so that -1 reaches the check as it is and appears in its text.
    std::int64_t channels;
    std::int32_t packet_time;
    // The duration in microseconds when packet_time is 7. Left at 0 there, it gives 0 frames and a
    // refusal, not a fallback.
    std::uint32_t custom_us;
    std::string expected;
  };
  const Case cases[] = {
      {48000, 2, 3, 0, ""},
      {7999, 2, 3, 0, "sample rate 7999 Hz is outside 8000-384000"},
      {384001, 2, 3, 0, "sample rate 384001 Hz is outside 8000-384000"},
      {48000, 257, 3, 0, "257 channels is outside 0-256"},
      {48000, -1, 3, 0, "-1 channels is outside 0-256"},
      {48000, 256, 3, 0, ""},
      {48000, 2, 7, 0, "packet time gives 0 frames per packet at 48000 Hz"},
      {48000, 2, 7, 60000, ""},
      {48000, 2, 7, 60021, "packet time gives 2881 frames per packet at 48000 Hz"},
      {44100, 2, 1, 0, ""},  // 5.5125 frames, truncated to 5
      {8000, 2, 1, 0, ""},
      {48000, 2, 0, 0, "packet time gives 0 frames per packet at 48000 Hz"},
      {48000, 2, 9, 0, "packet time gives 0 frames per packet at 48000 Hz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StreamFormatError(c.rate, c.channels, c.packet_time, c.custom_us), c.expected)
        << c.rate << " Hz, " << c.channels << " channels, packet time " << c.packet_time << "/" << c.custom_us;
  }
}

// Codes 0, 8 and -1 are read as 1 ms here, while StreamFormatError refuses code 0 with 0 frames. A
// caller can't tell an unknown code from this duration, so the frame check has to run as well.
TEST_F(StreamValidationTest, PacketDuration) {
  // EXPECT_EQ compares doubles exactly. That works because 0.125 and 0.25 are powers of two and
  // carry no rounding error.
  const std::pair<std::int32_t, double> cases[] = {{1, 0.125}, {2, 0.25}, {3, 1}, {4, 4},  {5, 10},
                                                   {6, 20},    {0, 1},    {8, 1}, {-1, 1}};
  for (const auto& [code, ms] : cases) EXPECT_EQ(PacketTimeDurationMilliseconds(code, 0), ms) << code;
  EXPECT_EQ(PacketTimeDurationMilliseconds(7, 2500), 2.5);
}

// Codes 5 and 6 are 10 and 20 ms; 40 and 60 ms have no code of their own and come as code 7 with
// microseconds. The L24 row at 1 ms shows that the rule is not applied to that format.
TEST_F(StreamValidationTest, OpusPacketTime) {
  struct Case {
    std::uint64_t format;
    std::int32_t packet_time;
    std::uint32_t custom_us;
    std::string expected;
  };
  const Case cases[] = {
      {kOpus, 6, 0, ""},
      {kOpus, 5, 0, ""},
      {kOpus, 7, 40000, ""},
      {kOpus, 7, 60000, ""},
      {kOpus, 3, 0, "Opus packet time must be 10, 20, 40 or 60 ms, not 1.000000 ms"},
      {kOpus, 7, 2500, "Opus packet time must be 10, 20, 40 or 60 ms, not 2.500000 ms"},
      {kL24, 3, 0, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(OpusPacketTimeError(c.format, c.packet_time, c.custom_us), c.expected) << c.packet_time;

  // An unknown packet time is refused by the frame check before the Opus check.
  OutboundAudioStreamConfig opus;
  // The duration table reads code 0 as 1 ms, which is no Opus packet time either, so only the
  // exact text shows that the frame check answered first. The 48000 Hz in it is the record's
  // default.
  opus.audio_format = kOpus;
  opus.packet_time = 0;
  EXPECT_EQ(opus.validation_error(), "packet time gives 0 frames per packet at 48000 Hz");
}

TEST_F(StreamValidationTest, OpusFormat) {
  // The converter codes Opus only at these rates and up to 255 channels: a
  // stream outside them was answered SUCCESS and sent or read nothing.
  struct Case {
    // 255 and 256 channels are the two sides of the Opus limit, and 256 still passes the general
    // limit in StreamFormatError. The last row gives L24 a rate and a channel count that are both
    // refused for Opus, and it passes.
    std::uint64_t format;
    std::uint32_t rate;
    std::int64_t channels;
    std::string expected;
  };
  const Case cases[] = {
      {kOpus, 48000, 2, ""},
      {kOpus, 8000, 1, ""},
      {kOpus, 12000, 1, ""},
      {kOpus, 16000, 1, ""},
      {kOpus, 24000, 1, ""},
      {kOpus, 48000, 255, ""},
      {kOpus, 48000, 256, "Opus carries at most 255 channels, not 256"},
      {kOpus, 44100, 2, "Opus needs a sample rate of 8000, 12000, 16000, 24000 or 48000 Hz, not 44100 Hz"},
      {kOpus, 96000, 2, "Opus needs a sample rate of 8000, 12000, 16000, 24000 or 48000 Hz, not 96000 Hz"},
      {kL24, 44100, 256, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(OpusFormatError(c.format, c.rate, c.channels), c.expected) << c.rate << " Hz " << c.channels;

  // Both records judge it, whichever path brought them.
  OutboundAudioStreamConfig outbound;
  // The other checks must stay quiet for the Opus rate to be the first problem: 20 ms is an
  // allowed Opus packet time, 44100 Hz lies within 8000-384000, and 20 ms of it is 882 frames.
  outbound.audio_format = kOpus;
  outbound.sample_rate = 44100;
  outbound.number_of_channels = 2;
  outbound.packet_time = 6;
  EXPECT_EQ(outbound.validation_error(),
            "Opus needs a sample rate of 8000, 12000, 16000, 24000 or 48000 Hz, not 44100 Hz");
  InboundAudioStreamConfig inbound;
  // 96000 Hz for 20 ms is 1920 frames, under the limit of 2880, so the frame check passes and the
  // Opus rate remains. The source address is left unset, and the format text comes first all the
  // same.
  inbound.audio_format = kOpus;
  inbound.sample_rate = 96000;
  inbound.number_of_channels = 2;
  inbound.packet_time = 6;
  EXPECT_EQ(inbound.validation_error(),
            "Opus needs a sample rate of 8000, 12000, 16000, 24000 or 48000 Hz, not 96000 Hz");
}

// The worst case adds up per group of two channels: 3 bytes a sample, one more byte for every 8
// samples, and 192 on top; the RTP header adds 12 once. For 3 channels of 192 frames that is 1152
// + 48 + 192 for the pair, 576 + 24 + 192 for the single channel, and 12, so 2196.
TEST_F(StreamValidationTest, WavPackPacket) {
  struct Case {
    std::uint64_t format;
    std::int64_t channels;
    std::int32_t packet_time;
    std::uint32_t custom_us;
    std::string expected;
  };
  // 6 channels of 48 frames are three groups of 492 bytes plus 12, so 1488, just under the limit,
  // while a fourth group makes 1980. The custom 334 us is the shortest whole number of
  // microseconds that still gives 16 frames at 48000 Hz: 333 us is 15.98 frames, cut to 15. The
  // L24 row passes because this check is about WavPack.
  const Case cases[] = {
      // 2 x 192 x 3 + 48 + 192 for one group + 12 of RTP header = 1404 bytes.
      {kWavPack, 2, 4, 0, ""},
      {kWavPack, 3, 4, 0,
       "a WavPack packet of 3 channels and 192 frames could reach 2196 bytes, over one 1500 byte packet; use fewer "
       "channels or a shorter packet time"},
      // Each group of two channels is a block with its own header: 8 channels
      // of 1 ms made blocks of 1764 bytes, every one refused, though 1324 passed.
      {kWavPack, 8, 3, 0,
       "a WavPack packet of 8 channels and 48 frames could reach 1980 bytes, over one 1500 byte packet; use fewer "
       "channels or a shorter packet time"},
      {kWavPack, 6, 3, 0, ""},
      // 125 us and 250 us at 48 kHz: the library makes no block under 16 frames.
      {kWavPack, 2, 2, 0,
       "a WavPack packet needs at least 16 frames, and this packet time gives 12 at 48000 Hz; use a longer packet "
       "time"},
      {kWavPack, 2, 7, 334, ""},
      {kL24, 64, 6, 0, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WavPackPacketError(c.format, c.channels, 48000, c.packet_time, c.custom_us), c.expected) << c.channels;
}

TEST_F(StreamValidationTest, EncryptionMethod) {
  // Method 2 leaves the encryption to SRT, so a leg counts only if it is SRT and has a passphrase.
  // These two legs cover both sides of the passphrase condition; a UDP leg in the table covers the
  // transport.
  RemoteAddressConfig srt = Endpoint("10.0.0.2", 9000, 6);
  srt.srt_settings.passphrase = "0123456789";
  RemoteAddressConfig srt_without_passphrase = Endpoint("10.0.0.3", 9001, 6);
  struct Case {
    std::int32_t method;
    // Methods 1 and 3 need exactly one endpoint, so they refuse an empty list. Method 2 asks
    // something of every leg, and with no legs there is nothing to refuse.
    std::vector<RemoteAddressConfig> endpoints;
    std::string expected;
  };
  const Case cases[] = {
      {0, {}, ""},
      {1, {Endpoint("10.0.0.2")}, ""},
      {1, {}, "ENCRYPTION_MLKEM needs exactly one destination"},
      {1, {Endpoint("10.0.0.2"), Endpoint("10.0.0.3")}, "ENCRYPTION_MLKEM needs exactly one destination"},
      {1, {Endpoint("239.1.2.3")}, "ENCRYPTION_MLKEM needs a unicast destination, not multicast 239.1.2.3"},
      {1, {Endpoint("[ff02::1%eth0]")}, "ENCRYPTION_MLKEM needs a unicast destination, not multicast [ff02::1%eth0]"},
      {1, {Endpoint("::ffff:224.0.0.5")}, "ENCRYPTION_MLKEM needs a unicast destination, not multicast ::ffff:224.0.0.5"},
      {1, {Endpoint("::ffff:10.0.0.5")}, ""},
      {1, {Endpoint("studio-b.example")}, ""},
      {2, {}, ""},
      {2, {srt}, ""},
      {2, {srt, Endpoint("10.0.0.4", 5004, 1)},
       "ENCRYPTION_SRT_AES needs every leg to be SRT with srt_settings.passphrase set (10.0.0.4:5004 is not)"},
      {2, {srt_without_passphrase},
       "ENCRYPTION_SRT_AES needs every leg to be SRT with srt_settings.passphrase set (10.0.0.3:9001 is not)"},
      {3, {Endpoint("239.1.2.3")}, ""},
      {3, {}, "ENCRYPTION_MLKEM_GROUP needs exactly one destination"},
      {4, {}, "unknown encryption method 4"},
  };
  // front() on an empty vector is undefined, and several rows have no endpoints, so the failure
  // text asks empty() first.
  for (const Case& c : cases)
    EXPECT_EQ(EncryptionError(c.method, c.endpoints), c.expected)
        << c.method << " " << (c.endpoints.empty() ? "" : c.endpoints.front().ip_address);
}

// An endpoint that is not AVB passes: the first row is encrypted and has a format, rate and
// channel count that AVB refuses, yet it gets no error. For AVB endpoints the texts also fix an
// order. 44100 Hz, for example, is refused for its interval although the rate does have an AAF
// code.
TEST_F(StreamValidationTest, AvbStream) {
  // Builds a fresh endpoint on each call, so a field changed for one row never carries over to the
  // next.
  auto with = [](auto change) {
    RemoteAddressConfig e = AvbEndpoint();
    change(e);
    return e;
  };
  struct Case {
    RemoteAddressConfig endpoint;
    std::uint64_t format;
    // The rate must fill a class interval with whole samples: 48000 Hz gives 6 in 125 us, but
    // 44100 Hz gives 5.5125 there and 11.025 in 250 us. 64000 Hz gives 8 in class A and 12000 Hz
    // gives 3 in class B, so those two get as far as the rate code check.
    std::uint32_t rate;
    // An AVB frame carries one class interval plus 24 bytes. With 6 samples of 3 bytes, 83
    // channels make 1494 + 24 = 1518. A 32-bit container makes each sample 4 bytes, so 62 channels
    // already make 1488 + 24 = 1512. 1024 channels would be too large as well, and the text for
    // them shows that the channel range is checked before the size.
    std::int64_t channels;
    // The packet must be shorter than the transit time, which goes by class unless
    // max_transit_time_us is set. 4 ms fails against the 2 ms of class A and passes once 5000 us
    // is given.
    std::int32_t packet_time;
    // The direction changes two rules: a listener needs the talker's stream id, and a talker needs
    // whole class intervals. A 125 us packet in class B fails with receiving false and passes with
    // it true.
    bool encrypted, receiving;
    std::string expected;
    // Placed after expected and defaulted, so that only the rows with packet time 7 give it. 375
    // us is three class A intervals but one and a half of class B; 750 us is three of class B.
    std::uint32_t custom_us = 0;
  };
  const Case cases[] = {
      {Endpoint("10.0.0.2"), kOpus, 44100, 0, 0, true, true, ""},  // not AVB
      {AvbEndpoint(), kL24, 48000, 8, 3, false, false, ""},        // 168-byte frames, 1 ms < 2 ms
      {AvbEndpoint(), kL24, 48000, 8, 4, false, false,
       "packet time 4.000000 ms must be shorter than the AVB max transit time of 2.000000 ms"},
      {AvbEndpoint(1), kL24, 48000, 8, 4, false, false, ""},  // class B: 50 ms
      {with([](auto& e) { e.avb_settings.max_transit_time_us = 5000; }), kL24, 48000, 8, 4, false, false, ""},
      {with([](auto& e) { e.avb_settings.stream_id = 0; }), kL24, 48000, 8, 3, false, true,
       "AVB listener needs the talker's stream_id"},
      {with([](auto& e) { e.avb_settings.stream_id = 0; }), kL24, 48000, 8, 3, false, false, ""},
      {with([](auto& e) { e.avb_settings.vlan_id = 4095; }), kL24, 48000, 8, 3, false, false,
       "AVB vlan_id 4095 is outside 0-4094"},
      {with([](auto& e) { e.avb_settings.vlan_priority = 8; }), kL24, 48000, 8, 3, false, false,
       "AVB vlan_pcp 8 is outside 0-7"},
      {with([](auto& e) { e.avb_settings.container_bits = 20; }), kL24, 48000, 8, 3, false, false,
       "AVB container_bits must be 0, 16, 24 or 32"},
      {AvbEndpoint(), kL24, 48000, 8, 3, true, false, "AVB streams can't be encrypted"},
      {AvbEndpoint(), kOpus, 48000, 8, 3, false, false, "AVB carries L16 or L24 audio only"},
      {AvbEndpoint(), kL24, 44100, 8, 3, false, false,
       "sample rate 44100 is not a whole number of samples per 125 us SR class interval"},
      {AvbEndpoint(1), kL24, 44100, 8, 3, false, false,
       "sample rate 44100 is not a whole number of samples per 250 us SR class interval"},
      // A whole number of samples per interval, but no AAF rate code to name it by.
      {AvbEndpoint(), kL24, 64000, 8, 3, false, false,
       "sample rate 64000 has no AAF rate code; AVB carries 8000, 16000, 24000, 32000, 44100, 48000, 88200, 96000, "
       "176400 or 192000 Hz"},
      {AvbEndpoint(1), kL24, 12000, 8, 4, false, true,
       "sample rate 12000 has no AAF rate code; AVB carries 8000, 16000, 24000, 32000, 44100, 48000, 88200, 96000, "
       "176400 or 192000 Hz"},
      {AvbEndpoint(), kL24, 48000, 0, 3, false, false, "AVB streams carry 1-1023 channels"},
      {AvbEndpoint(), kL16, 48000, 1024, 3, false, false, "AVB streams carry 1-1023 channels"},
      {AvbEndpoint(), kL24, 48000, 83, 3, false, false,
       "an AVB frame of 83 channels would be 1518 bytes, over the 1500 byte Ethernet payload"},
      {with([](auto& e) { e.avb_settings.container_bits = 32; }), kL24, 48000, 62, 3, false, false,
       "an AVB frame of 62 channels would be 1512 bytes, over the 1500 byte Ethernet payload"},
      // A talker's packet is whole class intervals (it sends one frame each);
      // a listener takes any.
      {AvbEndpoint(), kL24, 48000, 8, 1, false, false, ""},   // 125 us, class A
      {AvbEndpoint(1), kL24, 48000, 8, 2, false, false, ""},  // 250 us, class B
      {AvbEndpoint(1), kL24, 48000, 8, 1, false, false,
       "packet time 0.125000 ms is not a whole number of 250 us SR class intervals, one AVB frame each"},
      {AvbEndpoint(1), kL24, 48000, 8, 1, false, true, ""},
      {AvbEndpoint(), kL24, 48000, 8, 7, false, false, "", 375},  // custom: three intervals
      {AvbEndpoint(1), kL24, 48000, 8, 7, false, false, "", 750},
      {AvbEndpoint(1), kL24, 48000, 8, 7, false, false,
       "packet time 0.375000 ms is not a whole number of 250 us SR class intervals, one AVB frame each", 375},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AvbStreamError(c.endpoint, c.format, c.rate, c.channels, c.packet_time, c.custom_us, c.encrypted,
                             c.receiving),
              c.expected)
        << c.rate << " Hz " << c.channels << " channels";
  }
}

// A packet is 12 header bytes, the audio bytes and the extra. The limit goes by transport: 1500
// for UDP, DTLS and TURN, 16384 for a TLS record, 131072 for a TCP frame. On transport 6, 16
// channels pass here with 2316 bytes, because an SRT leg's limit depends on settings this check is
// not given; PacketSizeError refuses the same packet.
TEST_F(StreamValidationTest, DatagramSize) {
  struct Case {
    std::int32_t transport;
    std::uint64_t format;
    std::int64_t channels;
    // The bytes that sealing adds, which can tip a packet over: 910 channels over TCP fit with
    // 131052 bytes and fail at 131080.
    std::uint32_t extra;
    std::string expected;
  };
  // Opus is counted with 2 x channels - 1 bytes, so 64 channels give 127 and 255 give 509, plus
  // the header. The kUlaw rows have 1 byte a sample, so 48 frames add 48 bytes a channel and 31
  // channels land exactly on 1500, which still passes.
  const Case cases[] = {
      {1, kL24, 8, 0, ""},   // 12 + 8 x 48 x 3 = 1164
      {1, kL24, 8, 28, ""},  // 1192
      {1, kL24, 16, 0, "packets of 2316 bytes are over the 1500 byte UDP limit; use fewer channels or a shorter packet time"},
      {4, kL24, 16, 28, "packets of 2344 bytes are over the 1500 byte UDP limit; use fewer channels or a shorter packet time"},
      {5, kL24, 10, 0, ""},  // TURN: 1452 bytes, one datagram through the relay
      {5, kL24, 16, 0, "packets of 2316 bytes are over the 1500 byte UDP limit; use fewer channels or a shorter packet time"},
      {2, kL24, 16, 0, ""},  // TCP: one frame, 131072 bytes
      {2, kL24, 910, 0, ""},  // 12 + 910 x 144 = 131052
      {2, kL24, 910, 28, "packets of 131080 bytes are over the 131072 byte TCP frame limit; use fewer channels or a shorter packet time"},
      {6, kL24, 16, 0, ""},
      {1, kUlaw, 30, 0, ""},  // 12 + 30 x 48 = 1452
      {1, kUlaw, 31, 0, ""},  // 1500 bytes: at the limit
      {1, kUlaw, 32, 0, "packets of 1548 bytes are over the 1500 byte UDP limit; use fewer channels or a shorter packet time"},
      {1, kOpus, 64, 0, ""},     // 12 + 127: the least its encoder writes, the rest held to the room left
      {1, kOpus, 255, 0, ""},    // 521
      {1, kWavPack, 8, 0,
       "packets of 1980 bytes are over the 1500 byte UDP limit; use fewer channels or a shorter packet time"},
      {2, kWavPack, 8, 0, ""},   // its worst-case block in one TCP frame
      {3, kL24, 113, 0, ""},   // TLS: 12 + 113 x 48 x 3 = 16284, one record
      {3, kL24, 113, 28, ""},  // 16312
      {3, kL24, 114, 0,
       "packets of 16428 bytes are over the 16384 byte TLS record limit; use fewer channels or a shorter packet time"},
  };
  for (const Case& c : cases) {
    // The fixed 48000 Hz and packet time 3 give the 48 frames behind the sums in the table.
    EXPECT_EQ(DatagramSizeError(c.transport, c.format, c.channels, 48000, 3, 0, c.extra), c.expected)
        << c.transport << " " << c.channels;
  }
  // The second argument is the stream's encryption method. Methods 1 and 3 add 28 bytes to a
  // packet; method 2 adds none here.
  EXPECT_EQ(SealingOverhead(Endpoint("10.0.0.2"), 0), 0u);
  EXPECT_EQ(SealingOverhead(Endpoint("10.0.0.2"), 1), 28u);
  EXPECT_EQ(SealingOverhead(Endpoint("10.0.0.2"), 2), 0u);
  EXPECT_EQ(SealingOverhead(Endpoint("10.0.0.2"), 3), 28u);
  RemoteAddressConfig sealed = Endpoint("10.0.0.2");
  // The leg's own security settings cost the same 28 bytes although the stream's method is 0, so a
  // size check has to take both places into account.
  sealed.security.method = 1;
  EXPECT_EQ(SealingOverhead(sealed, 0), 28u);
}

// An SRT leg carries one packet in one SRT message: the payload its settings
// give when sending, the largest any sender's can when receiving.
TEST_F(StreamValidationTest, PacketSizeOfOneEndpoint) {
  // Hands the change only the SRT settings; address, port and transport are the same in all the
  // SRT rows.
  auto srt = [](auto change) {
    RemoteAddressConfig e = Endpoint("127.0.0.1", 5004, 6);
    change(e.srt_settings);
    return e;
  };
  // Leaves the record's defaults, which the rows below show to be a payload of 1316 bytes.
  const auto unset = [](SrtSettingsConfig&) {};
  // The shared tail of the texts. The hint about payload_size follows it only where a larger
  // setting would let the packet through.
  constexpr const char* kFewer = "; use fewer channels or a shorter packet time";
  struct Case {
    RemoteAddressConfig endpoint;
    std::int64_t channels;  // of L24 at 1 ms: 12 + channels x 144 bytes
    // A receiver is held to the largest payload, 1456, and not to its own setting. The 1452 bytes
    // of 10 channels therefore fail when sending with the defaults and pass when receiving.
    bool receiving;
    std::string expected;
  };
  // Options take room from a payload of 1456. FEC leaves 1452, which 10 channels fill exactly;
  // DTLS leaves 1419, too little for them in either direction. The 2316 bytes of 16 channels get
  // no hint to raise the setting, since even 1456 would not hold them.
  const Case cases[] = {
      {Endpoint("127.0.0.1"), 16, false,
       "packets of 2316 bytes are over the 1500 byte UDP limit; use fewer channels or a shorter packet time"},
      {Endpoint("127.0.0.1", 5004, 2), 16, false, ""},
      {srt(unset), 9, false, ""},  // 1308 of 1316
      {srt(unset), 10, false,
       std::string("packets of 1452 bytes are over the 1316 byte SRT payload limit") + kFewer +
           ", or raise srt_settings.payload_size (max 1456)"},
      {srt([](auto& s) { s.payload_size = 1456; }), 10, false, ""},
      {srt([](auto& s) { s.payload_size = 1456, s.fec.cols = 4; }), 10, false, ""},  // 1452 of 1452
      {srt([](auto& s) { s.payload_size = 1456, s.dtls = true; }), 10, false,
       std::string("packets of 1452 bytes are over the 1419 byte SRT payload limit") + kFewer},
      {srt(unset), 16, false, std::string("packets of 2316 bytes are over the 1316 byte SRT payload limit") + kFewer},
      {srt(unset), 10, true, ""},  // a sender may carry up to 1456
      {srt(unset), 11, true, std::string("packets of 1596 bytes are over the 1456 byte SRT payload limit") + kFewer},
      {srt([](auto& s) { s.dtls = true; }), 10, true,
       std::string("packets of 1452 bytes are over the 1419 byte SRT payload limit") + kFewer},
  };
  // The two zeros before the direction are the custom packet time and the sealing, so these rows
  // measure the bare packet.
  for (const Case& c : cases) {
    EXPECT_EQ(PacketSizeError(c.endpoint, kL24, c.channels, 48000, 3, 0, 0, c.receiving), c.expected)
        << c.channels << " channels, receiving " << c.receiving;
  }
  // Each codec by its most bytes: WavPack its worst-case block, Opus the least
  // its encoder writes (every packet is held to the room the legs leave).
  struct CodecCase {
    RemoteAddressConfig endpoint;
    std::uint64_t format;
    std::int64_t channels;
    std::int32_t packet_time;
    std::string expected;
  };
  // WavPack at 1 ms is 504 bytes and fits the default payload; at 4 ms it is 1404 and needs a
  // larger one. Opus with 255 channels counts 509 + 12 = 521 bytes at 20 ms, which the default
  // holds and a payload of 300 does not.
  const CodecCase codecs[] = {
      {srt(unset), kWavPack, 2, 3, ""},  // 12 + 492
      {srt(unset), kWavPack, 2, 4,
       std::string("packets of 1404 bytes are over the 1316 byte SRT payload limit") + kFewer +
           ", or raise srt_settings.payload_size (max 1456)"},
      {srt([](auto& s) { s.payload_size = 1456; }), kWavPack, 2, 4, ""},
      {srt(unset), kOpus, 255, 6, ""},
      {srt([](auto& s) { s.payload_size = 300; }), kOpus, 255, 6,
       std::string("packets of 521 bytes are over the 300 byte SRT payload limit") + kFewer +
           ", or raise srt_settings.payload_size (max 1456)"},
  };
  for (const CodecCase& c : codecs) {
    EXPECT_EQ(PacketSizeError(c.endpoint, c.format, c.channels, 48000, c.packet_time, 0, 0, false), c.expected)
        << c.format << " " << c.channels;
  }
  // A sealed leg's 28 bytes count against the SRT payload too.
  EXPECT_EQ(PacketSizeError(srt(unset), kL24, 9, 48000, 3, 0, 28, false),
            std::string("packets of 1336 bytes are over the 1316 byte SRT payload limit") + kFewer +
                ", or raise srt_settings.payload_size (max 1456)");
}

// The room an Opus packet has: the tightest leg's limit less the RTP header
// and that leg's sealing.
TEST_F(StreamValidationTest, OpusPacketRoom) {
  // Sealed by its own settings and not by the stream's method; the room comes out as 1460 either
  // way.
  RemoteAddressConfig sealed = Endpoint("10.0.0.2");
  sealed.security.method = 1;
  RemoteAddressConfig srt = Endpoint("10.0.0.3", 9000, 6);
  struct Case {
    std::vector<RemoteAddressConfig> endpoints;
    std::int32_t method;
    std::int64_t room;
  };
  // UDP leaves 1500 - 12 = 1488, and 28 less when sealed; SRT leaves 1316 - 12 = 1304 and TLS
  // 16384 - 12 = 16372. With several legs the smallest counts: SRT beside UDP gives 1304, and TCP
  // beside TURN stays at 1488. A lone AVB leg or an empty list gives 0.
  const Case cases[] = {
      {{Endpoint("10.0.0.2")}, 0, 1488},
      {{Endpoint("10.0.0.2")}, 1, 1460},
      {{sealed}, 0, 1460},
      {{Endpoint("10.0.0.2"), srt}, 0, 1304},
      {{Endpoint("10.0.0.2", 5004, 3)}, 0, 16372},
      {{Endpoint("10.0.0.2", 5004, 5), Endpoint("10.0.0.4", 5004, 2)}, 0, 1488},
      {{AvbEndpoint()}, 0, 0},
      {{}, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(OpusPacketRoom(c.endpoints, c.method), c.room) << c.room;
}

TEST_F(StreamValidationTest, DestinationEndpoint) {
  // Takes the endpoint by value and changes that copy, so one helper serves plain and AVB
  // endpoints.
  auto with = [](RemoteAddressConfig e, auto change) {
    change(e);
    return e;
  };
  struct Case {
    RemoteAddressConfig endpoint;
    // The policy for this row. With it off, an IPv6 literal is refused and a failed lookup is
    // reported as not resolving to IPv4; with it on, the same unknown name is reported without a
    // family.
    bool ipv6;
    std::string expected;
  };
  const Case cases[] = {
      {Endpoint("127.0.0.1"), false, ""},
      {Endpoint("localhost"), false, ""},
      {with(Endpoint("127.0.0.1"), [](auto& e) { e.security.method = 1; }), false,
       "AES-256 needs security.key or security.passphrase"},
      {with(AvbEndpoint(), [](auto& e) { e.security.method = 1, e.security.passphrase = "0123456789"; }), false,
       "AVB streams can't use stream encryption"},
      {with(AvbEndpoint(), [](auto& e) { e.avb_settings.vlan_priority = 9; }), false, "AVB vlan_pcp 9 is outside 0-7"},
      {with(AvbEndpoint(), [](auto& e) { e.avb_settings.stream_id = 0; }), false, ""},  // a talker needs no id
      {Endpoint("127.0.0.1", 5004, 0), false, "no transport_protocol"},
      {Endpoint("127.0.0.1", 5004, 7), false, "transport_protocol 7 is not one of 1-6"},
      {Endpoint("127.0.0.1", 5004, 6), false, ""},
      {Endpoint("127.0.0.1", 0), false, "port 0 is outside 1-65535"},
      {Endpoint("127.0.0.1", 65536), false, "port 65536 is outside 1-65535"},
      {Endpoint("[::1]"), false,
       "address '[::1]' is an IPv6 address, and IPv6 is disabled; enable it in Orvex Admin under Settings > Server"},
      {Endpoint("no-such-host.invalid"), false, "address 'no-such-host.invalid' doesn't resolve to IPv4"},
      {Endpoint("no-such-host.invalid"), true, "address 'no-such-host.invalid' doesn't resolve"},
      // The short and numeric forms getaddrinfo reads as IPv4 (1.2.3 as 1.2.0.3) are no host names.
      {Endpoint("1.2.3"), false, "address '1.2.3' doesn't resolve to IPv4"},
      {Endpoint("127.1"), false, "address '127.1' doesn't resolve to IPv4"},
      {Endpoint("2130706433"), false, "address '2130706433' doesn't resolve to IPv4"},
      {Endpoint("0x7f.1"), true, "address '0x7f.1' doesn't resolve"},
      {Endpoint("1.2.3.4."), false, "address '1.2.3.4.' doesn't resolve to IPv4"},
      {Endpoint("::1"), true, ""},
      {with(Endpoint("", 6000, 2), [](auto& e) { e.tcp_role = 2; }), false, ""},  // listening, any address
      {with(Endpoint("", 6000, 2), [](auto& e) { e.tcp_role = 1; }), false, "address '' doesn't resolve to IPv4"},
      {with(Endpoint("127.0.0.1"), [](auto& e) { e.destination_interface_address = "lo"; }), false, ""},
      {with(Endpoint("127.0.0.1"), [](auto& e) { e.destination_interface_address = "127.0.0.1"; }), false, ""},
      {with(Endpoint("127.0.0.1"), [](auto& e) { e.destination_interface_address = "0.0.0.0"; }), false, ""},
      {with(Endpoint("127.0.0.1"), [](auto& e) { e.destination_interface_address = "nosuchif0"; }), false,
       "destination_interface_address 'nosuchif0' isn't an interface or IPv4 address here"},
      {with(Endpoint("127.0.0.1"), [](auto& e) { e.destination_interface_address = "192.0.2.77"; }), false,
       "destination_interface_address '192.0.2.77' isn't an interface or IPv4 address here"},
      // Loopback only on lo: no routable source for a unicast sender to bind.
      {with(Endpoint("::1"), [](auto& e) { e.destination_interface_address = "lo"; }), true,
       "destination_interface_address 'lo' has no routable IPv6 address here to send from"},
      {with(Endpoint("ff15::7"), [](auto& e) { e.destination_interface_address = "lo"; }), true, ""},
      {with(Endpoint("::1"), [](auto& e) { e.destination_interface_address = "nosuchif0"; }), true,
       "destination_interface_address 'nosuchif0' isn't an interface with IPv6 here"},
      // An address no interface of this host holds, as for IPv4 above.
      {with(Endpoint("::1"), [](auto& e) { e.destination_interface_address = "2001:db8::77"; }), true,
       "destination_interface_address '2001:db8::77' isn't an interface with IPv6 here"},
      {with(Endpoint("ff15::7"), [](auto& e) { e.destination_interface_address = "fe80::1%lo"; }), true,
       "destination_interface_address 'fe80::1%lo' isn't an interface with IPv6 here"},
      {with(Endpoint("::1"), [](auto& e) { e.destination_interface_address = "[::1]"; }), true, ""},
      // A link-local destination names its link, by its zone or its interface.
      {Endpoint("fe80::1"), true,
       "address 'fe80::1' is a link-local address, which needs its interface: give it as fe80::...%<interface> or "
       "set destination_interface_address"},
      {Endpoint("fe80::1%lo"), true, ""},
      {Endpoint("ff02::1:3"), true, ""},
  };
  for (const Case& c : cases) {
    // destination_error() reads the policy when it is called, so it is set before each check. The
    // last row leaves IPv6 on, and TearDown turns it off.
    orvex::NetworkPolicy::Instance().Update(c.ipv6, orvex::AddressFamilyPreference::Auto);
    EXPECT_EQ(c.endpoint.destination_error(), c.expected)
        << "'" << c.endpoint.ip_address << "' via '" << c.endpoint.destination_interface_address << "'";
  }
  // An empty text is not IPv6, even though a listening endpoint may have an empty address.
  EXPECT_TRUE(RemoteAddressConfig::IsIpv6Text("::1"));
  EXPECT_FALSE(RemoteAddressConfig::IsIpv6Text(""));
  EXPECT_FALSE(RemoteAddressConfig::IsIpv6Text("10.0.0.1"));
}

TEST_F(StreamValidationTest, InboundRecordFirstProblemWins) {
  // The starting record passes: a multicast UDP source with 2 channels and the defaults of L24 at
  // 48000 Hz in 1 ms packets. Each change starts from a new record, so the expected text can be
  // traced to what its row sets.
  auto record = [](auto change) {
    InboundAudioStreamConfig c;
    c.source_address = Endpoint("239.69.1.1");
    c.number_of_channels = 2;
    change(c);
    return c;
  };
  struct Case {
    InboundAudioStreamConfig config;
    std::string expected;
  };
  // 16 channels of L24 are 12 + 16 x 144 = 2316 bytes. 8 channels under method 3 are 1164 + 28 =
  // 1192 and pass, on the multicast address that method 1 refuses. An SRT source is judged as
  // receiving, so 11 channels are measured against 1456 and not 1316. The WavPack row would also
  // break the UDP limit, but the WavPack text comes first.
  const Case cases[] = {
      {record([](auto&) {}), ""},
      // Neither resolved nor probed: a source that does not resolve passes here.
      {record([](auto& c) { c.source_address = Endpoint("no-such-host.invalid", 0); }), ""},
      {record([](auto& c) { c.sample_rate = 1000; }), "sample rate 1000 Hz is outside 8000-384000"},
      {record([](auto& c) { c.audio_format = kOpus; }), "Opus packet time must be 10, 20, 40 or 60 ms, not 1.000000 ms"},
      {record([](auto& c) { c.audio_format = kWavPack, c.number_of_channels = 3, c.packet_time = 4; }),
       "a WavPack packet of 3 channels and 192 frames could reach 2196 bytes, over one 1500 byte packet; use fewer "
       "channels or a shorter packet time"},
      {record([](auto& c) { c.encryption_method = 1; }),
       "ENCRYPTION_MLKEM needs a unicast destination, not multicast 239.69.1.1"},
      {record([](auto& c) { c.source_address.security.method = 1; }),
       "source AES-256 needs security.key or security.passphrase"},
      {record([](auto& c) { c.number_of_channels = 16; }),
       "packets of 2316 bytes are over the 1500 byte UDP limit; use fewer channels or a shorter packet time"},
      {record([](auto& c) { c.number_of_channels = 8, c.encryption_method = 3; }), ""},
      {record([](auto& c) { c.source_address.transport_protocol = 2; }),
       "a TCP stream connects two hosts and can't use the multicast address 239.69.1.1; multicast needs UDP"},
      {record([](auto& c) { c.source_address.transport_protocol = 6; }),
       "an SRT stream connects two hosts and can't use the multicast address 239.69.1.1; multicast needs UDP"},
      {record([](auto& c) { c.source_address.transport_protocol = 5; }),
       "a TURN stream connects two hosts and can't use the multicast address 239.69.1.1; multicast needs UDP"},
      {record([](auto& c) { c.source_address = Endpoint("127.0.0.1", 5004, 2); }), ""},
      {record([](auto& c) { c.source_address = Endpoint("127.0.0.1", 5004, 6), c.number_of_channels = 11; }),
       "packets of 1596 bytes are over the 1456 byte SRT payload limit; use fewer channels or a shorter packet time"},
      {record([](auto& c) { c.source_address = AvbEndpoint(), c.number_of_channels = 8; }), ""},
      {record([](auto& c) { c.source_address = AvbEndpoint(), c.source_address.avb_settings.stream_id = 0; }),
       "AVB listener needs the talker's stream_id"},
      {record([](auto& c) {
         c.source_address = AvbEndpoint();
         c.source_address.security.method = 1;
         // 10 characters are enough for a passphrase, so the security settings are valid in
         // themselves and what is left to refuse is their use on AVB.
         c.source_address.security.passphrase = "0123456789";
       }),
       "AVB streams can't use stream encryption"},
      {record([](auto& c) { c.audio_format = 0; }), "audio format 0 is not one of L16, L24, Opus, G.711 or WavPack"},
      // Connecting out, a link-local sender is reached by the zone alone: the
      // interface does not scope the receiver's connect.
      {record([](auto& c) {
         c.source_address = Endpoint("fe80::1", 5004, 2);
         c.source_address.tcp_role = 1;
         // Set here to show that it does not help a receiver, while the text for a link-local
         // destination names this same field as one of two ways to give the link.
         c.source_address.destination_interface_address = "lo";
       }),
       "source address 'fe80::1' is a link-local address, which a receiver connecting out reaches only by its "
       "zone: give it as fe80::...%<interface>"},
      {record([](auto& c) {
         // The zone is part of the address, so the connect has its link and no interface needs to
         // be set.
         c.source_address = Endpoint("fe80::1%lo", 5004, 2);
         c.source_address.tcp_role = 1;
       }),
       ""},
      {record([](auto& c) {
         c.source_address = Endpoint("fe80::1", 5004, 2);
         // A listener makes no connect, so the address passes without a zone.
         c.source_address.tcp_role = 2;
       }),
       ""},
      // An SRT receiver calls its sender unless it listens.
      {record([](auto& c) { c.source_address = Endpoint("fe80::1", 5004, 6); }),
       "source address 'fe80::1' is a link-local address, which a receiver connecting out reaches only by its "
       "zone: give it as fe80::...%<interface>"},
      {record([](auto& c) {
         c.source_address = Endpoint("fe80::1", 5004, 6);
         // An SRT receiver with role 1 gets the same answer as the row above, which leaves the
         // role unset: both call out.
         c.source_address.tcp_role = 1;
         c.source_address.destination_interface_address = "lo";
       }),
       "source address 'fe80::1' is a link-local address, which a receiver connecting out reaches only by its "
       "zone: give it as fe80::...%<interface>"},
      {record([](auto& c) { c.source_address = Endpoint("fe80::1%lo", 5004, 6); }), ""},
      {record([](auto& c) {
         c.source_address = Endpoint("fe80::1", 5004, 6);
         // Listening lifts the zone rule for SRT as it does for TCP.
         c.source_address.tcp_role = 2;
       }),
       ""},
  };
  // IPv6 is on for the whole table, so the fe80 rows are judged by the link-local rule and not
  // turned down because of the policy. TearDown switches it off again.
  orvex::NetworkPolicy::Instance().Update(true, orvex::AddressFamilyPreference::Auto);
  for (const Case& c : cases) EXPECT_EQ(c.config.validation_error(), c.expected) << c.expected;
}

TEST_F(StreamValidationTest, OutboundRecordFirstProblemWins) {
  // The starting record has one UDP destination on loopback and passes. A problem of one
  // destination comes back with a prefix that names it; a problem of the stream as a whole has no
  // prefix.
  auto record = [](auto change) {
    OutboundAudioStreamConfig c;
    c.remote_addresses = {Endpoint("127.0.0.1")};
    change(c);
    return c;
  };
  struct Case {
    OutboundAudioStreamConfig config;
    std::string expected;
  };
  // An empty destination list passes unless the encryption method asks for one. 3 us at 384000 Hz
  // is 1.152 frames, cut to 1, so the frame check passes and only the 125 us floor refuses it. 124
  // us at 48000 Hz gives 5 frames and is refused in the same way.
  const Case cases[] = {
      {record([](auto&) {}), ""},
      {record([](auto& c) { c.remote_addresses.clear(); }), ""},
      {record([](auto& c) {
         c.packet_loss_concealment.enabled = true;
         c.packet_loss_concealment.fade_after_lost_packets = 0;
         // This rate is out of range as well, so the concealment text expected below shows that
         // concealment is judged before the format.
         c.sample_rate = 1;
       }),
       "packet loss concealment needs at least 1 lost packet before fading"},
      {record([](auto& c) {
         c.packet_loss_concealment.enabled = true;
         c.packet_loss_concealment.ltc_enabled = true;
         // The record has 2 channels by default, so channel 3 is beyond them.
         c.packet_loss_concealment.ltc_channel = 3;
       }),
       "the LTC channel must be one of the item's channels"},
      {record([](auto& c) { c.packet_time = 7; }), "packet time gives 0 frames per packet at 48000 Hz"},
      // A custom packet time shorter than the shortest fixed one, 125 us, is refused
      // whatever frames it gives: each packet is sent on its own period.
      {record([](auto& c) { c.packet_time = 7, c.packet_time_custom_microseconds = 3, c.sample_rate = 384000; }),
       "a custom packet time of 3 us is shorter than 125 us, the shortest packet time a stream sends"},
      {record([](auto& c) { c.packet_time = 7, c.packet_time_custom_microseconds = 124; }),
       "a custom packet time of 124 us is shorter than 125 us, the shortest packet time a stream sends"},
      {record([](auto& c) { c.packet_time = 7, c.packet_time_custom_microseconds = 125; }), ""},
      {record([](auto& c) { c.audio_format = kOpus, c.packet_time = 6; }), ""},
      {record([](auto& c) { c.encryption_method = 1, c.remote_addresses.push_back(Endpoint("127.0.0.2")); }),
       "ENCRYPTION_MLKEM needs exactly one destination"},
      {record([](auto& c) { c.remote_addresses.push_back(Endpoint("127.0.0.1", 70000)); }),
       "destination 127.0.0.1:70000: port 70000 is outside 1-65535"},
      {record([](auto& c) { c.remote_addresses.push_back(Endpoint("127.0.0.1")); }),
       "destinations 1 and 2 are one endpoint (127.0.0.1:5004): every packet would reach it twice, and its status "
       "could not be told apart"},
      {record([](auto& c) {
         // The equal pair is first and third with another endpoint between them, so comparing
         // neighbours alone would miss it. The text counts destinations from 1.
         c.remote_addresses = {Endpoint("127.0.0.1", 9000, 6), Endpoint("127.0.0.2"), Endpoint("127.0.0.1", 9000, 6)};
         c.remote_addresses[2].srt_settings.latency_ms = 400;  // not part of the endpoint
       }),
       "destinations 1 and 3 are one endpoint (127.0.0.1:9000): every packet would reach it twice, and its status "
       "could not be told apart"},
      // Another port, protocol or role, or the host by a name, is another endpoint.
      {record([](auto& c) {
         // Each later endpoint differs from the first in one part: the port, the host text or the
         // transport. localhost is compared as text, although it leads to the same host.
         c.remote_addresses = {Endpoint("127.0.0.1"), Endpoint("127.0.0.1", 5006), Endpoint("localhost"),
                               Endpoint("127.0.0.1", 5004, 2)};
       }),
       ""},
      {record([](auto& c) { c.number_of_channels = 8, c.encryption_method = 1; }), ""},
      {record([](auto& c) { c.number_of_channels = 16; }),
       "destination 127.0.0.1:5004: packets of 2316 bytes are over the 1500 byte UDP limit; use fewer channels or a "
       "shorter packet time"},
      {record([](auto& c) { c.remote_addresses = {Endpoint("239.69.2.2", 5004, 4)}; }),
       "destination 239.69.2.2:5004: a DTLS stream connects two hosts and can't use the multicast address "
       "239.69.2.2; multicast needs UDP"},
      {record([](auto& c) { c.remote_addresses = {Endpoint("239.69.2.2", 5004, 1)}; }), ""},
      {record([](auto& c) { c.remote_addresses = {Endpoint("239.69.2.2", 5004, 5)}, c.remote_addresses[0].tcp_role = 2; }),
       "destination 239.69.2.2:5004: a TURN stream connects two hosts and can't use the multicast address "
       "239.69.2.2; multicast needs UDP"},  // a relay has no listen role
      {record([](auto& c) {
         // 1404 bytes pass the WavPack check, which allows 1500, and then fail on the SRT payload
         // of 1316, so neither check can stand in for the other.
         c.remote_addresses = {Endpoint("127.0.0.1", 5004, 6)}, c.audio_format = kWavPack, c.packet_time = 4;
       }),
       "destination 127.0.0.1:5004: packets of 1404 bytes are over the 1316 byte SRT payload limit; use fewer "
       "channels or a shorter packet time, or raise srt_settings.payload_size (max 1456)"},
      {record([](auto& c) { c.remote_addresses = {Endpoint("239.69.2.2", 5004, 2)}, c.remote_addresses[0].tcp_role = 2; }),
       ""},  // a listening sender takes whoever calls
      {record([](auto& c) { c.remote_addresses = {Endpoint("127.0.0.1", 5004, 6)}, c.number_of_channels = 10; }),
       "destination 127.0.0.1:5004: packets of 1452 bytes are over the 1316 byte SRT payload limit; use fewer "
       "channels or a shorter packet time, or raise srt_settings.payload_size (max 1456)"},
      {record([](auto& c) { c.remote_addresses = {AvbEndpoint()}, c.number_of_channels = 8, c.packet_time = 4; }),
       "destination AVB stream_id 4822678189178881: packet time 4.000000 ms must be shorter than the AVB max "
       "transit time of 2.000000 ms"},  // named by its id, not the address and port it is keyed under
      {record([](auto& c) { c.audio_format = 0; }), "codec with payload format 0 can't be sent"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.config.validation_error(), c.expected) << c.expected;
}

TEST_F(StreamValidationTest, LocalIpv4AndIpv6Literals) {
  EXPECT_TRUE(ServiceUtils::isLocalIpv4Address("127.0.0.1"));
  EXPECT_TRUE(ServiceUtils::isLocalIpv4Address("0.0.0.0"));
  EXPECT_FALSE(ServiceUtils::isLocalIpv4Address("192.0.2.77"));
  EXPECT_FALSE(ServiceUtils::isLocalIpv4Address("lo"));
  EXPECT_FALSE(ServiceUtils::isLocalIpv4Address(""));

  std::array<std::uint8_t, 16> bytes{};
  // Brackets and zone are dropped, and the 16 bytes come out in network order: 0xfe first and 0x01
  // last. ASSERT_TRUE stops the test on a refusal, since the byte checks would then mean nothing.
  ASSERT_TRUE(ParseIpv6Literal("[fe80::1%eth0]", bytes));
  EXPECT_EQ(bytes[0], 0xfe);
  EXPECT_EQ(bytes[15], 0x01);
  // Fills in a known value, so that a refused text which still wrote to the first byte would show
  // at the end.
  bytes.fill(7);
  EXPECT_FALSE(ParseIpv6Literal("[]", bytes));
  EXPECT_FALSE(ParseIpv6Literal("10.0.0.1", bytes));
  // The length of 5 keeps the NUL and the x in the string. Without it the string would end at ::1,
  // a valid address, and the case would test nothing.
  EXPECT_FALSE(ParseIpv6Literal(std::string("::1\0x", 5), bytes));
  EXPECT_EQ(bytes[0], 7) << "a refused text leaves the bytes alone";
}

TEST_F(StreamValidationTest, HostToAddressText) {
  // An address and a failure come back through the same string, with ERROR or NOT FOUND for a
  // failure, so a caller has to compare with both words before using the text as an address.
  EXPECT_EQ(ServiceUtils::getIpAddress("10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(ServiceUtils::getIpAddress("localhost"), "127.0.0.1");
  // With IPv6 off, either failure word is accepted for an unknown name; with it on, at the end of
  // this test, the word must be NOT FOUND.
  const std::string unknown = ServiceUtils::getIpAddress("no-such-host.invalid");
  EXPECT_TRUE(unknown == "ERROR" || unknown == "NOT FOUND") << unknown;
  EXPECT_EQ(ServiceUtils::getIpAddress("::1"), "NOT FOUND") << "IPv6 is off";
  // ::1 was NOT FOUND a line ago and now comes back as an address, so the lookup reads the policy
  // when it is called. An empty host gives ERROR, the other failure word.
  orvex::NetworkPolicy::Instance().Update(true, orvex::AddressFamilyPreference::Auto);
  EXPECT_EQ(ServiceUtils::getIpAddress(""), "ERROR");
  EXPECT_EQ(ServiceUtils::getIpAddress("::1"), "::1");
  EXPECT_EQ(ServiceUtils::getIpAddress("no-such-host.invalid"), "NOT FOUND");
}

}  // namespace
