// The mDNS responder on the wire, in one network namespace with its queriers
// in the other: which questions it answers, legacy unicast replies (the
// query's id, its question, TTL at most 10 s, from port 5353) and multicast
// replies to queriers on 5353 (at most one for each gap), that malformed
// queries are ignored while it goes on answering, and that a stop ends its
// threads at once.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mdns/MdnsWorker.h"
#include "mdns/DnsReader.h"
#include "mdns/MdnsQuerier.h"
#include "support/NetworkNamespace.h"

namespace mdns_responder_test {

using Bytes = std::vector<std::uint8_t>;
using orvex::testing::dns::Message;
using orvex::testing::dns::Querier;
using orvex::testing::dns::Query;
using namespace std::chrono_literals;

struct MdnsResponderTest : ::testing::Test {
  NetworkNamespacePair ns;
  MdnsWorker worker;

  void SetUp() override {
    if (!ns.Available()) GTEST_SKIP() << ns.WhyNot();
  }
  void StartWorker(unsigned ttl, bool with_ipv6) {
    ASSERT_TRUE(ns.EnterA());
    std::vector<std::array<std::uint8_t, 16>> v6;
    unsigned index = 0;
    if (with_ipv6) {
      std::array<std::uint8_t, 16> a{};
      inet_pton(AF_INET6, NetworkNamespacePair::kA1v6, a.data());
      v6.push_back(a);
      index = if_nametoindex(NetworkNamespacePair::kLinkA);
    }
    worker.Start(NetworkNamespacePair::kA1, "OrvexCore.local", "Orvex Core", 50051, ttl, v6, index);
    ns.Leave();
  }
  void TearDown() override { worker.Stop(); }
};

// A stop ends the announcer's wait and the responders' receives at once,
// rather than at the end of their time-outs (the engine's stop waited for
// them). The receives' time-out is ten seconds here and the announcer waits
// fifteen, so only a stop that cuts both short ends within a second on however
// loaded a machine. Three starts and stops, each with both families answering.
TEST_F(MdnsResponderTest, StopEndsTheThreadsAtOnce) {
  worker.SetReceiveTimeoutForTest(10s);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    StartWorker(255, true);
    // Past the first announcement and its echo: the announcer waits for
    // the next one and the responders are in their receives.
    std::this_thread::sleep_for(150ms);
    const auto before = std::chrono::steady_clock::now();
    worker.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  }
}

TEST_F(MdnsResponderTest, AnswersItsNamesAndNothingElse) {
  StartWorker(255, false);
  ASSERT_TRUE(ns.EnterB());
  const Querier legacy(false);
  ns.Leave();
  struct Case {
    std::string name;
    std::uint16_t type;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"_orvex-core._tcp.local", 12, true},
      {"_ORVEX-CORE._tcp.local", 255, true},
      {"_orvex-core._tcp.local", 16, false},
      {"Orvex Core._orvex-core._tcp.local", 16, true},
      {"orvex core._orvex-core._tcp.local", 33, true},
      {"ORVEXCORE.LOCAL", 1, true},
      {"orvexcore.local", 28, false},  // no IPv6 addresses
      {"_services._dns-sd._udp.local", 12, true},
      {"_services._dns-sd._udp.local", 1, false},
      {"other.local", 1, false},
  };
  std::uint16_t id = 100;
  for (const Case& c : cases) {
    legacy.Send(Query(++id, c.name, c.type));
    if (!c.answered) continue;
    const auto reply = legacy.Await(id);
    ASSERT_TRUE(reply) << c.name << " " << c.type;
    const Message& m = reply->message;
    ASSERT_TRUE(m.ok) << m.error;
    EXPECT_EQ(reply->source_port, 5353) << "RFC 6762 resolvers drop replies from other ports";
    ASSERT_EQ(m.questions.size(), 1u);
    std::string lower = c.name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(m.questions[0].name, lower);
    EXPECT_EQ(m.questions[0].type, c.type);
    EXPECT_EQ(m.questions[0].klass, 1);
    ASSERT_EQ(m.answers.size(), 4u);
    ASSERT_EQ(m.additionals.size(), 1u);
    EXPECT_EQ(m.additionals[0].name, "OrvexCore.local");
    EXPECT_EQ(m.additionals[0].rdata, (Bytes{10, 231, 0, 1}));
    for (const auto& r : m.answers) EXPECT_EQ(r.ttl, 10u);
  }
  // The unanswered ones sent nothing: a last query's reply is the only one left.
  legacy.Send(Query(999, "orvexcore.local", 1));
  const auto last = legacy.Await(999);
  ASSERT_TRUE(last);
}

