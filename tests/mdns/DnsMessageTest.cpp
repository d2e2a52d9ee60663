// The DNS wire helpers shared by the mDNS responder and NMOS discovery, and
// the responder's record set, judged byte by byte against RFC 1035 / 6762.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mdns/MdnsWorker.h"
#include "mdns/DnsReader.h"
#include "net/DnsMessage.h"

namespace dns_message_test {

using Bytes = std::vector<std::uint8_t>;
using orvex::testing::dns::Message;
using orvex::testing::dns::ParseMessage;

// Encodes one dotted name into a fresh buffer, so a case can compare the whole result at once; the
// reply test also puts its question together from it.
Bytes Domain(const char* name) {
  Bytes out;
  orvex::dns::append_domain(out, name);
  return out;
}

TEST(DnsMessageTest, WritersProduceTheWireBytes) {
  Bytes label;
  const std::string seventy(70, 'x');
  // A length byte and at most 63 text bytes make up a label, so 70 characters come out as 64 bytes
  // starting with 63.
  orvex::dns::append_label(label, seventy.data(), seventy.size());
  ASSERT_EQ(label.size(), 64u);
  EXPECT_EQ(label[0], 63);
  // A label is cut before a character that would not fit whole.
  for (const auto& [text, kept] : std::vector<std::pair<std::string, std::string>>{
           {std::string(62, 'x') + "\xC3\xA9z", std::string(62, 'x')},
           {std::string(61, 'x') + "\xC3\xA9z", std::string(61, 'x') + "\xC3\xA9"},
           {std::string(60, 'x') + "\xE2\x82\xAC", std::string(60, 'x') + "\xE2\x82\xAC"},
           {std::string(61, 'x') + "\xE2\x82\xACz", std::string(61, 'x')},
           {std::string(64, '\x80'), std::string(63, '\x80')}}) {
    // With 62 x's, the two-byte character would end at byte 64, so it goes and 62 bytes stay. With
    // 61 it ends at exactly 63 and is kept, and only the z is lost. The run of 0x80 bytes holds no
    // character start to cut before, so it is cut at 63 bytes instead of shrinking to nothing.
    Bytes cut;
    orvex::dns::append_label(cut, text.data(), text.size());
    ASSERT_FALSE(cut.empty());
    EXPECT_EQ(std::string(cut.begin() + 1, cut.end()), kept) << text.size();
    EXPECT_EQ(cut[0], kept.size());
  }

  const Bytes orvexcore = {9, 'o', 'r', 'v', 'e', 'x', 'c', 'o', 'r', 'e', 5, 'l', 'o', 'c', 'a', 'l', 0};
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // A closing dot adds nothing, and the empty label in "a..b" is left out, since its zero length
  // byte would end the name after the a. A backslash before anything but a dot or another
  // backslash stands for itself.
  for (const Case& c : std::vector<Case>{{"orvexcore.local", orvexcore},
                                         {"orvexcore.local.", orvexcore},
                                         {"", {0}},
                                         {"OrvexCore", {9, 'O', 'r', 'v', 'e', 'x', 'C', 'o', 'r', 'e', 0}},
                                         {"a..b", {1, 'a', 1, 'b', 0}},
                                         // A dot or a backslash escaped is one inside its label.
                                         {"a\\.b.local", {3, 'a', '.', 'b', 5, 'l', 'o', 'c', 'a', 'l', 0}},
                                         {"a\\\\b", {3, 'a', '\\', 'b', 0}},
                                         {"a\\b", {3, 'a', '\\', 'b', 0}}}) {
    EXPECT_EQ(Domain(c.name), c.bytes) << c.name;
  }

  // The shared PTR records go without the cache-flush bit, which would have
  // caches drop every other host's instance of the type; the records only
  // this host answers for carry it.
  for (const auto& [type, klass] : std::vector<std::pair<std::uint16_t, std::uint8_t>>{
           {12, 0x00}, {33, 0x80}, {16, 0x80}, {1, 0x80}, {28, 0x80}}) {
    // The ten bytes are type, class, a four-byte TTL and the data length, each high byte first.
    // The cache-flush bit is the top bit of the class, so class 1 reads 0x80 0x01 with it and 0x00
    // 0x01 without.
    Bytes header;
    orvex::dns::write_rr_header(header, type, 255, 4);
    EXPECT_EQ(header, (Bytes{0x00, static_cast<std::uint8_t>(type), klass, 0x01, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x04}))
        << type;
  }
  // The byte already in the buffer shows that the header is appended and that the returned offset
  // counts from the buffer's start: 1 + 2 + 2 + 4 = 9, where the length field begins.
  Bytes rr = {0xAA};
  const std::size_t at = orvex::dns::write_rr_header(rr, 12, 255, 0);
  EXPECT_EQ(rr, (Bytes{0xAA, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00}));
  EXPECT_EQ(at, 9u);
  rr.insert(rr.end(), {1, 2, 3});
  // The length is filled in once the data is written, and counts only what follows the two-byte
  // field: 14 - 9 - 2 = 3.
  orvex::dns::set_rdlength(rr, at);
  EXPECT_EQ(rr[9], 0);
  EXPECT_EQ(rr[10], 3);
}

TEST(DnsMessageTest, ReadNameFollowsPointersWithinTheMessageAndTheStepLimit) {
  struct Case {
    const char* what;
    Bytes message;
    std::size_t offset;
    // The most labels read before the reader gives up; the closing zero byte does not count, so
    // two labels pass with a limit of 2.
    int limit;
    std::string name;
    bool complete;
    // Where the bytes after the name begin, compared only for complete names. After a pointer this
    // is the byte behind the pointer itself, not behind the name it leads to.
    std::size_t end;
  };
  const Bytes upper = {3, 'W', 'w', 'W', 5, 'L', 'O', 'C', 'A', 'L', 0};
  // 0x45 is 69, more than a writer here puts in a label, yet the reader takes it whole: 1 + 69 + 1
  // bytes end at 0x47.
  Bytes long_label = {0x45};
  long_label.insert(long_label.end(), 0x45, 'a');
  long_label.push_back(0);
  // "x" at 0, then a name "y" + pointer to 0 at offset 3.
  const Bytes pointed = {1, 'x', 0, 1, 'y', 0xC0, 0x00};
  const std::vector<Case> cases = {
      {"capitals read in lower case", upper, 0, 31, "www.local", true, 11},
      {"a 69-byte label", long_label, 0, 31, std::string(0x45, 'a'), true, 0x47},
      {"a pointer ends the name's own bytes", pointed, 3, 31, "y.x", true, 7},
      {"a pointer to itself", {0xC0, 0x00}, 0, 31, "", false, 2},
      {"two pointers to each other", {0xC0, 0x02, 0xC0, 0x00}, 0, 128, "", false, 2},
      {"a pointer in the last byte", {1, 'a', 0xC0}, 0, 31, "a", false, 0},
      {"a label past the end", {5, 'a', 'b'}, 0, 31, "", false, 0},
      {"no closing zero byte", {1, 'a'}, 0, 31, "a", false, 0},
      {"more labels than the limit", {1, 'a', 1, 'b', 1, 'c', 0}, 0, 2, "a.b", false, 0},
      {"exactly the limit", {1, 'a', 1, 'b', 0}, 0, 2, "a.b", true, 5},
      {"the root name", {0}, 0, 31, "", true, 1},
      {"a dot inside a label", {3, 'A', '.', 'b', 5, 'l', 'o', 'c', 'a', 'l', 0}, 0, 31, "a\\.b.local", true, 11},
      {"a backslash inside a label", {2, 'a', '\\', 0}, 0, 31, "a\\\\", true, 4},
  };
  for (const Case& c : cases) {
    // Broken names still return the labels read so far, so a caller has to check complete before
    // using the name. The looping pointers must come back as incomplete instead of being followed
    // for ever.
    const auto read = orvex::dns::read_name(c.message.data(), c.message.size(), c.offset, c.limit);
    EXPECT_EQ(read.name, c.name) << c.what;
    EXPECT_EQ(read.complete, c.complete) << c.what;
    if (c.complete) {
      EXPECT_EQ(read.end, c.end) << c.what;
    }
  }
}

TEST(DnsMessageTest, AnnouncementCarriesTheWholeRecordSet) {
  MdnsWorker worker;
  // Bytes not listed are zero, so the two addresses are fd31::1 and fd31::3.
  std::array<std::uint8_t, 16> a{0xfd, 0x31};
  a[15] = 1;
  std::array<std::uint8_t, 16> b{0xfd, 0x31};
  b[15] = 3;
  worker.SetRecordsForTest("10.1.2.3", "orvexcore.local", "Orvex Core", 50051, {a, b});
  // Id 0, no question and the cache-flush default make this the unasked announcement.
  const Bytes packet = worker.BuildPacket(0, {}, 255);
  const Message m = ParseMessage(packet);
  ASSERT_TRUE(m.ok) << m.error;
  EXPECT_EQ(m.id, 0);
  // The response bit 0x8000 and the authoritative bit 0x0400.
  EXPECT_EQ(m.flags, 0x8400);
  EXPECT_EQ(m.questions.size(), 0u);
  ASSERT_EQ(m.answers.size(), 4u);
  ASSERT_EQ(m.additionals.size(), 3u);
  const auto& ptr = m.answers[0];
  EXPECT_EQ(ptr.name, "_orvex-core._tcp.local");
  EXPECT_EQ(ptr.type, 12);
  EXPECT_EQ(ptr.target, "Orvex Core._orvex-core._tcp.local");
  const auto& srv = m.answers[1];
  EXPECT_EQ(srv.name, "Orvex Core._orvex-core._tcp.local");
  EXPECT_EQ(srv.type, 33);
  EXPECT_EQ(srv.port, 50051);
  EXPECT_EQ(srv.target, "orvexcore.local");
  EXPECT_EQ(m.answers[2].type, 16);
  // A TXT record without entries still holds one empty string, which is a single zero length byte.
  EXPECT_EQ(m.answers[2].rdata, Bytes{0});
  // The type among the host's types, for browsers of every type.
  EXPECT_EQ(m.answers[3].name, "_services._dns-sd._udp.local");
  EXPECT_EQ(m.answers[3].type, 12);
  EXPECT_EQ(m.answers[3].target, "_orvex-core._tcp.local");
  EXPECT_EQ(m.additionals[0].name, "orvexcore.local");
  EXPECT_EQ(m.additionals[0].rdata, (Bytes{10, 1, 2, 3}));
  EXPECT_EQ(m.additionals[1].type, 28);
  EXPECT_EQ(m.additionals[1].rdata, Bytes(a.begin(), a.end()));
  EXPECT_EQ(m.additionals[2].rdata, Bytes(b.begin(), b.end()));
  for (const auto* list : {&m.answers, &m.additionals}) {
    for (const auto& record : *list) {
      // Only the PTR records have plain class 1; a set flush bit there would fail this check.
      EXPECT_EQ(record.klass, record.type == 12 ? 0x0001 : 0x8001) << record.name << " " << record.type;
      EXPECT_EQ(record.ttl, 255u) << record.name;
    }
  }
}

TEST(DnsMessageTest, ReplyEchoesTheQuestionAndLegacyRepliesDropTheCacheFlushBit) {
  MdnsWorker worker;
  worker.SetRecordsForTest("", "orvexcore.local", std::string(80, 'i'), 7, {});
  Bytes question = Domain("_orvex-core._tcp.local");
  question.insert(question.end(), {0, 12, 0, 1});
  // The question goes in as raw bytes and must come back unchanged. The last argument clears the
  // cache-flush bit, so even SRV and TXT have class 1 below.
  const Message m = ParseMessage(worker.BuildPacket(0x1234, question, 10, false));
  ASSERT_TRUE(m.ok) << m.error;
  EXPECT_EQ(m.id, 0x1234);
  ASSERT_EQ(m.questions.size(), 1u);
  EXPECT_EQ(m.questions[0].name, "_orvex-core._tcp.local");
  EXPECT_EQ(m.questions[0].type, 12);
  EXPECT_EQ(m.questions[0].klass, 1);
  ASSERT_EQ(m.answers.size(), 4u);
  // The instance label is cut to 63 bytes.
  EXPECT_EQ(m.answers[0].target, std::string(63, 'i') + "._orvex-core._tcp.local");
  ASSERT_EQ(m.additionals.size(), 1u);
  EXPECT_EQ(m.additionals[0].rdata, (Bytes{0, 0, 0, 0}));
  for (const auto& record : m.answers) {
    EXPECT_EQ(record.klass, 1);
    EXPECT_EQ(record.ttl, 10u);
  }
}

}  // namespace dns_message_test
