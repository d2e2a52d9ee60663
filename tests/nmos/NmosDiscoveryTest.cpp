// DNS-SD discovery of registries, fed datagrams written here from RFC 6763
// (SRV, TXT, A, AAAA records of registration service instances) with the
// steady clock injected: filters, ranking, goodbyes, expiry and the bounds on
// what strangers may make the node remember.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "common/NetworkPolicy.h"
#include "nmos/NmosMdnsDiscovery.h"

namespace nmos_discovery_test {

using Clock = nmos::NmosMdnsDiscovery::Clock;

// A name written in full: each label with its length, then the zero byte.
void AppendName(std::vector<std::uint8_t>& out, const std::string& name) {
  // Writes "h.local" as 1 'h' 5 'local' 0. Each dot ends a label, so a label that itself holds a
  // dot cannot be written here and has to be built by hand. An empty name gives the zero byte
  // alone.
  std::size_t start = 0;
  while (start < name.size()) {
    // After the last dot find returns npos. The min turns that into the end of the name, and the
    // start then set one past it ends the loop.
    const std::size_t dot = std::min(name.find('.', start), name.size());
    // The length must stay below 64, as a byte with both top bits set would be read as a
    // compression pointer.
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  out.push_back(0);
}

// A response with answers only; names written in full (no compression).
class Response {
 public:
  // The four zero bytes are priority and weight. The port follows high byte first, so 8235 becomes
  // 0x20 0x2B. A ttl of 0 makes the record a goodbye.
  Response& Srv(const std::string& owner, std::uint16_t port, const std::string& target, std::uint32_t ttl = 120) {
    std::vector<std::uint8_t> rdata = {0, 0, 0, 0, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    Name(rdata, target);
    return Record(owner, 33, ttl, rdata);
  }
  Response& Txt(const std::string& owner, const std::vector<std::string>& entries) {
    std::vector<std::uint8_t> rdata;
    // Each entry goes out as one length byte and its text, which limits an entry to 255 bytes.
    for (const auto& entry : entries) {
      rdata.push_back(static_cast<std::uint8_t>(entry.size()));
      rdata.insert(rdata.end(), entry.begin(), entry.end());
    }
    return Record(owner, 16, 120, rdata);
  }
  Response& Ptr(const std::string& owner, const std::string& instance, std::uint32_t ttl = 120) {
    std::vector<std::uint8_t> rdata;
    Name(rdata, instance);
    return Record(owner, 12, ttl, rdata);
  }
  Response& A(const std::string& owner, const char* address) {
    in_addr v4{};
    inet_pton(AF_INET, address, &v4);
    // inet_pton leaves the address in network order, so its bytes are copied as they lie in
    // memory, whatever the byte order of the host.
    const auto* b = reinterpret_cast<const std::uint8_t*>(&v4);
    return Record(owner, 1, 120, {b[0], b[1], b[2], b[3]});
  }
  Response& Aaaa(const std::string& owner, const char* address) {
    in6_addr v6{};
    inet_pton(AF_INET6, address, &v6);
    return Record(owner, 28, 120, std::vector<std::uint8_t>(v6.s6_addr, v6.s6_addr + 16));
  }
  // Leaves the object unchanged, so one response can be sent twice or extended afterwards. In the
  // 12 header bytes, 0x84 marks an authoritative response and bytes 6 and 7 carry the number of
  // answers. The counts of questions, authority and additional records stay zero.
  std::vector<std::uint8_t> Bytes() const {
    std::vector<std::uint8_t> m = {0, 0, 0x84, 0, 0, 0, static_cast<std::uint8_t>(count_ >> 8),
                                   static_cast<std::uint8_t>(count_), 0, 0, 0, 0};
    m.insert(m.end(), body_.begin(), body_.end());
    return m;
  }

 private:
  static void Name(std::vector<std::uint8_t>& out, const std::string& name) { AppendName(out, name); }
  // Every record passes through here and lands in the body in the order of the calls, which lets a
  // test choose what the parser meets first. After the owner come type, class, TTL and data
  // length, all high byte first. The class is 0x8001: IN with the cache-flush bit.
  Response& Record(const std::string& owner, std::uint16_t type, std::uint32_t ttl, const std::vector<std::uint8_t>& rdata) {
    Name(body_, owner);
    for (const std::uint8_t b : {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), std::uint8_t{0x80},
                                 std::uint8_t{1}, static_cast<std::uint8_t>(ttl >> 24), static_cast<std::uint8_t>(ttl >> 16),
                                 static_cast<std::uint8_t>(ttl >> 8), static_cast<std::uint8_t>(ttl),
                                 static_cast<std::uint8_t>(rdata.size() >> 8), static_cast<std::uint8_t>(rdata.size())})
      body_.push_back(b);
    body_.insert(body_.end(), rdata.begin(), rdata.end());
    // The header's answer count is taken from here, so it has to grow with each record appended to
    // the body.
    ++count_;
    return *this;
  }
  std::vector<std::uint8_t> body_;
  unsigned count_ = 0;
};

// v1.3 is the second of two versions in the list, so a reader that compares the whole value with
// "v1.3" would drop this registry.
const std::vector<std::string> kGoodTxt = {"api_ver=v1.2,v1.3", "api_proto=http", "api_auth=false", "pri=10"};

// Datagrams go straight into the discovery with a chosen time and sender, so no socket or sleep is
// needed. Each call of the list callback adds one entry to the reports: their number shows how
// often a change was told, and the last one is the current list.
class NmosDiscovery : public ::testing::Test {
 protected:
  void SetUp() override { Configure(false); }
  void Configure(bool auth) {
    discovery_.Configure("10.0.0.1", "node", "node.local", 8080, "http", auth, 120,
                         [this](const std::vector<std::string>& list) { reports_.push_back(list); });
  }
  // The source is an IPv4 address as a number in host order: 0x0A000063 is 10.0.0.99. The time is
  // an offset from the fixture's fixed start.
  void Hear(const Response& response, Clock::duration after = {}, std::uint32_t source = 0x0A000063) {
    const auto bytes = response.Bytes();
    discovery_.HandleDatagram(bytes.data(), bytes.size(), source, start_ + after);
  }
  static std::string Instance(const std::string& name) { return name + "._nmos-register._tcp.local"; }

  nmos::NmosMdnsDiscovery discovery_;
  std::vector<std::vector<std::string>> reports_;
  Clock::time_point start_ = Clock::now();
};

// The callback runs when the list changes, not for each datagram: the same response heard twice
// leaves one report.
TEST_F(NmosDiscovery, ARegistryIsReportedOnceWithItsAddressAndRemovedByItsGoodbye) {
  const Response response = Response().Srv(Instance("reg"), 8235, "h.local").Txt(Instance("reg"), kGoodTxt).A("h.local", "10.0.0.5");
  Hear(response);
  Hear(response);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0], std::vector<std::string>{"http://10.0.0.5:8235"});
  // The goodbye repeats the SRV record with TTL 0 and takes effect at once, with no time passing.
  // The emptied list is itself reported.
  Hear(Response().Srv(Instance("reg"), 8235, "h.local", 0));
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_TRUE(reports_[1].empty());
}

