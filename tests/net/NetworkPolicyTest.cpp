#include "common/NetworkPolicy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/HostResolution.h"
#include "config/HostResolver.h"
#include "support/NetHelpers.h"
#include "support/NameLookups.h"

namespace {

using orvex::testing::Addr;

using orvex::AddressFamilyPreference;
using orvex::IpAddr;
using orvex::NetworkPolicy;

// Restores the process-wide policy after each test.
class NetworkPolicyTest : public ::testing::Test {
 protected:
  void TearDown() override { NetworkPolicy::Instance().Initialize(false, AddressFamilyPreference::Auto); }
  NetworkPolicy& policy = NetworkPolicy::Instance();
};

TEST_F(NetworkPolicyTest, UninitialisedPolicyIsIpv4Only) {
  policy.Initialize(false, AddressFamilyPreference::Auto);
  EXPECT_EQ(policy.ResolveFamily(), AF_INET);
  EXPECT_TRUE(policy.AllowsFamily(AF_INET));
  EXPECT_FALSE(policy.AllowsFamily(AF_INET6));
  EXPECT_FALSE(policy.AllowsFamily(AF_UNIX));
  EXPECT_EQ(policy.ListenAddress(50051), "0.0.0.0:50051");
}

TEST_F(NetworkPolicyTest, UpdateChangesResolutionButNotTheStartTimeListenAddress) {
  policy.Initialize(true, AddressFamilyPreference::Auto);
  EXPECT_EQ(policy.ResolveFamily(), AF_UNSPEC);
  EXPECT_TRUE(policy.AllowsLiteral("fe80::1"));
  policy.Update(false, AddressFamilyPreference::Auto);
  EXPECT_FALSE(policy.AllowsLiteral("fe80::1"));
  EXPECT_EQ(policy.ListenAddress(50051), "[::]:50051");
  EXPECT_TRUE(orvex::OrderByPolicy({Addr("::1"), Addr("10.0.0.1")}) == std::vector<IpAddr>{Addr("10.0.0.1")});
}

TEST_F(NetworkPolicyTest, LiteralChecksWithIpv6Off) {
  policy.Initialize(false, AddressFamilyPreference::Ipv6);
  struct Case {
    const char* text;
    bool allowed;
    bool looks_ipv6;
  } cases[] = {
      {"srv:5004", true, false}, {"[::1]:5004", false, true}, {"::1", false, true},
      {"", true, false},         {"10.0.0.1", true, false},   {"[x", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(policy.AllowsLiteral(c.text), c.allowed) << c.text;
    EXPECT_EQ(NetworkPolicy::LooksLikeIpv6(c.text), c.looks_ipv6) << c.text;
  }
}

TEST_F(NetworkPolicyTest, OrderingTable) {
  const std::vector<IpAddr> lookup = {Addr("2001:db8::a"), Addr("192.0.2.2"), Addr("2001:db8::c"),
                                      Addr("192.0.2.4")};
  struct Case {
    bool ipv6;
    AddressFamilyPreference preference;
    std::vector<IpAddr> expected;
  } cases[] = {
      {true, AddressFamilyPreference::Ipv4, {lookup[1], lookup[3], lookup[0], lookup[2]}},
      {true, AddressFamilyPreference::Ipv6, {lookup[0], lookup[2], lookup[1], lookup[3]}},
      {true, AddressFamilyPreference::Auto, lookup},
      {false, AddressFamilyPreference::Ipv6, {lookup[1], lookup[3]}},
  };
  for (const Case& c : cases) {
    policy.Initialize(c.ipv6, c.preference);
    const auto fake = [&](const std::string&, int) { return lookup; };
    EXPECT_EQ(orvex::ResolveHostAddresses("media-host", fake), c.expected)
        << "ipv6=" << c.ipv6 << " preference=" << static_cast<int>(c.preference);
  }
}

TEST_F(NetworkPolicyTest, LiteralsAreNeverLookedUpAndEmptyHostsResolveToNothing) {
  policy.Initialize(false, AddressFamilyPreference::Auto);
  int calls = 0;
  const auto counting = [&](const std::string&, int family) {
    ++calls;
    EXPECT_EQ(family, AF_INET);
    return std::vector<IpAddr>{Addr("192.0.2.9")};
  };
  EXPECT_EQ(orvex::ResolveHost("192.0.2.7", counting), Addr("192.0.2.7"));
  EXPECT_FALSE(orvex::ResolveHost("", counting).has_value());
  EXPECT_FALSE(orvex::ResolveHost("::1", counting).has_value());  // IPv6 literal while IPv6 is off
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(orvex::ResolveHost("media-host", counting), Addr("192.0.2.9"));
  EXPECT_EQ(calls, 1);
}

TEST_F(NetworkPolicyTest, SystemLookupOfLocalhostHasNoDuplicates) {
  const std::vector<IpAddr> addresses = orvex::SystemHostLookup("localhost", AF_UNSPEC);
  ASSERT_FALSE(addresses.empty());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    for (std::size_t j = i + 1; j < addresses.size(); ++j) EXPECT_NE(addresses[i], addresses[j]);
  }
  // A name that does not resolve gives no address; it is refused inside the
  // test program, so no name server is asked.
  orvex::testing::NameLookups::Watch("policy-test-host.invalid", true);
  EXPECT_TRUE(orvex::SystemHostLookup("policy-test-host.invalid", AF_UNSPEC).empty());
}

TEST_F(NetworkPolicyTest, LocalAddressAndSockaddrFormatting) {
  EXPECT_TRUE(orvex::IsLocalAddress(Addr("0.0.0.0")));
  EXPECT_TRUE(orvex::IsLocalAddress(Addr("127.0.0.1")));
  EXPECT_FALSE(orvex::IsLocalAddress(Addr("192.0.2.123")));
  EXPECT_TRUE(orvex::IsIpLiteral("fe80::1%1"));
  EXPECT_FALSE(orvex::IsIpLiteral("media-host"));

  sockaddr_storage storage{};
  Addr("2001:db8::5").toSockaddr(5004, storage);
  EXPECT_EQ(orvex::FormatSockaddr(reinterpret_cast<sockaddr*>(&storage)), "[2001:db8::5]:5004");
  Addr("192.0.2.1").toSockaddr(80, storage);
  EXPECT_EQ(orvex::FormatSockaddr(reinterpret_cast<sockaddr*>(&storage)), "192.0.2.1:80");
  sockaddr local{};
  local.sa_family = AF_UNIX;
  EXPECT_EQ(orvex::FormatSockaddr(&local), "");
}

// A lookup that blocks until the test releases it, like a DNS server that does
// not answer; "other-host" is answered at once, by a server that does.
class GatedLookup {
 public:
  orvex::HostLookup Function() {
    return [this](const std::string& host, int) {
      if (host == "other-host") return std::vector<IpAddr>{Addr("192.0.2.60")};
      std::unique_lock<std::mutex> lock(mutex_);
      ++calls_;
      cv_.wait(lock, [&] { return open_; });
      return host == "media-host" ? std::vector<IpAddr>{Addr("192.0.2.50")} : std::vector<IpAddr>{};
    };
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int calls_ = 0;
};

TEST_F(NetworkPolicyTest, HostResolverNeverWaitsForAHangingLookup) {
  GatedLookup gate;
  orvex::HostResolver resolver(gate.Function(), std::chrono::hours(1));
  policy.Initialize(false, AddressFamilyPreference::Auto);  // names are looked up as AF_INET
  EXPECT_FALSE(resolver.Pending("media-host")) << "never asked for";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(resolver.Cached("media-host", AF_INET).has_value());
  EXPECT_TRUE(resolver.NonBlockingLookup()("media-host", AF_INET).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  // The empty answer means "not known yet": the name is pending, a literal never.
  EXPECT_TRUE(resolver.Pending("media-host"));
  EXPECT_FALSE(resolver.Pending("192.0.2.50"));
  EXPECT_FALSE(resolver.Pending(""));
  resolver.AwaitFirstAnswer("media-host", std::chrono::milliseconds(20));  // gives up at its limit
  EXPECT_TRUE(resolver.Pending("media-host"));
  // A control thread may wait with a limit; the hung lookup makes it give up.
  EXPECT_TRUE(resolver.Resolve("media-host", AF_INET, std::chrono::milliseconds(20)).empty());
  // One that is stopped meanwhile gives up then, long before its limit.
  std::atomic<bool> cancel{false};
  const auto waiting = std::chrono::steady_clock::now();
  std::thread stopper([&] { cancel.store(true); });
  EXPECT_TRUE(resolver.Resolve("media-host", AF_INET, std::chrono::minutes(1), cancel).empty());
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - waiting, std::chrono::seconds(30));
  // The hung lookup holds one worker: another name is still answered.
  EXPECT_EQ(resolver.Resolve("other-host", AF_INET, std::chrono::seconds(10)), std::vector<IpAddr>{Addr("192.0.2.60")});

  gate.Open();
  EXPECT_EQ(resolver.Resolve("media-host", AF_INET, std::chrono::seconds(2)),
            std::vector<IpAddr>{Addr("192.0.2.50")});
  EXPECT_EQ(resolver.Cached("media-host", AF_INET), std::vector<IpAddr>{Addr("192.0.2.50")});
  EXPECT_EQ(orvex::ResolveHost("media-host", resolver.NonBlockingLookup()), Addr("192.0.2.50"));
  EXPECT_FALSE(resolver.Pending("media-host"));
  // A name answered with nothing is not pending: it does not resolve.
  resolver.AwaitFirstAnswer("gone-host", std::chrono::seconds(2));
  EXPECT_FALSE(resolver.Pending("gone-host"));
  EXPECT_EQ(resolver.Cached("gone-host", AF_INET), std::vector<IpAddr>{});
}

// Names come from outside (a mesh peer's endpoint, a stream definition),
// each a new one: the table keeps a bounded number, the answer asked for
// longest ago going first, and while every name kept is still being looked
// up a new one is answered with nothing rather than queued behind them.
TEST_F(NetworkPolicyTest, HostResolverKeepsABoundedNumberOfNames) {
  constexpr std::size_t kMost = orvex::HostResolver::kMostNames;
  orvex::HostResolver resolver([](const std::string&, int) { return std::vector<IpAddr>{Addr("192.0.2.9")}; },
                               std::chrono::hours(1));
  ASSERT_EQ(resolver.Resolve("media-host", AF_INET, std::chrono::seconds(10)), std::vector<IpAddr>{Addr("192.0.2.9")});
  for (std::size_t i = 0; i < kMost + 500; ++i) {
    resolver.Resolve("name-" + std::to_string(i) + ".example", AF_INET, std::chrono::seconds(10));
    if (i % 100 == 0) EXPECT_TRUE(resolver.Cached("media-host", AF_INET).has_value()) << i;
  }
  EXPECT_LE(resolver.names_kept(), kMost);
  EXPECT_EQ(resolver.Cached("media-host", AF_INET), std::vector<IpAddr>{Addr("192.0.2.9")});

  GatedLookup gate;
  orvex::HostResolver stalled(gate.Function(), std::chrono::hours(1));
  for (std::size_t i = 0; i < kMost + 500; ++i) (void)stalled.Cached("stalled-" + std::to_string(i), AF_INET);
  EXPECT_LE(stalled.names_kept(), kMost);
  EXPECT_TRUE(stalled.Resolve("one-more", AF_INET, std::chrono::seconds(5)).empty());
  gate.Open();
}

TEST_F(NetworkPolicyTest, HostResolverRefreshesOldAnswersInTheBackground) {
  std::atomic<int> generation{0};
  orvex::HostResolver resolver(
      [&](const std::string&, int) {
        return std::vector<IpAddr>{generation.load() == 0 ? Addr("192.0.2.1") : Addr("192.0.2.2")};
      },
      std::chrono::milliseconds(0));
  EXPECT_EQ(resolver.Resolve("media-host", AF_INET, std::chrono::seconds(2)), std::vector<IpAddr>{Addr("192.0.2.1")});
  generation = 1;
  // The old answer is served at once while the refresh runs.
  const auto served = resolver.Cached("media-host", AF_INET);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(resolver.Resolve("media-host", AF_INET, std::chrono::seconds(2)), std::vector<IpAddr>{Addr("192.0.2.2")});
}

}  // namespace
