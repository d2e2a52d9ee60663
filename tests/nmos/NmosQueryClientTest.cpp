// The NMOS controller's parts in process: the Query API browse over crafted
// multicast DNS datagrams, the query it sends, URL splitting and joining, the
// Query API named in a question, metadata ids; then the Query API reads and
// the IS-05 connections against a fake network on loopback, and the bounds of
// each request against a device that answers slowly or without end.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/NetworkPolicy.h"
#include "http/HttpServer.h"
#include "net/DnsMessage.h"
#include "nmos/NmosConnectionController.h"
#include "nmos/NmosControllerManager.h"
#include "nmos/NmosHttpClient.h"
#include "nmos/NmosQueryClient.h"
#include "nmos/NmosRoutes.h"
#include "support/CapturingLogSink.h"
#include "support/FreePort.h"
#include "support/HeldPort.h"

namespace nmos_query_client_test {

using nlohmann::json;
using nmos::NmosQueryClient;
namespace dns = orvex::dns;

// A multicast DNS message built record by record; the counts are filled in
// by bytes().
class Datagram {
 public:
  // Hands back *this so calls chain on a temporary: Datagram().Question(...).Srv(...).bytes() is
  // one expression, and bytes() returns its own vector, so the result outlives the builder.
  Datagram& Question(const char* name) {
    dns::append_domain(body_, name);
    dns::push_u16(body_, dns::kTypePtr);
    dns::push_u16(body_, dns::kClassIn);
    // Questions are counted apart from records because the header gives the two counts in separate
    // words. They also have to be added before the first record: body_ is laid out in call order,
    // and DNS puts the question section first.
    ++questions_;
    return *this;
  }
  Datagram& Srv(const char* owner, std::uint16_t port, const char* target, std::uint32_t ttl = 120) {
    Owner(owner);
    // The data length is written as 0 here and its position kept, since the length of the target
    // is known only once it has been appended; set_rdlength then fills it in.
    const std::size_t at = dns::write_rr_header(body_, dns::kTypeSrv, ttl, 0);
    // The SRV data opens with priority 0, weight 0 and the port. The port is widened to int
    // because a braced list in a range-for must have elements of one type.
    for (const std::uint16_t word : {0, 0, static_cast<int>(port)}) dns::push_u16(body_, static_cast<std::uint16_t>(word));
    dns::append_domain(body_, target);
    dns::set_rdlength(body_, at);
    return *this;
  }
  // cut drops that many bytes from the end of the last string while its length byte stays as
  // written. With "api_proto=ftp" and cut 2, the length byte says 13 but 11 bytes follow.
  Datagram& Txt(const char* owner, const std::vector<std::string>& strings, int cut = 0) {
    Owner(owner);
    const std::size_t at = dns::write_rr_header(body_, dns::kTypeTxt, 120, 0);
    for (const auto& s : strings) {
      // The length prefix is a single byte, so a string here has to stay within 255 bytes.
      body_.push_back(static_cast<std::uint8_t>(s.size()));
      body_.insert(body_.end(), s.begin(), s.end());
    }
    // Shortening comes before set_rdlength, so the record's own length agrees with its data and
    // only the string inside it overruns. The other way round, the whole record would be cut
    // short, which is a different case.
    body_.resize(body_.size() - static_cast<std::size_t>(cut));
    dns::set_rdlength(body_, at);
    return *this;
  }
  Datagram& Address(const char* owner, const std::vector<std::uint8_t>& bytes) {
    Owner(owner);
    // The address family follows from the byte count: 16 bytes make an AAAA record, and another
    // length an A record. The data length is known up front, so nothing is filled in afterwards.
    dns::write_rr_header(body_, bytes.size() == 16 ? dns::kTypeAaaa : dns::kTypeA, 120,
                         static_cast<std::uint16_t>(bytes.size()));
    body_.insert(body_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // Raw bytes as one more record (counted) or as they are.
  Datagram& Raw(const std::vector<std::uint8_t>& bytes, bool record = true) {
    body_.insert(body_.end(), bytes.begin(), bytes.end());
    // An uncounted append leaves the header's record count behind the data, while a counted one
    // makes the header promise a record even if the bytes are not a whole one.
    if (record) ++records_;
    return *this;
  }
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> m;
    // The six header words are id 0, flags 0x8400 (an authoritative response), the question count,
    // the answer count, and zero for the authority and additional sections. All records therefore
    // travel as answers, an SRV's address records included.
    for (const std::uint16_t word : {0, 0x8400, static_cast<int>(questions_), static_cast<int>(records_), 0, 0})
      dns::push_u16(m, static_cast<std::uint16_t>(word));
    m.insert(m.end(), body_.begin(), body_.end());
    return m;
  }
  std::size_t size() const { return 12 + body_.size(); }

 private:
  // Starts a record: writes its name and counts it. A method that adds a record calls this once,
  // before the record header, or the header's count and the body would disagree.
  void Owner(const char* owner) {
    dns::append_domain(body_, owner);
    ++records_;
  }
  std::vector<std::uint8_t> body_;
  unsigned questions_ = 0;
  unsigned records_ = 0;
};

constexpr const char* kOwner = "Remote Query._nmos-query._tcp.local";
const std::vector<std::uint8_t> kA = {10, 0, 0, 5};
const std::vector<std::uint8_t> kV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
// fe80::5 is link-local and means nothing without an interface scope, which a URL built from the
// record would lack. The table expects the sender's address instead.
const std::vector<std::uint8_t> kLinkLocal = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};

class NmosQueryBrowse : public ::testing::Test {
 protected:
  // NetworkPolicy is one instance for the process and the table below switches IPv6 on for some
  // rows. Putting it back here keeps that setting from reaching the tests that run afterwards,
  // also when an assertion fails.
  void TearDown() override { orvex::NetworkPolicy::Instance().Update(false, orvex::AddressFamilyPreference::Auto); }
  orvex::testing::CapturingLogSink log;
};

TEST_F(NmosQueryBrowse, DatagramsNameTheQueryApiWhenTheyCarryAUsableSrvRecord) {
  // One SRV record whose target is the given bytes, then an A record of
  // "q.local"; the owner's "local" lies at 12 + 13 + 12 + 5.
  const auto with_target = [](const std::vector<std::uint8_t>& target) {
    // Starts from a well-formed message and swaps its target, because Srv() can write only whole
    // names and these cases need compressed or broken ones.
    std::vector<std::uint8_t> m = Datagram().Srv(kOwner, 8080, "q.local").bytes();
    // "q.local" takes 9 bytes on the wire: 1 + 1 for "q", 1 + 5 for "local" and the closing zero.
    // Removing them leaves the message ending right after the port.
    m.resize(m.size() - 9);
    // Counting back from the end of the port: 6 bytes of priority, weight and port, then the 2
    // bytes of the data length.
    const std::size_t rdlength_at = m.size() - 8;
    m.insert(m.end(), target.begin(), target.end());
    // The length must match the new target, or the parser would stop at the record's bounds and
    // not reach the name under test. For {1, 'q', 0xC0, 42} it is 6 + 4 = 10.
    const std::size_t rdlength = 6 + target.size();
    m[rdlength_at] = static_cast<std::uint8_t>(rdlength >> 8);
    m[rdlength_at + 1] = static_cast<std::uint8_t>(rdlength);
    Datagram a;
    a.Address("q.local", kA);
    const std::vector<std::uint8_t> tail = a.bytes();
    // The second message's 12 header bytes are skipped so that its A record follows the SRV record
    // directly.
    m.insert(m.end(), tail.begin() + 12, tail.end());
    // Byte 7 is the low byte of the answer count. The header was written for one record, and with
    // the A record there are two.
    m[7] = 2;
    return m;
  };
  // Where with_target puts the target: a pointer there points at itself.
  const std::size_t self = Datagram().Srv(kOwner, 8080, "q.local").bytes().size() - 9;
  // The offset is 12 (header) + 37 (owner) + 10 (type, class, TTL and data length) + 6 = 65, which
  // fits the pointer's low byte. A parser that followed it without a bound would loop for good.
  const std::vector<std::uint8_t> self_pointer = {0xC0, static_cast<std::uint8_t>(self)};

  const struct {
    const char* what;
    std::vector<std::uint8_t> datagram;
    bool ipv6;
    std::string expected;
  } cases[] = {
      {"11 bytes", std::vector<std::uint8_t>(11, 0), false, ""},
      {"a bare header", Datagram().bytes(), false, ""},
      {"SRV and A of its target", Datagram().Srv(kOwner, 8080, "q.local").Address("q.local", kA).bytes(), false,
       "http://10.0.0.5:8080"},
      {"the question is skipped", Datagram().Question("_nmos-query._tcp.local").Srv(kOwner, 81, "q.local").bytes(), false,
       "http://192.168.7.7:81"},
      {"api_proto=https", Datagram().Srv(kOwner, 443, "q.local").Txt(kOwner, {"api_ver=v1.3", "api_proto=https"}).bytes(),
       false, "https://192.168.7.7:443"},
      {"API_PROTO is not the key", Datagram().Srv(kOwner, 80, "q.local").Txt(kOwner, {"API_PROTO=https"}).bytes(), false,
       "http://192.168.7.7:80"},
      {"a TXT string past its data ends the list",
       Datagram().Srv(kOwner, 80, "q.local").Txt(kOwner, {"api_proto=https", "api_proto=ftp"}, 2).bytes(), false,
       "https://192.168.7.7:80"},
      {"api_proto=ftp", Datagram().Srv(kOwner, 80, "q.local").Txt(kOwner, {"api_proto=ftp"}).bytes(), false, ""},
      {"api_proto naming a host", Datagram().Srv(kOwner, 80, "q.local").Txt(kOwner, {"api_proto=http://x.example/#"}).bytes(),
       false, ""},
      {"an owner in capitals", Datagram().Srv("Q._NMOS-QUERY._tcp.local", 82, "q.local").bytes(), false,
       "http://192.168.7.7:82"},
      {"port 0", Datagram().Srv(kOwner, 0, "q.local").Address("q.local", kA).bytes(), false, ""},
      {"another service", Datagram().Srv("x._nmos-register._tcp.local", 80, "q.local").bytes(), false, ""},
      {"A before AAAA", Datagram().Srv(kOwner, 80, "q.local").Address("q.local", kV6).Address("q.local", kA).bytes(),
       true, "http://10.0.0.5:80"},
      {"an A of another host", Datagram().Srv(kOwner, 80, "q.local").Address("other.local", kA).bytes(), false,
       "http://192.168.7.7:80"},
      {"only AAAA, IPv6 off", Datagram().Srv(kOwner, 80, "q.local").Address("q.local", kV6).bytes(), false,
       "http://192.168.7.7:80"},
      {"only AAAA, IPv6 on", Datagram().Srv(kOwner, 80, "q.local").Address("q.local", kV6).bytes(), true,
       "http://[2001:db8::5]:80"},
      {"link-local AAAA", Datagram().Srv(kOwner, 80, "q.local").Address("q.local", kLinkLocal).bytes(), true,
       "http://192.168.7.7:80"},
      {"a later SRV replaces", Datagram().Srv(kOwner, 80, "q.local").Srv(kOwner, 90, "q.local").bytes(), false,
       "http://192.168.7.7:90"},
      {"a goodbye (TTL 0) names none", Datagram().Srv(kOwner, 8080, "q.local", 0).Address("q.local", kA).bytes(), false,
       ""},
      {"a goodbye after an announcement",
       Datagram().Srv(kOwner, 8080, "q.local").Srv(kOwner, 81, "old.local", 0).Address("q.local", kA).bytes(), false,
       "http://10.0.0.5:8080"},
      {"a compressed target", with_target({0x01, 'q', 0xC0, 42}), false, "http://10.0.0.5:8080"},
      {"a target that points at itself", with_target(self_pointer), false, ""},
      {"a target pointing past the end", with_target({0x01, 'q', 0xC0, 0xFF}), false, ""},
      {"a record cut short keeps what came before",
       Datagram().Srv(kOwner, 80, "q.local").Raw({0x01, 'x', 0x00, 0x00, 0x01}).bytes(), false,
       "http://192.168.7.7:80"},
      {"an SRV of 5 bytes",
       Datagram().Raw({0x0b, '_', 'n', 'm', 'o', 's', '-', 'q', 'u', 'e', 'r', 'y', 0x00, 0x00, 0x21, 0x00, 0x01, 0, 0,
                       0, 120, 0x00, 0x05, 0, 0, 0, 0, 0x1f})
           .bytes(),
       false, ""},
      {"counts beyond the data", [] {
         // One record is present but the count is raised to nine. Parsing has to end with the data
         // and keep the SRV record already read.
         std::vector<std::uint8_t> m = Datagram().Srv(kOwner, 80, "q.local").bytes();
         m[7] = 9;
         return m;
       }(), false, "http://192.168.7.7:80"},
  };
  for (const auto& c : cases) {
    // The policy is set before the client exists and the datagram is handled, and a fresh client
    // per row keeps one row's discovery out of the next.
    orvex::NetworkPolicy::Instance().Update(c.ipv6, orvex::AddressFamilyPreference::Auto);
    NmosQueryClient client;
    client.HandleDatagram(c.datagram.data(), c.datagram.size(), "192.168.7.7");
    EXPECT_EQ(client.QueryBaseUrl(), c.expected) << c.what;
    // HasQueryApi() and the base URL must tell the same story: an API is known exactly when the
    // URL is not empty.
    EXPECT_EQ(client.HasQueryApi(), !c.expected.empty()) << c.what;
  }

  // The same answer again logs nothing; another one replaces even a URL set
  // from outside.
  log.clear();
  NmosQueryClient client;
  const auto first = Datagram().Srv(kOwner, 80, "q.local").Address("q.local", kA).bytes();
  client.HandleDatagram(first.data(), first.size(), "192.168.7.7");
  client.HandleDatagram(first.data(), first.size(), "192.168.7.7");
  // Two identical datagrams were handled, yet one line is expected: responders repeat their
  // announcements, and a line for each repeat would fill the log.
  EXPECT_EQ(log.matching("NMOS Query API discovered via mDNS: http://10.0.0.5:80").size(), 1u);
  client.SetQueryBaseUrl("http://named:1");
  // This is the datagram already seen twice. It still has to take effect, so the test for "nothing
  // new" must compare against the URL in use and not against the last one discovered.
  client.HandleDatagram(first.data(), first.size(), "192.168.7.7");
  EXPECT_EQ(client.QueryBaseUrl(), "http://10.0.0.5:80");

  // Another Query API's goodbye leaves the one in use; its own ends it.
  const auto other_goodbye = Datagram().Srv(kOwner, 90, "r.local", 0).bytes();
  // This goodbye carries the same instance name as the API in use but port 90 and target r.local.
  // The name alone is therefore not enough to end it; the address it resolves to has to match as
  // well.
  client.HandleDatagram(other_goodbye.data(), other_goodbye.size(), "192.168.7.7");
  EXPECT_EQ(client.QueryBaseUrl(), "http://10.0.0.5:80");
  const auto goodbye = Datagram().Srv(kOwner, 80, "q.local", 0).Address("q.local", kA).bytes();
  client.HandleDatagram(goodbye.data(), goodbye.size(), "192.168.7.7");
  EXPECT_FALSE(client.HasQueryApi());
  EXPECT_EQ(log.matching("NMOS Query API http://10.0.0.5:80 said goodbye via mDNS").size(), 1u);
}

// A responder may send an instance's SRV record without its TXT record (to
// another host's SRV query, or refreshing it alone): the protocol the
// instance last said holds until its TXT record says another.
TEST_F(NmosQueryBrowse, AnInstancesProtocolOutlastsTheDatagramThatSaidIt) {
  // One client serves all the steps, since what is tested is the protocol it remembers per
  // instance between datagrams. The order of the steps matters: each builds on what earlier ones
  // taught it.
  NmosQueryClient client;
  const auto handle = [&client](const std::vector<std::uint8_t>& datagram) {
    client.HandleDatagram(datagram.data(), datagram.size(), "192.168.7.7");
    return client.QueryBaseUrl();
  };
  const char* other = "Other._nmos-query._tcp.local";
  EXPECT_EQ(handle(Datagram().Srv(kOwner, 443, "q.local").Txt(kOwner, {"api_proto=https"}).bytes()),
            "https://192.168.7.7:443");
  // No TXT record comes with this one. Falling back to http here would turn a working https
  // address into a wrong one on a mere refresh.
  EXPECT_EQ(handle(Datagram().Srv(kOwner, 443, "q.local").bytes()), "https://192.168.7.7:443");
  // Another instance's TXT record is not this one's.
  EXPECT_EQ(handle(Datagram().Srv(other, 80, "o.local").Txt(kOwner, {"api_proto=https"}).bytes()),
            "http://192.168.7.7:80");
  // A TXT record alone, then the SRV record.
  handle(Datagram().Txt(other, {"api_proto=https"}).bytes());
  // The step before last left this instance on http. The lone TXT record then changed its
  // remembered protocol without any SRV record, and this SRV record picks that up.
  EXPECT_EQ(handle(Datagram().Srv(other, 81, "o.local").bytes()), "https://192.168.7.7:81");
  // A TXT record without api_proto says http.
  EXPECT_EQ(handle(Datagram().Srv(kOwner, 443, "q.local").Txt(kOwner, {"api_ver=v1.3"}).bytes()),
            "http://192.168.7.7:443");
  // The http said by the last TXT record is what is remembered now; the https from the first step
  // must not come back.
  EXPECT_EQ(handle(Datagram().Srv(kOwner, 443, "q.local").bytes()), "http://192.168.7.7:443");
}

// A question that needs a Query API waits for the browse's answer: it is
// woken by the answer, not by the end of its wait, and ends its wait empty
// when none comes.
TEST_F(NmosQueryBrowse, AQuestionWaitsForTheBrowsesAnswer) {
  NmosQueryClient client;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.FindQueryApi(std::chrono::milliseconds(100)));
  // Returning false early would also satisfy the line above, so the elapsed time is checked to
  // show that the whole wait was used.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(100));
  const auto answer = Datagram().Srv(kOwner, 80, "q.local").Address("q.local", kA).bytes();
  // Answers from a second thread, as the waiting call blocks this one. The 50 ms give the wait
  // time to begin; should the answer come first, the call finds it known and the expectations
  // still hold.
  std::thread responder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.HandleDatagram(answer.data(), answer.size(), "192.168.7.7");
  });
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.FindQueryApi(std::chrono::seconds(60)));
  // The limit lies far below the 60 s wait and far above the 50 ms delay, so passing means the
  // answer woke the caller, and a slow machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));
  // The thread uses client and answer by reference, so it has to end before they go out of scope.
  responder.join();
  EXPECT_EQ(client.QueryBaseUrl(), "http://10.0.0.5:80");
  // Known already: no wait at all.
  EXPECT_TRUE(client.FindQueryApi(std::chrono::milliseconds(0)));
}

