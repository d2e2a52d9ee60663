// SRTP packets per second through the engine's WebRTC port on loopback, both
// ways: one peer connection against the scripted browser of the layer's
// tests, 172-byte packets (an Opus frame of 160 bytes under the RTP header).
// The sender runs flat out; "received" counts what the other side took in
// (and, towards the browser, unprotected) during the run.
//
// Ceiling in the same run: plain UDP datagrams of the same size on loopback.

#include <benchmark/benchmark.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/LoopbackUdp.h"
#include "webrtc/ChromiumOffers.h"
#include "webrtc/PeerConnection.h"
#include "webrtc/ScriptedPeer.h"
#include "webrtc/Track.h"

using namespace std::chrono;
using namespace orvex::rtc;

namespace {

constexpr std::size_t kPayload = 160;

// One call, set up once for the run.
class Call {
 public:
  // Built on first use and then shared by both directions. A failed set-up is kept as well: up()
  // stays false and each benchmark that asks is skipped with an error.
  static Call& Instance() {
    static Call call;
    return call;
  }
  bool up() const { return up_; }

  webrtc_test::ScriptedPeer& browser() { return *browser_; }
  // Returns a copy under the lock, because the track is stored from a callback of the peer
  // connection.
  std::shared_ptr<Track> track() {
    std::lock_guard hold(mutex_);
    return track_;
  }
  std::atomic<std::uint64_t> into_engine{0};

 private:
  // Plays both ends of the call set-up: the browser's offer goes in, the engine's answer comes
  // out, then follow the connectivity check and the DTLS handshake. An early return leaves up_
  // false.
  Call() {
    SetHostAddressesForTests({"127.0.0.1"});
    peer_ = std::make_shared<PeerConnection>(Configuration{});
    browser_ = std::make_unique<webrtc_test::ScriptedPeer>(peer_->localPort());
    std::promise<std::string> answered;
    // Both callbacks are set before the offer is applied, so neither the track nor the answer can
    // be missed.
    peer_->onTrack([this](std::shared_ptr<Track> made) {
      made->onMessage([this](std::span<const std::uint8_t>) { into_engine.fetch_add(1, std::memory_order_relaxed); });
      std::lock_guard hold(mutex_);
      track_ = made;
    });
    peer_->onLocalDescription([&answered](Description answer) { answered.set_value(answer); });
    peer_->setRemoteDescription(
        Description(webrtc_test::ChromiumAudioOffer(browser_->ufrag, browser_->pwd, browser_->fingerprint()), "offer"));
    const std::string answer = answered.get_future().get();
    // The searched text is 22 characters long, so the fingerprint starts at at + 22 and runs up to
    // the carriage return that ends the line.
    const auto at = answer.find("a=fingerprint:sha-256 ");
    const std::string fingerprint = answer.substr(at + 22, answer.find('\r', at) - at - 22);
    // The handshake is tried only after the check succeeds, and it is given the fingerprint from
    // the answer.
    if (browser_->check(peer_->localUfrag(), peer_->localPwd()) != stun::kBindingSuccess ||
        browser_->handshake(fingerprint) != DtlsTransport::State::Connected)
      return;
    // The browser's side can finish first, so the engine gets up to ten seconds to report
    // Connected too.
    const auto give_up = steady_clock::now() + seconds(10);
    while (peer_->state() != PeerConnection::State::Connected && steady_clock::now() < give_up)
      std::this_thread::sleep_for(milliseconds(10));
    up_ = peer_->state() == PeerConnection::State::Connected && track() != nullptr;
  }

