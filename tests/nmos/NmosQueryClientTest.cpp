// The NMOS controller's parts that need no network: the Query API browse
// over crafted multicast DNS datagrams, the query it sends, URL splitting and
// joining, the Query API named in a question, and metadata ids.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/NetworkPolicy.h"
#include "net/DnsMessage.h"
#include "nmos/NmosConnectionController.h"
#include "nmos/NmosControllerManager.h"
#include "nmos/NmosQueryClient.h"
#include "support/CapturingLogSink.h"

namespace nmos_query_client_test {

using nlohmann::json;
using nmos::NmosQueryClient;
namespace dns = orvex::dns;

// A multicast DNS message built record by record; the counts are filled in
// by bytes().
class Datagram {
 public:
  Datagram& Question(const char* name) {
    dns::append_domain(body_, name);
    dns::push_u16(body_, dns::kTypePtr);
    dns::push_u16(body_, dns::kClassIn);
    ++questions_;
    return *this;
  }
  Datagram& Srv(const char* owner, std::uint16_t port, const char* target) {
    Owner(owner);
    const std::size_t at = dns::write_rr_header(body_, dns::kTypeSrv, 120, 0);
    for (const std::uint16_t word : {0, 0, static_cast<int>(port)}) dns::push_u16(body_, static_cast<std::uint16_t>(word));
    dns::append_domain(body_, target);
    dns::set_rdlength(body_, at);
    return *this;
  }
  Datagram& Txt(const char* owner, const std::vector<std::string>& strings, int cut = 0) {
    Owner(owner);
    const std::size_t at = dns::write_rr_header(body_, dns::kTypeTxt, 120, 0);
    for (const auto& s : strings) {
      body_.push_back(static_cast<std::uint8_t>(s.size()));
      body_.insert(body_.end(), s.begin(), s.end());
    }
    body_.resize(body_.size() - static_cast<std::size_t>(cut));
    dns::set_rdlength(body_, at);
    return *this;
  }
  Datagram& Address(const char* owner, const std::vector<std::uint8_t>& bytes) {
    Owner(owner);
    dns::write_rr_header(body_, bytes.size() == 16 ? dns::kTypeAaaa : dns::kTypeA, 120,
                         static_cast<std::uint16_t>(bytes.size()));
    body_.insert(body_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // Raw bytes as one more record (counted) or as they are.
  Datagram& Raw(const std::vector<std::uint8_t>& bytes, bool record = true) {
    body_.insert(body_.end(), bytes.begin(), bytes.end());
    if (record) ++records_;
    return *this;
  }
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> m;
    for (const std::uint16_t word : {0, 0x8400, static_cast<int>(questions_), static_cast<int>(records_), 0, 0})
      dns::push_u16(m, static_cast<std::uint16_t>(word));
    m.insert(m.end(), body_.begin(), body_.end());
    return m;
  }
  std::size_t size() const { return 12 + body_.size(); }

 private:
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
const std::vector<std::uint8_t> kLinkLocal = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};

class NmosQueryBrowse : public ::testing::Test {
 protected:
  void TearDown() override { orvex::NetworkPolicy::Instance().Update(false, orvex::AddressFamilyPreference::Auto); }
  orvex::testing::CapturingLogSink log;
};

TEST_F(NmosQueryBrowse, DatagramsNameTheQueryApiWhenTheyCarryAUsableSrvRecord) {
  // One SRV record whose target is the given bytes, then an A record of
  // "q.local"; the owner's "local" lies at 12 + 13 + 12 + 5.
  const auto with_target = [](const std::vector<std::uint8_t>& target) {
    std::vector<std::uint8_t> m = Datagram().Srv(kOwner, 8080, "q.local").bytes();
    m.resize(m.size() - 9);
    const std::size_t rdlength_at = m.size() - 8;
    m.insert(m.end(), target.begin(), target.end());
    const std::size_t rdlength = 6 + target.size();
    m[rdlength_at] = static_cast<std::uint8_t>(rdlength >> 8);
    m[rdlength_at + 1] = static_cast<std::uint8_t>(rdlength);
    Datagram a;
    a.Address("q.local", kA);
    const std::vector<std::uint8_t> tail = a.bytes();
    m.insert(m.end(), tail.begin() + 12, tail.end());
    m[7] = 2;
    return m;
  };
  // Where with_target puts the target: a pointer there points at itself.
  const std::size_t self = Datagram().Srv(kOwner, 8080, "q.local").bytes().size() - 9;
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
         std::vector<std::uint8_t> m = Datagram().Srv(kOwner, 80, "q.local").bytes();
         m[7] = 9;
         return m;
       }(), false, "http://192.168.7.7:80"},
  };
  for (const auto& c : cases) {
    orvex::NetworkPolicy::Instance().Update(c.ipv6, orvex::AddressFamilyPreference::Auto);
    NmosQueryClient client;
    client.HandleDatagram(c.datagram.data(), c.datagram.size(), "192.168.7.7");
    EXPECT_EQ(client.QueryBaseUrl(), c.expected) << c.what;
    EXPECT_EQ(client.HasQueryApi(), !c.expected.empty()) << c.what;
  }

  // The same answer again logs nothing; another one replaces even a URL set
  // from outside.
  log.clear();
  NmosQueryClient client;
  const auto first = Datagram().Srv(kOwner, 80, "q.local").Address("q.local", kA).bytes();
  client.HandleDatagram(first.data(), first.size(), "192.168.7.7");
  client.HandleDatagram(first.data(), first.size(), "192.168.7.7");
  EXPECT_EQ(log.matching("NMOS Query API discovered via mDNS: http://10.0.0.5:80").size(), 1u);
  client.SetQueryBaseUrl("http://named:1");
  client.HandleDatagram(first.data(), first.size(), "192.168.7.7");
  EXPECT_EQ(client.QueryBaseUrl(), "http://10.0.0.5:80");
}