// The registries arrive as b, c, a, so an order by arrival would fail. Priority 10 goes before 20,
// and between the two with 10 the name puts a before c.
TEST_F(NmosDiscovery, RegistriesAreRankedByPriorityThenName) {
  Hear(Response().Srv(Instance("b"), 1, "b.local").Txt(Instance("b"), {"api_ver=v1.3", "pri=20"}).A("b.local", "10.0.0.2"));
  Hear(Response().Srv(Instance("c"), 1, "c.local").Txt(Instance("c"), {"api_ver=v1.3", "pri=10"}).A("c.local", "10.0.0.3"));
  Hear(Response().Srv(Instance("a"), 1, "a.local").Txt(Instance("a"), {"api_ver=v1.3", "pri=10"}).A("a.local", "10.0.0.1"));
  EXPECT_EQ(reports_.back(), (std::vector<std::string>{"http://10.0.0.1:1", "http://10.0.0.3:1", "http://10.0.0.2:1"}));
}

// A node speaking https calls a registry by its SRV target, and is told the
// address heard for that name.
TEST_F(NmosDiscovery, OverHttpsARegistryIsNamedByItsHostWithItsAddressBeside) {
  nmos::NmosMdnsDiscovery discovery;
  std::vector<std::string> last;
  std::map<std::string, std::string> addresses;
  discovery.Configure("", "n", "", 1, "https", false, 120, [&last](const std::vector<std::string>& list) { last = list; });
  discovery.SetAddressCallback([&addresses](const std::map<std::string, std::string>& heard) { addresses = heard; });
  const auto hear = [&](const Response& response) {
    const auto bytes = response.Bytes();
    discovery.HandleDatagram(bytes.data(), bytes.size(), 0, start_);
  };
  // The SRV target and the owner of the A record differ in case. They must still be matched, and
  // both the URL and the address map give the name in lower case.
  hear(Response().Srv(Instance("r"), 8443, "Registry.Local").Txt(Instance("r"), {"api_ver=v1.3", "api_proto=https"})
           .A("registry.local", "10.0.0.7"));
  EXPECT_EQ(last, std::vector<std::string>{"https://registry.local:8443"});
  EXPECT_EQ(addresses, (std::map<std::string, std::string>{{"registry.local", "10.0.0.7"}}));
  // The registry moves to another address: the name stays, the address follows.
  hear(Response().Srv(Instance("r"), 8443, "registry.local").A("registry.local", "10.0.0.8"));
  // The second response has no TXT record, so the registry stays listed on the strength of the TXT
  // heard before.
  EXPECT_EQ(last, std::vector<std::string>{"https://registry.local:8443"});
  EXPECT_EQ(addresses, (std::map<std::string, std::string>{{"registry.local", "10.0.0.8"}}));
}

