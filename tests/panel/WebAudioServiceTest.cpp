// The browser panel service with fake websockets and no audio engine: the
// token frame, the caps on connections waiting for a sign-in, reloads, held
// offers on an injected clock (answered between 3 s and 3.25 s), and the
// binding operations' edge cases.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "partylines/KeyStateStore.h"
#include "partylines/MemberGains.h"
#include "web_users/BrowserSocket.h"
#include "panel/FakePanelSocket.h"
#include "panel/WebAudioServiceAccess.h"
#include "panel/WebAudioService.h"
#include "config/EngineConfigs.h"
#include "http/HttpMessage.h"
#include "support/CapturingLogSink.h"
#include "support/FreePort.h"
#include "support/WaitUntil.h"
#include "webrtc/PeerConnection.h"

namespace web_audio_service_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;

using orvex::testing::FakeWebSocket;

struct Browser {
  std::shared_ptr<FakeWebSocket> wire;
  std::shared_ptr<BrowserSocket> socket;
};

Browser MakeBrowser(const std::string& remote) {
  orvex::http::Request upgrade;
  upgrade.remoteAddress = remote;
  upgrade.localAddress = "127.0.0.1";
  auto wire = std::make_shared<FakeWebSocket>(remote);
  return {wire, std::make_shared<BrowserSocket>(upgrade, wire)};
}

std::atomic<std::int64_t> fakeNowNs{0};
std::chrono::steady_clock::time_point FakeNow() {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(fakeNowNs.load()));
}

class WebAudioServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orvex::rtc::SetHostAddressesForTests({"127.0.0.1"});
    fakeNowNs = std::chrono::nanoseconds(1000s).count();
  }
  std::shared_ptr<WebAudioService> Make(std::uint32_t maxUnbound = 64, std::uint32_t perAddress = 8) {
    auto web = orvex::WebPanelConfigData::defaults();
    web.webrtc_udp_port = static_cast<std::uint16_t>(orvex::testing::FreePort(SOCK_DGRAM));
    web.advertise_connected_address = true;
    web.max_unbound_connections = maxUnbound;
    web.max_unbound_per_address = perAddress;
    web.stun_servers = "stun:stun.example.org:3478 stun:[bad";
    auto configs = *orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(), web,
                                                   orvex::IntrameshConfigData::defaults());
    return std::make_shared<WebAudioService>(configs, nullptr, nullptr, nullptr, nullptr, FakeNow);
  }
  static std::string TokenOf(const Browser& browser) {
    const auto sent = browser.wire->sent();
    if (sent.empty()) return {};
    const Json first = Json::parse(sent.front());
    return first.value("type", "") == "connection" ? first.value("token", "") : "";
  }
  // A record as acceptSocket makes it, with no peer.
  static AudioConnection Record(std::uint32_t id, const std::string& token) {
    AudioConnection record;
    record.connectionId = id;
    record.token = token;
    return record;
  }
  orvex::testing::CapturingLogSink log_;
};

TEST_F(WebAudioServiceTest, AcceptSendsTheTokenAndCapsConnectionsWaitingForASignIn) {
  auto service = Make(3, 2);
  const Browser first = MakeBrowser("10.0.0.1");
  service->acceptSocket(first.socket);
  const std::string token = TokenOf(first);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first.wire->sent().front(), "{\"token\":\"" + token + "\",\"type\":\"connection\"}");
  EXPECT_TRUE(log_.has(orvex::log::LogSeverity::kWarning, "[WebRTC] Ignoring STUN server 'stun:[bad'"));

  // Two from an address at most; once all three places are taken, the oldest
  // waiting socket of another address gives way to a newcomer.
  struct Step {
    const char* address;
    bool accepted;
  } steps[] = {{"10.0.0.1", true}, {"10.0.0.1", false}, {"10.0.0.2", true}, {"10.0.0.3", true}};
  std::vector<Browser> kept;
  for (const Step& step : steps) {
    fakeNowNs += std::chrono::nanoseconds(1ms).count();
    Browser browser = MakeBrowser(step.address);
    service->acceptSocket(browser.socket);
    EXPECT_EQ(!TokenOf(browser).empty(), step.accepted) << step.address;
    EXPECT_EQ(browser.wire->closeCode(), step.accepted ? 0 : 1013) << step.address;
    kept.push_back(std::move(browser));
  }
  EXPECT_EQ(first.wire->closeCode(), 1013) << "the oldest gave way";
  EXPECT_EQ(kept[0].wire->closeCode(), 0);
  // A bound connection no longer waits: room for one more without anyone giving way.
  ASSERT_EQ(service->bindConnection(TokenOf(kept[0]), "ann", 1, std::nullopt, "tag", "browser", {}), 0);
  ASSERT_EQ(service->bindConnection(TokenOf(kept[2]), "bob", 1, std::nullopt, "tag", "browser", {}), 0);
  ASSERT_EQ(service->bindConnection(TokenOf(kept[3]), "cy", 1, std::nullopt, "tag", "browser", {}), 0);
  Browser later = MakeBrowser("10.0.0.4");
  service->acceptSocket(later.socket);
  EXPECT_FALSE(TokenOf(later).empty());
  EXPECT_EQ(later.wire->closeCode(), 0);
  for (const std::size_t i : {0u, 2u, 3u}) EXPECT_EQ(kept[i].wire->closeCode(), 0) << i;
}

