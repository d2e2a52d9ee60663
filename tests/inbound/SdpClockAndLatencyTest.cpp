// Announced stream clocks (RFC 7273 attributes in SDP) and the latency meter.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "inbound/RtpLatencyMeter.h"
#include "inbound/SdpClockRegistry.h"

namespace sdp_clock_test {

TEST(SdpStreamClocks, SessionLevelAttributesApplyToEveryAudioSection) {
  const auto clocks = orvex::parseSdpStreamClocks(
      "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\nc=IN IP4 239.1.1.1/32\r\na=mediaclk:direct=480\r\n"
      "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0\r\n"
      "m=audio 5004 RTP/AVP 96\r\nm=video 5008 RTP/AVP 97\r\nm=audio 5006 RTP/AVP 96\r\n"
      "a=ts-refclk:localmac=00-11-22-33-44-55\r\na=mediaclk:direct=7\r\n");
  ASSERT_EQ(clocks.size(), 2u);
  EXPECT_EQ(clocks[0].connection_address, "239.1.1.1");
  EXPECT_EQ(clocks[0].port, 5004u);
  EXPECT_EQ(clocks[0].media_clock_offset, 480);
  EXPECT_TRUE(clocks[0].ptp_reference);
  ASSERT_TRUE(clocks[0].grandmaster);
  EXPECT_EQ(clocks[0].grandmaster->identity, 0x001DC1FFFE123456u);
  EXPECT_EQ(clocks[1].port, 5006u);
  EXPECT_TRUE(clocks[1].other_reference);
  EXPECT_FALSE(clocks[1].ptp_reference);
  EXPECT_EQ(clocks[1].media_clock_offset, 7);
}

// A receiver takes the low 32 bits of an announced offset, whatever its
// length: those of 2^63 and beyond as well as those of a small one.
TEST(SdpStreamClocks, AnOffsetKeepsItsLowBitsHoweverLongItIs) {
  struct Case {
    const char* offset;
    std::uint32_t low_bits;
  };
  for (const Case& c : {Case{"480", 480u}, Case{"4294967297 rate=1000/1001", 1u},
                        Case{"9223372036854775807", 0xFFFFFFFFu}, Case{"9223372036854775808", 0u},
                        Case{"18446744073709551615", 0xFFFFFFFFu}, Case{"36893488147419103233", 1u},
                        Case{"", 0u}, Case{"x", 0u}}) {
    const auto clocks = orvex::parseSdpStreamClocks(std::string("c=IN IP4 239.1.1.1/32\r\nm=audio 5004 RTP/AVP 96\r\n") +
                                                    "a=mediaclk:direct=" + c.offset + "\r\n");
    ASSERT_EQ(clocks.size(), 1u) << c.offset;
    EXPECT_EQ(static_cast<std::uint32_t>(clocks[0].media_clock_offset), c.low_bits) << c.offset;
  }
}

TEST(SdpStreamClocks, GrandmasterTexts) {
  struct Case {
    const char* text;
    bool parsed;
    std::uint8_t domain;
  };
  for (const Case& c : {Case{"00-1D-C1-FF-FE-12-34-56", true, 0}, Case{"00-1d-c1-ff-fe-12-34-56:300", true, 44},
                        Case{"00-1D-C1-FF-FE-12-34", false, 0}, Case{"00-1D-C1-FF-FE-12-34-5G", false, 0},
                        Case{"traceable", false, 0}}) {
    const auto gm = orvex::parseRfc7273Grandmaster(c.text);
    EXPECT_EQ(gm.has_value(), c.parsed) << c.text;
    if (gm) {
      EXPECT_EQ(gm->domain, c.domain) << c.text;
    }
  }
  const auto traceable = orvex::parseSdpStreamClocks("c=IN IP4 239.2.2.2\nm=audio 5004 RTP/AVP 96\na=ts-refclk:ptp=IEEE1588-2008:traceable\n");
  ASSERT_EQ(traceable.size(), 1u);
  EXPECT_TRUE(traceable[0].ptp_reference);
  EXPECT_FALSE(traceable[0].grandmaster);
}

TEST(SdpClockRegistry, TheLastAnnouncementOfAStreamWins) {
  orvex::SdpClockRegistry::Update("c=IN IP4 239.3.3.3\nm=audio 5004 RTP/AVP 96\na=mediaclk:direct=1\n");
  orvex::SdpClockRegistry::Update("c=IN IP4 239.3.3.3\nm=audio 5004 RTP/AVP 96\na=mediaclk:direct=2\n");
  const auto found = orvex::SdpClockRegistry::Find("239.3.3.3", 5004);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->media_clock_offset, 2);
  EXPECT_FALSE(orvex::SdpClockRegistry::Find("239.3.3.3", 5006));
}

