// The shared AVB vocabulary: MAC and stream id texts, the SR class figures,
// the Ethernet and AAF headers on the wire, sample containers and the mapping
// between the RTP media clock and AVTP presentation times.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "avb/AvbFormats.h"
#include "config/AvbSettingsJson.h"

namespace {

using namespace orvex::avb;

// What counts is twelve hex digits, not how they are grouped: ab:c:def:01:2:345 reads as AB CD EF
// 01 23 45. Eleven or fourteen digits, or a letter beyond f, give no address.
TEST(AvbFormats, MacAndStreamIdTexts) {
  struct Case {
    const char* text;
    std::optional<Mac> mac;
  };
  const Mac expected{0x00, 0x1B, 0x21, 0xAA, 0xBB, 0xCC};
  const Case cases[] = {
      {"00:1b:21:aa:bb:cc", expected},
      {"00-1B-21-AA-BB-CC", expected},
      {"001b.21aa.bbcc", expected},
      {"ab:c:def:01:2:345", Mac{0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45}},
      {"00:11:22:33:44", std::nullopt},
      {"00:11:22:33:44:55:66", std::nullopt},
      {"00:11:22:33:44:5", std::nullopt},
      {"00:11:22:33:44:5g", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMac(c.text), c.mac) << c.text;

  EXPECT_EQ(FormatMac(expected), "00:1B:21:AA:BB:CC");
  // The MAC fills the upper 48 bits and the number the lower 16, here 0x001B21AABBCC0102.
  const std::uint64_t id = MakeStreamId(expected, 0x0102);
  EXPECT_EQ(FormatStreamId(id), "00:1B:21:AA:BB:CC:0102");
  // The last two bytes come from the low 16 bits of the stream id, 01 02, behind a fixed prefix.
  // The prefix starts with 0x91, whose lowest bit marks a multicast address.
  EXPECT_EQ(FormatMac(DefaultDestinationMac(id)), "91:E0:F0:00:01:02");
  EXPECT_TRUE(IsMulticastMac(DefaultDestinationMac(id)));
  EXPECT_FALSE(IsMulticastMac(expected));
  EXPECT_TRUE(IsZeroMac(Mac{}));
  EXPECT_FALSE(IsZeroMac(expected));
}

TEST(AvbFormats, ClassFiguresRatesAndContainers) {
  // Class A sends 8000 packets a second and class B 4000, so 48000 Hz gives 6 and 12 samples. At
  // 44100 Hz class A would need 5.5125 samples, which is no whole number, so there is no value.
  EXPECT_EQ(SamplesPerClassInterval(48000, kSrClassA), 6u);
  EXPECT_EQ(SamplesPerClassInterval(48000, kSrClassB), 12u);
  EXPECT_EQ(SamplesPerClassInterval(96000, kSrClassA), 12u);
  EXPECT_EQ(SamplesPerClassInterval(32000, kSrClassA), 4u);
  EXPECT_EQ(SamplesPerClassInterval(44100, kSrClassA), std::nullopt);
  EXPECT_EQ(SamplesPerClassInterval(44100, kSrClassB), std::nullopt);
  EXPECT_EQ(SamplesPerClassInterval(0, kSrClassA), std::nullopt);
  EXPECT_EQ(DefaultPriority(kSrClassA), 3);
  EXPECT_EQ(DefaultPriority(kSrClassB), 2);
  EXPECT_EQ(SrClassId(kSrClassA), 6);
  EXPECT_EQ(SrClassId(kSrClassB), 5);

  // The order matters: a rate's position plus one is its code on the wire. Code 0 stands for a
  // rate that has none.
  const std::uint32_t rates[] = {8000, 16000, 32000, 44100, 48000, 88200, 96000, 176400, 192000, 24000};
  for (std::uint8_t code = 1; code <= 10; ++code) {
    EXPECT_EQ(NsrFromSampleRate(rates[code - 1]), code);
    EXPECT_EQ(SampleRateFromNsr(code), rates[code - 1]);
  }
  EXPECT_EQ(NsrFromSampleRate(22050), 0);
  EXPECT_EQ(SampleRateFromNsr(0), std::nullopt);
  EXPECT_EQ(SampleRateFromNsr(11), std::nullopt);

  EXPECT_EQ(ContainerBytes(AafFormat::Float32), 4u);
  EXPECT_EQ(ContainerBytes(AafFormat::Aes3), 4u);
  EXPECT_EQ(ContainerBytes(AafFormat::Int24), 3u);
  EXPECT_EQ(ContainerBytes(AafFormat::Int16), 2u);
  EXPECT_EQ(ContainerBytes(AafFormat::UserSpecified), 0u);
  EXPECT_EQ(AafFormatForContainerBytes(2), AafFormat::Int16);
  EXPECT_EQ(AafFormatForContainerBytes(4), AafFormat::Int32);
  EXPECT_EQ(AafFormatForContainerBytes(1), std::nullopt);
  EXPECT_EQ(AafFormatForContainerBytes(5), std::nullopt);

  const std::uint8_t wide[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  std::vector<std::uint8_t> out(8, 0xEE);
  // Samples are big-endian, so widening appends zero bytes at the low end and narrowing drops
  // them: 12 34 56 78 becomes 12 34 56. The 0xEE fill would reveal a byte left unwritten.
  ConvertSampleContainers(wide, 2, out.data(), 4, 2);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x12, 0x34, 0x00, 0x00, 0x56, 0x78, 0x00, 0x00}));
  out.assign(6, 0xEE);
  ConvertSampleContainers(wide, 4, out.data(), 3, 2);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x12, 0x34, 0x56, 0x9A, 0xBC, 0xDE}));
}

