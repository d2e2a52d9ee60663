// SRTP packets per second through the engine's WebRTC port on loopback, both
// ways, beside plain UDP datagrams of the same size: one peer connection
// against the scripted browser of the layer's tests, 172-byte packets (an
// Opus frame of 160 bytes under the RTP header). Each figure is what the
// receiving side took in within the run; the sender runs flat out.
//   webrtc_port_benchmark [seconds per figure, default 2]

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "webrtc/ChromiumOffers.h"
#include "webrtc/ScriptedPeer.h"
#include "webrtc/PeerConnection.h"
#include "webrtc/Track.h"

using namespace std::chrono;
using namespace orvex::rtc;

namespace {

constexpr std::size_t kPayload = 160;

double PlainUdp(double seconds) {
  const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int port = orvex::testing::BindLoopbackUdp(receiver, milliseconds(50));
  int buffer = 4 << 20;
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in to = orvex::testing::LoopbackAddress(port);
  std::atomic<bool> stop{false};
  std::thread send([&] {
    std::uint8_t packet[12 + kPayload] = {0x80, 111};
    while (!stop) ::sendto(sender, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  });
  std::uint64_t received = 0;
  std::uint8_t sink[2048];
  const auto end = steady_clock::now() + duration<double>(seconds);
  while (steady_clock::now() < end)
    if (::recv(receiver, sink, sizeof sink, 0) > 0) ++received;
  stop = true;
  send.join();
  ::close(sender);
  ::close(receiver);
  return static_cast<double>(received) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  SetHostAddressesForTests({"127.0.0.1"});
  Configuration config;
  auto peer = std::make_shared<PeerConnection>(config);
  webrtc_test::ScriptedPeer browser(peer->localPort());
  std::promise<std::string> answered;
  std::atomic<std::uint64_t> intoEngine{0};
  std::shared_ptr<Track> track;
  std::mutex trackMutex;
  peer->onTrack([&](std::shared_ptr<Track> made) {
    made->onMessage([&](std::span<const std::uint8_t>) { intoEngine.fetch_add(1, std::memory_order_relaxed); });
    std::lock_guard hold(trackMutex);
    track = made;
  });
  peer->onLocalDescription([&](Description answer) { answered.set_value(answer); });
  peer->setRemoteDescription(
      Description(webrtc_test::ChromiumAudioOffer(browser.ufrag, browser.pwd, browser.fingerprint()), "offer"));
  const std::string answer = answered.get_future().get();
  const auto at = answer.find("a=fingerprint:sha-256 ");
  const std::string fingerprint = answer.substr(at + 22, answer.find('\r', at) - at - 22);
  if (browser.check(peer->localUfrag(), peer->localPwd()) != stun::kBindingSuccess ||
      browser.handshake(fingerprint) != DtlsTransport::State::Connected) {
    std::fprintf(stderr, "the call did not come up\n");
    return 1;
  }
  while (peer->state() != PeerConnection::State::Connected) std::this_thread::sleep_for(milliseconds(10));

  // Browser to engine: packets protected up front, then sent flat out.
  const std::vector<std::uint8_t> payload(kPayload, 0x55);
  std::vector<std::vector<std::uint8_t>> protectedPackets;
  for (std::uint32_t i = 0; i < 60000; ++i)
    protectedPackets.push_back(browser.rtp(static_cast<std::uint16_t>(i + 1), 1738240466, 111, payload));
  const auto inStart = steady_clock::now();
  std::size_t next = 0;
  while (steady_clock::now() - inStart < duration<double>(seconds) && next < protectedPackets.size()) {
    browser.send(protectedPackets[next].data(), protectedPackets[next].size());
    ++next;
  }
  std::this_thread::sleep_for(milliseconds(200));
  const double inSeconds = duration<double>(steady_clock::now() - inStart).count() - 0.2;
  const double inRate = static_cast<double>(intoEngine.load()) / inSeconds;

  // Engine to browser: the track sends flat out; the browser unprotects each.
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> intoBrowser{0};
  std::thread receive([&] {
    while (!stop) {
      auto datagram = browser.receive();
      if (datagram && (*datagram)[1] < 192 && browser.unprotect(*datagram) > 0) intoBrowser.fetch_add(1);
    }
  });
  std::uint64_t sent = 0;
  const auto outStart = steady_clock::now();
  std::uint32_t timestamp = 0;
  while (steady_clock::now() - outStart < duration<double>(seconds)) {
    if (track->send(payload, timestamp += 960)) ++sent;
  }
  std::this_thread::sleep_for(milliseconds(200));
  stop = true;
  receive.join();
  const double outRate = static_cast<double>(intoBrowser.load()) / seconds;

  const double plain = PlainUdp(seconds);
  std::printf("browser to engine: %.0f SRTP packets/s received (%zu sent)\n", inRate, next);
  std::printf("engine to browser: %.0f SRTP packets/s sent, %.0f/s received and unprotected by the peer\n",
              static_cast<double>(sent) / seconds, outRate);
  std::printf("plain UDP, same size: %.0f datagrams/s received\n", plain);
  peer->close();
  return 0;
}
