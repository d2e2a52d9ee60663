// Whole peer connections of the layer against a scripted browser on
// loopback: the answer, ICE checks, DTLS-SRTP with the fingerprint checked,
// SRTP both ways with replays and tampering refused, NACKs answered, consent
// lapsing on an injected clock, and stray datagrams making no state.

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>

#include "webrtc/ChromiumOffers.h"
#include "webrtc/ScriptedPeer.h"
#include "support/WaitUntil.h"
#include "webrtc/MediaPort.h"
#include "webrtc/PeerConnection.h"
#include "webrtc/Rtcp.h"
#include "webrtc/RtcContext.h"
#include "webrtc/Track.h"

namespace webrtc_peer_connection_test {

using namespace orvex::rtc;
using namespace std::chrono_literals;
using webrtc_test::ScriptedPeer;

// The layer's clock: the steady clock plus an offset the tests move.
std::atomic<std::int64_t> clockOffsetNs{0};

// Each test opens its own peer on a loopback port and drives it with a ScriptedPeer. The order is
// fixed: answer, ICE check, DTLS handshake, then a wait for Connected before media is sent.
class PeerConnectionTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so its settings are shared by the tests. The clock offset is
  // not put back between tests; they just add to it, so time doesn't jump backwards.
  static void SetUpTestSuite() {
    // The clock can be read from the layer's own threads while a test moves it, which is why the
    // offset is atomic.
    RtcContext::Instance().setClock([] {
      return std::chrono::steady_clock::now() + std::chrono::nanoseconds(clockOffsetNs.load());
    });
    // With one host address the peer has one candidate to offer, and the first test counts on
    // exactly one.
    SetHostAddressesForTests({"127.0.0.1"});
  }

  // Collects what the callbacks report. The mutex guards the lists, the track and the last payload
  // where callbacks write them; received is atomic, so a wait can poll it without the lock.
  struct Call {
    std::shared_ptr<PeerConnection> peer;
    std::unique_ptr<ScriptedPeer> browser;
    std::string answer;
    std::shared_ptr<Track> track;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PeerConnection::State> states;
    std::vector<std::string> candidates;
    std::atomic<int> received{0};
    std::vector<std::uint8_t> lastPayload;

    // Searches the whole history, so a state that has come and gone still counts, and a
    // short-lived one isn't missed. To wait for a second visit to a state, look at states.back()
    // instead. The limit is real time, which the clock offset doesn't change.
    bool waitState(PeerConnection::State state, std::chrono::milliseconds limit = 5000ms) {
      std::unique_lock hold(mutex);
      return changed.wait_for(hold, limit, [&] {
        return std::find(states.begin(), states.end(), state) != states.end();
      });
    }
  };