// The node speaks http in every row. A registry without api_proto passes as http and one without
// api_auth as false, which is why the bare v1.3 row is refused when the node wants authorization.
// "v1.30" must not pass as v1.3 by its first characters, and an unreadable priority or a stray
// entry does not cost a registry its place.
TEST_F(NmosDiscovery, TxtValuesDecideWhetherAndHowARegistryCounts) {
  const struct {
    std::vector<std::string> txt;
    bool auth;
    std::string expected;  // empty: not listed
  } cases[] = {
      {{"api_ver=v1.2"}, false, ""},
      {{"api_ver=v1.30"}, false, ""},
      {{"api_ver=v1.3", "api_proto=https"}, false, ""},
      {{"api_ver=v1.3"}, true, ""},
      {{"api_ver=v1.3", "api_auth=true"}, true, "http://10.0.0.9:5"},
      {{"api_ver=v1.3", "pri=abc"}, false, "http://10.0.0.9:5"},
      {{"api_ver=v1.3", "junk"}, false, "http://10.0.0.9:5"},
      // Keys are read without regard to case; of one given twice the first counts.
      {{"API_Ver=v1.3", "Api_Auth=true"}, true, "http://10.0.0.9:5"},
      {{"api_ver=v1.3", "api_ver=v1.2"}, false, "http://10.0.0.9:5"},
      {{"api_ver=v1.2", "API_VER=v1.3"}, false, ""},
  };
  for (const auto& c : cases) {
    // A new discovery for each row keeps the registry of one row from being listed in the next.
    nmos::NmosMdnsDiscovery discovery;
    // The placeholder tells "never called" from "called with an empty list": a refused registry
    // must cause no report at all.
    std::vector<std::string> last = {"none"};
    discovery.Configure("", "n", "", 1, "http", c.auth, 120, [&last](const std::vector<std::string>& list) { last = list; });
    const auto bytes = Response().Srv(Instance("r"), 5, "r.local").Txt(Instance("r"), c.txt).A("r.local", "10.0.0.9").Bytes();
    discovery.HandleDatagram(bytes.data(), bytes.size(), 0, start_);
    if (c.expected.empty()) {
      EXPECT_EQ(last, std::vector<std::string>{"none"}) << c.txt[0];
    } else {
      EXPECT_EQ(last, std::vector<std::string>{c.expected}) << c.txt[0];
    }
  }
  // A priority of " 7x" counts as 7, ahead of a default 100.
  Hear(Response().Srv(Instance("z"), 2, "z.local").Txt(Instance("z"), {"api_ver=v1.3"}).A("z.local", "10.0.0.2"));
  Hear(Response().Srv(Instance("y"), 3, "y.local").Txt(Instance("y"), {"api_ver=v1.3", "pri= 7x"}).A("y.local", "10.0.0.3"));
  EXPECT_EQ(reports_.back(), (std::vector<std::string>{"http://10.0.0.3:3", "http://10.0.0.2:2"}));
}