TEST(NmosQueryClient, TheQueryIsOneFixedDatagram) {
  // Header with one question, then the name as length-prefixed labels, then type 12 (PTR) and
  // class 1 (IN): 12 + 12 + 5 + 6 + 1 + 4 = 40 bytes.
  const std::vector<std::uint8_t> expected = {
      0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,  11, '_', 'n', 'm', 'o', 's', '-', 'q', 'u', 'e', 'r', 'y', 4, '_', 't', 'c',
      'p', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1};
  EXPECT_EQ(NmosQueryClient::BuildQuery(), expected);
  EXPECT_EQ(expected.size(), 40u);
  // Both times are passed in, so the interval can be checked to the millisecond without sleeping.
  // A query is due when more than 15 s have passed: exactly 15 s is not yet due, 15.001 s is.
  const auto t = NmosQueryClient::Clock::now();
  EXPECT_TRUE(NmosQueryClient::QueryDue(t - std::chrono::seconds(60), t));
  EXPECT_FALSE(NmosQueryClient::QueryDue(t - std::chrono::seconds(15), t));
  EXPECT_TRUE(NmosQueryClient::QueryDue(t - std::chrono::milliseconds(15001), t));
  // Without a Query API nothing is asked and nothing is found.
  NmosQueryClient client;
  // Callers get an empty value of the type they asked for, an array or an object, so they can loop
  // over it or look into it without a check of their own.
  EXPECT_EQ(client.GetArray("senders"), json::array());
  EXPECT_EQ(client.GetResource("receivers", "x"), json::object());
  EXPECT_TRUE(client.BuildConnectionHrefMap().empty());
}