// A held description stands however long it is not heard, beside the heard
// ones: the one registered last answers, and its holder's release or
// replacement ends it.
TEST(SdpClockRegistry, AHeldDescriptionStandsUntilItsHolderLetsItGo) {
  const auto start = std::chrono::steady_clock::now();
  const std::string held = "c=IN IP4 239.3.4.5\nm=audio 5004 RTP/AVP 96\na=mediaclk:direct=7\n";
  orvex::SdpClockRegistry::Hold("receiver 1", held, start);
  orvex::SdpClockRegistry::Expire(start + std::chrono::hours(25));
  auto found = orvex::SdpClockRegistry::Find("239.3.4.5", 5004);
  ASSERT_TRUE(found) << "a held clock timed out";
  EXPECT_EQ(found->media_clock_offset, 7);
  // Heard later over SAP, the announcement answers; once it times out, the held one again.
  const std::string heard = "c=IN IP4 239.3.4.5\nm=audio 5004 RTP/AVP 96\na=mediaclk:direct=8\n";
  orvex::SdpClockRegistry::Update(heard, start + std::chrono::seconds(1), std::chrono::hours(1), "192.0.2.9");
  EXPECT_EQ(orvex::SdpClockRegistry::Find("239.3.4.5", 5004)->media_clock_offset, 8);
  orvex::SdpClockRegistry::Expire(start + std::chrono::hours(2));
  EXPECT_EQ(orvex::SdpClockRegistry::Find("239.3.4.5", 5004)->media_clock_offset, 7);
  // Held again after it was heard, the held one answers.
  orvex::SdpClockRegistry::Update(heard, start + std::chrono::hours(3), std::chrono::hours(1), "192.0.2.9");
  orvex::SdpClockRegistry::Hold("receiver 1", held, start + std::chrono::hours(4));
  EXPECT_EQ(orvex::SdpClockRegistry::Find("239.3.4.5", 5004)->media_clock_offset, 7);
  orvex::SdpClockRegistry::Expire(start + std::chrono::hours(9));
  // Another holder's description of another stream leaves it; a replacement ends it.
  orvex::SdpClockRegistry::Hold("receiver 2", "c=IN IP4 239.3.4.6\nm=audio 5004 RTP/AVP 96\n", start);
  orvex::SdpClockRegistry::Hold("receiver 1", "c=IN IP4 239.3.4.7\nm=audio 5004 RTP/AVP 96\n", start);
  EXPECT_FALSE(orvex::SdpClockRegistry::Find("239.3.4.5", 5004));
  EXPECT_TRUE(orvex::SdpClockRegistry::Find("239.3.4.7", 5004));
  orvex::SdpClockRegistry::Release("receiver 1");
  EXPECT_FALSE(orvex::SdpClockRegistry::Find("239.3.4.7", 5004));
  EXPECT_TRUE(orvex::SdpClockRegistry::Find("239.3.4.6", 5004));
  // A description without an address or port holds nothing.
  orvex::SdpClockRegistry::Hold("receiver 2", "m=audio 5004 RTP/AVP 96\n", start);
  EXPECT_FALSE(orvex::SdpClockRegistry::Find("239.3.4.6", 5004));
  orvex::SdpClockRegistry::Release("receiver 2");
}

TEST(RtpLatencyMeter, LastSecondMinimumAndSpreadAcrossTheWrap) {
  orvex::RtpLatencyMeter meter(48000);
  const std::int64_t t0 = 10'000'000'000;
  EXPECT_FALSE(meter.snapshot(t0));
  // 100 entries of 48..147 ticks (1 ms to about 3 ms), the transit taken modulo 2^32.
  for (int i = 0; i < 100; ++i) meter.record(t0 + i * 1'000'000, 0xFFFFFFF0u + 64u + static_cast<std::uint32_t>(i));
  const auto s = meter.snapshot(t0 + 100'000'000);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->min_latency_us, (-16 + 64) * 1'000'000LL / 48000);
  EXPECT_EQ(s->spread_us, (-16 + 64 + 98) * 1'000'000LL / 48000 - s->min_latency_us);
  EXPECT_FALSE(meter.snapshot(t0 + 2'000'000'000));
  orvex::RtpLatencyMeter one(48000);
  one.record(t0, 480);
  EXPECT_EQ(one.snapshot(t0)->spread_us, 0);
  EXPECT_EQ(one.snapshot(t0)->min_latency_us, 10'000);
}

}  // namespace sdp_clock_test