TEST_F(MdnsResponderTest, FullQueriersGetTheMulticastRecordSet) {
  ASSERT_TRUE(ns.EnterB());
  const Querier full(true);
  ns.Leave();
  StartWorker(255, true);
  // The first announcement leaves at once, the next 15 s later: what comes
  // after the first within two seconds is the reply, sent to the group.
  ASSERT_TRUE(full.Await(0));
  full.Send(Query(0, "_orvex-core._tcp.local", 12, 0x8001));
  const auto reply = full.Await(0);
  ASSERT_TRUE(reply);
  const Message& m = reply->message;
  ASSERT_TRUE(m.ok) << m.error;
  EXPECT_EQ(reply->source_port, 5353);
  EXPECT_TRUE(m.questions.empty());
  ASSERT_EQ(m.answers.size(), 4u);
  ASSERT_EQ(m.additionals.size(), 2u);
  EXPECT_EQ(m.additionals[1].type, 28);
  EXPECT_EQ(reply->ip_ttl, 255);
  // The shared PTRs without the cache-flush bit, the host's own records with it.
  for (const auto* list : {&m.answers, &m.additionals}) {
    for (const auto& r : *list) {
      EXPECT_EQ(r.ttl, 255u);
      EXPECT_EQ(r.klass, r.type == 12 ? 0x0001 : 0x8001) << r.name << " " << r.type;
    }
  }
}

// A flood of queries from port 5353 gets one multicast reply for each gap,
// not one per query: the group heard the last reply. Without the gap each
// of the 20 queries was answered to the whole link.
TEST_F(MdnsResponderTest, MulticastRepliesComeAtMostOncePerGap) {
  constexpr auto kGap = 600ms;
  worker.SetMulticastReplyGapForTest(kGap);
  ASSERT_TRUE(ns.EnterB());
  const Querier full(true);
  ns.Leave();
  StartWorker(255, false);
  ASSERT_TRUE(full.Await(0));  // the first announcement
  const Bytes query = Query(0, "_orvex-core._tcp.local", 12, 0x8001);
  full.Send(query);
  ASSERT_TRUE(full.Await(0));
  const auto replied = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) full.Send(query);
  int replies = 0;
  while (std::chrono::steady_clock::now() < replied + kGap - 100ms) {
    if (full.Await(0, std::chrono::duration_cast<std::chrono::milliseconds>(replied + kGap - 100ms -
                                                                          std::chrono::steady_clock::now())))
      ++replies;
  }
  // A host slow enough to reach the flood after the gap sees one reply.
  EXPECT_LE(replies, 1);
  std::this_thread::sleep_until(replied + kGap);
  full.Send(query);
  EXPECT_TRUE(full.Await(0)) << "a query after the gap is answered";
}

TEST_F(MdnsResponderTest, LegacyTtlIsTheSmallerOfTenAndTheSetting) {
  ASSERT_TRUE(ns.EnterB());
  const Querier full(true);
  const Querier legacy(false);
  ns.Leave();
  StartWorker(5, false);
  // The announcement carries the setting as its records' TTL, and goes with
  // the IP TTL of mDNS all the same.
  const auto announced = full.Await(0);
  ASSERT_TRUE(announced);
  for (const auto& r : announced->message.answers) EXPECT_EQ(r.ttl, 5u);
  EXPECT_EQ(announced->ip_ttl, 255);
  legacy.Send(Query(7, "orvexcore.local", 1));
  const auto reply = legacy.Await(7);
  ASSERT_TRUE(reply);
  for (const auto& r : reply->message.answers) EXPECT_EQ(r.ttl, 5u);
  for (const auto& r : reply->message.answers) EXPECT_EQ(r.klass, 1);
  // The records' TTL is not the packet's: mDNS goes with IP TTL 255
  // (RFC 6762 11), which queriers that judge a reply as from the link by it
  // ask for; it went with 64, and multicast with the records' TTL.
  EXPECT_EQ(reply->ip_ttl, 255);
}