  // A connection answered for an offer with this fingerprint (the browser's own unless given).
  std::unique_ptr<Call> Open(const std::string& offeredFingerprint = "", const std::string& setup = "actpass") {
    // Held on the heap because the callbacks keep a plain pointer to it; the address stays the
    // same when the unique_ptr is returned.
    auto call = std::make_unique<Call>();
    Configuration config;
    config.enableIceUdpMux = true;
    call->peer = std::make_shared<PeerConnection>(config);
    call->browser = std::make_unique<ScriptedPeer>(call->peer->localPort());
    Call* raw = call.get();
    // Carries the answer from the callback to this thread. A promise takes one value, so a second
    // local description would throw in set_value.
    std::promise<std::string> answered;
    auto answer = answered.get_future();
    // The callbacks are set before setRemoteDescription, since that call starts the work they
    // report on.
    call->peer->onTrack([raw](std::shared_ptr<Track> track) {
      track->onMessage([raw](std::span<const std::uint8_t> packet) {
        std::lock_guard hold(raw->mutex);
        // Skips the 12-byte fixed RTP header, which is the whole header when a packet has no CSRCs
        // and no extension.
        raw->lastPayload.assign(packet.begin() + 12, packet.end());
        // Raised after the payload is stored and under the same lock, so a test that sees the
        // count and then takes the lock reads that packet's payload.
        raw->received.fetch_add(1);
      });
      std::lock_guard hold(raw->mutex);
      raw->track = track;
    });
    call->peer->onLocalDescription([&answered](Description description) { answered.set_value(description); });
    call->peer->onLocalCandidate([raw](Candidate candidate) {
      std::lock_guard hold(raw->mutex);
      raw->candidates.push_back(candidate.candidate());
    });
    call->peer->onStateChange([raw](PeerConnection::State state) {
      std::lock_guard hold(raw->mutex);
      raw->states.push_back(state);
      // Wakes waitState, which checks the list again under the same mutex.
      raw->changed.notify_all();
    });
    // An empty argument means the browser's own fingerprint, the one its handshake will match.
    const std::string fingerprint = offeredFingerprint.empty() ? call->browser->fingerprint() : offeredFingerprint;
    call->peer->setRemoteDescription(
        Description(webrtc_test::ChromiumAudioOffer(call->browser->ufrag, call->browser->pwd, fingerprint, setup),
                    "offer"));
    EXPECT_EQ(answer.wait_for(5s), std::future_status::ready);
    call->answer = answer.get();
    return call;
  }

  // Takes the first sha-256 fingerprint line, which must be present. The 22 is the length of
  // "a=fingerprint:sha-256 ", and the value ends before the carriage return.
  static std::string FingerprintOf(const std::string& answer) {
    const auto at = answer.find("a=fingerprint:sha-256 ");
    return answer.substr(at + 22, answer.find('\r', at) - at - 22);
  }
};