TEST(AvbFormats, EthernetAndAafHeadersRoundTrip) {
  EthernetHeader eth;
  eth.destination = {0x91, 0xE0, 0xF0, 0x00, 0x01, 0x02};
  eth.source = {0x02, 0, 0, 0, 0, 1};
  eth.vlan_tagged = true;
  eth.vlan_id = 0xABC;
  eth.priority = 3;
  eth.ethertype = kAvtpEthertype;
  std::uint8_t frame[64]{};
  ASSERT_EQ(WriteEthernetHeader(eth, frame), 18u);
  EXPECT_EQ(frame[12], 0x81);
  // The tag packs priority and VLAN id into 16 bits: 3 shifted left by 13 is 0x6000, and with
  // 0xABC it makes 0x6ABC.
  EXPECT_EQ(frame[14], 0x6A);
  EXPECT_EQ(frame[15], 0xBC);
  std::size_t offset = 0;
  auto parsed = ParseEthernetHeader(frame, 18, &offset);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(offset, 18u);
  EXPECT_EQ(parsed->vlan_id, 0xABC);
  EXPECT_EQ(parsed->priority, 3);
  EXPECT_EQ(parsed->ethertype, kAvtpEthertype);
  // One byte short cuts the ethertype behind the tag, so the tagged header needs all 18 bytes.
  EXPECT_FALSE(ParseEthernetHeader(frame, 17, &offset));
  eth.vlan_tagged = false;
  ASSERT_EQ(WriteEthernetHeader(eth, frame), 14u);
  parsed = ParseEthernetHeader(frame, 14, &offset);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->vlan_tagged);
  EXPECT_EQ(offset, 14u);
  EXPECT_FALSE(ParseEthernetHeader(frame, 13, &offset));

  AafHeader aaf;
  aaf.sequence_number = 7;
  aaf.timestamp_valid = true;
  aaf.timestamp_uncertain = true;
  aaf.stream_id = 0x001B21AABBCC0102;
  aaf.avtp_timestamp = 0xDEADBEEF;
  aaf.format = AafFormat::Int24;
  aaf.sample_rate = 48000;
  // 513 is 0x201 and does not fit in one byte. Its upper two bits share byte 17 with the rate
  // code, 5 for 48000 Hz, which gives 0x52; the remaining 0x01 goes into byte 18.
  aaf.channels = 513;
  aaf.bit_depth = 24;
  aaf.stream_data_length = 36;
  aaf.event = 5;
  std::uint8_t aaf_bytes[24 + 36]{};
  ASSERT_EQ(WriteAafHeader(aaf, aaf_bytes), 24u);
  EXPECT_EQ(aaf_bytes[1], 0x81);
  EXPECT_EQ(aaf_bytes[17], 0x52);
  auto back = ParseAafHeader(aaf_bytes, sizeof(aaf_bytes));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->stream_id, aaf.stream_id);
  EXPECT_EQ(back->avtp_timestamp, aaf.avtp_timestamp);
  EXPECT_EQ(back->channels, 513);
  EXPECT_EQ(back->sample_rate, 48000u);
  EXPECT_TRUE(back->timestamp_valid && back->timestamp_uncertain && !back->media_clock_restart);
  EXPECT_EQ(back->event, 5);

  struct Case {
    const char* name;
    std::size_t index;
    std::uint8_t value;
    bool parses;
  };
  const Case cases[] = {
      {"timestamp valid", 1, 0x81, true},   {"media clock restart", 1, 0x89, true},
      {"stream id not valid", 1, 0x01, false}, {"version 1", 1, 0x90, false},
      {"not AAF", 0, 0x00, false},          {"no rate", 17, 0x02, false},
      {"no channels", 18, 0x00, false},     {"format 0", 16, 0x00, false},
      {"format 6", 16, 0x06, false},        {"data past the frame", 21, 37, false},
  };
  for (const Case& c : cases) {
    std::uint8_t copy[sizeof(aaf_bytes)];
    std::copy(std::begin(aaf_bytes), std::end(aaf_bytes), copy);
    copy[17] &= 0xF0;  // one channel from here on
    // The channel count is reduced to 1 before the row's byte is written. With the 513 channels
    // from above, clearing byte 18 would leave 512 and the row without channels would still parse.
    // The other way round, these lines would undo rows that change byte 17 or 18.
    copy[18] = 1;
    copy[c.index] = c.value;
    EXPECT_EQ(ParseAafHeader(copy, sizeof(copy)).has_value(), c.parses) << c.name;
  }
  EXPECT_FALSE(ParseAafHeader(aaf_bytes, 23));
}