TEST(NmosQueryClient, TheQueryIsOneFixedDatagram) {
  const std::vector<std::uint8_t> expected = {
      0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,  11, '_', 'n', 'm', 'o', 's', '-', 'q', 'u', 'e', 'r', 'y', 4, '_', 't', 'c',
      'p', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1};
  EXPECT_EQ(NmosQueryClient::BuildQuery(), expected);
  EXPECT_EQ(expected.size(), 40u);
  const auto t = NmosQueryClient::Clock::now();
  EXPECT_TRUE(NmosQueryClient::QueryDue(t - std::chrono::seconds(60), t));
  EXPECT_FALSE(NmosQueryClient::QueryDue(t - std::chrono::seconds(15), t));
  EXPECT_TRUE(NmosQueryClient::QueryDue(t - std::chrono::milliseconds(15001), t));
  // Without a Query API nothing is asked and nothing is found.
  NmosQueryClient client;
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
  EXPECT_EQ(nmos::JoinHref("", "single"), "single");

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
  EXPECT_THROW(nmos::MetaId(json::parse(R"({"metadata":{"sender":{"id":5}}})"), "sender"), json::exception);

  const json devices = json::parse(R"([{"id":"r1","device_id":"d1"},{"id":"r2","device_id":"d2"},{"id":"r3"}])");
  const std::map<std::string, std::string> hrefs = {{"d1", "http://d1/"}};
  EXPECT_EQ(nmos::NmosConnectionController::ConnectionBaseForResource(devices, "r1", hrefs), "http://d1/");
  EXPECT_EQ(nmos::NmosConnectionController::ConnectionBaseForResource(devices, "r2", hrefs), "");
  EXPECT_EQ(nmos::NmosConnectionController::ConnectionBaseForResource(devices, "r3", hrefs), "");
  EXPECT_EQ(nmos::NmosConnectionController::ConnectionBaseForResource(json::object(), "r1", hrefs), "");
}

}  // namespace nmos_query_client_test
