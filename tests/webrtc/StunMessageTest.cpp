// STUN against the sample messages of RFC 5769 and the port's sorting of
// datagrams by their first byte (RFC 7983).

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "webrtc/PacketKind.h"
#include "webrtc/StunMessage.h"

namespace webrtc_stun_test {

using namespace orvex::rtc;

// Spaces are dropped before the digits are paired, so the string pieces below may join without a
// separator. A last unpaired digit would be ignored.
std::vector<std::uint8_t> Hex(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  std::string digits;
  for (const char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) bytes.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
  return bytes;
}

// The span only borrows the characters. A temporary such as kPassword + "x" is therefore fine
// within one full expression, but the span must not be stored beyond it.
std::span<const std::uint8_t> Text(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const std::string kRequest =
    "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
    "00 24 00 04 6e 00 01 ff 80 29 00 08 93 2f f9 b1 51 26 3b 36"
    "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
    "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
    "80 28 00 04 e5 7a 3b cf";
const std::string kIpv4Response =
    "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 08 00 01 a1 47 e1 12 a6 43"
    "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
    "80 28 00 04 c0 7d 4c 96";
const std::string kIpv6Response =
    "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
    "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
    "80 28 00 04 c8 fb 0b 4c";
const std::string kPassword = "VOgYmcXo6WrTqBz/QlBxDz";

// Each sample must parse, pass both of its checks with the shared password and fail integrity with
// a password one character longer, so a check that accepts everything would be caught.
TEST(StunMessageTest, Rfc5769SampleMessages) {
  struct Case {
    const char* name;
    // A reference is enough because the sample strings are constants that outlive the table.
    const std::string& hex;
    std::uint16_t type;
    std::string address;  // empty: none
  } cases[] = {{"request", kRequest, stun::kBindingRequest, ""},
               {"IPv4 response", kIpv4Response, stun::kBindingSuccess, "192.0.2.1:32853"},
               {"IPv6 response", kIpv6Response, stun::kBindingSuccess, "2001:db8:1234:5678:11:2233:4455:6677:32853"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = Hex(c.hex);
    const auto message = StunMessage::Parse(bytes);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->type(), c.type);
    EXPECT_TRUE(message->fingerprintMatches());
    EXPECT_TRUE(message->integrityMatches(Text(kPassword)));
    EXPECT_FALSE(message->integrityMatches(Text(kPassword + "x")));
    // The name is 9 characters but padded to 12 on the wire, so this also shows that the padding
    // is left out of the value.
    if (c.type == stun::kBindingRequest) {
      EXPECT_EQ(message->username(), "evtj:h6vY");
    }
    // The address travels XORed with the magic cookie: the port bytes a1 47 against 21 12 give
    // 0x8055, which is 32853. The request carries no address, so neither family matches below and
    // the text stays empty.
    const sockaddr_storage mapped = message->mappedAddress();
    char text[INET6_ADDRSTRLEN] = {};
    std::string seen;
    if (mapped.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(mapped);
      inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
      seen = std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
    } else if (mapped.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(mapped);
      inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
      // No brackets are put around the IPv6 address, so in the expected text the group after the
      // last colon is the port.
      seen = std::string(text) + ":" + std::to_string(ntohs(v6.sin6_port));
    }
    EXPECT_EQ(seen, c.address);
  }
}

TEST(StunMessageTest, DamagedMessagesAreRefusedOrFailTheirChecks) {
  const auto good = Hex(kRequest);
  // Every single-byte change of the sample is either unreadable or fails a check.
  for (std::size_t at = 0; at < good.size(); ++at) {
    auto bad = good;
    // Flipping the lowest bit guarantees that the byte really changes, whatever its value.
    bad[at] ^= 0x01;
    const auto message = StunMessage::Parse(bad);
    if (!message) continue;
    // Only the two checks together must fail. Integrity does not cover the fingerprint that
    // follows it, so a change in the last four bytes leaves integrity intact and is caught by the
    // fingerprint alone.
    EXPECT_FALSE(message->fingerprintMatches() && message->integrityMatches(Text(kPassword))) << "byte " << at;
  }
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } unreadable[] = {
      {"short", std::vector<std::uint8_t>(good.begin(), good.begin() + 19)},
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 4)},
      {"length not a multiple of 4", [&] {
         auto b = good;
         // The sample's length is 0x58, or 88; 0x57 is 87, which cannot be a sum of attributes
         // padded to 4 bytes.
         b[3] = 0x57;
         return b;
       }()},
      {"no magic cookie", [&] {
         auto b = good;
         b[4] = 0;
         return b;
       }()},
      {"attribute past the end", [&] {
         auto b = good;
         // This is the low byte of the first attribute's length, which now claims 240 bytes inside
         // an 88-byte body.
         b[stun::kHeaderSize + 3] = 0xF0;
         return b;
       }()},
      {"first bits set", [&] {
         auto b = good;
         // The top two bits of a STUN message are zero, and this value sets the second of them.
         b[0] = 0x40;
         return b;
       }()},
  };
  for (const Case& c : unreadable) EXPECT_FALSE(StunMessage::Parse(c.bytes)) << c.name;
}

