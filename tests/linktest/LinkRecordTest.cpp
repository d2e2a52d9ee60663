// Record header and report payload codecs, and the record token.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "linktest/LinkRecord.h"

namespace orvex::linktest {
namespace {

// Encodes the header into a zeroed buffer, so any bytes after it are zero padding. The size must
// not be below the header size, because EncodeHeader is not told how long the buffer is.
std::vector<std::uint8_t> Record(const RecordHeader& header, std::size_t size = kHeaderSize) {
  std::vector<std::uint8_t> bytes(size, 0);
  EncodeHeader(header, bytes.data());
  return bytes;
}

TEST(LinkRecordTest, HeaderRoundTripsEveryFieldBigEndian) {
  RecordHeader header;
  header.kind = 4;
  header.flags = 6;
  header.phase = 3;
  // Each byte differs, so a wrong byte order shows: bytes 8 to 15 must run from 0x01 to 0x08. The
  // sequence near the 64-bit limit and the negative send_ns check full width and sign.
  header.token = 0x0102030405060708ULL;
  header.sequence = 0xfffffffffffffffeULL;
  header.step = 0xabcd;
  header.send_ns = -5;
  header.ptp_ns = 1700000000123456789LL;
  header.grandmaster = 0x001b21fffe0a0b0cULL;
  header.echo_ns = 123456789;
  const auto bytes = Record(header);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "OLT1");
  EXPECT_EQ(bytes[4], 1);
  EXPECT_EQ(bytes[8], 0x01);
  EXPECT_EQ(bytes[15], 0x08);
  EXPECT_EQ(bytes[24], 0xab);
  EXPECT_EQ(bytes[25], 0xcd);
  const auto decoded = DecodeHeader(bytes.data(), bytes.size());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->kind, 4);
  EXPECT_EQ(decoded->flags, 6);
  EXPECT_EQ(decoded->phase, 3);
  EXPECT_EQ(decoded->token, header.token);
  EXPECT_EQ(decoded->sequence, header.sequence);
  EXPECT_EQ(decoded->step, 0xabcd);
  EXPECT_EQ(decoded->send_ns, -5);
  EXPECT_EQ(decoded->ptp_ns, header.ptp_ns);
  EXPECT_EQ(decoded->grandmaster, header.grandmaster);
  EXPECT_EQ(decoded->echo_ns, 123456789);
}

TEST(LinkRecordTest, DecodeRejectsShortWrongVersionAndUnknownKinds) {
  RecordHeader good;
  good.kind = 2;
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t byte;
    std::uint8_t value;
    bool accepted;
  };
  // Each case overwrites one byte of a good record: byte 3 is the end of the magic, 4 the version,
  // 5 the kind. Kinds 1 to 6 pass, the reserved bytes are ignored, and a record may be longer than
  // its header.
  const std::vector<Case> cases = {
      {"63 bytes", 63, 0, 'O', false},
      {"version 2", 64, 4, 2, false},
      {"kind 0", 64, 5, 0, false},
      {"kind 7", 64, 5, 7, false},
      {"kind 1", 64, 5, 1, true},
      {"kind 6", 64, 5, 6, true},
      {"bad magic", 64, 3, '2', false},
      {"reserved bytes set", 64, 28, 0xff, true},
      {"padded record", 1200, 5, 2, true},
  };
  for (const Case& c : cases) {
    // The buffer has at least 64 bytes even for the 63-byte case, which is short only in the size
    // passed to DecodeHeader.
    auto bytes = Record(good, std::max<std::size_t>(c.size, 64));
    bytes[c.byte] = c.value;
    EXPECT_EQ(DecodeHeader(bytes.data(), c.size).has_value(), c.accepted) << c.name;
  }
}

TEST(LinkRecordTest, ReportPayloadCountsAndEntries) {
  std::vector<StepCount> three = {{1, 0, 10, 12000, 5000}, {2, 7, 20, 24000, 6000}, {2, 8, 30, 36000, -1}};
  const auto payload = EncodeReport(three);
  // One count byte, then 27 bytes for each entry: 82 bytes for three.
  ASSERT_EQ(payload.size(), 1 + 27 * 3U);
  EXPECT_EQ(DecodeReport(payload.data(), payload.size()), three);

  auto four = payload;
  // Four entries would need 109 bytes and only 82 are there. The whole report is dropped, not cut
  // to the three that fit.
  four[0] = 4;
  EXPECT_TRUE(DecodeReport(four.data(), four.size()).empty()) << "count 4 with three entries";

  std::vector<StepCount> nine;
  for (std::uint16_t i = 0; i < 9; ++i) nine.push_back({1, i, i, i, i});
  auto twelve = EncodeReport(nine);
  ASSERT_EQ(twelve.size(), 1 + 27 * 8U) << "at most eight entries are encoded";
  // A count above eight is read as eight, which needs 217 bytes; the extra byte added next is
  // ignored.
  twelve[0] = 12;
  twelve.push_back(0x55);
  const auto decoded = DecodeReport(twelve.data(), twelve.size());
  ASSERT_EQ(decoded.size(), 8U);
  // Steps count from 0, so the eighth entry has step 7 and the ninth was left out.
  EXPECT_EQ(decoded.back().step, 7);

  auto exact = EncodeReport(nine);
  exact[0] = 12;
  EXPECT_EQ(DecodeReport(exact.data(), exact.size()).size(), 8U) << "count 12 and exactly eight entries";
  // 216 bytes are one short of eight entries, so nothing is returned, not even the seven whole
  // ones.
  exact.pop_back();
  EXPECT_TRUE(DecodeReport(exact.data(), exact.size()).empty()) << "the eighth entry cut short";
  const std::uint8_t zero = 0;
  EXPECT_TRUE(DecodeReport(&zero, 1).empty());
  EXPECT_TRUE(DecodeReport(nullptr, 0).empty());
}

TEST(LinkRecordTest, TokenIsFnv1aFromTheFixedBasisAndNeverZero) {
  // FNV-1a 64 over "lab-1" from the engine's offset basis.
  std::uint64_t expected = 0x4f4c54316c696e6bULL;
  for (const char c : std::string("lab-1")) {
    // The exclusive or comes before the multiplication, as FNV-1a requires. The cast keeps a char
    // with its high bit set from being sign-extended into the upper bytes.
    expected ^= static_cast<std::uint8_t>(c);
    expected *= 0x100000001b3ULL;
  }
  EXPECT_EQ(RecordToken("lab-1"), expected);
  EXPECT_EQ(RecordToken(""), 0x4f4c54316c696e6bULL);
  // A written-out value also catches a change made alike to RecordToken and to the loop above.
  EXPECT_EQ(RecordToken("lab-1"), 0x22e09b3fb58bfc3cULL) << "the same value on every core";
  EXPECT_NE(RecordToken("lab-1"), RecordToken("lab-2"));
}

}  // namespace
}  // namespace orvex::linktest