TEST(NmosQueryClient, UrlsAreSplitJoinedAndFoundInQuestions) {
  const struct {
    std::string url;
    bool ok;
    std::string base;
    std::string path;
  } splits[] = {
      {"http://h:1/a/b", true, "http://h:1", "/a/b"},
      {"http://h:1", true, "http://h:1", "/"},
      {"https://[fd00::1]:8443/x?y", true, "https://[fd00::1]:8443", "/x?y"},
      {"h:1/a", false, "unchanged", "unchanged"},
      {"a:", false, "unchanged", "unchanged"},
  };
  for (const auto& s : splits) {
    // Filled beforehand to show that a failed split leaves both outputs as they were; a caller
    // must look at the result before using them.
    std::string base = "unchanged";
    std::string path = "unchanged";
    EXPECT_EQ(NmosQueryClient::SplitUrl(s.url, base, path), s.ok) << s.url;
    EXPECT_EQ(base, s.base) << s.url;
    EXPECT_EQ(path, s.path) << s.url;
  }
  EXPECT_EQ(nmos::JoinHref("http://d/x-nmos/connection/v1.1/", "single/receivers/r/staged"),
            "http://d/x-nmos/connection/v1.1/single/receivers/r/staged");
  EXPECT_EQ(nmos::JoinHref("http://d/x-nmos/connection/v1.1", "single/receivers/r/staged"),
            "http://d/x-nmos/connection/v1.1/single/receivers/r/staged");
  // With an empty base no slash is put in front, so the path comes back as given.
  EXPECT_EQ(nmos::JoinHref("", "single"), "single");
  // An id stays one segment of the path, whatever it holds.
  EXPECT_EQ(NmosQueryClient::PathSegment("5d8bcd62-7cbd-4ab5-8c2b-95c0e2ef6e05"), "5d8bcd62-7cbd-4ab5-8c2b-95c0e2ef6e05");
  EXPECT_EQ(NmosQueryClient::PathSegment("r?x=1#f"), "r%3Fx%3D1%23f");
  // Dots are escaped too, although they are legal in a path. Left alone, ".." could be resolved as
  // a step up and the request would reach another resource.
  EXPECT_EQ(NmosQueryClient::PathSegment("../a/b"), "%2E%2E%2Fa%2Fb");
  // Escaping works on bytes, so the two UTF-8 bytes of "é" become two escapes, and a literal "%"
  // becomes %25 so that it is not read as the start of an escape.
  EXPECT_EQ(NmosQueryClient::PathSegment("a b\xC3\xA9%_~"), "a%20b%C3%A9%25_~");

  // A usable name needs an http or https scheme, a host and a port. In the third row the first URL
  // has no port and is passed over in favour of the second; an empty base means none was found.
  const struct {
    const char* text;
    const char* base;
  } named[] = {
      {"Use http://10.0.0.9:8870/x-nmos/query/v1.3/ for this", "http://10.0.0.9:8870"},
      {"https://q.example:443/x-nmos/query/v1.2", "https://q.example:443"},
      {"http://10.0.0.9/x-nmos/query/v1.x/ then http://10.0.0.8:1/x-nmos/query/v1.3/", "http://10.0.0.8:1"},
      {"at 10.0.0.9:8870/x-nmos/query/v1.3/", ""},
      {"ftp://10.0.0.9/x-nmos/query/v1.3/", ""},
      {"http:///x-nmos/query/v1.3/", ""},
      {"/x-nmos/query/v1.", ""},
      {"nothing", ""},
  };
  for (const auto& n : named) EXPECT_EQ(nmos::QueryApiNamedIn(n.text), n.base) << n.text;

  const json question = json::parse(R"({"metadata":{"sender":{"id":"s"},"receiver":{"label":"r"},"other":3}})");
  EXPECT_EQ(nmos::MetaId(question, "sender"), "s");
  EXPECT_EQ(nmos::MetaId(question, "receiver"), "");
  EXPECT_EQ(nmos::MetaId(question, "other"), "");
  EXPECT_EQ(nmos::MetaId(json::array(), "sender"), "");
  // A missing or oddly shaped entry reads as "", but an id that is present and not a string
  // throws, so callers need to be ready for json::exception.
  EXPECT_THROW(nmos::MetaId(json::parse(R"({"metadata":{"sender":{"id":5}}})"), "sender"), json::exception);

  // These are resources that point at devices. r1's device is in the map, r2's is not, and r3
  // names none; only the first yields a base, and the others give an empty string.
  const json devices = json::parse(R"([{"id":"r1","device_id":"d1"},{"id":"r2","device_id":"d2"},{"id":"r3"}])");
  const std::map<std::string, std::string> hrefs = {{"d1", "http://d1/"}};
  EXPECT_EQ(nmos::NmosConnectionController::ConnectionBaseForResource(devices, "r1", hrefs), "http://d1/");
  EXPECT_EQ(nmos::NmosConnectionController::ConnectionBaseForResource(devices, "r2", hrefs), "");
  EXPECT_EQ(nmos::NmosConnectionController::ConnectionBaseForResource(devices, "r3", hrefs), "");
  EXPECT_EQ(nmos::NmosConnectionController::ConnectionBaseForResource(json::object(), "r1", hrefs), "");
}