// The AAAA records follow the interface's addresses while the worker runs:
// a host renumbered (or its temporary address renewed) was announced under
// the addresses of its start for as long as it ran.
TEST_F(MdnsResponderTest, TheAaaaRecordsFollowTheInterfacesAddresses) {
  const auto bytes = [](const char* text) {
    std::array<std::uint8_t, 16> address{};
    inet_pton(AF_INET6, text, address.data());
    return address;
  };
  std::mutex mutex;
  std::vector<std::array<std::uint8_t, 16>> now{bytes(NetworkNamespacePair::kA1v6)};
  worker.FollowIpv6([&] {
    std::lock_guard hold(mutex);
    return now;
  });
  worker.SetIpv6RereadForTest(0ms);
  StartWorker(255, true);
  ASSERT_TRUE(ns.EnterB());
  const Querier legacy(false);
  ns.Leave();
  const auto aaaa = [&](std::uint16_t id) {
    std::vector<Bytes> told;
    legacy.Send(Query(id, "orvexcore.local", 28));
    const auto reply = legacy.Await(id);
    if (reply)
      for (const auto& record : reply->message.additionals)
        if (record.type == 28) told.push_back(record.rdata);
    return told;
  };
  const auto a1 = bytes(NetworkNamespacePair::kA1v6);
  const auto a2 = bytes(NetworkNamespacePair::kA2v6);
  EXPECT_EQ(aaaa(61), (std::vector<Bytes>{Bytes(a1.begin(), a1.end())}));
  {
    std::lock_guard hold(mutex);
    now = {a2};
  }
  EXPECT_EQ(aaaa(62), (std::vector<Bytes>{Bytes(a2.begin(), a2.end())}));
  {
    std::lock_guard hold(mutex);
    now.clear();
  }
  // No address left: the record set carries none.
  legacy.Send(Query(64, "orvexcore.local", 1));
  const auto a_reply = legacy.Await(64);
  ASSERT_TRUE(a_reply);
  for (const auto& record : a_reply->message.additionals) EXPECT_NE(record.type, 28);
}

TEST_F(MdnsResponderTest, MalformedQueriesAreIgnored) {
  StartWorker(255, false);
  ASSERT_TRUE(ns.EnterB());
  const Querier legacy(false);
  ns.Leave();
  Bytes response = Query(1, "orvexcore.local", 1);
  response[2] = 0x84;  // QR set: a response, never answered
  Bytes no_question = Query(2, "orvexcore.local", 1);
  no_question[5] = 0;
  Bytes loop = {0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1};
  Bytes cut = Query(4, "orvexcore.local", 1);
  cut.resize(cut.size() - 3);  // QTYPE and QCLASS cut short
  Bytes past_end = {0, 5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 60, 'a'};
  Bytes many = Query(6, "orvexcore.local", 1);
  many[5] = 0xFF;  // 255 questions announced, one present: the first still counts
  for (const Bytes& bad : {response, no_question, loop, cut, past_end, Bytes(12, 0), Bytes(3, 0xFF)}) {
    legacy.Send(bad);
  }
  legacy.Send(many);
  const auto reply = legacy.Await(6);
  ASSERT_TRUE(reply);
  for (std::uint16_t id : {1, 2, 3, 4, 5}) EXPECT_FALSE(legacy.Await(id, 50ms)) << id;
  legacy.Send(Query(8, "orvexcore.local", 1));
  EXPECT_TRUE(legacy.Await(8));
}

