// The induction tap reads the SRT library's datagrams as the library receives
// them (header and handshake in two buffers) and counts only the induction
// requests towards a watched port, with their sender.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "net/srt_tap/SrtInductionTap.h"

// Sends hand-built SRT packets between UDP sockets on loopback, receives them through
// orvex_srt_recvmsg, and compares the tap's count for the port after each one. LoopbackSocket
// supplies both ends, and Handshake builds the bytes. The tap is reached through static calls
// keyed by port, so its counts belong to no object here and each Watch needs its own Unwatch.
extern "C" ssize_t orvex_srt_recvmsg(int fd, msghdr* message, int flags);

namespace {

using orvex::srt_transport::SrtInductionTap;

struct LoopbackSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::uint16_t port = 0;
  LoopbackSocket() {
    // The zeroed port makes the kernel pick a free one, which getsockname reads back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    // If a datagram is lost, the read returns -1 after one second instead of hanging the test.
    timeval wait{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~LoopbackSocket() { ::close(fd); }
  void SendTo(std::uint16_t to_port, const std::vector<std::uint8_t>& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(to_port);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // One datagram read the library's way: a 16-byte header buffer, then the rest.
  ssize_t ReceiveAsTheLibrary() const {
    // A 64-byte packet splits into 16 and 48 bytes, so the request type at packet offset 36
    // arrives at offset 20 of the payload buffer.
    std::uint8_t header[16], payload[1500];
    iovec parts[2] = {{header, sizeof header}, {payload, sizeof payload}};
    sockaddr_storage from{};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    return orvex_srt_recvmsg(fd, &message, 0);
  }
};

// A control packet of the type to the socket id, with a handshake of the request type.
std::vector<std::uint8_t> Handshake(std::uint16_t control, std::uint32_t destination, std::uint32_t request,
                                    std::size_t size = 64) {
  // The size must be at least 2, since the two control bytes are written without the bounds check
  // that put32 has.
  std::vector<std::uint8_t> bytes(size, 0);
  auto put32 = [&](std::size_t at, std::uint32_t value) {
    // Big-endian, and bytes past the end are dropped: with size 39 a request of 1 loses its last
    // byte, the one holding the 1.
    for (int i = 0; i < 4 && at + i < bytes.size(); ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  };
  bytes[0] = static_cast<std::uint8_t>(control >> 8);
  bytes[1] = static_cast<std::uint8_t>(control);
  put32(12, destination);
  put32(16, 5);  // handshake version
  put32(36, request);
  return bytes;
}

TEST(SrtInductionTap, CountsInductionRequestsTowardsAWatchedPortWithTheirSender) {
  LoopbackSocket listener, other, caller;
  SrtInductionTap::Watch(listener.port);
  struct Case {
    const char* what;
    // A pointer, because a copied LoopbackSocket would close the same descriptor twice.
    const LoopbackSocket* to;
    std::vector<std::uint8_t> bytes;
    // What this packet adds to the count, not the running total.
    std::int64_t counted;
  };
  const Case cases[] = {
      {"induction", &listener, Handshake(0x8000, 0, 1), 1},
      {"conclusion", &listener, Handshake(0x8000, 0, 0xFFFFFFFF), 0},
      {"handshake to a connected socket", &listener, Handshake(0x8000, 0x1234, 1), 0},
      {"keep-alive control packet", &listener, Handshake(0x8001, 0, 1), 0},
      {"data packet", &listener, Handshake(0x0000, 0, 1), 0},
      {"too short for a handshake", &listener, Handshake(0x8000, 0, 1, 39), 0},
      {"induction to a port not watched", &other, Handshake(0x8000, 0, 1), 0},
      {"second induction", &listener, Handshake(0x8000, 0, 1), 1},
  };
  std::int64_t expected = 0;
  for (const Case& c : cases) {
    caller.SendTo(c.to->port, c.bytes);
    // The whole datagram must come through whether or not it is counted.
    ASSERT_EQ(c.to->ReceiveAsTheLibrary(), static_cast<ssize_t>(c.bytes.size())) << c.what;
    expected += c.counted;
    // Always reads the listener's port, so the packet sent to the other socket must leave this
    // count unchanged.
    EXPECT_EQ(SrtInductionTap::Read(listener.port).inductions, expected) << c.what;
  }
  const auto sample = SrtInductionTap::Read(listener.port);
  ASSERT_EQ(sample.last_peer.ss_family, AF_INET);
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in&>(sample.last_peer).sin_port), caller.port);
  EXPECT_EQ(SrtInductionTap::Read(other.port).inductions, 0);

  // Watches nest; the last one gone, the port reads zero and counts afresh when watched again.
  SrtInductionTap::Watch(listener.port);
  // Two watches less one: the port is still watched and keeps its count of 2.
  SrtInductionTap::Unwatch(listener.port);
  EXPECT_EQ(SrtInductionTap::Read(listener.port).inductions, expected);
  SrtInductionTap::Unwatch(listener.port);
  EXPECT_EQ(SrtInductionTap::Read(listener.port).inductions, 0);
  SrtInductionTap::Watch(listener.port);
  caller.SendTo(listener.port, Handshake(0x8000, 0, 1));
  ASSERT_GT(listener.ReceiveAsTheLibrary(), 0);
  EXPECT_EQ(SrtInductionTap::Read(listener.port).inductions, 1);
  SrtInductionTap::Unwatch(listener.port);
}

}  // namespace