// A Query API over devices A (IS-05 control with a final "/"), C (one
// without it) and B (none), with device A's and C's Connection APIs behind
// it, on the engine's HTTP layer; what the transport file and the PATCH
// answer is set per case, and every PATCH is kept.
class FakeNetwork {
 public:
  FakeNetwork() {
    // One route takes every GET and sorts by path: below the Query API prefix, the rest of the
    // path is the key into documents_, so "receivers/r" is a document of its own next to
    // "receivers".
    nmos::AddRoute(server_, "GET", "(.*)", [this](const orvex::http::Request& request, orvex::http::Response& response,
                                                  const std::smatch&) {
      // Handlers run on the server's side while the test thread collects the PATCHes, so the
      // recorded ones are touched under the lock.
      std::lock_guard hold(mutex_);
      const std::string query = "/x-nmos/query/v1.3/";
      if (request.path.rfind(query, 0) == 0) {
        const std::string rest = request.path.substr(query.size());
        const auto found = documents_.find(rest);
        if (found == documents_.end()) {
          nmos::SetJson(response, 404, {{"code", 404}});
          return;
        }
        nmos::SetJson(response, 200, found->second);
        return;
      }
      if (request.path.ends_with("/transportfile")) {
        response.status = transport_status;
        response.setContent(transport_file, "application/sdp");
        return;
      }
      response.status = 404;
    });
    nmos::AddRoute(server_, "PATCH", "(.*)", [this](const orvex::http::Request& request,
                                                    orvex::http::Response& response, const std::smatch&) {
      std::lock_guard hold(mutex_);
      // Parsing without exceptions turns a malformed body into a discarded value. The test then
      // reports an unequal patch instead of an exception leaving the handler.
      patches_.emplace_back(request.path, json::parse(request.body, nullptr, false));
      // The status is repeated in the body, so a refused PATCH gives the log line a known text to
      // quote: {"answer":400}.
      nmos::SetJson(response, patch_status, {{"answer", patch_status}});
    });
    // Port 0 lets the system choose a free port, which base() reads back. The documents below
    // embed that address, so binding has to come first.
    bound_ = server_.bind("127.0.0.1", 0);
    if (bound_) serving_ = std::thread([this] { server_.run(); });
    const std::string connection = base() + "/x-nmos/connection/v1.1";
    const auto device = [](const char* id, json controls) {
      return json{{"id", id}, {"controls", std::move(controls)}};
    };
    // Device A's first control has an empty href and is passed over, the second is taken, and the
    // last must not replace it. B offers another type, C a type without a version; the bare array
    // and the device with an empty id must be skipped. The map built from this holds A and C.
    documents_["devices"] = json::array(
        {device("A", {{{"type", "urn:x-nmos:control:sr-ctrl/v1.0"}, {"href", ""}},
                      {{"type", "urn:x-nmos:control:sr-ctrl/v1.1"}, {"href", connection + "/"}},
                      {{"type", "urn:x-nmos:control:sr-ctrl/v1.0"}, {"href", "http://127.0.0.1:1/"}}}),
         device("B", {{{"type", "urn:x-nmos:control:manifest-base"}, {"href", connection + "/"}}}),
         device("C", {{{"type", "urn:x-nmos:control:sr-ctrl"}, {"href", connection}}}), json::array({1}),
         device("", {{{"type", "urn:x-nmos:control:sr-ctrl"}, {"href", connection}}})});
    documents_["senders"] = json::parse(R"([{"id":"s","device_id":"A"},{"id":"sb","device_id":"B"}])");
    documents_["receivers"] = json::parse(R"([{"id":"r","device_id":"A"},{"id":"rb","device_id":"B"},
        {"id":"rc","device_id":"C"}])");
    documents_["receivers/r"] = json::parse(R"({"id":"r","subscription":{"sender_id":"s","active":true}})");
    // A null sender_id is what an unconnected receiver reports; it has to read as "" and not as a
    // type error.
    documents_["receivers/rc"] = json::parse(R"({"id":"rc","subscription":{"sender_id":null,"active":false}})");
    // An array where a resource is expected and, below, an object where a list is expected:
    // answers with status 200 whose shape is wrong.
    documents_["receivers/odd"] = json::array();
    documents_["flows"] = json::object();
  }
  ~FakeNetwork() {
    // run() holds the thread until the server is stopped, so stop comes before join. Both come
    // before the members go, since the handlers use the mutex and the maps. Without a successful
    // bind there is no thread to join.
    server_.stop();
    if (serving_.joinable()) serving_.join();
  }
  bool bound() const { return bound_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::pair<std::string, json>> TakePatches() {
    std::lock_guard hold(mutex_);
    // Takes the list and leaves an empty one, so a case sees only the PATCHes sent since the last
    // call.
    return std::exchange(patches_, {});
  }

  unsigned transport_status = 200;
  std::string transport_file;
  unsigned patch_status = 200;

 private:
  orvex::http::Server server_;
  std::thread serving_;
  bool bound_ = false;
  std::mutex mutex_;
  std::map<std::string, json> documents_;
  std::vector<std::pair<std::string, json>> patches_;
};