// Panels speak text: binary frames are dropped, a flood of them logged once per 10 s.
TEST_F(WebAudioServiceTest, BinaryFramesAreDroppedWithAWarningEveryTenSeconds) {
  const Browser browser = MakeBrowser("10.0.0.7");
  const std::int64_t arrivals[] = {0, 1000, 9999, 10000, 10001, 25000};
  for (std::size_t i = 0; i < std::size(arrivals); ++i) browser.wire->queueBinary(100);
  std::size_t next = 0;
  browser.socket->setClockForTests([&] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(arrivals[next++]));
  });
  std::atomic<bool> stop{false};
  browser.socket->run(stop);
  EXPECT_EQ(next, std::size(arrivals));
  EXPECT_EQ(log_.matching("[WebSocket] Ignoring an unexpected binary message").size(), 3u);
}

TEST_F(WebAudioServiceTest, ReloadTurnsBrowsersAwayUntilItEnds) {
  auto service = Make();
  const Browser open = MakeBrowser("10.0.0.1");
  service->acceptSocket(open.socket);
  service->beginReload();
  EXPECT_TRUE(log_.any("[WebAudioService] Reloading: closing 1 browser connection(s)"));
  EXPECT_EQ(open.wire->sent().back(), "{\"status\":\"success\",\"type\":\"orvex.system_reloading\"}");
  EXPECT_EQ(open.wire->closeCode(), 1000);
  service->beginReload();
  EXPECT_EQ(log_.matching("Reloading: closing").size(), 1u);
  const Browser during = MakeBrowser("10.0.0.2");
  service->acceptSocket(during.socket);
  EXPECT_EQ(during.wire->sent(), std::vector<std::string>{"{\"status\":\"success\",\"type\":\"orvex.system_reloading\"}"});
  EXPECT_EQ(during.wire->closeCode(), 1000);
  service->endReload();
  service->endReload();
  EXPECT_EQ(log_.matching("Reload finished; browsers may connect again").size(), 1u);
  EXPECT_TRUE(service->partyLinesDirty());
}

// A reload or the shutdown that begins while a socket is being accepted,
// after its first look at them, takes the sockets of the table without it:
// the socket is turned away as one accepted a moment later would be.
TEST_F(WebAudioServiceTest, AReloadOrShutdownBegunDuringAnAcceptTurnsTheSocketAway) {
  struct Row {
    const char* begun;
    std::vector<std::string> frames;
  } rows[] = {{"reload", {"{\"status\":\"success\",\"type\":\"orvex.system_reloading\"}"}}, {"shutdown", {}}};
  for (const Row& row : rows) {
    auto service = Make();
    const std::string begun = row.begun;
    WebAudioServiceAccess::OnAcceptChecked(*service, [&service, begun] {
      if (begun == "reload") service->beginReload();
      if (begun == "shutdown") service->shutdown();
    });
    const Browser browser = MakeBrowser("10.0.0.1");
    service->acceptSocket(browser.socket);
    EXPECT_EQ(browser.wire->sent(), row.frames) << row.begun;
    EXPECT_EQ(browser.wire->closeCode(), 1000) << row.begun;
    EXPECT_EQ(service->connectionCount(), 0u) << row.begun;
  }
}