TEST_F(PeerConnectionTest, AnswersAndCarriesSrtpBothWays) {
  auto call = Open();
  ASSERT_NE(call->track, nullptr);
  EXPECT_NE(call->answer.find("a=ice-ufrag:" + call->peer->localUfrag()), std::string::npos);
  // The spaces around the address and port make the search match whole fields of a host candidate
  // line.
  EXPECT_NE(call->answer.find(" 127.0.0.1 " + std::to_string(call->peer->localPort()) + " typ host"), std::string::npos);
  // The candidates follow the answer.
  EXPECT_TRUE(orvex::testing::WaitUntil([&] {
    std::lock_guard hold(call->mutex);
    return call->candidates.size() == 1;
  }, 2s));
  ScriptedPeer& browser = *call->browser;
  // The check has to come before the handshake: DTLS from an address that passed no check is
  // dropped, as UnauthenticatedChecksAreRefusedAndTeachNoAddress shows.
  EXPECT_EQ(browser.check(call->peer->localUfrag(), call->peer->localPwd()), orvex::rtc::stun::kBindingSuccess);
  EXPECT_TRUE(browser.lastAnswerChecks());
  // The browser is given the fingerprint from the answer, so the engine's certificate is matched
  // against what it announced.
  ASSERT_EQ(browser.handshake(FingerprintOf(call->answer)), DtlsTransport::State::Connected);
  // The browser's side can finish before the engine's, so its Connected alone doesn't mean the
  // engine is ready for media.
  ASSERT_TRUE(call->waitState(PeerConnection::State::Connected));
  // Relayed only when the address the checks came from is one of the
  // browser's relay candidates.
  EXPECT_FALSE(call->peer->remoteIsRelayed());
  // The candidates made here differ in the port alone, so the two calls below show that a relay
  // candidate counts just when its port matches too.
  const auto relay = [](int port) {
    return orvex::rtc::Candidate("candidate:2 1 udp 5 127.0.0.1 " + std::to_string(port) + " typ relay raddr 0.0.0.0 rport 0", "0");
  };
  call->peer->addRemoteCandidate(relay(browser.port() + 1));
  EXPECT_FALSE(call->peer->remoteIsRelayed());
  call->peer->addRemoteCandidate(relay(browser.port()));
  EXPECT_TRUE(call->peer->remoteIsRelayed());

  // Browser to engine, then a replay and a tampered packet.
  auto packet = browser.rtp(1, 1738240466, 111, {1, 2, 3, 4});
  browser.send(packet.data(), packet.size());
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return call->received.load() == 1; }, 2s))
      << "refused " << call->peer->refusedPackets() << " size " << packet.size();
  {
    std::lock_guard hold(call->mutex);
    EXPECT_EQ(call->lastPayload, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  }
  // Taken as a baseline, so the check below counts just the two packets sent next.
  const auto refusedBefore = call->peer->refusedPackets();
  // The same protected bytes again: the sequence number has been seen, so SRTP must refuse them as
  // a replay.
  browser.send(packet.data(), packet.size());
  auto tampered = browser.rtp(2, 1738240466, 111, {5, 6, 7, 8});
  // Byte 13 lies behind the 12-byte header, in the encrypted payload, so the header still reads
  // well and the authentication tag is what fails.
  tampered[13] ^= 0x40;
  browser.send(tampered.data(), tampered.size());
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return call->peer->refusedPackets() == refusedBefore + 2; }, 2s));
  // Both refusals are already counted here, so a packet that had slipped through would show.
  EXPECT_EQ(call->received.load(), 1);

  // Engine to browser; a NACK for it is answered with the same packet again.
  ASSERT_TRUE(call->track->isOpen());
  const std::uint8_t frame[] = {9, 8, 7};
  ASSERT_TRUE(call->track->send(frame, 960));
  std::vector<std::uint8_t> got;
  ASSERT_TRUE(orvex::testing::WaitUntil([&] {
    auto datagram = browser.receive();
    // Reports can arrive between media packets. RTCP has 192 or more in the second byte, while
    // payload type 111 without the marker bit gives 111.
    if (!datagram || (*datagram)[1] >= 192) return false;
    const std::size_t plain = browser.unprotect(*datagram);
    if (plain == 0) return false;
    // Keeps the decrypted length alone, which leaves out the SRTP tag at the end.
    got.assign(datagram->begin(), datagram->begin() + plain);
    return true;
  }, 2s));
  // 12 header bytes and the 3 payload bytes of the frame.
  ASSERT_EQ(got.size(), 15u);
  // The mask removes the marker bit, which shares this byte with the payload type.
  EXPECT_EQ(got[1] & 0x7F, 111);
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + 12, got.end()), (std::vector<std::uint8_t>{9, 8, 7}));
  // The sequence number is big-endian in bytes 2 and 3. The engine chose it, so the test has to
  // read it before it can ask for the packet again.
  const std::uint16_t sequence = static_cast<std::uint16_t>(got[2] << 8 | got[3]);
  std::vector<std::uint8_t> nack(64);
  browser.protectRtcp(nack, rtcp::WriteNack(nack, 1738240466, call->track->ssrc(), sequence, 0));
  browser.send(nack.data(), nack.size());
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return call->track->statistics().nacksAnswered == 1; }, 2s));
  // The engine's reports carry a block about the browser's stream.
  bool reported = false;
  ASSERT_TRUE(orvex::testing::WaitUntil([&] {
    auto datagram = browser.receive();
    if (!datagram || (*datagram)[1] < 192 || (*datagram)[1] > 223) return false;
    const std::size_t plain = browser.unprotect(*datagram);
    rtcp::Visitor visitor;
    // Parse calls this for the report blocks it meets. The "or" keeps an earlier match when a
    // later block is about another source.
    visitor.reportBlock = [&](std::uint32_t, const rtcp::ReportBlock& block) {
      reported = reported || block.ssrc == 1738240466u;
    };
    // The order matters: Parse fills reported, so it must run before reported is read.
    return plain > 0 && rtcp::Parse(std::span<const std::uint8_t>(datagram->data(), plain), visitor) && reported;
  }, 3s));
  call->peer->close();
  EXPECT_EQ(call->peer->state(), PeerConnection::State::Closed);
}