TEST(NmosConnectionControllerHttp, ReceiversArePatchedThroughTheirDevicesConnectionApi) {
  FakeNetwork network;
  ASSERT_TRUE(network.bound());
  orvex::testing::CapturingLogSink log;
  // Shared with the controller, so the base URL set further down reaches a controller that was
  // built before any Query API was known.
  auto query = std::make_shared<NmosQueryClient>();
  nmos::NmosConnectionController controller(query);
  // Without a Query API nothing is asked.
  EXPECT_FALSE(controller.Connect("r", "s"));
  EXPECT_FALSE(controller.Disconnect("r"));
  EXPECT_EQ(controller.ActiveSenderId("r"), "");
  query->SetQueryBaseUrl(network.base());

  // The Query API reads.
  EXPECT_EQ(query->GetArray("flows"), json::array());     // an object
  EXPECT_EQ(query->GetArray("nodes"), json::array());     // 404
  EXPECT_TRUE(log.any("NMOS Query GET /x-nmos/query/v1.3/nodes status 404"));
  EXPECT_EQ(query->GetResource("receivers", "odd"), json::object());  // an array
  EXPECT_EQ(query->GetResource("receivers", "r")["id"], "r");
  const std::string connection = network.base() + "/x-nmos/connection/v1.1";
  // Hrefs are kept as the devices gave them, A's with its final slash and C's without. Evening
  // that out is left to the joining of paths.
  EXPECT_EQ(query->BuildConnectionHrefMap(),
            (std::map<std::string, std::string>{{"A", connection + "/"}, {"C", connection}}));
  EXPECT_EQ(controller.ActiveSenderId("r"), "s");
  EXPECT_EQ(controller.ActiveSenderId("rc"), "");
  EXPECT_EQ(controller.ActiveSenderId("nobody"), "");

  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=x\r\nt=0 0\r\nm=audio 5004 RTP/AVP 96\r\n";
  const std::string staged = "/x-nmos/connection/v1.1/single/receivers/";
  const json immediate = {{"mode", "activate_immediate"}};
  const json connect = {{"sender_id", "s"}, {"master_enable", true}, {"activation", immediate}};
  json with_file = connect;
  with_file["transport_file"] = {{"data", sdp}, {"type", "application/sdp"}};
  // Disconnecting sends sender_id as an explicit null. In a PATCH a field left out means
  // "unchanged", so omitting it would leave the old sender staged.
  const json disconnect = {{"sender_id", nullptr}, {"master_enable", false}, {"activation", immediate}};
  // A row sets what the network answers and what must follow: the result, the body of the single
  // PATCH or null for none, and a piece of the log. A transport file that is missing or empty does
  // not stop a connection; the PATCH then goes without transport_file. Status 202 counts as
  // success just as 200 does.
  const struct {
    const char* what;
    const char* receiver;
    const char* sender;  // empty: disconnect
    unsigned transport_status;
    std::string transport_file;
    unsigned patch_status;
    bool result;
    json patch;  // null: no PATCH
    std::string logged;
  } cases[] = {
      {"the transport file goes with the sender", "r", "s", 200, sdp, 200, true, with_file,
       "NMOS controller connected receiver r to sender s"},
      {"an href without a final slash", "rc", "s", 200, sdp, 202, true, with_file, ""},
      {"a transport file that is not found", "r", "s", 404, "", 200, true, connect,
       "NMOS controller could not fetch transport file at " + connection +
           "/single/senders/s/transportfile (continuing with sender_id only)"},
      {"an empty transport file", "r", "s", 200, "", 200, true, connect, ""},
      {"the PATCH refused", "r", "s", 200, sdp, 400, false, with_file,
       "NMOS controller PATCH " + connection + "/single/receivers/r/staged status 400 body {\"answer\":400}"},
      {"the PATCH failing", "r", "s", 200, sdp, 500, false, with_file, " status 500 body "},
      {"a sender whose device has no connection API", "r", "sb", 200, sdp, 200, false, nullptr,
       "NMOS controller connect: missing connection API for sender sb or receiver r"},
      {"a receiver whose device has no connection API", "rb", "s", 200, sdp, 200, false, nullptr,
       "NMOS controller connect: missing connection API for sender s or receiver rb"},
      {"disconnect", "r", "", 200, sdp, 200, true, disconnect, "NMOS controller disconnected receiver r"},
      {"disconnect of an unknown receiver", "nobody", "", 200, sdp, 200, false, nullptr,
       "NMOS controller disconnect: missing connection API for receiver nobody"},
  };
  for (const auto& c : cases) {
    network.transport_status = c.transport_status;
    network.transport_file = c.transport_file;
    network.patch_status = c.patch_status;
    log.clear();
    const bool done = *c.sender ? controller.Connect(c.receiver, c.sender) : controller.Disconnect(c.receiver);
    EXPECT_EQ(done, c.result) << c.what;
    const auto patches = network.TakePatches();
    // An assertion that ends the test, because the lines below index patches[0]. For rows without
    // a connection API it also proves that nothing was sent to a device.
    ASSERT_EQ(patches.size(), c.patch.is_null() ? 0u : 1u) << c.what;
    if (!patches.empty()) {
      // The path is the same for devices A and C, which shows that an href with or without its
      // final slash leads to one address, with no doubled or missing slash.
      EXPECT_EQ(patches[0].first, staged + c.receiver + "/staged") << c.what;
      EXPECT_EQ(patches[0].second, c.patch) << c.what;
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.any(c.logged)) << c.what;
    }
    // Checked in both directions: the message appears when a connect went through despite a failed
    // fetch, and is absent elsewhere, including the row where the file is found but empty.
    EXPECT_EQ(log.any("could not fetch transport file"), c.transport_status != 200 && *c.sender && c.result)
        << c.what;
  }
}