TEST_F(WebAudioServiceTest, HeldOfferIsAnsweredBetweenThreeAndAQuarterSecondsLater) {
  auto service = Make();
  const Browser browser = MakeBrowser("10.0.0.1");
  service->acceptSocket(browser.socket);
  const auto id = service->connectionIdOfToken(TokenOf(browser));
  ASSERT_TRUE(id);
  const Json offer{{"type", "offer"}, {"sdp", "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n"
                                             "a=ice-ufrag:u\r\na=ice-pwd:p\r\na=fingerprint:sha-256 AA\r\n"
                                             "a=rtpmap:111 opus/48000/2\r\n"}};
  service->onMessage(*id, offer.dump());
  service->onMessage(*id, Json{{"type", "candidate"}, {"candidate", "candidate:1 1 UDP 1 10.0.0.1 5000 typ host"}}.dump());
  ASSERT_TRUE(service->connection(*id)->heldOffer);
  EXPECT_EQ(service->connection(*id)->heldCandidates.size(), 1u);
  const auto held = FakeNow();
  service->admitHeldOffers(held + 2999ms);
  EXPECT_TRUE(service->connection(*id)->heldOffer);
  // The admission thread's own tick sees the clock pass the deadline.
  fakeNowNs += std::chrono::nanoseconds(3s).count();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return !service->connection(*id)->heldOffer; }, 2s));
  EXPECT_LE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_TRUE(log_.any("didn't sign in within 3 s; answering its offer with the core's media settings"));
  ASSERT_TRUE(orvex::testing::WaitUntil([&] {
    for (const auto& text : browser.wire->sent())
      if (text.find("\"type\":\"answer\"") != std::string::npos) return true;
    return false;
  }, 3s));
  // The hold is used up: a new offer goes straight to the peer.
  EXPECT_FALSE(service->holdOffer(*id, offer));
}

// A frame nested far deeper than any panel message is refused at the parse:
// nothing of it is held or copied, and the socket serves its next frame.
TEST_F(WebAudioServiceTest, DeeplyNestedFramesAreRefusedAtTheParse) {
  auto service = Make();
  const Browser browser = MakeBrowser("10.0.0.1");
  service->acceptSocket(browser.socket);
  const auto id = service->connectionIdOfToken(TokenOf(browser));
  ASSERT_TRUE(id);
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& text : {"{\"type\":\"offer\",\"sdp\":" + deep + "}",
                                  "{\"type\":\"candidate\",\"candidate\":" + deep + "}",
                                  "{\"type\":\"orvex.get_party_lines\",\"x\":" + deep + "}"})
    service->onMessage(*id, text);
  EXPECT_TRUE(log_.any("Error processing signaling message: JSON nested deeper than 64 levels"));
  EXPECT_FALSE(service->connection(*id)->heldOffer);
  const std::size_t before = browser.wire->sent().size();
  service->onMessage(*id, Json{{"type", "orvex.get_party_lines"}}.dump());
  ASSERT_EQ(browser.wire->sent().size(), before + 1);
  EXPECT_NE(browser.wire->sent().back().find("\"type\":\"orvex.get_party_lines\""), std::string::npos);
}

