// Raw Ethernet sockets on a veth pair between two network namespaces the test
// makes: the receive filter (untagged, behind a VLAN tag, other types refused),
// the VLAN tag put back into received frames, multicast memberships as the
// kernel lists them, and the refusal without CAP_NET_RAW.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/RawEthernetSocket.h"
#include "support/NetworkNamespace.h"

namespace {

using orvex::RawEthernetSocket;
using Mac = RawEthernetSocket::Mac;

// Both fixture sockets are opened with this EtherType, so it is the one type their filters admit;
// the tests use 0x88B5 as the refused one.
constexpr std::uint16_t kAvtp = 0x22F0;

// Builds the frame as it should appear on the wire, without a checksum or padding. The header is
// 14 bytes, or 18 with the tag, so a payload of 60 gives 74 or 78 bytes. Payload bytes run 1, 8,
// 15 and so on, modulo 256, so a shifted or cut frame does not compare equal.
std::vector<std::uint8_t> Frame(const Mac& destination, const Mac& source, bool tagged, std::uint16_t type,
                                std::size_t payload) {
  std::vector<std::uint8_t> frame(destination.begin(), destination.end());
  frame.insert(frame.end(), source.begin(), source.end());
  // The tag sits between the source address and the type, which moves the type from offset 12 to
  // 16. Its last two bytes are 3 << 13 | 2 = 0x6002.
  if (tagged) {
    // PCP 3, VLAN 2.
    frame.insert(frame.end(), {0x81, 0x00, 0x60, 0x02});
  }
  frame.push_back(static_cast<std::uint8_t>(type >> 8));
  frame.push_back(static_cast<std::uint8_t>(type));
  for (std::size_t i = 0; i < payload; ++i) frame.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  return frame;
}

// Collects standard output only. A command that cannot be started also gives an empty string, so a
// search that finds nothing means little unless the same command is seen to find something too.
std::string Output(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[512];
    while (const std::size_t n = fread(chunk, 1, sizeof(chunk), pipe)) text.append(chunk, n);
    pclose(pipe);
  }
  return text;
}

class RawEthernetSocketTest : public ::testing::Test {
 protected:
  // A socket stays in the network namespace it was created in, so each one is opened after
  // entering its side and keeps working once the thread has left.
  void SetUp() override {
    namespaces_ = std::make_unique<NetworkNamespacePair>();
    if (!namespaces_->Available()) GTEST_SKIP() << "raw Ethernet test skipped: " << namespaces_->WhyNot();
    ASSERT_TRUE(namespaces_->EnterA());
    std::string error;
    ASSERT_TRUE(a_.Open(NetworkNamespacePair::kLinkA, kAvtp, error)) << error;
    ASSERT_TRUE(namespaces_->EnterB());
    ASSERT_TRUE(b_.Open(NetworkNamespacePair::kLinkB, kAvtp, error)) << error;
    namespaces_->Leave();
  }
  // Runs even when an assertion ended SetUp between entering a namespace and leaving it, so the
  // thread does not carry that namespace into the next test.
  void TearDown() override {
    if (namespaces_) namespaces_->Leave();
  }

  // The next frame on b within a second, empty when none came.
  std::vector<std::uint8_t> ReceiveOnB(int timeout_ms = 1000, std::int64_t* stamp = nullptr) {
    std::vector<std::uint8_t> buffer(2048);
    const int n = b_.Receive(buffer.data(), buffer.size(), stamp, timeout_ms);
    // A time-out (0) and an error (-1) both become an empty vector; tests that must tell them
    // apart call Receive directly.
    buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buffer;
  }

  // Declared before the sockets and so destroyed after them: both are closed before the namespace
  // pair goes.
  std::unique_ptr<NetworkNamespacePair> namespaces_;
  RawEthernetSocket a_;
  RawEthernetSocket b_;
};