// A device that answers one request with a head and then the rest of its
// answer in pieces, with a pause after each; whether it was cut off (its
// connection closed, or no longer read for half a second) before it had
// sent everything.
bool AnswerInPieces(int listening, const std::string& head, const std::string& rest, std::size_t piece,
                    std::chrono::milliseconds pause) {
  const int connection = ::accept(listening, nullptr, nullptr);
  if (connection < 0) return false;
  // Half a second as a send time-out. A peer that keeps the connection open but stops reading
  // would otherwise block send for good once the buffers are full.
  const timeval wait{0, 500'000};
  ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  char request[4096];
  (void)::recv(connection, request, sizeof request, 0);
  // A short count is treated like an error, since a send that times out midway returns the bytes
  // it managed. MSG_NOSIGNAL makes a closed peer an error result; the SIGPIPE it would raise by
  // default ends the whole test process.
  bool cut_off = ::send(connection, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size());
  for (std::size_t at = 0; !cut_off && at < rest.size(); at += piece) {
    // The last piece may be smaller: 5 bytes left with a piece of 12 sends 5.
    const std::size_t size = std::min(piece, rest.size() - at);
    cut_off = ::send(connection, rest.data() + at, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size);
    std::this_thread::sleep_for(pause);
  }
  ::close(connection);
  return cut_off;
}

// Every request of the controller ends within its whole time and keeps no
// more than its allowance of an answer, however the device answers.
TEST(NmosHttpCall, ARequestIsBoundedInTimeAndInTheAnswerItKeeps) {
  const std::string small_body(40, 'x');
  const std::string big_body(1u << 20, 'x');
  std::string header_lines;
  // A line is 11 to 13 bytes, about 5 KB in all. In pieces of 12 with 25 ms between them the head
  // would take over 10 s, against a limit of 300 ms.
  for (int line = 0; line < 400; ++line) header_lines += "X-Line: " + std::to_string(line) + "\r\n";
  // 64 MiB of header lines, sent as fast as the device can.
  std::string endless_head;
  const std::string filler = "X-Filler: " + std::string(1000, 'a') + "\r\n";
  while (endless_head.size() < (64u << 20)) endless_head += filler;
  // The head is left open, without its closing blank line, so that a case can finish it or keep
  // adding header lines.
  const std::string ok = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  // limits holds the time for the whole request and the most bytes of answer to keep. cut_off true
  // demands that the device could not send everything; false demands nothing, because a body of 1
  // MiB may or may not fit the socket buffers before the connection closes. 400 bytes at 25 ms
  // apart need 10 s, so a time-out per read alone would never end that request.
  const struct {
    const char* what;
    std::string head;
    std::string rest;
    std::size_t piece;
    std::chrono::milliseconds pause;
    nmos::HttpLimits limits;
    bool responded;
    bool cut_off;
  } cases[] = {
      {"an answer within the limits", ok + "Content-Length: 40\r\n\r\n", small_body, 40, std::chrono::milliseconds(0),
       {std::chrono::milliseconds(5000), 64}, true, false},
      {"a body sent a byte at a time, each within the read time-out", ok + "Content-Length: 400\r\n\r\n",
       std::string(400, 'x'), 1, std::chrono::milliseconds(25), {std::chrono::milliseconds(300), 1024}, false, true},
      {"a head sent a line at a time", ok, header_lines + "\r\n", 12, std::chrono::milliseconds(25),
       {std::chrono::milliseconds(300), 1024}, false, true},
      {"a head without end at full speed, cut off at its bound", ok, endless_head, 64 * 1024,
       std::chrono::milliseconds(0), {std::chrono::milliseconds(5000), 1024}, false, true},
      {"a body over the allowance", ok + "Content-Length: " + std::to_string(big_body.size()) + "\r\n\r\n", big_body,
       4096, std::chrono::milliseconds(0), {std::chrono::milliseconds(5000), 64 * 1024}, false, false},
  };
  for (const auto& c : cases) {
    const int port = orvex::testing::FreePort();
    // Listening is in place before the device thread or the request starts, so the connection
    // cannot be refused. Declared ahead of the future, it also outlives the thread that accepts on
    // it.
    orvex::testing::HeldPort listening(port);
    ASSERT_TRUE(listening.held()) << c.what;
    // launch::async matters: a deferred task would run only at get(), after the request, and
    // nobody would answer it. The strings are copied into the task.
    auto device = std::async(std::launch::async, AnswerInPieces, listening.fd(), c.head, c.rest, c.piece, c.pause);
    const nmos::HttpAnswer answer =
        nmos::HttpCall("GET", "http://127.0.0.1:" + std::to_string(port), "/x", "", "", c.limits);
    EXPECT_EQ(answer.responded, c.responded) << c.what;
    // An answer that broke a limit leaves no partial body behind, even when its head said 200 and
    // many bytes had arrived.
    EXPECT_EQ(answer.body.size(), c.responded ? c.rest.size() : 0u) << c.what;
    if (c.responded) EXPECT_EQ(answer.body, c.rest) << c.what;
    // A device cut off had more to send: the request did not wait for it.
    if (c.cut_off) EXPECT_TRUE(device.get()) << c.what;
    else device.get();
  }
}

// A base the HTTP client cannot take (a device's href naming a port past
// what a number holds, a host of a hundred thousand characters, another
// scheme) gets no answer, and the engine asking goes on.
TEST(NmosHttpCall, ABaseTheClientCannotTakeGetsNoAnswer) {
  // The three fail at different points: a number too large to convert, a host name far beyond what
  // a name may be, and a scheme that is not HTTP. An exception escaping HttpCall would fail the
  // test as well.
  const std::string bases[] = {"http://127.0.0.1:99999999999", "http://" + std::string(100000, 'a'), "ftp://127.0.0.1"};
  for (const auto& base : bases) {
    const nmos::HttpAnswer answer = nmos::HttpCall("GET", base, "/x", "", "", {std::chrono::milliseconds(500), 64});
    // Shortened so that a failure does not print the host of 100000 characters.
    EXPECT_FALSE(answer.responded) << base.substr(0, 40);
  }
}

}  // namespace nmos_query_client_test
