/*
 * Tests the helpers that prepare a socket: growing its buffers, binding it to an interface and
 * setting its DSCP marking. Apart from the description table, which compares text alone, the tests
 * act on real sockets and read options back from the kernel, so they check what took effect as
 * well as what was returned. Some results depend on the host, such as its buffer caps and the
 * interfaces it has.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>

#include "net/DscpMarking.h"
#include "net/InterfaceBinding.h"
#include "net/SocketBuffers.h"
#include "support/NetHelpers.h"

namespace {

using orvex::testing::ReadInt;

// Closes its descriptor at the end of the scope, so a test that stops at a failed ASSERT leaves
// none open. A failed socket() leaves -1, which is not closed.
class Socket {
 public:
  explicit Socket(int family, int type = SOCK_DGRAM) : fd_(socket(family, type, 0)) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

TEST(SocketBuffersTest, RaisesTowardsTheWantedSizeAndNeverLowers) {
  Socket s(AF_INET);
  const int before = ReadInt(s.fd(), SOL_SOCKET, SO_RCVBUF);
  // A request of 0 changes nothing and returns the current size in the unit used for setting, half
  // of what the kernel reports: a reading of 212992 gives 106496.
  EXPECT_EQ(orvex::raiseSocketBuffer(s.fd(), SO_RCVBUF, 0), before / 2);
  EXPECT_EQ(ReadInt(s.fd(), SOL_SOCKET, SO_RCVBUF), before);
  // Asking for less than the current size leaves the socket alone.
  EXPECT_EQ(orvex::raiseSocketBuffer(s.fd(), SO_RCVBUF, 1024), before / 2);
  EXPECT_EQ(ReadInt(s.fd(), SOL_SOCKET, SO_RCVBUF), before);
  const auto granted = orvex::raiseSocketBuffer(s.fd(), SO_RCVBUF, orvex::kMediaSocketBufferBytes);
  ASSERT_TRUE(granted.has_value());
  EXPECT_GT(*granted, before);
  // Linux reports twice the size set; the answer is the size set.
  EXPECT_EQ(*granted, ReadInt(s.fd(), SOL_SOCKET, SO_RCVBUF) / 2);
  EXPECT_FALSE(orvex::raiseSocketBuffer(-1, SO_RCVBUF, 1024).has_value());
}

// A host whose cap is below the 8 MiB asked shows it as clamped, at the cap:
// read as the system reports it (twice the size set), a 4 MiB cap looked like
// the whole 8 MiB granted.
TEST(SocketBuffersTest, AHostCapBelowTheWantedSizeShowsAsTheCap) {
  for (const auto& [option, limit_file] : {std::pair{SO_RCVBUF, "/proc/sys/net/core/rmem_max"},
                                           std::pair{SO_SNDBUF, "/proc/sys/net/core/wmem_max"}}) {
    SCOPED_TRACE(limit_file);
    int cap = 0;
    if (!(std::ifstream(limit_file) >> cap)) GTEST_SKIP() << "no " << limit_file;
    Socket s(AF_INET);
    const auto granted = orvex::raiseSocketBuffer(s.fd(), option, orvex::kMediaSocketBufferBytes);
    ASSERT_TRUE(granted.has_value());
    // The expected size follows the host: a cap of 16777216 allows the whole 8388608, while a cap
    // of 212992 gives 212992.
    if (cap >= orvex::kMediaSocketBufferBytes) {
      EXPECT_EQ(*granted, orvex::kMediaSocketBufferBytes);
    } else {
      EXPECT_EQ(*granted, cap);
    }
  }
}

TEST(SocketBuffersTest, DescriptionTable) {
  using orvex::TcpSocketBufferSizing;
  struct Case {
    // The first value tells a size that was set from one left to autotuning. The second is the
    // size granted or the autotuning ceiling, the third the host cap. Against the request of
    // 8388608, 4194304 reads as clamped and 16777216 as set; with no size known, the request
    // itself is shown as unverified.
    TcpSocketBufferSizing sizing;
    int option;
    const char* text;
  } cases[] = {
      {{true, 4194304, std::nullopt}, SO_SNDBUF, "SO_SNDBUF clamped to 4194304 bytes (asked 8388608)"},
      {{true, 16777216, std::nullopt}, SO_RCVBUF, "SO_RCVBUF set to 16777216 bytes"},
      {{true, std::nullopt, std::nullopt}, SO_RCVBUF, "SO_RCVBUF set to 8388608 bytes (unverified)"},
      {{false, 6291456, 212992},
       SO_SNDBUF,
       "SO_SNDBUF left to kernel autotuning (up to 6291456 bytes, net.ipv4.tcp_wmem) because "
       "net.core.wmem_max=212992 is below the 8388608 byte request; raise it on the host to set the size "
       "explicitly"},
      {{false, std::nullopt, std::nullopt},
       SO_RCVBUF,
       "SO_RCVBUF left to kernel autotuning (up to an unknown size, net.ipv4.tcp_rmem) because net.core.rmem_max "
       "is unreadable, so cannot be checked against the 8388608 byte request; raise it on the host to set the "
       "size explicitly"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orvex::describeTcpSocketBuffer(c.sizing, c.option, 8388608), c.text);
  }
}

TEST(InterfaceBindingTest, BindingTable) {
  EXPECT_TRUE(orvex::isInterfaceName("eth0"));
  EXPECT_FALSE(orvex::isInterfaceName("10.0.0.1"));
  EXPECT_FALSE(orvex::isInterfaceName("::1"));
  EXPECT_FALSE(orvex::isInterfaceName(""));

  Socket s(AF_INET);
  std::string error;
  // Starts as true so that the false below must come from the call.
  bool pinned = true;
  EXPECT_TRUE(orvex::bindToInterface(s.fd(), "", "", error, &pinned));
  EXPECT_FALSE(pinned);
  EXPECT_FALSE(orvex::bindToInterface(s.fd(), "en7", "", error));
  EXPECT_EQ(error, "could not resolve destination interface 'en7'");
  EXPECT_FALSE(orvex::bindToInterface(s.fd(), "en7", "not-an-address", error));
  EXPECT_EQ(error, "invalid interface address not-an-address");
  EXPECT_FALSE(orvex::bindToInterface(s.fd(), "en7", "192.0.2.200", error));
  EXPECT_EQ(error, "could not bind to 192.0.2.200 (en7)");
  // Binding the same socket works here because the failed calls above left it unbound. Naming lo
  // binds the address but does not pin the socket to the interface.
  ASSERT_TRUE(orvex::bindToInterface(s.fd(), "lo", "127.0.0.1", error, &pinned));
  EXPECT_FALSE(pinned);
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  ASSERT_EQ(getsockname(s.fd(), reinterpret_cast<sockaddr*>(&local), &length), 0);
  EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

  error = "old";
  // Loopback is not pinned, and the emptied error tells this apart from a reported failure.
  EXPECT_FALSE(orvex::pinToInterfaceOf(s.fd(), "127.0.0.1", error));
  EXPECT_TRUE(error.empty());
}

TEST(DscpMarkingTest, TosByteIsSixBitsOfDscpShiftedByTwo) {
  struct Case {
    unsigned char dscp;
    // Six bits are kept and moved above the two ECN bits: 46 * 4 = 184. 64 needs a seventh bit, so
    // nothing of it is left.
    int tos;
  } cases[] = {{46, 184}, {34, 136}, {63, 252}, {64, 0}, {0, 0}};
  for (const Case& c : cases) {
    Socket s(AF_INET);
    std::string error;
    ASSERT_TRUE(orvex::SetSocketTos(s.fd(), c.dscp, error)) << error;
    EXPECT_EQ(ReadInt(s.fd(), IPPROTO_IP, IP_TOS), c.tos) << "dscp " << int(c.dscp);
  }
}

TEST(DscpMarkingTest, Ipv6SocketsGetTrafficClassAndTos) {
  Socket s(AF_INET6);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  ASSERT_EQ(bind(s.fd(), reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
  std::string error;
  ASSERT_TRUE(orvex::SetSocketTos(s.fd(), 46, error)) << error;
  EXPECT_EQ(ReadInt(s.fd(), IPPROTO_IPV6, IPV6_TCLASS), 184);
  // An IPv6 socket can also carry IPv4 traffic through mapped addresses, which takes its marking
  // from IP_TOS.
  EXPECT_EQ(ReadInt(s.fd(), IPPROTO_IP, IP_TOS), 184);
}

TEST(DscpMarkingTest, FailureIsReportedAndHandleDoesNotUndoTheMarking) {
  std::string error;
  EXPECT_FALSE(orvex::SetSocketTos(-1, 46, error));
  EXPECT_NE(error.find("setsockopt(IP_TOS) failed: "), std::string::npos);

  Socket s(AF_INET);
  {
    orvex::DscpMarking marking;
    // 46 | 0x40 is 110; the extra bit is dropped, so the socket still ends up with 184.
    ASSERT_TRUE(marking.Apply(s.fd(), 46 | 0x40, nullptr, error));
    EXPECT_TRUE(marking.marked());
    orvex::DscpMarking moved(std::move(marking));
    EXPECT_TRUE(moved.marked());
    EXPECT_FALSE(marking.marked());
    orvex::DscpMarking target;
    target = std::move(moved);
    EXPECT_TRUE(target.marked());
  }
  // All three handles are destroyed by now, and the socket keeps its marking.
  EXPECT_EQ(ReadInt(s.fd(), IPPROTO_IP, IP_TOS), 184);

  orvex::DscpMarking failed;
  orvex::MarkSocket(failed, -1, 46, nullptr, "SocketPreparationTest");
  EXPECT_FALSE(failed.marked());
}

}  // namespace
