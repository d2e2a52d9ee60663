// Browser ICE addresses and TURN credentials: address lists, the name cache,
// STUN and TURN server lists, connected endpoints and the rewriting of
// candidates and SDP answers. No public service is contacted: the STUN default
// is only read from the settings, and the unresolvable name is refused without
// asking any name server.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <thread>
#include <vector>

#include "config/HostResolver.h"
#include "net/IceAddresses.h"
#include "common/NetworkPolicy.h"
#include "support/CapturingLogSink.h"
#include "support/NameLookupsHook.h"
#include "support/WaitUntil.h"

namespace ice_addresses_test {

// A name that never resolves; its lookups are refused without asking a name server.
constexpr const char* kUnresolvable = "no-such-host.invalid";

using orvex::IceEndpoint;

class Ipv6Switch {
 public:
  explicit Ipv6Switch(bool on) : was_(orvex::NetworkPolicy::Instance().ipv6_enabled()) { Set(on); }
  ~Ipv6Switch() { Set(was_); }

 private:
  static void Set(bool on) {
    orvex::NetworkPolicy::Instance().Update(on, orvex::NetworkPolicy::Instance().preference());
  }
  bool was_;
};

TEST(IceAddresses, AdvertisedAddressesAreSplitResolvedAndCachedWithoutRepeats) {
  EXPECT_EQ(orvex::SplitAddressList(" 192.0.2.1,198.51.100.2\t 192.0.2.1,,"),
            (std::vector<std::string>{"192.0.2.1", "198.51.100.2", "192.0.2.1"}));
  orvex::testing::CapturingLogSink log;
  orvex::WebPanelConfigData web;
  web.advertised_addresses = std::string("192.0.2.9, ") + kUnresolvable + " 192.0.2.9";
  orvex::testing::NameLookups::Watch(kUnresolvable, true);
  EXPECT_EQ(orvex::AdvertisedWebRtcAddresses(web), std::vector<std::string>{"192.0.2.9"});
  EXPECT_EQ(orvex::AdvertisedWebRtcAddresses(web), std::vector<std::string>{"192.0.2.9"});
  // The failed name is cached like a success: one lookup and one warning for both calls.
  EXPECT_EQ(orvex::testing::NameLookups::Of(kUnresolvable).size(), 1u);
  EXPECT_EQ(log.matching("[WebRTC] advertised address 'no-such-host.invalid' does not resolve; skipped").size(), 1u);
  {
    Ipv6Switch off(false);
    EXPECT_EQ(orvex::ResolveAdvertisedAddresses({"2001:db8::5", "192.0.2.4"}), std::vector<std::string>{"192.0.2.4"});
  }
  Ipv6Switch on(true);
  EXPECT_EQ(orvex::ResolveAdvertisedAddresses({"2001:db8::5"}), std::vector<std::string>{"2001:db8::5"});
}

// A name server slower than the wait is no answer: the name is skipped for
// that connection, not taken for one that does not resolve, and the next
// connection advertises it as soon as its answer is in rather than only once
// the 30 s of the name cache are over.
TEST(IceAddresses, ANameStillBeingLookedUpIsSkippedOnlyForThatConnection) {
  orvex::testing::CapturingLogSink log;
  const std::string slow = "localhost";
  orvex::testing::NameLookups::Watch(slow);
  orvex::testing::NameLookups::Hold(slow);
  const std::vector<std::string> first = orvex::ResolveAdvertisedAddresses({slow}, std::chrono::milliseconds(50));
  orvex::testing::NameLookups::Release(slow);
  EXPECT_TRUE(first.empty());
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return !orvex::HostResolver::Instance().Pending(slow); },
                                        std::chrono::seconds(10)));
  EXPECT_EQ(orvex::ResolveAdvertisedAddresses({slow}, std::chrono::milliseconds(50)),
            std::vector<std::string>{"127.0.0.1"});
  EXPECT_FALSE(log.any("does not resolve"));
  EXPECT_EQ(log.matching("[WebRTC] advertised address 'localhost' has no answer from the name server within 50 ms; "
                         "skipped for this connection")
                .size(),
            1u);
}