// The order of preference for an http node is the A record, then AAAA, then the address the
// datagram came from. Each later registry has a lower priority number than those before, so it is
// found at the front of the list.
TEST_F(NmosDiscovery, AddressesComeFromARecordsAaaaOrTheSender) {
  // The policy is one object for the whole process, so what is set here would reach other tests if
  // it were not set again at the end.
  orvex::NetworkPolicy::Instance().Initialize(true, orvex::AddressFamilyPreference::Auto);
  Hear(Response().Srv(Instance("both"), 1, "both.local").Txt(Instance("both"), {"api_ver=v1.3"})
           .Aaaa("both.local", "fd00::5").A("both.local", "10.0.0.5"));
  // The AAAA record stands first in the datagram, and the A record is still the one used.
  EXPECT_EQ(reports_.back(), std::vector<std::string>{"http://10.0.0.5:1"});
  Hear(Response().Srv(Instance("six"), 2, "six.local").Txt(Instance("six"), {"api_ver=v1.3", "pri=1"}).Aaaa("six.local", "fd00::6"));
  // An IPv6 address needs the brackets in a URL, or its colons would run into the port.
  EXPECT_EQ(reports_.back().front(), "http://[fd00::6]:2");
  Hear(Response().Srv(Instance("bare"), 3, "bare.local").Txt(Instance("bare"), {"api_ver=v1.3", "pri=0"}), {}, 0x0A000063);
  // No address was heard for bare.local, so the sender's 0x0A000063 is used, which reads as
  // 10.0.0.99.
  EXPECT_EQ(reports_.back().front(), "http://10.0.0.99:3");
  // The checks above are EXPECTs, which do not leave the test, so this line is also reached when
  // one of them fails.
  orvex::NetworkPolicy::Instance().Initialize(false, orvex::AddressFamilyPreference::Auto);
}

TEST_F(NmosDiscovery, TxtBeforeSrvCountsAndOtherServiceTypesAreIgnored) {
  // A TXT and an address without an SRV record give no port or target, so nothing is reported yet,
  // but both are kept for the datagrams below.
  Hear(Response().Txt(Instance("late"), {"api_ver=v1.3"}).A("late.local", "10.0.0.7"));
  EXPECT_TRUE(reports_.empty());
  Hear(Response().Srv("q._nmos-query._tcp.local", 9, "late.local").Txt("q._nmos-query._tcp.local", {"api_ver=v1.3"}));
  EXPECT_TRUE(reports_.empty());
  // The older service type _nmos-registration counts as well. Its host resolves through the A
  // record heard in the first datagram.
  Hear(Response().Srv("old._nmos-registration._tcp.local", 4, "late.local").Txt("old._nmos-registration._tcp.local", {"api_ver=v1.3"}));
  ASSERT_EQ(reports_.size(), 1u);
  // The SRV record alone completes the instance whose TXT came first.
  Hear(Response().Srv(Instance("late"), 7, "late.local"));
  // Equal priorities in instance-name order: "late..." before "old...".
  EXPECT_EQ(reports_.back(), (std::vector<std::string>{"http://10.0.0.7:7", "http://10.0.0.7:4"}));
}