TEST_F(RawEthernetSocketTest, FramesOfTheTypeCrossUntaggedAndTaggedWithTheTagKept) {
  EXPECT_NE(a_.mac(), Mac{});
  EXPECT_NE(a_.mac(), b_.mac());
  EXPECT_EQ(a_.timestamping_mode(), "user space");
  // The refused request must leave the reported mode as it was.
  EXPECT_FALSE(a_.EnableTimestamping(true));
  EXPECT_EQ(a_.timestamping_mode(), "user space");

  struct Case {
    const char* name;
    bool tagged;
    std::uint16_t type;
    bool admitted;
  };
  const Case cases[] = {
      {"untagged AVTP", false, kAvtp, true},
      {"tagged AVTP", true, kAvtp, true},
      {"untagged other type", false, 0x88B5, false},
      {"tagged other type", true, 0x88B5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> frame = Frame(b_.mac(), a_.mac(), c.tagged, c.type, 60);
    // Read before the send and from the real-time clock, so the receive stamp can be neither
    // earlier than this nor, on a working link, seconds later.
    const std::int64_t before = RawEthernetSocket::RealtimeNanoseconds();
    ASSERT_TRUE(a_.Send(frame.data(), frame.size())) << a_.last_error();
    // A marker behind every case proves a refused frame was refused, not late.
    const std::vector<std::uint8_t> marker = Frame(b_.mac(), a_.mac(), false, kAvtp, 50);
    ASSERT_TRUE(a_.Send(marker.data(), marker.size()));
    std::int64_t stamp = 0;
    std::vector<std::uint8_t> first = ReceiveOnB(2000, &stamp);
    // An admitted frame arrives first and the marker needs a second receive. For a refused one the
    // first receive already returns the marker, whose 64 bytes cannot be confused with the 74 or
    // 78 of the case's frame.
    if (c.admitted) {
      EXPECT_EQ(first, frame);
      EXPECT_GE(stamp, before);
      EXPECT_LT(stamp - before, 5'000'000'000);
      first = ReceiveOnB();
    }
    EXPECT_EQ(first, marker);
  }
  // With a time-out of 0 this only looks at what is queued: no frame was delivered twice.
  EXPECT_TRUE(ReceiveOnB(0).empty());
}

TEST_F(RawEthernetSocketTest, OwnTransmissionsAreNotReceivedAndLongFramesAreCut) {
  // Addressed to the other end, where it stays queued until a_ reads it further down; here it only
  // must not come back to its sender.
  const std::vector<std::uint8_t> own = Frame(a_.mac(), b_.mac(), false, kAvtp, 40);
  ASSERT_TRUE(b_.Send(own.data(), own.size()));
  EXPECT_TRUE(ReceiveOnB(50).empty());

  const std::vector<std::uint8_t> frame = Frame(b_.mac(), a_.mac(), true, kAvtp, 200);
  ASSERT_TRUE(a_.Send(frame.data(), frame.size()));
  // Twenty bytes hold the 18-byte tagged header and two payload bytes. Receive returns the bytes
  // stored, not the frame's full 218, and the tag must be in place in the cut frame too.
  std::array<std::uint8_t, 20> small{};
  ASSERT_EQ(b_.Receive(small.data(), small.size(), nullptr, 2000), 20);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), frame.begin()));

  std::vector<std::uint8_t> buffer(64);
  std::vector<std::uint8_t> at_a(64);
  EXPECT_EQ(a_.Receive(at_a.data(), at_a.size(), nullptr, 1000), static_cast<int>(own.size()));
  at_a.resize(own.size());
  EXPECT_EQ(at_a, own);

  // A negative time-out waits for the frame that comes later.
  const std::vector<std::uint8_t> later = Frame(b_.mac(), a_.mac(), false, kAvtp, 30);
  // The delay lets the receive below start waiting first. The thread uses locals by reference, so
  // it is joined before they go out of scope.
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(a_.Send(later.data(), later.size()));
  });
  EXPECT_EQ(ReceiveOnB(-1), later);
  sender.join();

  b_.Close();
  EXPECT_FALSE(b_.IsOpen());
  // A closed socket gives -1, unlike the 0 of a time-out.
  EXPECT_EQ(b_.Receive(buffer.data(), buffer.size(), nullptr, 0), -1);
  EXPECT_FALSE(b_.Send(frame.data(), frame.size()));
  b_.Close();  // idempotent
}

TEST_F(RawEthernetSocketTest, MulticastMembershipsAreJoinedLeftAndEndWithTheSocket) {
  const Mac group{0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E};
  const std::string listing = "ip -n " + namespaces_->NameB() + " maddr show dev " + NetworkNamespacePair::kLinkB;
  // Shows the group is not there beforehand, so finding it later is due to AddMulticast.
  EXPECT_EQ(Output(listing).find("01:80:c2:00:00:0e"), std::string::npos);
  ASSERT_TRUE(b_.AddMulticast(group)) << b_.last_error();
  EXPECT_NE(Output(listing).find("01:80:c2:00:00:0e"), std::string::npos);

  const std::vector<std::uint8_t> frame = Frame(group, a_.mac(), false, kAvtp, 46);
  ASSERT_TRUE(a_.Send(frame.data(), frame.size()));
  EXPECT_EQ(ReceiveOnB(), frame);

  EXPECT_TRUE(b_.DropMulticast(group));
  EXPECT_EQ(Output(listing).find("01:80:c2:00:00:0e"), std::string::npos);
  // Joined again so that Close has a membership to end; the kernel drops a packet socket's
  // memberships with the socket.
  ASSERT_TRUE(b_.AddMulticast(group));
  b_.Close();
  EXPECT_EQ(Output(listing).find("01:80:c2:00:00:0e"), std::string::npos);
  EXPECT_FALSE(b_.AddMulticast(group));
  EXPECT_NE(b_.last_error().find("PACKET_ADD_MEMBERSHIP: "), std::string::npos);
}

