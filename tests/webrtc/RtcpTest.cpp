// RTCP compounds: what the writers make reads back, NACK bitmasks expand to
// their sequence numbers (wrapping), and malformed compounds are refused.

#include <gtest/gtest.h>

#include <vector>

#include "webrtc/Rtcp.h"

namespace webrtc_rtcp_test {

using namespace orvex::rtc;

// Three packets are laid end to end in one buffer, each writer returning the bytes it added, and a
// single Parse walks the compound and hands every part to its visitor callback.
TEST(RtcpTest, WrittenReportsAndFeedbackReadBack) {
  std::uint8_t buffer[256];
  rtcp::SenderInfo info{0x11223344, 0x0102030405060708ull, 48000, 10, 1600};
  rtcp::ReportBlock block;
  block.ssrc = 0xAABBCCDD;
  // A negative loss count is legal, since duplicates can make received exceed expected, so the
  // 24-bit wire field has to be sign-extended on reading.
  block.cumulativeLost = -3;
  block.highestSequence = 0x10005;
  block.lastSenderReport = 0x03040506;
  std::size_t length = rtcp::WriteSenderReport(buffer, info, &block);
  // The mask names packets after the first: bit 0 is 0xFFFE + 1 = 0xFFFF, and bit 2 is 0xFFFE + 3,
  // which wraps to 1 in 16 bits.
  length += rtcp::WriteNack(std::span(buffer + length, sizeof buffer - length), 1, 0x55, 0xFFFE, 0b101);
  length += rtcp::WritePictureLoss(std::span(buffer + length, sizeof buffer - length), 1, 0x66);
  std::vector<std::uint16_t> nacked;
  rtcp::SenderInfo seenInfo;
  rtcp::ReportBlock seenBlock;
  std::uint32_t pli = 0;
  rtcp::Visitor visitor;
  visitor.senderReport = [&](const rtcp::SenderInfo& i) { seenInfo = i; };
  visitor.reportBlock = [&](std::uint32_t, const rtcp::ReportBlock& b) { seenBlock = b; };
  visitor.nack = [&](std::uint32_t media, std::uint16_t sequence) {
    EXPECT_EQ(media, 0x55u);
    nacked.push_back(sequence);
  };
  visitor.pictureLoss = [&](std::uint32_t media) { pli = media; };
  ASSERT_TRUE(rtcp::Parse(std::span<const std::uint8_t>(buffer, length), visitor));
  EXPECT_EQ(seenInfo.ssrc, info.ssrc);
  EXPECT_EQ(seenInfo.ntpTime, info.ntpTime);
  EXPECT_EQ(seenInfo.octetCount, 1600u);
  EXPECT_EQ(seenBlock.ssrc, block.ssrc);
  EXPECT_EQ(seenBlock.cumulativeLost, -3);
  EXPECT_EQ(seenBlock.highestSequence, 0x10005u);
  EXPECT_EQ(nacked, (std::vector<std::uint16_t>{0xFFFE, 0xFFFF, 1}));
  EXPECT_EQ(pli, 0x66u);
}

TEST(RtcpTest, MalformedCompoundsAreRefused) {
  std::uint8_t report[64];
  // A null report block gives a report without blocks, the smallest valid base for the damaged
  // copies below.
  const std::size_t length = rtcp::WriteReceiverReport(report, 7, nullptr);
  struct Case {
    const char* name;
    // Byte 3 counts 32-bit words minus one, so a 9 there claims (9 + 1) * 4 = 40 bytes.
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"version 1", [&] { std::vector<std::uint8_t> b(report, report + length); b[0] = 0x40 | (b[0] & 0x3F); return b; }()},
      {"length past the end", [&] { std::vector<std::uint8_t> b(report, report + length); b[3] = 9; return b; }()},
      {"count beyond the body", [&] { std::vector<std::uint8_t> b(report, report + length); b[0] |= 3; return b; }()},
      {"first is a BYE", {0x81, 203, 0, 1, 0, 0, 0, 7}},
      {"NACK without its media source", {0x81, 205, 0, 1, 0, 0, 0, 1}},
      {"padding larger than the packet", [&] { std::vector<std::uint8_t> b(report, report + length); b[0] |= 0x20; b.back() = 40; return b; }()},
  };
  for (const Case& c : cases) EXPECT_FALSE(rtcp::Parse(c.bytes, {})) << c.name;
  // The untouched report must parse, which shows that the altered copies fail for their
  // alterations and not for the base or the empty visitor.
  EXPECT_TRUE(rtcp::Parse(std::span<const std::uint8_t>(report, length), {}));
}

}  // namespace webrtc_rtcp_test
