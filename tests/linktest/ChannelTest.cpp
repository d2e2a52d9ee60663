// The UDP, TCP and SRT channels on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "linktest/LinkChannel.h"
#include "support/FreePort.h"

namespace orvex::linktest {
namespace {

using orvex::testing::FreePort;
using Clock = std::chrono::steady_clock;

// Builds a record of the given size whose first byte identifies it on arrival, the rest being
// filler. The size must be at least 1, because the first byte is written without a check. Passing
// Bytes(...).data() straight to Send works because the temporary vector lives until the end of
// that whole expression.
std::vector<std::uint8_t> Bytes(std::size_t size, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(size, 0x5a);
  bytes[0] = first;
  return bytes;
}

TEST(UdpChannelTest, SendsToThePeerAndToTheObservedPeer) {
  // Both ports are picked before either channel opens, since each channel is given the other's
  // port as its peer.
  const int port_a = FreePort(SOCK_DGRAM);
  const int port_b = FreePort(SOCK_DGRAM);
  OpenResult result;
  auto a = OpenUdp({"127.0.0.1", port_a, {"127.0.0.1", port_b}}, result);
  ASSERT_TRUE(a) << result.detail;
  EXPECT_EQ(result.kind, OpenKind::Connected);
  auto b = OpenUdp({"", port_b, {"127.0.0.1", port_a}}, result);
  ASSERT_TRUE(b) << result.detail;
  EXPECT_EQ(a->local_address, "127.0.0.1:" + std::to_string(port_a));
  EXPECT_EQ(b->local_address, "0.0.0.0:" + std::to_string(port_b)) << "an empty bind address is any address";
  EXPECT_EQ(a->peer_address, "127.0.0.1:" + std::to_string(port_b));
  EXPECT_EQ(a->MaxRecord(), 1472U);

  std::uint8_t buffer[2048];
  std::size_t size = 0;
  SocketAddress from;
  EXPECT_TRUE(a->Send(Bytes(64, 1).data(), 64, true)) << "nothing observed yet: true, nothing sent";
  // A record that fell back to the configured peer would arrive here, so the 50 ms time-out shows
  // that a send to the observed peer does not do so.
  EXPECT_EQ(b->Receive(buffer, sizeof(buffer), 50, size, from), ReceiveStatus::Timeout);
  const auto record = Bytes(1200, 2);
  // With false as the last argument the record goes to the configured peer, which is b.
  ASSERT_TRUE(a->Send(record.data(), record.size(), false));
  ASSERT_EQ(b->Receive(buffer, sizeof(buffer), 1000, size, from), ReceiveStatus::Ok);
  EXPECT_EQ(size, 1200U);
  EXPECT_EQ(buffer[0], 2);
  EXPECT_EQ(from.ToString(), "127.0.0.1:" + std::to_string(port_a));

  // A third socket becomes b's observed peer; records to the observed peer go there.
  const int third = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The port stays 0, so the system picks a free one at bind. getsockname then writes it back into
  // this struct in network byte order, hence the ntohs below.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(third, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  socklen_t length = sizeof(local);
  ::getsockname(third, reinterpret_cast<sockaddr*>(&local), &length);
  // The unreadable address comes first to show that it does not keep the valid one after it from
  // taking effect.
  b->SetObservedPeer("not an address");
  b->SetObservedPeer("127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
  // The configured peer of b is a, so arrival at the third socket proves that the flag chose the
  // observed peer instead.
  ASSERT_TRUE(b->Send(Bytes(64, 3).data(), 64, true));
  std::uint8_t got[100];
  // The buffer is larger than the record, so a result of 64 is the true datagram size and not a
  // cut one.
  EXPECT_EQ(::recv(third, got, sizeof(got), 0), 64);
  EXPECT_EQ(got[0], 3);
  ::close(third);

  b->Close();
  EXPECT_FALSE(b->Send(record.data(), 64, false));
  // Closed, not Timeout: a receiver can tell a closed channel from a quiet one.
  EXPECT_EQ(b->Receive(buffer, sizeof(buffer), 10, size, from), ReceiveStatus::Closed);
}

TEST(ChannelOpenTest, BadAddressesAndBusyPorts) {
  const int busy = FreePort(SOCK_DGRAM);
  OpenResult result;
  // Holds the port for the whole test. The "UDP port in use" case fails to bind only while this
  // channel is alive.
  auto holder = OpenUdp({"127.0.0.1", busy, {"127.0.0.1", 9}}, result);
  ASSERT_TRUE(holder);
  // Where an SRT listener would listen, were its bind address taken.
  const int srt_port = FreePort(SOCK_DGRAM);
  // The openers differ in their parameters, so each case wraps its call in a function that returns
  // true if something was opened. Every case here expects false.
  struct Case {
    const char* name;
    std::function<bool(OpenResult&)> open;
    OpenKind kind;
    std::string detail;
  };
  // Stays false, so the connect cases end for their own reasons and not by cancellation. The
  // lambdas hold a reference to it, so it must outlive the table.
  std::atomic<bool> cancel{false};
  // The kind tells which side failed: an unusable local address or port gives BindFailed, a bad
  // peer address gives Error, and a TCP connect allowed 0 ms gives TimedOut. The peer texts differ
  // as well: UDP and TCP ask for an IPv4 address, SRT for an IP address.
  const std::vector<Case> cases = {
      {"UDP bind ::1", [](OpenResult& r) { return OpenUdp({"::1", 9000, {"127.0.0.1", 9}}, r) != nullptr; },
       OpenKind::BindFailed, "invalid bind address '::1'"},
      {"UDP peer name", [](OpenResult& r) { return OpenUdp({"", 0, {"example.org", 9}}, r) != nullptr; },
       OpenKind::Error, "invalid peer address 'example.org' (an IPv4 address is needed)"},
      {"UDP port in use",
       [busy](OpenResult& r) { return OpenUdp({"127.0.0.1", busy, {"127.0.0.1", 9}}, r) != nullptr; },
       OpenKind::BindFailed, "UDP could not bind 127.0.0.1:" + std::to_string(busy) + ": Address already in use"},
      {"TCP listen ::1", [](OpenResult& r) { return ListenTcp({"::1", 9000, {"127.0.0.1", 9}, 1000}, r) != nullptr; },
       OpenKind::BindFailed, "invalid bind address '::1'"},
      {"SRT listen ::1",
       [srt_port](OpenResult& r) { return ListenSrt({"::1", srt_port, {"127.0.0.1", 9}, 1000}, r) != nullptr; },
       OpenKind::BindFailed, "invalid bind address '::1'"},
      {"SRT listen on a name",
       [srt_port](OpenResult& r) { return ListenSrt({"localhost", srt_port, {"127.0.0.1", 9}, 1000}, r) != nullptr; },
       OpenKind::BindFailed, "invalid bind address 'localhost'"},
      {"TCP connect bound to ::1",
       [&cancel](OpenResult& r) { return ConnectTcp({"::1", 0, {"127.0.0.1", 9}, 1000}, cancel, r) != nullptr; },
       OpenKind::BindFailed, "invalid bind address '::1'"},
      {"TCP connect empty peer",
       [&cancel](OpenResult& r) { return ConnectTcp({"", 0, {"", 9}, 1000}, cancel, r) != nullptr; }, OpenKind::Error,
       "invalid peer address '' (an IPv4 address is needed)"},
      {"TCP connect with no time",
       [&cancel](OpenResult& r) { return ConnectTcp({"", 0, {"127.0.0.1", 9}, 0}, cancel, r) != nullptr; },
       OpenKind::TimedOut, "no answer from 127.0.0.1:9 within 0 s"},
      {"SRT connect bad peer",
       [&cancel](OpenResult& r) { return ConnectSrt({"", 0, {"nowhere", 9}, 1000}, cancel, r) != nullptr; },
       OpenKind::Error, "invalid peer address 'nowhere' (an IP address is needed)"},
  };
  for (const Case& c : cases) {
    // A fresh result for each case, so that no kind or detail is left over from the one before.
    OpenResult r;
    EXPECT_FALSE(c.open(r)) << c.name;
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.detail, c.detail) << c.name;
  }
}

TEST(TcpChannelTest, FramingLimitsAndRefusals) {
  const int port = FreePort();
  OpenResult listen_result;
  // The peer port given here is 1, while the caller below connects from a port the system picks;
  // the connection is accepted all the same.
  auto listener = ListenTcp({"127.0.0.1", port, {"127.0.0.1", 1}, 2000}, listen_result);
  ASSERT_TRUE(listener) << listen_result.detail;
  std::atomic<bool> cancel{false};
  OpenResult accept_result;
  std::unique_ptr<LinkChannel> accepted;
  // Accept blocks, so it runs on its own thread while this one connects. The thread writes
  // accepted and accept_result, which may be read only after the join.
  std::thread accepting([&] { accepted = listener->Accept(2000, cancel, accept_result); });
  OpenResult connect_result;
  auto connected = ConnectTcp({"", 0, {"127.0.0.1", port}, 2000}, cancel, connect_result);
  accepting.join();
  ASSERT_TRUE(connected) << connect_result.detail;
  ASSERT_TRUE(accepted) << accept_result.detail;
  EXPECT_EQ(accepted->peer_address, connected->local_address);

  // The refused record must leave nothing in the stream: the first record received below starts
  // with 2, not 1.
  EXPECT_FALSE(connected->Send(Bytes(1473, 1).data(), 1473, false)) << "over the largest record";
  ASSERT_TRUE(connected->Send(Bytes(1472, 2).data(), 1472, false));
  ASSERT_TRUE(connected->Send(Bytes(100, 3).data(), 100, false));
  // Smaller than the 1472-byte record on purpose. Receive hands over the first 1000 bytes and
  // drops the other 472, so the next call starts at the next record and not in the middle of this
  // one.
  std::uint8_t small[1000];
  std::size_t size = 0;
  // Filled in beforehand so that the \":0\" below proves Receive clears it: over TCP no sender
  // address is given with a record.
  SocketAddress from{"x", 1};
  ASSERT_EQ(accepted->Receive(small, sizeof(small), 1000, size, from), ReceiveStatus::Ok);
  EXPECT_EQ(size, 1000U) << "cut to the buffer";
  EXPECT_EQ(small[0], 2);
  EXPECT_EQ(from.ToString(), ":0");
  ASSERT_EQ(accepted->Receive(small, sizeof(small), 1000, size, from), ReceiveStatus::Ok);
  EXPECT_EQ(size, 100U) << "the next record follows the overlong one";
  EXPECT_EQ(small[0], 3);

  // Destroying one end closes the connection, which the other end sees as Closed.
  connected.reset();
  EXPECT_EQ(accepted->Receive(small, sizeof(small), 1000, size, from), ReceiveStatus::Closed);
  // Frees the port, so that the connect below finds no listener on it.
  listener.reset();

  // Nothing listens: refused after retries within the time-out.
  const auto start = Clock::now();
  OpenResult refused;
  EXPECT_FALSE(ConnectTcp({"", 0, {"127.0.0.1", port}, 700}, cancel, refused));
  EXPECT_EQ(refused.kind, OpenKind::Refused);
  EXPECT_EQ(refused.detail,
            "connection refused by 127.0.0.1:" + std::to_string(port) + ": nothing listening, or the port is closed");
  // A refusal on loopback comes back at once, so at least 500 ms of the 700 ms allowed shows that
  // the connect kept trying.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(500));

  // Set before the call, so the result must be Cancelled although 5000 ms are allowed.
  cancel.store(true);
  OpenResult cancelled;
  EXPECT_FALSE(ConnectTcp({"", 0, {"127.0.0.1", port}, 5000}, cancel, cancelled));
  EXPECT_EQ(cancelled.kind, OpenKind::Cancelled);
  auto idle = ListenTcp({"127.0.0.1", FreePort(), {"127.0.0.1", 1}, 1000}, listen_result);
  ASSERT_TRUE(idle);
  OpenResult no_caller;
  // Cleared again so that the Accept below can end by its own time-out.
  cancel.store(false);
  EXPECT_FALSE(idle->Accept(300, cancel, no_caller));
  EXPECT_EQ(no_caller.kind, OpenKind::TimedOut);
  // The text gives whole seconds, so 300 ms reads as 0 s. It is the wait passed to Accept that
  // counts here, not the 1000 ms given to ListenTcp.
  EXPECT_EQ(no_caller.detail, "no connection arrived within 0 s");
}

TEST(SrtChannelTest, MessagesBothWays) {
  // 1316 is both the result for 0 and the upper limit: 1400 is cut to it, while the smaller 1200
  // is kept.
  EXPECT_EQ(SrtMaxRecord(0), 1316U);
  EXPECT_EQ(SrtMaxRecord(1400), 1316U);
  EXPECT_EQ(SrtMaxRecord(1200), 1200U);

  // SRT runs over UDP, so the free port is looked for with a datagram socket.
  const int port = FreePort(SOCK_DGRAM);
  OpenResult listen_result;
  auto listener = ListenSrt({"127.0.0.1", port, {"127.0.0.1", 1}, 3000}, listen_result);
  ASSERT_TRUE(listener) << listen_result.detail;
  std::atomic<bool> cancel{false};
  OpenResult accept_result;
  std::unique_ptr<LinkChannel> accepted;
  // Accept waits 5000 ms, longer than the 3000 ms the caller has to connect.
  std::thread accepting([&] { accepted = listener->Accept(5000, cancel, accept_result); });
  OpenResult connect_result;
  auto caller = ConnectSrt({"", 0, {"127.0.0.1", port}, 3000}, cancel, connect_result);
  accepting.join();
  ASSERT_TRUE(caller) << connect_result.detail;
  ASSERT_TRUE(accepted) << accept_result.detail;
  EXPECT_GT(connect_result.connect_ms, 0.0);
  EXPECT_EQ(caller->MaxRecord(), 1316U);
  EXPECT_EQ(caller->peer_address, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(accepted->peer_address, caller->local_address);
  // One byte over the limit is refused whole and not split into two messages.
  EXPECT_FALSE(caller->Send(Bytes(1317, 1).data(), 1317, false));
  ASSERT_TRUE(caller->Send(Bytes(1316, 7).data(), 1316, false));
  std::uint8_t buffer[2048];
  std::size_t size = 0;
  SocketAddress from;
  ASSERT_EQ(accepted->Receive(buffer, sizeof(buffer), 2000, size, from), ReceiveStatus::Ok);
  EXPECT_EQ(size, 1316U);
  EXPECT_EQ(buffer[0], 7);
  orvex::SrtLinkStats stats;
  // Read after the message has arrived, so at least one packet must have been counted as sent.
  EXPECT_TRUE(caller->ReadSrtStats(stats));
  EXPECT_GE(stats.packets_sent, 1);
  // Nothing else is queued, so the refused 1317-byte record did not slip through, and the
  // connection is still open.
  EXPECT_EQ(accepted->Receive(buffer, sizeof(buffer), 150, size, from), ReceiveStatus::Timeout);

  // A caller to a port where no listener answers.
  OpenResult nobody;
  // Unlike the TCP case, which ends as Refused, an SRT caller with no listener ends as TimedOut.
  EXPECT_FALSE(ConnectSrt({"", 0, {"127.0.0.1", FreePort(SOCK_DGRAM)}, 600}, cancel, nobody));
  EXPECT_EQ(nobody.kind, OpenKind::TimedOut);
  // rfind from position 0 compares only the start of the text, since the port was picked inside
  // the call and is not known here.
  EXPECT_EQ(nobody.detail.rfind("no SRT answer from 127.0.0.1:", 0), 0U) << nobody.detail;
}

}  // namespace
}  // namespace orvex::linktest