TEST(AvbFormats, MediaClockAndPresentationTimes) {
  EXPECT_EQ(SampleIndexAt(-1, 48000), 0u);
  EXPECT_EQ(SampleIndexAt(1'000'000'000, 48000), 48000u);
  // 10417 ns at 48000 Hz are 0.500016 samples and 10416 ns are 0.499968, one on each side of the
  // rounding point.
  EXPECT_EQ(SampleIndexAt(10'417, 48000), 1u);  // 0.5 sample rounds up
  EXPECT_EQ(SampleIndexAt(10'416, 48000), 0u);
  EXPECT_EQ(TimeOfSample(48001, 48000), 1'000'020'833u);
  EXPECT_EQ(TimeOfSample(5, 0), 0u);

  // 1000 s of PTP time, gPTP 3 ms ahead, 2 ms transit.
  const std::int64_t now = 1000LL * 1'000'000'000;
  const std::uint32_t rtp = static_cast<std::uint32_t>(SampleIndexAt(now, 48000));
  // The presentation time is the sample's time plus the gPTP offset plus the transit time, cut to
  // 32 bits.
  const std::uint32_t avtp = RtpToAvtpTimestamp(rtp, 48000, now, 3'000'000, 2'000'000);
  EXPECT_EQ(avtp, static_cast<std::uint32_t>(now + 5'000'000));
  // Six samples last 125000 ns. The unsigned difference stays right even if the 32-bit time wraps
  // in between.
  EXPECT_EQ(RtpToAvtpTimestamp(rtp + 6, 48000, now, 3'000'000, 2'000'000) - avtp, 125'000u);
  // The way back takes the present on the gPTP clock, hence the added 3 ms.
  EXPECT_EQ(AvtpToRtpTimestamp(avtp, 48000, now + 3'000'000, 3'000'000, 2'000'000), rtp);
  // A rate of 0 gives media time 0 instead of a division by zero, which leaves 7 + 3.
  EXPECT_EQ(RtpToAvtpTimestamp(99, 0, now, 7, 3), 10u);

  // An RTP timestamp just below 2^32 while the media clock has just wrapped:
  // the sample is 4 samples before the present, not 2^32 samples away.
  const std::uint64_t wrap_index = (std::uint64_t{1} << 32) * 3 + 2;
  const std::int64_t wrap_now = static_cast<std::int64_t>(TimeOfSample(wrap_index, 48000));
  const std::uint32_t before_wrap = 0xFFFFFFFEu;
  const std::uint32_t presented = RtpToAvtpTimestamp(before_wrap, 48000, wrap_now, 0, 0);
  EXPECT_EQ(presented, static_cast<std::uint32_t>(TimeOfSample(wrap_index - 4, 48000)));
  EXPECT_EQ(AvtpToRtpTimestamp(presented, 48000, wrap_now, 0, 0), before_wrap);
  // A time before the epoch gives 0.
  EXPECT_EQ(AvtpToRtpTimestamp(0, 48000, 0, 0, 2'000'000), 0u);
}

}  // namespace