TEST_F(WebAudioServiceTest, HoldRulesAndTheBrowsersAddressHints) {
  auto service = Make();
  ASSERT_TRUE(service->insertConnectionForTests(Record(1, "t1")));
  AudioConnection bound = Record(2, "t2");
  bound.userName = "ann";
  ASSERT_TRUE(service->insertConnectionForTests(bound));
  AudioConnection monitor = Record(3, "t3");
  monitor.isMonitor = true;
  ASSERT_TRUE(service->insertConnectionForTests(monitor));
  const Json first{{"type", "offer"}, {"sdp", "first"}};
  const Json second{{"type", "offer"}, {"sdp", "second"}};
  EXPECT_FALSE(service->holdOffer(2, first)) << "bound";
  EXPECT_FALSE(service->holdOffer(3, first)) << "monitor";
  EXPECT_FALSE(service->holdOffer(99, first)) << "unknown";
  EXPECT_FALSE(service->holdCandidate(1, Json{{"candidate", "x"}})) << "no offer held";
  ASSERT_TRUE(service->holdOffer(1, first));
  EXPECT_TRUE(service->holdCandidate(1, Json{{"candidate", "x"}}));
  // A socket nobody signed in for keeps no more than a browser gathers; the
  // rest is taken and dropped, so none reaches the peer before the offer.
  for (std::size_t i = 1; i < 10 * WebAudioService::kMaxHeldCandidates; ++i)
    EXPECT_TRUE(service->holdCandidate(1, Json{{"candidate", "candidate:" + std::to_string(i)}}));
  EXPECT_EQ(service->connection(1)->heldCandidates.size(), WebAudioService::kMaxHeldCandidates);
  EXPECT_EQ(service->connection(1)->heldCandidates.back().candidate,
            "candidate:" + std::to_string(WebAudioService::kMaxHeldCandidates - 1));
  fakeNowNs += std::chrono::nanoseconds(1s).count();
  ASSERT_TRUE(service->holdOffer(1, second));
  const auto connection = service->connection(1);
  EXPECT_EQ(connection->heldOffer->sdp, "second");
  EXPECT_TRUE(connection->heldCandidates.empty());
  EXPECT_EQ(connection->holdDeadline, FakeNow() + 3s);
  // Without a peer the released offer is dropped; the hold is used up.
  service->releaseHeldOffer(1);
  EXPECT_FALSE(service->connection(1)->heldOffer);
  EXPECT_FALSE(service->holdOffer(1, first));
}