// A track that sends packets its owner made: kept for NACKs by their own
// sequence numbers, a PLI from the browser reported, and a keyframe asked of
// the browser's source.
TEST_F(PeerConnectionTest, ATrackCarriesWholePacketsAndTheirPictureLossBothWays) {
  auto call = Open();
  ASSERT_NE(call->track, nullptr);
  ScriptedPeer& browser = *call->browser;
  ASSERT_EQ(browser.check(call->peer->localUfrag(), call->peer->localPwd()), orvex::rtc::stun::kBindingSuccess);
  ASSERT_EQ(browser.handshake(FingerprintOf(call->answer)), DtlsTransport::State::Connected);
  ASSERT_TRUE(call->waitState(PeerConnection::State::Connected));
  // Atomic because the callback can run on another thread than the test's.
  std::atomic<int> losses{0};
  call->track->onPictureLoss([&losses] { losses.fetch_add(1); });
  // Must equal bytes 8 to 11 of the packet below, 01 23 45 67, since the NACK and the PLI name the
  // source by this number.
  call->track->setSsrc(0x1234567);
  // The keyframe request at the end is expected to name this packet's SSRC.
  auto incoming = browser.rtp(1, 1738240466, 111, {1});
  browser.send(incoming.data(), incoming.size());
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return call->received.load() == 1; }, 2s));

  // A complete RTP packet: version 2, marker bit with payload type 96 (0xE0), sequence 0xABCD,
  // timestamp 0x1234, SSRC 0x01234567 and the payload 5, 6, 7.
  const std::vector<std::uint8_t> packet = {0x80, 0xE0, 0xAB, 0xCD, 0, 0, 0x12, 0x34, 0x01, 0x23, 0x45, 0x67, 5, 6, 7};
  ASSERT_TRUE(call->track->sendPacket(packet));
  // 8 bytes can't hold the 12-byte RTP header, so the packet is refused.
  EXPECT_FALSE(call->track->sendPacket(std::vector<std::uint8_t>(8, 0x80)));
  // Waits for the next media packet and returns it decrypted; after 2 s without one it returns an
  // empty vector, which fails the comparison.
  const auto nextRtp = [&] {
    std::vector<std::uint8_t> got;
    orvex::testing::WaitUntil([&] {
      auto datagram = browser.receive();
      // Skips 192 to 223 and no more: this packet's second byte is 0xE0, or 224, so a plain test
      // for 192 or more would throw it away as RTCP.
      if (!datagram || ((*datagram)[1] >= 192 && (*datagram)[1] <= 223)) return false;
      const std::size_t plain = browser.unprotect(*datagram);
      if (plain == 0) return false;
      got.assign(datagram->begin(), datagram->begin() + plain);
      return true;
    }, 2s);
    return got;
  };
  // The whole packet is compared, so its sequence number, timestamp and SSRC must arrive as the
  // owner wrote them.
  EXPECT_EQ(nextRtp(), packet);
  std::vector<std::uint8_t> nack(64);
  browser.protectRtcp(nack, rtcp::WriteNack(nack, 1738240466, 0x1234567, 0xABCD, 0));
  browser.send(nack.data(), nack.size());
  // The resend repeats the packet's own sequence number, which the browser's SRTP takes as a replay.
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return call->track->statistics().nacksAnswered == 1; }, 2s));
  std::vector<std::uint8_t> pli(64);
  browser.protectRtcp(pli, rtcp::WritePictureLoss(pli, 1738240466, 0x1234567));
  browser.send(pli.data(), pli.size());
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return losses.load() == 1; }, 2s));

  ASSERT_TRUE(call->track->requestKeyframe());
  // 0 stands for no request seen yet.
  std::uint32_t askedOf = 0;
  ASSERT_TRUE(orvex::testing::WaitUntil([&] {
    auto datagram = browser.receive();
    if (!datagram || (*datagram)[1] < 192 || (*datagram)[1] > 223) return false;
    const std::size_t plain = browser.unprotect(*datagram);
    rtcp::Visitor visitor;
    visitor.pictureLoss = [&](std::uint32_t media) { askedOf = media; };
    // Other reports may come first; they leave askedOf at 0 and the wait goes on.
    return plain > 0 && rtcp::Parse(std::span<const std::uint8_t>(datagram->data(), plain), visitor) && askedOf != 0;
  }, 3s));
  EXPECT_EQ(askedOf, 1738240466u);
  call->peer->close();
}

