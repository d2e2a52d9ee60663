// Packets per second through one UdpInboundTransport on loopback, with 48-sample
// L24 stereo packets (12-byte RTP header + 48 x 2 x 3 bytes = 300 bytes), and the
// same for a bare recvmmsg loop as the ceiling. Two sender threads keep the
// socket full; what the receiver cannot take is dropped by the kernel, so each
// figure is what the receiving side sustains.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "InboundTransport/UdpInboundTransport.h"
#include "logging/Logging.h"
#include "net/SocketBuffers.h"

namespace {

constexpr std::size_t kPacketBytes = 12 + 48 * 2 * 3;
// Each sendmmsg call hands the kernel this many datagrams, which spreads the cost of one system
// call over 64 packets.
constexpr unsigned kSendBatch = 64;
constexpr int kSenderThreads = 2;
constexpr std::uint64_t kPacketsPerIteration = 20000;

// Binds to port 0 so that the kernel picks an unused UDP port, then reads the choice back with
// getsockname. The socket is closed before returning, so the number is a pick and not a
// reservation; the caller binds it again itself.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof(address);
  bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Sender threads that blast packets at 127.0.0.1:port until stopped.
class Blaster {
 public:
  explicit Blaster(int port) {
    for (int t = 0; t < kSenderThreads; ++t) {
      threads_.emplace_back([this, port] {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in destination{};
        destination.sin_family = AF_INET;
        destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        destination.sin_port = htons(static_cast<std::uint16_t>(port));
        // Connecting a UDP socket only fixes its destination, so the message headers below can
        // leave msg_name null.
        connect(fd, reinterpret_cast<sockaddr*>(&destination), sizeof(destination));
        std::vector<std::uint8_t> packet(kPacketBytes, 0);
        // Version 2 with no padding, extension or CSRC entries, then payload type 96 with the
        // marker clear. The other header bytes stay zero, so all packets are identical, sequence
        // number included.
        packet[0] = 0x80;
        packet[1] = 96;
        // Every iovec points at the one packet buffer. The kernel only reads it, so 64 messages
        // can share it.
        std::vector<iovec> io(kSendBatch, iovec{packet.data(), packet.size()});
        std::vector<mmsghdr> messages(kSendBatch);
        for (unsigned i = 0; i < kSendBatch; ++i) {
          messages[i].msg_hdr.msg_iov = &io[i];
          messages[i].msg_hdr.msg_iovlen = 1;
        }
        while (!stop_.load(std::memory_order_relaxed)) sendmmsg(fd, messages.data(), kSendBatch, 0);
        close(fd);
      });
    }
  }
  // The threads use members of this object through the captured this, so they must be joined
  // before it goes away.
  ~Blaster() {
    stop_.store(true);
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

class CountingStream : public IReceiveStream {
 public:
  void ProcessPacket(std::uint8_t* data, std::uint32_t size) override {
    // Reads the last byte, so size must be at least 1.
    benchmark::DoNotOptimize(data[size - 1]);
    count.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<std::uint64_t> count{0};
};

// Runs the benchmark loop: each iteration waits for the next packets to arrive.
void Measure(benchmark::State& state, const std::atomic<std::uint64_t>& count) {
  std::uint64_t total = 0;
  // Let the pipe fill before timing.
  while (count.load() < kPacketsPerIteration) std::this_thread::sleep_for(std::chrono::microseconds(200));
  // Packets counted during the warm-up are left out by measuring from here.
  const std::uint64_t start = count.load();
  for (auto _ : state) {
    // Targets are counted from start and not from the current count, so an overshoot shortens the
    // next wait. With start at 20500 the targets are 40500 and 60500; if the first wait ends at
    // 41000, the second needs only 19500 more.
    const std::uint64_t target = start + total + kPacketsPerIteration;
    while (count.load(std::memory_order_relaxed) < target) std::this_thread::sleep_for(std::chrono::microseconds(100));
    total += kPacketsPerIteration;
  }
  // Reports what really arrived, overshoot included, and not the multiple of kPacketsPerIteration
  // that was waited for.
  state.SetItemsProcessed(static_cast<std::int64_t>(count.load() - start));
}

void BM_UdpInboundTransportReceive(benchmark::State& state) {
  orvex::log::SetMinLogLevel(orvex::log::LogSeverity::kWarning);
  const int port = FreePort();
  UdpInboundTransport receiver;
  if (!receiver.StartListening(port, "", 0)) {
    state.SkipWithError("could not listen");
    return;
  }
  auto stream = std::make_shared<CountingStream>();
  in_addr loopback{};
  inet_pton(AF_INET, "127.0.0.1", &loopback);
  receiver.RegisterStream(StreamKey::Ipv4(loopback.s_addr, port), stream);
  // Declared last, so it is destroyed first: the senders have stopped before the stream and the
  // receiver are torn down.
  Blaster blaster(port);
  Measure(state, stream->count);
}

void BM_RecvmmsgCeiling(benchmark::State& state) {
  const int port = FreePort();
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  orvex::raiseSocketBuffer(fd, SO_RCVBUF, orvex::kMediaSocketBufferBytes);
  // A 10 ms receive timeout brings recvmmsg back when nothing arrives, so the receiving thread can
  // see stop and be joined.
  timeval timeout{0, 10000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  std::atomic<std::uint64_t> count{0};
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    constexpr std::size_t kBatch = UdpInboundTransport::kReceiveBatch;
    std::vector<std::uint8_t> buffers(kBatch * UdpInboundTransport::kMaxDatagramBytes);
    std::vector<iovec> io(kBatch);
    std::vector<mmsghdr> messages(kBatch);
    while (!stop.load(std::memory_order_relaxed)) {
      // The headers are rebuilt before each call because recvmmsg writes lengths and flags back
      // into them.
      for (std::size_t i = 0; i < kBatch; ++i) {
        io[i] = iovec{buffers.data() + i * UdpInboundTransport::kMaxDatagramBytes,
                      UdpInboundTransport::kMaxDatagramBytes};
        messages[i].msg_hdr = msghdr{};
        messages[i].msg_hdr.msg_iov = &io[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      // MSG_WAITFORONE blocks for the first datagram only and then takes what is already queued,
      // up to kBatch. A timeout returns -1, which the check below keeps out of the count.
      const int received = recvmmsg(fd, messages.data(), kBatch, MSG_WAITFORONE, nullptr);
      if (received > 0) count.fetch_add(static_cast<std::uint64_t>(received), std::memory_order_relaxed);
    }
  });
  {
    // The inner scope ends the senders before the receiver is told to stop.
    Blaster blaster(port);
    Measure(state, count);
  }
  stop.store(true);
  receiver.join();
  close(fd);
}

// Wall-clock time is needed for the rate: the benchmark thread mostly sleeps in Measure, so its
// own CPU time says nothing about the receiving side.
BENCHMARK(BM_UdpInboundTransportReceive)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RecvmmsgCeiling)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