// The page is told that no media path can exist only when none can: on a
// host with a network, with a relay or with any address that is not a
// loopback one it is told nothing.
TEST(NoMediaPathReasonTest, OnlyALoopbackOnlyHostWithoutARelayTellsThePage) {
  const std::string loopbackAnswer =
      "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=candidate:1 1 UDP 2130706431 127.0.0.1 8443 typ host\r\n";
  const std::string lanAnswer = loopbackAnswer + "a=candidate:2 1 UDP 2130706175 192.0.2.10 8443 typ host\r\n";
  const std::vector<std::string> stun{"stun:stun.example:3478"};
  const std::vector<std::string> relay{"stun:stun.example:3478", "turn:relay.example:3478?transport=udp"};
  struct Case {
    const char* name;
    std::string sdp;
    std::vector<orvex::IceEndpoint> connected;
    std::vector<std::string> ice;
    bool onlyLoopback;
    bool told;
  };
  const Case cases[] = {
      {"loopback only, STUN, no relay", loopbackAnswer, {}, stun, true, true},
      {"loopback only, nothing given", loopbackAnswer, {}, {}, true, true},
      {"an answer without a candidate", "v=0\r\n", {}, {}, true, true},
      {"a host with a network advertising 127.0.0.1", loopbackAnswer, {}, stun, false, false},
      {"a TURN server given", loopbackAnswer, {}, relay, true, false},
      {"a candidate off loopback", lanAnswer, {}, stun, true, false},
      {"a connected endpoint off loopback", loopbackAnswer, {{"192.0.2.10", 8443}}, stun, true, false},
      {"an IPv6 loopback only", "a=candidate:1 1 UDP 1 ::1 8443 typ host\r\n", {{"::1", 8443}}, {}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string why = WebAudioService::noMediaPathReason(c.sdp, c.connected, c.ice, c.onlyLoopback);
    EXPECT_EQ(!why.empty(), c.told) << why;
    if (!c.told) continue;
    EXPECT_NE(why.find("no network interface but loopback"), std::string::npos) << why;
    EXPECT_NE(why.find("no TURN server is set"), std::string::npos) << why;
    EXPECT_EQ(why.find("stun:stun.example:3478") != std::string::npos, !c.ice.empty()) << why;
  }
}

TEST_F(WebAudioServiceTest, OfferHintsTableReachesTheEndpointCell) {
  auto service = Make();
  const Browser browser = MakeBrowser("10.0.0.1");
  service->acceptSocket(browser.socket);
  const auto id = *service->connectionIdOfToken(TokenOf(browser));
  ASSERT_TRUE(service->bindConnection(TokenOf(browser), "ann", 1, std::nullopt, "tag", "browser", {}) == 0);
  const std::string sdp = "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n"
                          "a=fingerprint:sha-256 AA\r\na=rtpmap:111 opus/48000/2\r\n";
  // A port that is not an integer from 1 to 65535 passes no port (the
  // WebRTC port is advertised); a host that is not text passes none.
  struct Case {
    Json host, port;
    const char* advertised;
    bool browserPort;
  } cases[] = {
      {"192.0.2.7", 5004, "192.0.2.7:", true},
      {"192.0.2.7", 0, "192.0.2.7:", false},
      {"192.0.2.7", 65536, "192.0.2.7:", false},
      {"192.0.2.7", 5004.5, "192.0.2.7:", false},
      {"192.0.2.7", "5004", "192.0.2.7:", false},
      {12, 5004, "nothing", false},
  };
  for (const Case& c : cases) {
    log_.clear();
    service->onMessage(id, Json{{"type", "offer"}, {"sdp", sdp}, {"host", c.host}, {"port", c.port}}.dump());
    const auto lines = log_.matching("first to user");
    ASSERT_EQ(lines.size(), 1u) << c.host << " " << c.port;
    EXPECT_NE(lines.front().find(std::string("Advertising ") + c.advertised), std::string::npos) << lines.front();
    EXPECT_EQ(lines.front().find(":5004") != std::string::npos, c.browserPort) << lines.front();
  }
}

TEST_F(WebAudioServiceTest, BindingEdgeCases) {
  auto service = Make();
  ASSERT_TRUE(service->insertConnectionForTests(Record(1, "t1")));
  AudioConnection monitor = Record(2, "t2");
  monitor.isMonitor = true;
  ASSERT_TRUE(service->insertConnectionForTests(monitor));
  EXPECT_EQ(service->bindConnection("", "ann", 1, std::nullopt, "tag", "browser", {}), 1);
  EXPECT_EQ(service->bindConnection("nope", "ann", 1, std::nullopt, "tag", "browser", {}), 1);
  EXPECT_EQ(service->bindConnection("t2", "ann", 1, std::nullopt, "tag", "browser", {}), 1);
  EXPECT_TRUE(log_.has(orvex::log::LogSeverity::kWarning, "Refusing /connect for connection 2: it is not a panel"));

  struct Case {
    WebAudioService::Allowance allowed;
    std::int32_t protocol;
    const char* line;
  } cases[] = {
      {std::nullopt, 4, "bound to user 'ann' (unrestricted)"},
      {std::vector<std::uint32_t>{3, 3, 5}, 4, "bound to user 'ann' (2 party lines)"},
      {std::nullopt, 3, "bound to user 'ann' (unrestricted, older client protocol 3: limited features)"},
  };
  for (const Case& c : cases) {
    log_.clear();
    ClientCapabilities capabilities;
    capabilities.protocol = c.protocol;
    ASSERT_EQ(service->bindConnection("t1", "ann", 7, c.allowed, "tag", "browser", capabilities), 0);
    EXPECT_TRUE(log_.any(std::string("[WebAudioService] Peer (session 1) ") + c.line)) << c.line;
    EXPECT_EQ(log_.matching("older client protocol").size(), c.protocol <= 3 ? 1u : 0u);
  }
  const auto connection = service->connection(1);
  EXPECT_EQ(connection->roleId, 7u);
  EXPECT_EQ(connection->sessionTag, "tag");
  EXPECT_TRUE(connection->allPartyLines);
  // Member identities: {14, id} only while there is no listen stream.
  EXPECT_EQ(MemberGains::Instance().UserOf({MakeEntityKey(1, kEntityTypeWebRtcChannel), 0}), "ann");
}

// Sockets that wait for a sign-in: 8 from each of 8 addresses fill the
// table, a ninth address still gets in (the oldest waiting one gives way), a
// full address does not, a bound socket no longer counts, and whatever is
// still unbound after 30 s is closed.
TEST_F(WebAudioServiceTest, WaitingSocketsGiveWayAndCloseAtTheirBindDeadline) {
  auto service = Make();
  std::vector<Browser> flood;
  for (int address = 1; address <= 8; ++address)
    for (int i = 0; i < 8; ++i) {
      flood.push_back(MakeBrowser("10.0.1." + std::to_string(address)));
      service->acceptSocket(flood.back().socket);
      fakeNowNs += std::chrono::nanoseconds(1ms).count();
    }
  for (const Browser& browser : flood) ASSERT_EQ(browser.wire->closeCode(), 0);
  const Browser sameAddress = MakeBrowser("10.0.1.3");
  service->acceptSocket(sameAddress.socket);
  EXPECT_EQ(sameAddress.wire->closeCode(), 1013);
  const Browser newcomer = MakeBrowser("10.0.2.1");
  service->acceptSocket(newcomer.socket);
  EXPECT_EQ(newcomer.wire->closeCode(), 0);
  EXPECT_EQ(flood.front().wire->closeCode(), 1013) << "the oldest waiting socket gives way";
  for (std::size_t i = 1; i < flood.size(); ++i) EXPECT_EQ(flood[i].wire->closeCode(), 0) << i;
  // Frames of a sign-in's size until bound, of a real panel message's after.
  // Bound, the socket is one a full HTTP server keeps.
  EXPECT_EQ(newcomer.wire->messageLimit(), WebAudioService::kUnboundFrameLimit);
  EXPECT_FALSE(newcomer.wire->bound());
  ASSERT_EQ(service->bindConnection(TokenOf(newcomer), "ann", 1, std::nullopt, "tag", "browser", {}), 0);
  EXPECT_EQ(newcomer.wire->messageLimit(), WebAudioService::kBoundFrameLimit);
  EXPECT_TRUE(newcomer.wire->bound());

  service->closeUnboundPastDeadline(FakeNow() + 29s);
  for (std::size_t i = 1; i < flood.size(); ++i) EXPECT_EQ(flood[i].wire->closeCode(), 0) << i;
  service->closeUnboundPastDeadline(FakeNow() + 30s);
  for (std::size_t i = 1; i < flood.size(); ++i) EXPECT_EQ(flood[i].wire->closeCode(), 1008) << i;
  EXPECT_EQ(newcomer.wire->closeCode(), 0) << "bound";
  service->revokeUser("ann", "");
  EXPECT_FALSE(newcomer.wire->bound()) << "revoked";
}

// A deleted or reset account: every panel of the user is unbound and closed,
// other users' panels stay.
TEST_F(WebAudioServiceTest, ARemovedUsersPanelsAreUnboundAndClosed) {
  auto service = Make();
  std::vector<Browser> browsers;
  for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    browsers.push_back(MakeBrowser(address));
    service->acceptSocket(browsers.back().socket);
  }
  const char* users[] = {"ann", "ann", "bob"};
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < browsers.size(); ++i) {
    ASSERT_EQ(service->bindConnection(TokenOf(browsers[i]), users[i], 1, std::nullopt, "tag" + std::to_string(i),
                                      "browser", {}),
              0);
    ids.push_back(*service->connectionIdOfToken(TokenOf(browsers[i])));
  }
  service->removeUser("ann");
  for (std::size_t i = 0; i < browsers.size(); ++i) {
    const bool ann = std::string(users[i]) == "ann";
    EXPECT_EQ(browsers[i].wire->closeCode(), ann ? 1008 : 0) << i;
    const auto connection = service->connection(ids[i]);
    if (connection) {
      EXPECT_EQ(connection->userName, ann ? "" : "bob") << i;
    }
  }
  EXPECT_TRUE(log_.any("[WebAudioService] Revoked 2 peer(s) for user 'ann'"));
  EXPECT_TRUE(log_.any("Closed 2 panel socket(s) of removed user 'ann'"));
}