// A packet rewriter on the track: incoming packets reach the message handler
// as it left them (or not at all), outgoing ones leave rewritten.
TEST_F(PeerConnectionTest, AMediaHandlerRewritesPacketsBothWays) {
  // Works on plain packets: incoming runs after SRTP is removed and outgoing before it is added,
  // or the browser could not unprotect the result.
  struct Rewriter : orvex::rtc::MediaHandler {
    bool incoming(std::uint8_t* packet, std::size_t& length, std::size_t) override {
      // Returning false drops the packet, so the track's message handler isn't called for it.
      if (length > 12 && packet[12] == 0xFF) return false;
      // Reverses the payload alone and leaves the 12 header bytes in place.
      std::reverse(packet + 12, packet + length);
      return true;
    }
    bool outgoing(std::uint8_t* packet, std::size_t& length, std::size_t capacity) override {
      // The buffer is the caller's, so a packet may grow just up to capacity; one with no room for
      // the extra byte is not sent.
      if (length + 1 > capacity) return false;
      packet[length++] = 0xEE;
      return true;
    }
  };
  auto call = Open();
  ASSERT_NE(call->track, nullptr);
  // Set before the connection is up, so no media can pass without it.
  call->track->setMediaHandler(std::make_shared<Rewriter>());
  ScriptedPeer& browser = *call->browser;
  EXPECT_EQ(browser.check(call->peer->localUfrag(), call->peer->localPwd()), orvex::rtc::stun::kBindingSuccess);
  ASSERT_EQ(browser.handshake(FingerprintOf(call->answer)), DtlsTransport::State::Connected);
  ASSERT_TRUE(call->waitState(PeerConnection::State::Connected));

  // Sent ahead of the good packet: once that one has arrived, a count of 1 shows this one was
  // dropped and not merely late.
  auto dropped = browser.rtp(1, 1738240466, 111, {0xFF, 2});
  browser.send(dropped.data(), dropped.size());
  auto packet = browser.rtp(2, 1738240466, 111, {1, 2, 3, 4});
  browser.send(packet.data(), packet.size());
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return call->received.load() >= 1; }, 2s));
  {
    std::lock_guard hold(call->mutex);
    EXPECT_EQ(call->lastPayload, (std::vector<std::uint8_t>{4, 3, 2, 1}));
  }
  EXPECT_EQ(call->received.load(), 1);

  const std::uint8_t frame[] = {9, 8, 7};
  ASSERT_TRUE(call->track->send(frame, 960));
  std::vector<std::uint8_t> got;
  ASSERT_TRUE(orvex::testing::WaitUntil([&] {
    auto datagram = browser.receive();
    if (!datagram || (*datagram)[1] >= 192) return false;
    const std::size_t plain = browser.unprotect(*datagram);
    if (plain == 0) return false;
    got.assign(datagram->begin() + 12, datagram->begin() + plain);
    return true;
  }, 2s));
  // The three frame bytes, then the byte added by outgoing.
  EXPECT_EQ(got, (std::vector<std::uint8_t>{9, 8, 7, 0xEE}));
  call->peer->close();
}

