// The allocations the sending thread of a TCP stream makes per packet, counted
// by this program's own global allocation functions (this suite is a program of
// its own, so that no other suite runs with them).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "common/SourceClockIdentity.h"
#include "config/RemoteAddressConfig.h"
#include "net/TcpFramer.h"
#include "OutputTransport/TcpOutputTransport.h"
#include "support/CountedAllocations.h"
#include "support/FreePort.h"
#include "support/WaitUntil.h"

namespace tcp_output_allocation_test {

using orvex::testing::CountedScope;
using orvex::testing::WaitUntil;

// A peer on loopback that connects to a listening sender and reads its frames.
class ReadingPeer {
 public:
  explicit ReadingPeer(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (connected_) thread_ = std::thread([this] { Read(); });
  }
  ~ReadingPeer() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  std::size_t audio() const { return audio_.load(); }
  std::size_t identities() const { return identities_.load(); }
  std::size_t wrong() const { return wrong_.load(); }

 private:
  void Read() {
    TcpFramer::StreamDecoder decoder;
    std::vector<std::uint8_t> buffer(65536);
    std::vector<std::uint8_t> payload;
    TcpFramer::PayloadType type{};
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (got <= 0) return;
      decoder.Feed(buffer.data(), static_cast<std::size_t>(got));
      while (decoder.TryGetFrame(payload, type)) {
        if (type == TcpFramer::PayloadType::SourceClockIdentity) {
          ++identities_;
        } else if (payload.size() == kPacketSize && payload.front() == 0x80 && payload.back() == 0x5a) {
          ++audio_;
        } else {
          ++wrong_;
        }
      }
    }
  }

 public:
  static constexpr std::size_t kPacketSize = 1164;

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::thread thread_;
  std::atomic<std::size_t> audio_{0};
  std::atomic<std::size_t> identities_{0};
  std::atomic<std::size_t> wrong_{0};
};

// Packets of a 1 ms stream of 8 channels of 24-bit audio and the clock identity
// beside them go out without the sending thread allocating anything.
TEST(TcpOutputTransportAllocationTest, SendingPacketsAndTheClockIdentityAllocatesNothing) {
  RemoteAddressConfig destination;
  destination.ip_address = "127.0.0.1";
  destination.port = orvex::testing::FreePort(SOCK_STREAM, AF_INET);
  destination.transport_protocol = 2;
  destination.tcp_role = 2;
  destination.destination_interface_address = "127.0.0.1";
  destination.send_clock_identity = true;
  TcpOutputTransport sender({destination}, 46);
  ReadingPeer peer(destination.port);
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(WaitUntil([&] { return sender.IsReady(); }, std::chrono::milliseconds(5000)));

  std::vector<std::uint8_t> packet(ReadingPeer::kPacketSize, 0x5a);
  packet.front() = 0x80;
  orvex::SourceClockIdentity identity{};
  identity.grandmaster.identity = 0x0011223344556677ULL;
  identity.epoch = 3;
  constexpr std::size_t kBatches = 10;
  constexpr std::size_t kPerBatch = 50;
  std::size_t allocations = 0;
  bool all_taken = true;
  for (std::size_t batch = 0; batch < kBatches; ++batch) {
    {
      // A batch stays well inside the socket's buffer: nothing is dropped.
      CountedScope scope;
      for (std::size_t i = 0; i < kPerBatch; ++i)
        all_taken = sender.SendAudio(packet.data(), packet.size(), 0, 0) && all_taken;
      all_taken = sender.SendPtpMaster(identity) && all_taken;
      allocations += scope.allocations_so_far();
    }
    const std::size_t want = (batch + 1) * kPerBatch;
    ASSERT_TRUE(WaitUntil([&] { return peer.audio() >= want; }, std::chrono::milliseconds(5000)))
        << "batch " << batch << ": " << peer.audio() << " frames read";
  }
  EXPECT_TRUE(all_taken);
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(peer.audio(), kBatches * kPerBatch);
  EXPECT_TRUE(WaitUntil([&] { return peer.identities() == kBatches; }, std::chrono::milliseconds(5000)));
  EXPECT_EQ(peer.wrong(), 0u);
  EXPECT_EQ(sender.GetDroppedPackets(), 0u);
}

}  // namespace tcp_output_allocation_test