// A registry stands until its TTL ends or, sooner, until it has not answered
// the node's queries (its PTR record) for kUnansweredWindow (55 s); what
// is past it goes at the next datagram, whatever that carries.
TEST_F(NmosDiscovery, ARegistryGoesAtTheNextDatagramOnceItsTtlEndsOrItStopsAnswering) {
  using std::chrono::seconds;
  struct Row {
    const char* what;
    std::uint32_t ttl;
    std::optional<seconds> answered;  // its PTR heard again then
    seconds kept;
    seconds gone;
  };
  // The end is the earlier of the TTL and 55 s after the last answer, and the rows probe one
  // second on each side of it. An answer at 50 s moves the window's end to 105 s, which is checked
  // at 104 and 106. With a TTL of 60 the same answer changes nothing past 60 s.
  const Row rows[] = {
      {"a TTL shorter than the window", 30, std::nullopt, seconds(29), seconds(31)},
      {"a TTL longer than the window, never answering", 120, std::nullopt, seconds(54), seconds(56)},
      {"the largest TTL, never answering", 0xFFFFFFFF, std::nullopt, seconds(54), seconds(56)},
      {"answering again", 120, seconds(50), seconds(104), seconds(106)},
      {"answering again past its TTL", 60, seconds(50), seconds(59), seconds(61)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    nmos::NmosMdnsDiscovery discovery;
    std::vector<std::vector<std::string>> reports;
    discovery.Configure("10.0.0.1", "node", "node.local", 8080, "http", false, 120,
                        [&](const std::vector<std::string>& list) { reports.push_back(list); });
    const auto hear = [&](const Response& response, seconds after) {
      const auto bytes = response.Bytes();
      discovery.HandleDatagram(bytes.data(), bytes.size(), 0x0A000063, start_ + after);
    };
    hear(Response().Srv(Instance("r"), 1, "r.local", row.ttl).Txt(Instance("r"), {"api_ver=v1.3"}).A("r.local", "10.0.0.1"),
         seconds(0));
    ASSERT_EQ(reports.size(), 1u);
    // The PTR record proves that the registry still answers, but does not renew the TTL of its SRV
    // record.
    if (row.answered) hear(Response().Ptr("_nmos-register._tcp.local", Instance("r")), *row.answered);
    // An unrelated address record serves as the tick: expiry is looked at when a datagram is
    // handled, so without one nothing would go. The times fed in must not run backwards.
    hear(Response().A("other.local", "10.0.0.2"), row.kept);
    EXPECT_EQ(reports.size(), 1u);
    hear(Response().A("other.local", "10.0.0.2"), row.gone);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(reports.back().empty());
  }
}

TEST_F(NmosDiscovery, WhatStrangersAnnounceIsBoundedOldestFirst) {
  // The SRV records belong to instances s0 to s599 and the TXT records to t0 to t599, so no
  // instance is complete. These halves must be bounded just as whole registries are.
  for (int i = 0; i < 600; ++i) {
    const std::string host = "h" + std::to_string(i) + ".local";
    Hear(Response().A(host, "10.1.0.1").Srv(Instance("s" + std::to_string(i)), 1, host).Txt(Instance("t" + std::to_string(i)), {"x=y"}));
  }
  EXPECT_LE(discovery_.address_count(), nmos::NmosMdnsDiscovery::kMaxAddresses);
  EXPECT_LE(discovery_.seen_count(), nmos::NmosMdnsDiscovery::kMaxSeen);
  // The newest are kept: a registry completed now still resolves its host.
  Hear(Response().Txt(Instance("s599"), {"api_ver=v1.3"}));
  EXPECT_EQ(reports_.back(), std::vector<std::string>{"http://10.1.0.1:1"});
  // Complete registries, one after another from one host, take that host's
  // share and never the registry another host announced; from many hosts, no
  // more are listed than instances are kept.
  const auto registry = [this](const std::string& name, std::uint16_t port, const char* address, std::uint32_t from) {
    // The sender's address decides whose share an instance uses up, so it is passed apart from the
    // address in the A record.
    Hear(Response().A(name + ".local", address).Srv(Instance(name), port, name + ".local").Txt(Instance(name), {"api_ver=v1.3"}),
         {}, from);
  };
  // Announced before the flood, this is older than all the registries that follow. Dropping the
  // oldest without regard to the sender would push it out.
  registry("genuine", 7, "10.3.0.7", 0x0A030007);
  // The port tells which registries survive: 1599 is the newest and must be listed, 1000 the
  // oldest and must be gone.
  for (int i = 0; i < 600; ++i) registry("r" + std::to_string(i), static_cast<std::uint16_t>(1000 + i), "10.2.0.1", 0x0A020001);
  const auto listed = [this](const std::string& url) {
    return std::find(reports_.back().begin(), reports_.back().end(), url) != reports_.back().end();
  };
  // That host's share, the registry of the other host and the one completed above.
  EXPECT_EQ(reports_.back().size(), nmos::NmosMdnsDiscovery::kMaxSeenPerSender + 2);
  EXPECT_TRUE(listed("http://10.3.0.7:7")) << "the other host's registry was pushed out";
  EXPECT_TRUE(listed("http://10.1.0.1:1"));
  EXPECT_TRUE(listed("http://10.2.0.1:1599"));
  EXPECT_FALSE(listed("http://10.2.0.1:1000"));
  for (int i = 0; i < 600; ++i)
    registry("m" + std::to_string(i), static_cast<std::uint16_t>(2000 + i), "10.4.0.1", 0x0A040000 + static_cast<std::uint32_t>(i % 10));
  EXPECT_LE(discovery_.seen_count(), nmos::NmosMdnsDiscovery::kMaxSeen);
  EXPECT_LE(reports_.back().size(), nmos::NmosMdnsDiscovery::kMaxSeen);
  EXPECT_TRUE(listed("http://10.4.0.1:2599"));
}

TEST_F(NmosDiscovery, MalformedDatagramsKeepTheRecordsBeforeTheDamage) {
  auto bytes = Response().Srv(Instance("r"), 1, "r.local").Txt(Instance("r"), {"api_ver=v1.3"}).A("r.local", "10.0.0.1").Bytes();
  // Each cut keeps the header's count of three records while the bytes end early, from the bare
  // header onwards in steps of three. The parser must stop at the length it is given, not at the
  // count.
  for (std::size_t cut = 12; cut < bytes.size(); cut += 3) discovery_.HandleDatagram(bytes.data(), cut, 0, start_);
  // A compression pointer that loops, and one past the end.
  std::vector<std::uint8_t> loop = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xC0, 12};
  // The pointer at offset 12 leads to offset 12, itself, so a parser that follows pointers without
  // a limit would never return.
  discovery_.HandleDatagram(loop.data(), loop.size(), 0, start_);
  std::vector<std::uint8_t> past = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xC0};
  // The first byte of a pointer is the last byte of the datagram, and its second must not be read.
  discovery_.HandleDatagram(past.data(), past.size(), 0, start_);
  // The damaged datagrams must leave nothing behind that keeps the whole one from being taken.
  discovery_.HandleDatagram(bytes.data(), bytes.size(), 0, start_);
  EXPECT_EQ(reports_.back(), std::vector<std::string>{"http://10.0.0.1:1"});
}