TEST_F(PeerConnectionTest, WrongFingerprintFailsTheConnection) {
  // Well formed, 32 bytes long, but not the browser's, so the offer is accepted and the mismatch
  // shows up in the handshake.
  auto call = Open("00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF");
  // ICE succeeds because the check proves the password and has nothing to do with the certificate.
  ASSERT_EQ(call->browser->check(call->peer->localUfrag(), call->peer->localPwd()), stun::kBindingSuccess);
  // The result isn't looked at, since the verdict under test is the engine's.
  call->browser->handshake(FingerprintOf(call->answer));
  ASSERT_TRUE(call->waitState(PeerConnection::State::Failed));
  EXPECT_NE(call->peer->failure().find("fingerprint"), std::string::npos) << call->peer->failure();
}

TEST_F(PeerConnectionTest, UnauthenticatedChecksAreRefusedAndTeachNoAddress) {
  auto call = Open();
  const auto port = RtcContext::Instance().port(call->peer->localPort());
  ScriptedPeer& browser = *call->browser;
  // A known user name with a bad password gets an error response, while an unknown name is
  // expected to give 0.
  struct Case {
    const char* name;
    std::string ufrag, password;
    std::uint16_t answer;
  } cases[] = {
      {"wrong password", call->peer->localUfrag(), "not-the-password", stun::kBindingError},
      {"unknown user", "nobody", call->peer->localPwd(), 0},
      {"another peer's password", call->peer->localUfrag(), browser.pwd, stun::kBindingError},
  };
  for (const Case& c : cases) EXPECT_EQ(browser.check(c.ufrag, c.password), c.answer) << c.name;
  // Even the checks answered with an error must leave no address behind.
  EXPECT_EQ(port->addressCount(), 0u);
  // A DTLS hello from the unchecked address is dropped: no handshake starts.
  const std::uint8_t hello[40] = {22, 0xFE, 0xFD};
  // 22 is the DTLS handshake record type and FE FD the version, so the datagram reads as DTLS; the
  // remaining bytes are zero.
  browser.send(hello, sizeof hello);
  EXPECT_FALSE(browser.receive());
  EXPECT_EQ(call->peer->state(), PeerConnection::State::Connecting);
}

TEST_F(PeerConnectionTest, ConsentLapsesWithoutChecks) {
  auto call = Open();
  ASSERT_EQ(call->browser->check(call->peer->localUfrag(), call->peer->localPwd()), stun::kBindingSuccess);
  ASSERT_EQ(call->browser->handshake(FingerprintOf(call->answer)), DtlsTransport::State::Connected);
  ASSERT_TRUE(call->waitState(PeerConnection::State::Connected));
  // Moves the layer's clock 11 s ahead without waiting, long enough for consent to lapse but short
  // of the 30 s that end the connection.
  clockOffsetNs += std::chrono::nanoseconds(11s).count();
  ASSERT_TRUE(call->waitState(PeerConnection::State::Disconnected));
  // A check brings it back; then 30 s of silence end it.
  ASSERT_EQ(call->browser->check(call->peer->localUfrag(), call->peer->localPwd()), stun::kBindingSuccess);
  {
    std::unique_lock hold(call->mutex);
    // Looks at the latest state, because Connected is already in the history and waitState would
    // return at once.
    ASSERT_TRUE(call->changed.wait_for(hold, 5s, [&] { return call->states.back() == PeerConnection::State::Connected; }));
  }
  clockOffsetNs += std::chrono::nanoseconds(31s).count();
  ASSERT_TRUE(call->waitState(PeerConnection::State::Failed));
  EXPECT_NE(call->peer->failure().find("consent"), std::string::npos);
  // A failed connection refuses media instead of queueing it.
  EXPECT_FALSE(call->track->send(std::vector<std::uint8_t>{1}, 0));
}