TEST_F(WebAudioServiceTest, RoleSwitchRevocationLogoutAndRenames) {
  auto service = Make();
  AudioConnection a = Record(1, "t1");
  a.talkLines = {7, 8};
  a.listenLines = {7};
  ASSERT_TRUE(service->insertConnectionForTests(a));
  ASSERT_TRUE(service->insertConnectionForTests(Record(2, "t2")));
  ASSERT_TRUE(service->insertConnectionForTests(Record(3, "t3")));
  ASSERT_EQ(service->bindConnection("t1", "ann", 1, std::nullopt, "one", "browser", {}), 0);
  ASSERT_EQ(service->bindConnection("t2", "ann", 1, std::nullopt, "two", "browser", {}), 0);
  ASSERT_EQ(service->bindConnection("t3", "bob", 1, std::nullopt, "one", "browser", {}), 0);

  // A role switch of session "one" reaches ann's connection there only; the
  // new role lacks line 7, which a connection without a microphone drops
  // without a leave.
  service->rebindSession("one", "ann", 2, std::vector<std::uint32_t>{8});
  EXPECT_EQ(service->connection(1)->roleId, 2u);
  EXPECT_EQ(service->connection(1)->talkLines, (std::unordered_set<std::uint32_t>{8}));
  EXPECT_TRUE(service->connection(1)->listenLines.empty());
  EXPECT_EQ(service->connection(2)->roleId, 1u);
  EXPECT_EQ(service->connection(3)->roleId, 1u);
  EXPECT_TRUE(log_.any("[WebAudioService] Session of 'ann' switched 1 connection(s) to role 2"));

  // revokeUser with the caller's own tag keeps that session and the key states.
  key_states::Store::Instance().SetUserTalkLatch("ann", 1, 4, true);
  service->revokeUser("ann", "two");
  EXPECT_EQ(service->connection(1)->userName, "");
  EXPECT_EQ(service->connection(2)->userName, "ann");
  EXPECT_FALSE(key_states::Store::Instance().UserTalkLatches("ann").empty());
  service->revokeUser("ann", "");
  EXPECT_EQ(service->connection(2)->userName, "");
  EXPECT_EQ(service->connection(2)->sessionTag, "two");
  EXPECT_TRUE(key_states::Store::Instance().UserTalkLatches("ann").empty());
  EXPECT_TRUE(log_.any("[WebAudioService] Revoked 1 peer(s) for user 'ann'"));

  // A session's end with no tag names none: nothing is unbound or released.
  key_states::Store::Instance().SetUserTalkLatch("bob", 1, 5, true);
  service->closeSession("", "bob", "Signed out: the session expired");
  EXPECT_EQ(service->connection(3)->userName, "bob");
  EXPECT_FALSE(key_states::Store::Instance().UserTalkLatches("bob").empty());
  // Its end unbinds its connection and releases the talk latch no bound panel of bob's holds.
  service->closeSession("one", "bob", "Signed out: the session expired");
  EXPECT_EQ(service->connection(3)->userName, "");
  EXPECT_TRUE(key_states::Store::Instance().UserTalkLatches("bob").empty());

  // A rename of a user without connections only renames the stored states.
  key_states::Store::Instance().SetUserTalkLatch("cat", 1, 6, true);
  log_.clear();
  service->renameUsers({{"cat", "kit"}});
  EXPECT_FALSE(log_.any("peer(s) to their user's new name"));
  EXPECT_FALSE(key_states::Store::Instance().UserTalkLatches("kit").empty());
  ASSERT_EQ(service->bindConnection("t3", "kit", 1, std::nullopt, "one", "browser", {}), 0);
  service->renameUsers({{"kit", "kat"}});
  EXPECT_EQ(service->connection(3)->userName, "kat");
  EXPECT_TRUE(log_.any("[WebAudioService] Moved 1 peer(s) to their user's new name"));

  // Two names swapped in one change: each person keeps its own stored states.
  key_states::Store::Instance().SetUserTalkLatch("ann", 1, 7, true);
  service->renameUsers({{"ann", "kat"}, {"kat", "ann"}});
  EXPECT_EQ(service->connection(3)->userName, "ann");
  using Latches = std::set<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(key_states::Store::Instance().UserTalkLatches("ann"), (Latches{{1, 6}}));
  EXPECT_EQ(key_states::Store::Instance().UserTalkLatches("kat"), (Latches{{1, 7}}));
}

TEST_F(WebAudioServiceTest, HeldTalkLatchesAreTheTalkingAndLatchedKeys) {
  const auto state = [](bool talking, bool listening, bool talkLatched, bool listenLatched) {
    KeyRuntime runtime;
    runtime.talking = talking;
    runtime.listening = listening;
    runtime.talkLatched = talkLatched;
    runtime.listenLatched = listenLatched;
    return runtime;
  };
  std::unordered_map<std::uint32_t, KeyRuntime> keys{
      {1, state(true, false, true, false)}, {2, state(true, false, false, false)}, {3, state(false, false, true, false)}};
  EXPECT_EQ(WebAudioService::heldTalkLatches({{9, keys}, {4, {{7, state(true, true, true, true)}}}}),
            (std::set<std::pair<std::uint32_t, std::uint32_t>>{{4, 7}, {9, 1}}));
}

}  // namespace web_audio_service_test