TEST_F(NmosDiscovery, TheAnnouncementCarriesTheNodeServiceWithItsTxt) {
  const auto m = discovery_.BuildAnnouncement();
  // Labels and TXT entries stand in the message as plain bytes, so a text search finds them. Dots
  // are not written, which is why a single label is searched for.
  const std::string text(m.begin(), m.end());
  EXPECT_NE(text.find("_nmos-node"), std::string::npos);
  EXPECT_NE(text.find("api_ver=v1.3"), std::string::npos);
  EXPECT_NE(text.find("api_proto=http"), std::string::npos);
  EXPECT_NE(text.find("api_auth=false"), std::string::npos);
  for (const char* key : {"ver_slf=0", "ver_src=0", "ver_flw=0", "ver_dvc=0", "ver_snd=0", "ver_rcv=0"})
    EXPECT_NE(text.find(key), std::string::npos) << key;
  EXPECT_EQ(m[7], 4);   // answers: PTR, SRV, TXT, the type's PTR under _services._dns-sd._udp
  // The lengths of the labels are part of the text searched for. Each hex escape ends where it
  // should because neither '_' nor 'l' is a hex digit.
  EXPECT_NE(text.find("\x09_services\x07_dns-sd\x04_udp\x05local"), std::string::npos);
  EXPECT_EQ(m[11], 1);  // additional: A
  // The sixth value is the one that appears as ver_rcv in the next announcement.
  discovery_.SetVersions({1, 2, 3, 4, 5, 255});
  const auto counted = discovery_.BuildAnnouncement();
  EXPECT_NE(std::string(counted.begin(), counted.end()).find("ver_rcv=255"), std::string::npos);
}