// A query is answered only from a source on the link it came in on (RFC 6762
// section 11): an address inside a subnet of the receiving interface, or a
// link-local one. Queries sent straight to the responder's address from
// addresses beyond the link (routed back through the same veth, so an answer
// would arrive) get nothing; each is judged once a later on-link query of the
// same family was answered.
TEST_F(MdnsResponderTest, AnswersOnlySourcesOnTheLink) {
  const std::vector<std::string> commands = {
      "ip -n " + ns.NameB() + " addr add 192.0.2.7/32 dev " + NetworkNamespacePair::kLinkB,
      "ip -n " + ns.NameB() + " addr add 169.254.7.7/16 dev " + NetworkNamespacePair::kLinkB,
      "ip -n " + ns.NameB() + " addr add fd99::7/128 dev " + NetworkNamespacePair::kLinkB + " nodad",
      "ip -n " + ns.NameA() + " route add 192.0.2.0/24 dev " + NetworkNamespacePair::kLinkA,
      "ip -n " + ns.NameA() + " route add 169.254.0.0/16 dev " + NetworkNamespacePair::kLinkA,
      "ip -n " + ns.NameA() + " -6 route add fd99::/64 dev " + NetworkNamespacePair::kLinkA,
  };
  for (const std::string& command : commands) ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
  StartWorker(255, true);

  struct Source {
    const char* address;
    bool on_link;
  };
  // The off-link ones first: each family ends with an on-link query.
  const Source v4[] = {{"192.0.2.7", false}, {"169.254.7.7", true}, {NetworkNamespacePair::kB, true}};
  const Source v6[] = {{"fd99::7", false}, {NetworkNamespacePair::kBv6, true}};
  struct Sent {
    std::string address;
    bool on_link;
    int fd;
    std::uint16_t id;
  };
  std::vector<Sent> sent;
  ASSERT_TRUE(ns.EnterB());
  std::uint16_t id = 400;
  const auto send = [&](int family, const Source& source) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage local{};
    sockaddr_storage to{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* l = reinterpret_cast<sockaddr_in*>(&local);
      l->sin_family = AF_INET;
      inet_pton(AF_INET, source.address, &l->sin_addr);
      auto* t = reinterpret_cast<sockaddr_in*>(&to);
      t->sin_family = AF_INET;
      t->sin_port = htons(5353);
      inet_pton(AF_INET, NetworkNamespacePair::kA1, &t->sin_addr);
      length = sizeof(sockaddr_in);
    } else {
      auto* l = reinterpret_cast<sockaddr_in6*>(&local);
      l->sin6_family = AF_INET6;
      inet_pton(AF_INET6, source.address, &l->sin6_addr);
      auto* t = reinterpret_cast<sockaddr_in6*>(&to);
      t->sin6_family = AF_INET6;
      t->sin6_port = htons(5353);
      inet_pton(AF_INET6, NetworkNamespacePair::kA1v6, &t->sin6_addr);
      length = sizeof(sockaddr_in6);
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), length), 0) << source.address;
    const Bytes query = Query(++id, "_orvex-core._tcp.local", 12);
    EXPECT_EQ(::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), length),
              static_cast<ssize_t>(query.size()))
        << source.address;
    sent.push_back({source.address, source.on_link, fd, id});
  };
  for (const Source& source : v4) send(AF_INET, source);
  for (const Source& source : v6) send(AF_INET6, source);
  ns.Leave();

  // The first reply with the id on the socket within the limit.
  const auto answered = [](int fd, std::uint16_t wanted, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    Bytes buffer(9000);
    do {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n >= 12) {
        const Message m = orvex::testing::dns::ParseMessage(Bytes(buffer.begin(), buffer.begin() + n));
        if ((m.flags & 0x8000) != 0 && m.id == wanted) return true;
        continue;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(1ms);
    } while (true);
  };
  // On-link sources first (the markers), then the off-link ones, which by
  // then were handled.
  for (const Sent& query : sent)
    if (query.on_link) {
      EXPECT_TRUE(answered(query.fd, query.id, 2000ms)) << query.address;
    }
  for (const Sent& query : sent)
    if (!query.on_link) {
      EXPECT_FALSE(answered(query.fd, query.id, 0ms)) << query.address;
    }
  for (const Sent& query : sent) ::close(query.fd);
}

}  // namespace mdns_responder_test