// A socket opened while its interface is down (a participant made again on
// an interface made again, before it is up) holds no error of that time: once
// the link is up its first frame goes and its first receive waits for one.
// CheckLink tells the link as it is.
TEST_F(RawEthernetSocketTest, ASocketOpenedWhileItsInterfaceIsDownWorksOnceItIsUp) {
  const std::string link = "ip -n " + namespaces_->NameB() + " link set " + NetworkNamespacePair::kLinkB;
  ASSERT_EQ(std::system((link + " down").c_str()), 0);
  ASSERT_TRUE(namespaces_->EnterB());
  RawEthernetSocket opened_down;
  std::string error;
  const bool opened = opened_down.Open(NetworkNamespacePair::kLinkB, kAvtp, error);
  // The result is kept and asserted only after leaving, so the rest of the test runs outside the
  // namespace.
  namespaces_->Leave();
  ASSERT_TRUE(opened) << error;
  EXPECT_EQ(opened_down.CheckLink().problem, "interface 'orvB' is down");
  // A link that is down still exists: it is reported as a problem but not as gone.
  EXPECT_FALSE(opened_down.CheckLink().gone);
  ASSERT_EQ(std::system((link + " up").c_str()), 0);
  const auto up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The link may take a moment to come up, so its state is polled for at most five seconds; the
  // check after the loop reports a link that never did.
  while (!opened_down.CheckLink().problem.empty() && std::chrono::steady_clock::now() < up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(opened_down.CheckLink().problem, "");

  std::vector<std::uint8_t> buffer(2048);
  // Linux leaves ENETDOWN pending on a packet socket bound to a down interface. Were it still
  // there, this would return -1 instead of 0 for no frame.
  EXPECT_EQ(opened_down.Receive(buffer.data(), buffer.size(), nullptr, 0), 0) << opened_down.last_error();
  const std::vector<std::uint8_t> frame = Frame(a_.mac(), opened_down.mac(), false, kAvtp, 46);
  EXPECT_TRUE(opened_down.Send(frame.data(), frame.size())) << opened_down.last_error();
  std::vector<std::uint8_t> at_a(2048);
  EXPECT_EQ(a_.Receive(at_a.data(), at_a.size(), nullptr, 2000), static_cast<int>(frame.size()));
}

TEST_F(RawEthernetSocketTest, InterfacesAreListedWithTheirAddressesAndUnknownOnesRefused) {
  // Listing, lookup and opening all act on the calling thread's namespace, so they run together
  // here and are judged after leaving.
  ASSERT_TRUE(namespaces_->EnterB());
  const std::vector<orvex::RawInterfaceInfo> interfaces = RawEthernetSocket::ListInterfaces();
  Mac mac{};
  const bool found = RawEthernetSocket::LookupMac(NetworkNamespacePair::kLinkB, mac);
  RawEthernetSocket other;
  std::string error;
  const bool opened = other.Open("orvNoSuchLink", kAvtp, error);
  namespaces_->Leave();

  ASSERT_EQ(interfaces.size(), 1u);  // lo is left out
  EXPECT_EQ(interfaces[0].name, NetworkNamespacePair::kLinkB);
  EXPECT_EQ(interfaces[0].mac, b_.mac());
  EXPECT_TRUE(found);
  EXPECT_EQ(mac, b_.mac());
  EXPECT_FALSE(opened);
  EXPECT_EQ(error, "interface 'orvNoSuchLink' not found or has no Ethernet address");
  EXPECT_EQ(other.last_error(), error);
  EXPECT_FALSE(other.IsOpen());
}

// A child without root's capabilities cannot open raw sockets and says why.
TEST(RawEthernetSocketSupport, NeedsCapNetRaw) {
  if (geteuid() != 0) {
    std::string reason;
    EXPECT_FALSE(RawEthernetSocket::Supported(&reason));
    EXPECT_EQ(reason, "raw Ethernet needs root or CAP_NET_RAW");
    return;
  }
  EXPECT_TRUE(RawEthernetSocket::Supported(nullptr));
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // Giving up root cannot be undone in the process, so a child does it and reports through the
  // pipe.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    // Stays as the report if either identity change fails, since the condition below then stops
    // before Supported can replace it.
    std::string reason = "setuid failed";
    // The group goes first, because after setuid the process may no longer change it. Leaving user
    // 0 also clears the effective capabilities, CAP_NET_RAW among them.
    if (setgid(65534) == 0 && setuid(65534) == 0 && RawEthernetSocket::Supported(&reason)) reason = "supported";
    (void)!write(pipe_fds[1], reason.data(), reason.size());
    // Ends the child without running the test program's exit handlers or flushing its copied
    // output buffers.
    _exit(0);
  }
  // The parent's own write end must be closed, or the read loop would never see end of file.
  close(pipe_fds[1]);
  std::string reason;
  char chunk[256];
  ssize_t n = 0;
  while ((n = read(pipe_fds[0], chunk, sizeof(chunk))) > 0) reason.append(chunk, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(reason, "raw Ethernet needs root or CAP_NET_RAW");
}

}  // namespace