// A query names the node's service (PTR), its instance (SRV, TXT) or its host
// (A), in any case and under ANY; the legacy reply repeats the question under
// the query's ID, with plain class IN.
TEST_F(NmosDiscovery, QueriesForTheNodeAreRecognisedAndAnsweredInTheirForm) {
  // Builds one question of class IN under the ID 0x1234. Just the high byte of flags is written,
  // which is enough for the response bit in 0x8400.
  const auto query = [](const std::string& name, std::uint16_t type, std::uint16_t flags = 0) {
    std::vector<std::uint8_t> m = {0x12, 0x34, static_cast<std::uint8_t>(flags >> 8), 0, 0, 1, 0, 0, 0, 0, 0, 0};
    AppendName(m, name);
    m.insert(m.end(), {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
    return m;
  };
  // The types are 12 PTR, 255 ANY, 33 SRV, 16 TXT, 1 A and 28 AAAA. A right name with a type the
  // node has no record for is not a question for it: it was configured with an IPv4 address, so
  // AAAA for its host is refused, as is SRV for the bare service type.
  const struct {
    std::vector<std::uint8_t> message;
    bool asks;
  } cases[] = {
      {query("_nmos-node._tcp.local", 12), true},
      {query("_NMOS-Node._tcp.local", 255), true},
      {query("node._nmos-node._tcp.local", 33), true},
      {query("node._nmos-node._tcp.local", 16), true},
      {query("node.local", 1), true},
      {query("node.local", 28), false},
      {query("_nmos-node._tcp.local", 33), false},
      {query("_nmos-register._tcp.local", 12), false},
      {query("_nmos-node._tcp.local", 12, 0x8400), false},  // a response
      {query("_services._dns-sd._udp.local", 12), true},  // every type on the link
      {query("_services._dns-sd._udp.local", 1), false},
  };
  // AsksForNode fills this with the question it recognised, and the reply built further down
  // repeats it.
  std::vector<std::uint8_t> question;
  for (const auto& c : cases)
    EXPECT_EQ(discovery_.AsksForNode(c.message.data(), c.message.size(), question), c.asks)
        << std::string(c.message.begin() + 12, c.message.end());
  const auto cut = query("_nmos-node._tcp.local", 12);
  // Every shorter length is tried, from the header alone to one byte missing. A question without
  // its full name, type and class must not count.
  for (std::size_t n = 12; n < cut.size(); ++n) EXPECT_FALSE(discovery_.AsksForNode(cut.data(), n, question));
  // A long instance name is asked for as announced, its label cut before the
  // character that would not fit.
  {
    nmos::NmosMdnsDiscovery named;
    // A label holds 63 bytes. After 62 times 'n' one byte is free, but the next character takes
    // two, so the cut falls at 62. The literal is split because 'b' is a hex digit and would be
    // drawn into the escape before it.
    named.Configure("10.0.0.1", std::string(62, 'n') + "\xC3\x9C" "ber", "node.local", 8080, "http", false, 120, {});
    // The 64 bytes are the length 62, the 62 letters and 0xC0, the first byte of the pointer that
    // must follow directly.
    std::vector<std::uint8_t> label(64, 'n');
    label.front() = 62;
    label.back() = 0xC0;
    const auto announced = named.BuildAnnouncement();
    EXPECT_NE(std::search(announced.begin(), announced.end(), label.begin(), label.end()), announced.end())
        << "the label of 62 bytes, then the pointer to the service type";
    const auto asked = query(std::string(62, 'n') + "._nmos-node._tcp.local", 33);
    EXPECT_TRUE(named.AsksForNode(asked.data(), asked.size(), question));
  }
  // A dot in the instance name stays inside its label: the question for that
  // label is answered and repeated as asked; the two labels around the dot
  // are another name.
  {
    nmos::NmosMdnsDiscovery dotted;
    dotted.Configure("10.0.0.1", "Studio 1.2", "node.local", 8080, "http", false, 120, {});
    // The header is followed by 10, the length of "Studio 1.2", so that the dot goes into the
    // label as an ordinary character.
    std::vector<std::uint8_t> asked = {0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 10};
    const std::string label = "Studio 1.2";
    asked.insert(asked.end(), label.begin(), label.end());
    AppendName(asked, "_nmos-node._tcp.local");
    asked.insert(asked.end(), {0, 33, 0, 1});
    ASSERT_TRUE(dotted.AsksForNode(asked.data(), asked.size(), question));
    std::vector<std::uint8_t> repeated(asked.begin() + 12, asked.end());
    // The question comes back in lower case. Index 0 is the label's length and is passed over, and
    // the names after the label are in lower case already.
    for (std::size_t i = 1; i <= label.size(); ++i) repeated[i] = static_cast<std::uint8_t>(std::tolower(repeated[i]));
    EXPECT_EQ(question, repeated);
    // Here the name is split at its dot into "Studio 1" and "2", which must not match the single
    // label.
    const auto split = query("Studio 1.2._nmos-node._tcp.local", 33);
    EXPECT_FALSE(dotted.AsksForNode(split.data(), split.size(), question));
  }

  // Asked again because the calls above used the same vector for other names.
  ASSERT_TRUE(discovery_.AsksForNode(cases[0].message.data(), cases[0].message.size(), question));
  const auto reply = discovery_.BuildAnnouncement(10, 0x1234, question);
  EXPECT_EQ(reply[0], 0x12);
  EXPECT_EQ(reply[1], 0x34);
  EXPECT_EQ(reply[5], 1);  // the question is repeated
  // The question section starts right after the 12 header bytes.
  EXPECT_TRUE(std::equal(question.begin(), question.end(), reply.begin() + 12));
  // No record keeps the cache-flush bit: 0x80 0x01 appears only in a multicast answer.
  const auto flush = [](const std::vector<std::uint8_t>& m) {
    // Counts the byte pair anywhere in the message without parsing the records, so the result
    // holds as long as no other field happens to contain it.
    std::size_t n = 0;
    for (std::size_t i = 0; i + 1 < m.size(); ++i) n += m[i] == 0x80 && m[i + 1] == 0x01;
    return n;
  };
  EXPECT_EQ(flush(reply), 0u);
  EXPECT_EQ(flush(discovery_.BuildAnnouncement()), 3u);  // SRV, TXT and A; the PTRs are shared
}

}  // namespace nmos_discovery_test