  std::shared_ptr<PeerConnection> peer_;
  std::unique_ptr<webrtc_test::ScriptedPeer> browser_;
  std::mutex mutex_;
  std::shared_ptr<Track> track_;
  bool up_ = false;
};

// kIsRate divides by the timed part of the run. The 100 ms pause in the callers comes after the
// loop, so it adds late packets to the count but no time.
void Received(benchmark::State& state, std::uint64_t received) {
  state.counters["received"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
}

void BM_BrowserToEngine(benchmark::State& state) {
  Call& call = Call::Instance();
  if (!call.up()) {
    state.SkipWithError("the call did not come up");
    return;
  }
  // Protected up front: the sender's own SRTP work stays out of the figure.
  const std::vector<std::uint8_t> payload(kPayload, 0x55);
  std::vector<std::vector<std::uint8_t>> packets;
  // The numbers run from 1 to 60000 and so fit in 16 bits without wrapping.
  for (std::uint32_t i = 0; i < 60000; ++i)
    packets.push_back(call.browser().rtp(static_cast<std::uint16_t>(i + 1), 1738240466, 111, payload));
  // The call outlives a single run, so its counter may not start at zero; only the difference is
  // reported.
  const std::uint64_t before = call.into_engine.load();
  std::size_t next = 0;
  for (auto _ : state) {
    const auto& packet = packets[next++ % packets.size()];
    call.browser().send(packet.data(), packet.size());
  }
  std::this_thread::sleep_for(milliseconds(100));
  state.SetItemsProcessed(state.iterations());
  Received(state, call.into_engine.load() - before);
}
// A replayed packet is dropped: no more than the 60000 made up front are sent.
BENCHMARK(BM_BrowserToEngine)->Iterations(60000)->UseRealTime();

void BM_EngineToBrowser(benchmark::State& state) {
  Call& call = Call::Instance();
  if (!call.up()) {
    state.SkipWithError("the call did not come up");
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> into_browser{0};
  std::thread receive([&] {
    while (!stop) {
      auto datagram = call.browser().receive();
      // RTCP packet types start at 200, while an RTP packet with payload type 111 and the marker
      // clear has 111 in its second byte. The test therefore keeps control packets out of the
      // count, and only packets that unprotect successfully are added.
      if (datagram && (*datagram)[1] < 192 && call.browser().unprotect(*datagram) > 0) into_browser.fetch_add(1);
    }
  });
  const std::vector<std::uint8_t> payload(kPayload, 0x55);
  const auto track = call.track();
  std::uint32_t timestamp = 0;
  // Each frame advances the timestamp by 960, which is 20 ms on the 48 kHz Opus clock; the first
  // one sent is 960.
  for (auto _ : state) benchmark::DoNotOptimize(track->send(payload, timestamp += 960));
  // Lets packets still on their way be counted before the receiving thread is stopped.
  std::this_thread::sleep_for(milliseconds(100));
  stop = true;
  // The thread uses stop and into_browser by reference, so it must end before the count is read
  // and these locals go away.
  receive.join();
  state.SetItemsProcessed(state.iterations());
  Received(state, into_browser.load());
}
BENCHMARK(BM_EngineToBrowser)->UseRealTime();

void BM_CeilingPlainUdp(benchmark::State& state) {
  const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int port = orvex::testing::BindLoopbackUdp(receiver, milliseconds(50));
  int buffer = 4 << 20;
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in to = orvex::testing::LoopbackAddress(port);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> received{0};
  std::thread receive([&] {
    std::uint8_t sink[2048];
    while (!stop)
      if (::recv(receiver, sink, sizeof sink, 0) > 0) received.fetch_add(1, std::memory_order_relaxed);
  });
  // 12 + 160 = 172 bytes with the first two RTP header bytes set and the rest zero. No encryption
  // is done, so this shows the cost of the sockets alone.
  std::uint8_t packet[12 + kPayload] = {0x80, 111};
  for (auto _ : state)
    ::sendto(sender, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  std::this_thread::sleep_for(milliseconds(100));
  stop = true;
  // Joined before the descriptors are closed, since the thread is still calling recv on the
  // receiver until then.
  receive.join();
  ::close(sender);
  ::close(receiver);
  state.SetItemsProcessed(state.iterations());
  Received(state, received.load());
}
BENCHMARK(BM_CeilingPlainUdp)->UseRealTime();

}  // namespace