// A browser that never completes its connection gives it up after its own
// checks time out; the peer fails too, so that what its offer made (a
// panel's microphone channel and listen stream) goes with it.
TEST_F(PeerConnectionTest, APeerThatNeverConnectsFails) {
  struct Row {
    bool checks;
    const char* failure;
  };
  // The first row stops before ICE and the second after it, so the failure text must name the step
  // that was missing.
  for (const Row& row : {Row{false, "no connectivity check"}, Row{true, "DTLS handshake"}}) {
    SCOPED_TRACE(row.failure);
    auto call = Open();
    if (row.checks)
      ASSERT_EQ(call->browser->check(call->peer->localUfrag(), call->peer->localPwd()), stun::kBindingSuccess);
    // The offset keeps growing from row to row, which does no harm because the peer is new in each
    // round and 31 s is counted from its own start.
    clockOffsetNs += std::chrono::nanoseconds(31s).count();
    ASSERT_TRUE(call->waitState(PeerConnection::State::Failed));
    EXPECT_NE(call->peer->failure().find(row.failure), std::string::npos) << call->peer->failure();
  }
}

TEST_F(PeerConnectionTest, RandomDatagramsMakeNoState) {
  auto call = Open();
  ASSERT_EQ(call->browser->check(call->peer->localUfrag(), call->peer->localPwd()), stun::kBindingSuccess);
  ASSERT_EQ(call->browser->handshake(FingerprintOf(call->answer)), DtlsTransport::State::Connected);
  ASSERT_TRUE(call->waitState(PeerConnection::State::Connected));
  const auto port = RtcContext::Instance().port(call->peer->localPort());
  // The browser's checked address is already known, so the test compares with this count and not
  // with zero.
  const std::size_t addresses = port->addressCount();
  // A second browser aimed at the same port, with an address of its own that has passed no check.
  ScriptedPeer stranger(call->peer->localPort());
  // A fixed seed gives the same datagrams in each run, so a failure can be repeated.
  std::mt19937 random(57);
  const auto before = port->counters().received;
  // The index picks both shape and sender. Even ones come from the browser, with a STUN-like first
  // byte (0 to 3) when i % 4 is 0; odd ones come from the stranger, with an RTP-like one (128 to
  // 191) when it is 1. The rest are wholly random.
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::uint8_t> datagram(1 + random() % 1400);
    for (auto& byte : datagram) byte = static_cast<std::uint8_t>(random());
    if (i % 4 == 0) datagram[0] = static_cast<std::uint8_t>(random() % 4);  // STUN-looking
    if (i % 4 == 1) datagram[0] = static_cast<std::uint8_t>(128 + random() % 64);  // RTP-looking
    // From the stranger, and from the checked browser itself.
    (i % 2 ? stranger : *call->browser).send(datagram.data(), datagram.size());
  }
  // Waits for 2500 of the 3000, since UDP may lose datagrams in a burst even on loopback.
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return port->counters().received >= before + 2500; }, 5s));
  EXPECT_EQ(port->addressCount(), addresses);
  EXPECT_EQ(call->peer->state(), PeerConnection::State::Connected);
  // A real packet must still get through after the noise, which shows more than the state alone.
  auto packet = call->browser->rtp(1, 1738240466, 111, {1});
  call->browser->send(packet.data(), packet.size());
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return call->received.load() == 1; }, 2s));
}

