// Packets per second sealed and opened with AES-256-GCM (300-byte L24 stereo
// packets of 48 samples: 12-byte header + 288 bytes, 328 sealed), beside the
// plain path: the same packets sent as UDP datagrams on loopback with and
// without the sealing decorator in front of the sender.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "InboundTransport/SecureReceiveStream.h"
#include "stream_security/LegSecurity.h"
#include "OutputTransport/SecureOutputTransport.h"
#include "OutputTransport/UdpOutputTransport.h"
#include "crypto/MlkemChannel.h"
#include "crypto/PskCipher.h"
#include "logging/Logging.h"

namespace {

constexpr std::size_t kPacketBytes = 12 + 48 * 2 * 3;
// One round is 16384 sealed packets of 328 bytes, about 5.4 MB. The timer is paused once per
// round, so a smaller ring would spread the cost of pausing over fewer packets.
constexpr std::size_t kRing = 1 << 14;

// A fixed value, so that two channels built separately from it share a key and one can open what
// the other sealed.
MlkemChannel::Secret BenchSecret() {
  MlkemChannel::Secret secret{};
  secret.fill(0x42);
  return secret;
}

// The first byte is RTP version 2 with no padding, extension or CSRC entries, which is what makes
// the header exactly 12 bytes; the second is payload type 96. Sequence number and timestamp keep
// the fill value, so each iteration seals the same plaintext.
std::vector<std::uint8_t> BenchPacket() {
  std::vector<std::uint8_t> packet(kPacketBytes, 0x11);
  packet[0] = 0x80;
  packet[1] = 96;
  return packet;
}

// Keeps log lines below error out of the timed loops. The benchmark library may call a benchmark
// function several times while it settles the iteration count, so this can run more than once in a
// process.
void Quiet() {
  orvex::log::InitializeLog();
  orvex::log::SetMinLogLevel(orvex::log::LogSeverity::kError);
}

// A discarding socket on loopback: the receiver side of the UDP figures.
struct Sink {
  Sink() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    // The bind asked for port 0, so the kernel chose one; it has to be read back before a sender
    // can be aimed at it.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Sink() { close(fd); }
  int fd = -1;
  int port = 0;
};

void BM_Seal(benchmark::State& state) {
  MlkemChannel channel(BenchSecret(), 1);
  const auto packet = BenchPacket();
  std::vector<std::uint8_t> out(kPacketBytes + 28);
  for (auto _ : state) benchmark::DoNotOptimize(channel.Seal(packet.data(), packet.size(), out.data(), out.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Seal);

// The ring is sealed again before each round, so the receiver is never offered the same sealed
// packet twice.
void BM_Open(benchmark::State& state) {
  MlkemChannel sender(BenchSecret(), 1);
  const auto packet = BenchPacket();
  std::vector<std::vector<std::uint8_t>> sealed(kRing, std::vector<std::uint8_t>(kPacketBytes + 28));
  auto receiver = std::make_unique<MlkemChannel>(BenchSecret(), 1);
  std::vector<std::uint8_t> work(kPacketBytes + 28);
  // Starting at the end of the ring makes the first iteration fill it.
  std::size_t next = kRing;
  for (auto _ : state) {
    if (next == kRing) {  // fresh counters for the next round (outside the timing)
      state.PauseTiming();
      for (auto& s : sealed) sender.Seal(packet.data(), packet.size(), s.data(), s.size());
      next = 0;
      state.ResumeTiming();
    }
    // Open gets one writable buffer and no separate output, so it works on a copy. The copy of 328
    // bytes is inside the timing: the figure is for copy and Open together.
    std::copy(sealed[next].begin(), sealed[next].end(), work.begin());
    ++next;
    benchmark::DoNotOptimize(receiver->Open(work.data(), work.size()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Open);

// The pre-shared-key receiver's cost per packet of a made-up key id.
void BM_OpenUnknownKeyIdFlood(benchmark::State& state) {
  stream_keys::PskCipher receiver(BenchSecret());
  std::vector<std::uint8_t> junk(kPacketBytes + 28, 0x5A);
  std::uint32_t key_id = 1;
  for (auto _ : state) {
    ++key_id;
    // The key id sits right after the 12-byte RTP header, highest byte first: 0x00000102 becomes
    // 00 01 at bytes 12 and 13... then 01 02 would follow only for 0x00010102.
    junk[12] = static_cast<std::uint8_t>(key_id >> 24);
    junk[13] = static_cast<std::uint8_t>(key_id >> 16);
    junk[14] = static_cast<std::uint8_t>(key_id >> 8);
    junk[15] = static_cast<std::uint8_t>(key_id);
    benchmark::DoNotOptimize(receiver.Open(junk.data(), junk.size()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenUnknownKeyIdFlood);

RemoteAddressConfig LoopbackDestination(int port, bool sealed) {
  RemoteAddressConfig destination;
  destination.ip_address = "127.0.0.1";
  destination.port = port;
  destination.transport_protocol = 1;
  if (sealed) {
    destination.security.method = 1;
    destination.security.key = std::string(64, 'a');
  }
  return destination;
}

// The ceiling: plain UDP sends of the same packet.
void BM_SendPlainUdp(benchmark::State& state) {
  Quiet();
  Sink sink;
  // The sink has to exist first, since its port is the destination; being declared first, it also
  // outlives the sender.
  UdpOutputTransport sender({LoopbackDestination(sink.port, false)}, 8, 46);
  const auto packet = BenchPacket();
  for (auto _ : state) benchmark::DoNotOptimize(sender.SendAudio(packet.data(), packet.size(), 0, 0));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendPlainUdp);

void BM_SendSealedUdp(benchmark::State& state) {
  Quiet();
  Sink sink;
  const auto destination = LoopbackDestination(sink.port, true);
  auto leg = LegSecurity::Create(destination, LegSecurity::Direction::Outbound, "to bench", nullptr, 1);
  // The inner transport gets the same arguments as in the plain benchmark, so the two figures
  // differ by the sealing and the 28 extra bytes in each datagram.
  auto sender = SecureLeg(std::make_shared<UdpOutputTransport>(std::vector<RemoteAddressConfig>{destination}, 8, 46), leg);
  const auto packet = BenchPacket();
  for (auto _ : state) benchmark::DoNotOptimize(sender->SendAudio(packet.data(), packet.size(), 0, 0));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendSealedUdp);

// The receive side of a sealed leg: the opening decorator before a stream.
void BM_ReceiveSealed(benchmark::State& state) {
  struct Discard : IReceiveStream {
    void ProcessPacket(std::uint8_t*, std::uint32_t size) override { benchmark::DoNotOptimize(size); }
  };
  // No socket is opened here: packets go from the ring straight into the stream. Both legs are
  // built from this one destination, which gives them the same key.
  const auto destination = LoopbackDestination(5004, true);
  auto sending = LegSecurity::Create(destination, LegSecurity::Direction::Outbound, "to", nullptr, 1);
  auto receiving = LegSecurity::Create(destination, LegSecurity::Direction::Inbound, "in", nullptr, 0);
  SecureReceiveStream stream(std::make_shared<Discard>(), receiving);
  const auto packet = BenchPacket();
  std::vector<std::vector<std::uint8_t>> sealed(kRing, std::vector<std::uint8_t>(kPacketBytes + 28));
  std::vector<std::uint8_t> work(kPacketBytes + 28);
  std::size_t next = kRing;
  for (auto _ : state) {
    if (next == kRing) {
      state.PauseTiming();
      for (auto& s : sealed) sending->cipher().Seal(packet.data(), packet.size(), s.data(), s.size());
      next = 0;
      state.ResumeTiming();
    }
    std::copy(sealed[next].begin(), sealed[next].end(), work.begin());
    ++next;
    stream.ProcessPacket(work.data(), static_cast<std::uint32_t>(work.size()));
  }
  state.SetItemsProcessed(state.iterations());
  // The loop checks no result, so this counter is what shows whether the rate was measured on
  // packets that really opened.
  state.counters["undecryptable"] = static_cast<double>(receiving->packets_undecryptable.load());
}
BENCHMARK(BM_ReceiveSealed);

}  // namespace