// Two connections that need the same name at once share one lookup: the
// second waits for the first's answer, so a name that does not resolve is
// reported once, not once per connection.
TEST(IceAddresses, TwoConnectionsAtOnceAskForANameOnce) {
  orvex::testing::CapturingLogSink log;
  const std::string name = "two-at-once.invalid";
  orvex::testing::NameLookups::Watch(name, true);
  orvex::testing::NameLookups::Hold(name);
  const auto resolve = [&] { return orvex::ResolveAdvertisedAddresses({name}, std::chrono::seconds(10)); };
  std::vector<std::string> first{"not asked"}, second{"not asked"};
  std::thread one([&] { first = resolve(); });
  const bool asked =
      orvex::testing::WaitUntil([&] { return orvex::testing::NameLookups::Of(name).size() == 1; }, std::chrono::seconds(5));
  std::thread two([&] { second = resolve(); });
  // The second connection is on its way to the name meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  orvex::testing::NameLookups::Release(name);
  one.join();
  two.join();
  ASSERT_TRUE(asked);
  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(orvex::testing::NameLookups::Of(name).size(), 1u);
  EXPECT_EQ(log.matching("[WebRTC] advertised address 'two-at-once.invalid' does not resolve; skipped").size(), 1u);
}

TEST(IceAddresses, StunAndTurnServersForBrowsers) {
  orvex::WebPanelConfigData web;
  EXPECT_EQ(orvex::StunServers(web), std::vector<std::string>{orvex::WebPanelConfigData::kDefaultStunServers});
  web.stun_servers = "192.0.2.1:3478, stuns:stun.example.test:5349";
  EXPECT_EQ(orvex::StunServers(web),
            (std::vector<std::string>{"stun:192.0.2.1:3478", "stuns:stun.example.test:5349"}));
  // The word the settings file keeps an emptied list as gives no server, also over the API.
  orvex::WebPanelConfigData none;
  none.stun_servers = orvex::WebPanelConfigData::kNoStunServers;
  EXPECT_TRUE(orvex::StunServers(none).empty());

  orvex::SystemConfigTurn turn;
  EXPECT_EQ(orvex::BrowserIceServers(web, turn).size(), 2u);
  turn.turn_server_address = "2001:db8::7";
  turn.turn_tls_port = 5349;
  const auto servers = orvex::BrowserIceServers(web, turn);
  ASSERT_EQ(servers.size(), 5u);
  EXPECT_EQ(servers[2].url, "turn:[2001:db8::7]:3478?transport=udp");
  EXPECT_EQ(servers[3].url, "turn:[2001:db8::7]:3478?transport=tcp");
  EXPECT_EQ(servers[4].url, "turns:[2001:db8::7]:5349?transport=tcp");
  // No secret and no user: the entries carry no credentials.
  EXPECT_TRUE(servers[2].username.empty());
  EXPECT_TRUE(servers[2].credential.empty());
}

TEST(IceAddresses, TimeLimitedCredentialsFollowTheRestScheme) {
  const std::int64_t t = 1'700'000'000;
  const auto credentials = orvex::TurnRestCredentials("s3cret", "orvex", 86400, std::chrono::seconds(t));
  EXPECT_EQ(credentials.username, std::to_string(t + 86400) + ":orvex");
  ASSERT_EQ(credentials.password.size(), 28u);
  unsigned char digest[20];
  unsigned int length = 0;
  HMAC(EVP_sha1(), "s3cret", 6, reinterpret_cast<const unsigned char*>(credentials.username.data()),
       credentials.username.size(), digest, &length);
  unsigned char expected[29] = {};
  EVP_EncodeBlock(expected, digest, 20);
  EXPECT_EQ(credentials.password, reinterpret_cast<const char*>(expected));

  orvex::SystemConfigTurn turn;
  turn.turn_username = "fixed";
  turn.turn_password = orvex::Secret("word");
  EXPECT_EQ(orvex::TurnCredentialsFor(turn, "x", 60).username, "fixed");
  EXPECT_EQ(orvex::TurnCredentialsFor(turn, "x", 60).password, "word");
  turn.turn_auth_secret = orvex::Secret("s3cret");
  EXPECT_TRUE(orvex::TurnCredentialsFor(turn, "orvex-core-send", 2592000).username.ends_with(":orvex-core-send"));
}