// Records anyone on the path can forge from the browser's address: none may
// end the session, since none is authenticated.
TEST_F(PeerConnectionTest, SpoofedDtlsRecordsFromTheBrowsersAddressAreDropped) {
  auto call = Open();
  ASSERT_EQ(call->browser->check(call->peer->localUfrag(), call->peer->localPwd()), stun::kBindingSuccess);
  ASSERT_EQ(call->browser->handshake(FingerprintOf(call->answer)), DtlsTransport::State::Connected);
  ASSERT_TRUE(call->waitState(PeerConnection::State::Connected));
  // type, epoch, body length, and the length the header claims
  struct Case {
    const char* what;
    std::uint8_t type;
    std::uint16_t epoch;
    std::size_t body;
    std::size_t claimed;
  };
  // Epoch 1 is the one in use after the handshake, so those records reach the length and
  // authentication checks. An AEAD record there needs 8 nonce and 16 tag bytes, which is why 23 is
  // one short.
  const Case cases[] = {
      {"a 2-byte alert of epoch 1", 21, 1, 2, 2},
      {"a 2-byte application record of epoch 1", 23, 1, 2, 2},
      {"an empty handshake record of epoch 1", 22, 1, 0, 0},
      {"a 23-byte alert of epoch 1 (one short of nonce and tag)", 21, 1, 23, 23},
      {"a 40-byte alert of epoch 1 that does not authenticate", 21, 1, 40, 40},
      {"a plaintext alert of epoch 0", 21, 0, 2, 2},
      {"an alert of a later epoch", 21, 7, 2, 2},
      {"a record longer than the datagram", 21, 1, 30, 300},
      {"a record longer than DTLS allows", 23, 1, 18500, 18500},
  };
  // Starts well above the few records a handshake sends, so the forged ones don't look like old
  // numbers.
  std::uint64_t sequence = 1000;
  for (const Case& c : cases) {
    // 13 bytes is the DTLS record header; the filler in the body matches no real tag.
    std::vector<std::uint8_t> record(13 + c.body, 0x5A);
    record[0] = c.type;
    record[1] = 0xFE;
    record[2] = 0xFD;
    record[3] = static_cast<std::uint8_t>(c.epoch >> 8);
    record[4] = static_cast<std::uint8_t>(c.epoch);
    for (int i = 0; i < 6; ++i) record[5 + i] = static_cast<std::uint8_t>(++sequence >> (40 - 8 * i));
    // The claimed length is written apart from the real one, so a header can promise 300 bytes
    // when 30 follow.
    record[11] = static_cast<std::uint8_t>(c.claimed >> 8);
    record[12] = static_cast<std::uint8_t>(c.claimed);
    // The 18500-byte row leaves as 1500 bytes, while its header still claims the full length.
    if (record.size() > 1500) record.resize(1500);  // what a datagram can carry
    call->browser->send(record.data(), record.size());
  }
  // The session carries media afterwards: the forged records changed nothing.
  auto packet = call->browser->rtp(1, 1738240466, 111, {7});
  call->browser->send(packet.data(), packet.size());
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return call->received.load() == 1; }, 2s));
  EXPECT_EQ(call->peer->state(), PeerConnection::State::Connected);
  std::lock_guard hold(call->mutex);
  // The history is searched as well, since a state passed through on the way wouldn't show in
  // state().
  EXPECT_EQ(std::count(call->states.begin(), call->states.end(), PeerConnection::State::Failed), 0);
  EXPECT_EQ(std::count(call->states.begin(), call->states.end(), PeerConnection::State::Closed), 0);
}

TEST_F(PeerConnectionTest, OffersItCannotAnswerThrowAtOnce) {
  Configuration config;
  // No browser is needed: the refusals must come out of setRemoteDescription itself, on the
  // caller's thread.
  PeerConnection peer(config);
  const std::string fp = "AA:BB";
  struct Case {
    const char* name;
    std::string sdp;
  } cases[] = {
      {"no ICE credentials", "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=fingerprint:sha-256 AA\r\na=mid:0\r\n"},
      {"no fingerprint", "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\na=mid:0\r\n"},
      {"plain RTP", "v=0\r\nm=audio 9 RTP/AVP 0\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\na=fingerprint:sha-256 AA\r\n"},
      {"no media", "v=0\r\ns=-\r\n"},
  };
  // One peer takes the rows in turn, so a refused offer must leave it able to judge the next.
  for (const Case& c : cases)
    EXPECT_THROW(peer.setRemoteDescription(Description(c.sdp, "offer")), std::invalid_argument) << c.name;
  // The text is a full Chromium offer, but typed as an answer, which this peer can't take as its
  // remote description here.
  EXPECT_THROW(peer.setRemoteDescription(Description(webrtc_test::ChromiumAudioOffer("u", "p", fp), "answer")),
               std::invalid_argument);
}

}  // namespace webrtc_peer_connection_test