// A binding answer is written for an address of each family and read back, which exercises
// StunWriter and StunMessage against each other; the published samples above test the reader
// alone.
TEST(StunMessageTest, WrittenAnswerReadsBackWithItsChecks) {
  const auto request = Hex(kRequest);
  const auto parsed = StunMessage::Parse(request);
  ASSERT_TRUE(parsed);
  for (const char* address : {"192.0.2.1", "2001:db8::5"}) {
    // Zeroed in full because the final memcmp compares the whole storage, including bytes that
    // neither address family uses.
    sockaddr_storage to{};
    // A colon occurs only in the IPv6 text, so it selects the family.
    if (std::strchr(address, ':')) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(to);
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(40000);
      inet_pton(AF_INET6, address, &v6.sin6_addr);
    } else {
      auto& v4 = reinterpret_cast<sockaddr_in&>(to);
      v4.sin_family = AF_INET;
      v4.sin_port = htons(40000);
      inet_pton(AF_INET, address, &v4.sin_addr);
    }
    std::uint8_t buffer[256];
    // The transaction id matters beyond matching: an IPv6 address is XORed with the cookie
    // followed by this id, so the reader needs the same id to recover it.
    StunWriter writer(buffer, stun::kBindingSuccess, parsed->transactionId());
    writer.addXorAddress(to);
    writer.addIntegrity(Text(kPassword));
    writer.addFingerprint();
    const auto bytes = writer.finish();
    // An empty result is how the writer reports that something did not fit.
    ASSERT_FALSE(bytes.empty());
    const auto back = StunMessage::Parse(bytes);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->fingerprintMatches());
    EXPECT_TRUE(back->integrityMatches(Text(kPassword)));
    const sockaddr_storage mapped = back->mappedAddress();
    EXPECT_EQ(std::memcmp(&mapped, &to, sizeof to), 0) << address;
  }
  // The 20-byte header fits in 30 bytes, but the integrity attribute needs 4 + 20 more, 44 in all.
  // The writer has to give back nothing rather than a cut-off message.
  std::uint8_t tiny[30];
  StunWriter small(tiny, stun::kBindingSuccess, parsed->transactionId());
  small.addIntegrity(Text(kPassword));
  EXPECT_TRUE(small.finish().empty());
}

// The rows sit on or near the edges of the ranges: 63 is still DTLS while 64 is not, and 0xC0 lies
// just past the RTP and RTCP range of 128 to 191. Within that range the second byte decides, so
// 200 and 206 are RTCP, while 0xE0 | 111 is 239, payload type 111 with its marker bit, and stays
// RTP. Eight bytes starting with 0x80 are refused as shorter than the 12-byte RTP header.
TEST(PacketKindTest, FirstByteSortsTheSharedPort) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    PacketKind kind;
  } cases[] = {
      {Hex(kRequest), PacketKind::Stun},
      {std::vector<std::uint8_t>(10, 0), PacketKind::Unknown},   // too short for STUN
      {[] { std::vector<std::uint8_t> b(40, 0); b[0] = 22; return b; }(), PacketKind::Dtls},
      {[] { std::vector<std::uint8_t> b(40, 0); b[0] = 63; return b; }(), PacketKind::Dtls},
      {[] { std::vector<std::uint8_t> b(40, 0); b[0] = 64; return b; }(), PacketKind::Unknown},  // TURN channel
      {[] { std::vector<std::uint8_t> b(40, 0); b[0] = 16; return b; }(), PacketKind::Unknown},  // ZRTP
      {[] { std::vector<std::uint8_t> b(40, 0); b[0] = 0x80; b[1] = 111; return b; }(), PacketKind::Rtp},
      {[] { std::vector<std::uint8_t> b(40, 0); b[0] = 0x80; b[1] = 0xE0 | 111; return b; }(), PacketKind::Rtp},
      {[] { std::vector<std::uint8_t> b(40, 0); b[0] = 0x81; b[1] = 200; return b; }(), PacketKind::Rtcp},
      {[] { std::vector<std::uint8_t> b(40, 0); b[0] = 0x81; b[1] = 206; return b; }(), PacketKind::Rtcp},
      {[] { std::vector<std::uint8_t> b(40, 0); b[0] = 0xC0; return b; }(), PacketKind::Unknown},
      {[] { std::vector<std::uint8_t> b(8, 0); b[0] = 0x80; b[1] = 96; return b; }(), PacketKind::Unknown},
      {{}, PacketKind::Unknown},
  };
  // An empty datagram has no first byte to print, so the failure text shows -1 for it.
  for (const Case& c : cases)
    EXPECT_EQ(ClassifyPacket(c.bytes), c.kind)
        << "first byte " << (c.bytes.empty() ? -1 : c.bytes[0]) << " gave " << PacketKindName(ClassifyPacket(c.bytes));
}

}  // namespace webrtc_stun_test