TEST(IceAddresses, ConnectedAddressesAndEndpoints) {
  Ipv6Switch on(true);
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {{"[::FFFF:192.0.2.7]", "192.0.2.7"}, {"127.0.0.1", std::nullopt},
                        {"169.254.1.1", std::nullopt},       {"0.1.2.3", std::nullopt},
                        {"fe80::1", std::nullopt},           {"::1", std::nullopt},
                        {"::", std::nullopt},                {"panel.example.test", std::nullopt},
                        {"fec0::1", "fec0::1"},              {"[2001:DB8::1]", "2001:DB8::1"}};
  for (const Case& c : cases) EXPECT_EQ(orvex::ConnectedIceAddress(c.text), c.expected) << c.text;

  EXPECT_EQ(orvex::ConnectedEndpoints("192.0.2.7", 443, "", 40000),
            (std::vector<IceEndpoint>{{"192.0.2.7", 40000}, {"192.0.2.7", 443}}));
  EXPECT_EQ(orvex::ConnectedEndpoints("", std::nullopt, "192.0.2.7", 40000),
            (std::vector<IceEndpoint>{{"192.0.2.7", 40000}}));
  Ipv6Switch off(false);
  EXPECT_TRUE(orvex::ConnectedEndpoints("2001:db8::1", 443, "", 40000).empty());
  EXPECT_EQ(orvex::ConnectedCandidates({{"192.0.2.7", 40000}, {"192.0.2.8", 443}}),
            (std::vector<std::string>{"a=candidate:connected1 1 UDP 2130706431 192.0.2.7 40000 typ host",
                                      "a=candidate:connected2 1 UDP 2130706175 192.0.2.8 443 typ host"}));
}

TEST(IceAddresses, CandidatesAreCopiedOntoAdvertisedAndConnectedAddresses) {
  Ipv6Switch on(true);
  const std::string host = "a=candidate:1 1 UDP 2122260223 10.0.0.2 40000 typ host";
  const std::vector<std::string> advertised = {"198.51.100.1"};
  const std::string copy = "a=candidate:1a1 1 UDP 2122194687 198.51.100.1 40000 typ host";
  EXPECT_EQ(orvex::ExpandCandidate(host, advertised, true, {}), (std::vector<std::string>{host, copy}));
  EXPECT_EQ(orvex::ExpandCandidate(host, advertised, false, {}), std::vector<std::string>{copy});
  // A candidate a connected endpoint stands for is not emitted.
  EXPECT_TRUE(orvex::ExpandCandidate(host, {}, true, {{"10.0.0.2", 40000}}).empty());
  // Not a UDP host candidate, or a bad priority: unchanged.
  const std::string relay = "a=candidate:2 1 UDP 100 10.0.0.2 40000 typ relay";
  const std::string tcp = "a=candidate:3 1 TCP 100 10.0.0.2 40000 typ host";
  const std::string bad = "a=candidate:4 1 UDP x 10.0.0.2 40000 typ host";
  for (const auto& line : {relay, tcp, bad})
    EXPECT_EQ(orvex::ExpandCandidate(line, advertised, false, {}), std::vector<std::string>{line});
  // Nothing of the candidate's family to move it to: unchanged.
  EXPECT_EQ(orvex::ExpandCandidate(host, {"2001:db8::1"}, false, {}), std::vector<std::string>{host});
  Ipv6Switch off(false);
  EXPECT_TRUE(orvex::ExpandCandidate("a=candidate:5 1 UDP 100 fd00::2 40000 typ host", {}, true, {}).empty());
}

TEST(IceAddresses, SdpAnswersKeepTheirLineEndings) {
  Ipv6Switch on(true);
  const std::string sdp =
      "v=0\r\nc=IN IP4 10.0.0.2\r\na=candidate:1 1 UDP 2122260223 10.0.0.2 40000 typ host\r\na=end";
  EXPECT_EQ(orvex::ExpandSdpCandidates(sdp, {}, true, {}), sdp);
  EXPECT_EQ(orvex::ExpandSdpCandidates(sdp, {"198.51.100.1"}, true, {}),
            "v=0\r\nc=IN IP4 10.0.0.2\r\na=candidate:1 1 UDP 2122260223 10.0.0.2 40000 typ host\r\n"
            "a=candidate:1a1 1 UDP 2122194687 198.51.100.1 40000 typ host\r\na=end");
  EXPECT_EQ(orvex::ExpandSdpCandidates(sdp, {}, false, {{"192.0.2.7", 40000}}),
            "v=0\r\nc=IN IP4 192.0.2.7\r\na=end");
  Ipv6Switch off(false);
  EXPECT_EQ(orvex::ExpandSdpCandidates("v=0\na=candidate:5 1 UDP 100 fd00::2 40000 typ host\na=x\n", {}, true, {}),
            "v=0\na=x\n");
}

}  // namespace ice_addresses_test
