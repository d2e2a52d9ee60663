/*
 * Sends real datagrams through the UDP sender and checks what arrives, what it marks and what
 * status it reports. Most tests bind a probe on loopback first, build a sender aimed at the
 * probe's port, send one packet and read back the marking byte of the datagram. Others pass a
 * lookup function or a resolver to the sender's constructor, so that failed and slow name lookups
 * can be played out without a name server. The network policy is shared by the whole process, so a
 * test that changes it has to put it back. The last two tests send between two network namespaces
 * and compare destination settings without sending.
 */
#include "OutputTransport/UdpOutputTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/CapturingLogSink.h"
#include "support/NamespaceHub.h"
#include "support/UdpTestSupport.h"
#include "config/HostResolver.h"
#include "common/NetworkPolicy.h"

namespace {

using udp_test::Destination;
using udp_test::FreePort;
using udp_test::Packet;

// A plain receiving socket that reports each datagram's TOS / traffic class.
class MarkingProbe {
 public:
  // Binds to loopback with port 0, so the system picks a free port, which is read back for port().
  // The socket is bound once the constructor returns, so datagrams sent before NextTos is called
  // wait in its receive queue.
  explicit MarkingProbe(int family) : family_(family), fd_(socket(family, SOCK_DGRAM, 0)) {
    const int on = 1;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
      // Without this option the system attaches no marking to a received datagram, and NextTos
      // would return -2.
      setsockopt(fd_, IPPROTO_IP, IP_RECVTOS, &on, sizeof(on));
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    } else {
      setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof(on));
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      address->sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    }
    bind(fd_, reinterpret_cast<sockaddr*>(&storage), length);
    // The length goes in as the size of the buffer and comes back as the size of the address, so
    // it must still hold the size set for the family above.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
    port_ = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
                              : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  }
  ~MarkingProbe() { close(fd_); }
  int port() const { return port_; }
  int fd() const { return fd_; }

  // The TOS byte of the next datagram, -1 when none arrives within 2 s.
  int NextTos(sockaddr_storage* sender = nullptr) {
    pollfd wait{fd_, POLLIN, 0};
    // Both a timeout (0) and a poll error (-1) end here, so the recvmsg below does not block on an
    // empty queue.
    if (poll(&wait, 1, 2000) != 1) return -1;
    std::uint8_t data[2048];
    // The CMSG macros read headers in place, so the byte buffer needs the alignment of a cmsghdr.
    alignas(cmsghdr) std::uint8_t control[128];
    sockaddr_storage from{};
    iovec io{data, sizeof(data)};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    if (recvmsg(fd_, &message, 0) < 0) return -1;
    if (sender) *sender = from;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      // IPv4 delivers the TOS as a single byte, while IPv6 delivers the traffic class as an int,
      // which is why the two branches read different widths.
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) return *CMSG_DATA(c);
      if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
        int tclass = 0;
        std::memcpy(&tclass, CMSG_DATA(c), sizeof(tclass));
        return tclass;
      }
    }
    // A datagram came but carried no marking. This differs from -1, so a failed comparison tells a
    // missing marking from a missing datagram.
    return -2;
  }

 private:
  int family_;
  int fd_;
  int port_ = 0;
};

// A failed assertion here ends only this helper and marks the test as failed; the calling test
// runs on to its next line.
void SendOne(UdpOutputTransport& sender) {
  const auto packet = Packet(1, 0);
  ASSERT_TRUE(sender.SendAudio(packet.data(), packet.size(), 1234, 5));
}

class UdpOutputTransportTest : public ::testing::Test {
 protected:
  // The policy is a process-wide singleton, so a test that switches it would otherwise change the
  // ones that run after it.
  void TearDown() override { orvex::NetworkPolicy::Instance().Initialize(false, orvex::AddressFamilyPreference::Auto); }
};

TEST_F(UdpOutputTransportTest, DscpMarkingIsVisibleOnEveryDatagram) {
  struct Case {
    std::uint8_t dscp;
    // DSCP fills the upper six bits of the byte, so 46 becomes 46 * 4 = 184 and 34 becomes 136.
    // The last case, 110, does not fit in six bits; its low six bits are 46, so 184 is expected
    // again.
    int tos;
  } cases[] = {{46, 184}, {34, 136}, {0, 0}, {64 + 46, 184}};
  for (const Case& c : cases) {
    MarkingProbe probe(AF_INET);
    UdpOutputTransport sender({Destination("127.0.0.1", probe.port())}, 8, c.dscp);
    SendOne(sender);
    EXPECT_EQ(probe.NextTos(), c.tos) << "dscp " << int(c.dscp);
  }
  // The policy has to be switched before the sender to ::1 is built. TearDown puts it back.
  orvex::NetworkPolicy::Instance().Initialize(true, orvex::AddressFamilyPreference::Auto);
  MarkingProbe probe(AF_INET6);
  UdpOutputTransport sender({Destination("::1", probe.port())}, 8, 46);
  ASSERT_TRUE(sender.IsReady());
  SendOne(sender);
  EXPECT_EQ(probe.NextTos(), 184);
}

TEST_F(UdpOutputTransportTest, UnresolvedDestinationFailsAloneAndOthersKeepSending) {
  MarkingProbe probe(AF_INET);
  // Finds nothing for any host. The working destination becomes ready all the same, so a literal
  // address does not depend on this lookup.
  const auto no_answer = [](const std::string&, int) { return std::vector<orvex::IpAddr>{}; };
  const RemoteAddressConfig missing = Destination("no-such-host.invalid", 5004);
  const RemoteAddressConfig working = Destination("127.0.0.1", probe.port());
  UdpOutputTransport sender({missing, working}, 8, 46, no_answer);
  ASSERT_TRUE(sender.IsReady());
  // Only the destination that resolved is named in the description; with none left it is "UDP[]",
  // as checked below.
  EXPECT_EQ(sender.GetDescription(), "UDP[127.0.0.1:" + std::to_string(probe.port()) + "]");

  const orvex::ConnectionLiveStatus failed = sender.GetLiveStatus(missing);
  EXPECT_EQ(failed.status, orvex::kStatusError);
  EXPECT_EQ(failed.errors, std::vector<orvex::ConnectionError>{orvex::ConnectionError::AddressUnresolved});
  EXPECT_EQ(failed.last_error, "could not resolve address no-such-host.invalid");

  SendOne(sender);
  EXPECT_EQ(probe.NextTos(), 184);
  const orvex::ConnectionLiveStatus ok = sender.GetLiveStatus(working);
  EXPECT_EQ(ok.status, orvex::kStatusReady);
  EXPECT_TRUE(ok.connected);
  EXPECT_EQ(ok.packets_sent, 1u);
  EXPECT_EQ(ok.bytes_sent, 300u);
  EXPECT_GT(ok.last_packet_sent_unix_ms, 0);
  EXPECT_FALSE(ok.multicast);
  EXPECT_TRUE(ok.last_error.empty());
  // A destination this sender was not built with gives "not running" rather than an error.
  EXPECT_EQ(sender.GetLiveStatus(Destination("127.0.0.1", 1)).status, orvex::kStatusNotRunning);

  UdpOutputTransport only_missing({missing}, 8, 46, no_answer);
  EXPECT_FALSE(only_missing.IsReady());
  const auto packet = Packet(1, 0);
  EXPECT_FALSE(only_missing.SendAudio(packet.data(), packet.size(), 0, 0));
  EXPECT_EQ(only_missing.GetDescription(), "UDP[]");
  // The qualified name bypasses virtual dispatch and runs the interface's own default, not the UDP
  // sender's override.
  const orvex::ConnectionLiveStatus default_status = only_missing.IOutputTransport::GetLiveStatus(missing);
  EXPECT_EQ(default_status.status, orvex::kStatusNotRunning);
  EXPECT_FALSE(default_status.connected);
}

TEST_F(UdpOutputTransportTest, HostNamesResolveInTheBackgroundNeverOnTheBuildingThread) {
  // These three are declared before the resolver because its lookup holds references to them;
  // locals are destroyed in reverse order, so they outlive it.
  std::mutex mutex;
  std::condition_variable cv;
  bool answer = false;
  // "media-host" answers once let; "gone-host" answers at once, with nothing.
  orvex::HostResolver resolver(
      [&](const std::string& host, int) {
        if (host == "gone-host") return std::vector<orvex::IpAddr>{};
        std::unique_lock<std::mutex> lock(mutex);
        // Blocks until the test sets the flag further down. If the sender's constructor ran this
        // lookup on its own thread, it would never return, since that same thread sets the flag
        // later.
        cv.wait(lock, [&] { return answer; });
        return std::vector<orvex::IpAddr>{*orvex::IpAddr::parse("127.0.0.1")};
      },
      std::chrono::hours(1));
  MarkingProbe probe(AF_INET);
  const RemoteAddressConfig named = Destination("media-host", probe.port());
  const auto start = std::chrono::steady_clock::now();
  UdpOutputTransport first({named}, 8, 46, resolver);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_FALSE(first.IsReady());
  // Not answered yet is no error: the sender is still starting.
  const orvex::ConnectionLiveStatus resolving = first.GetLiveStatus(named);
  EXPECT_EQ(resolving.status, orvex::kStatusConnecting);
  EXPECT_TRUE(resolving.errors.empty());
  EXPECT_TRUE(resolving.last_error.empty());
  // The pending lookup shows up only here; the destination's own last_error stays empty while it
  // is connecting.
  EXPECT_EQ(first.GetLastError(), "looking up media-host") << "for the owner's rebuild";
  {
    std::lock_guard<std::mutex> lock(mutex);
    answer = true;
  }
  cv.notify_all();
  // Waits for the released lookup, so the answer is known before the next sender is built. Without
  // this the rebuilt sender could still find the lookup pending.
  ASSERT_FALSE(resolver.Resolve("media-host", AF_INET, std::chrono::seconds(2)).empty());
  // The rebuild after the answer arrived finds it in the cache.
  UdpOutputTransport rebuilt({named}, 8, 46, resolver);
  ASSERT_TRUE(rebuilt.IsReady());
  SendOne(rebuilt);
  EXPECT_EQ(probe.NextTos(), 184);

  // A name the lookup answered with no address does not resolve.
  const RemoteAddressConfig gone = Destination("gone-host", probe.port());
  // Built before the first answer, the sender would report "connecting", as the first one did,
  // instead of the error expected here.
  resolver.AwaitFirstAnswer("gone-host", std::chrono::seconds(2));
  UdpOutputTransport refused({gone}, 8, 46, resolver);
  EXPECT_FALSE(refused.IsReady());
  const orvex::ConnectionLiveStatus unresolved = refused.GetLiveStatus(gone);
  EXPECT_EQ(unresolved.status, orvex::kStatusError);
  EXPECT_EQ(unresolved.errors, std::vector<orvex::ConnectionError>{orvex::ConnectionError::AddressUnresolved});
  EXPECT_EQ(refused.GetLastError(), "could not resolve address gone-host");
}

TEST_F(UdpOutputTransportTest, BindingToAnInterfaceThatIsNotHereFails) {
  const RemoteAddressConfig destination = Destination("127.0.0.1", 5004, "192.0.2.201");
  UdpOutputTransport sender({destination}, 8, 46);
  EXPECT_FALSE(sender.IsReady());
  const orvex::ConnectionLiveStatus status = sender.GetLiveStatus(destination);
  EXPECT_EQ(status.status, orvex::kStatusError);
  EXPECT_TRUE(status.HasError(orvex::ConnectionError::InterfaceNotFound));
  EXPECT_EQ(status.last_error, "could not bind to 192.0.2.201 (192.0.2.201)");
}

// Also when the sending socket's number is past 1024 (the engine raises its
// descriptor limit, so a busy engine hands out such numbers).
TEST_F(UdpOutputTransportTest, ResponsesOnTheSendingSocketAreRelayed) {
  // 1024 is the size of select's descriptor set. The first round runs with ordinary low numbers,
  // the second with 1100 descriptors held open.
  for (const int held_descriptors : {0, 1100}) {
    SCOPED_TRACE(held_descriptors);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < static_cast<rlim_t>(held_descriptors + 100)) {
      // A process may raise its soft limit up to the hard limit without privileges. The extra 100
      // leaves room for the test's own sockets, so the second round needs 1200; if the hard limit
      // is lower, the test is skipped.
      limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, held_descriptors + 100);
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
      if (limit.rlim_cur < static_cast<rlim_t>(held_descriptors + 100)) GTEST_SKIP() << "descriptor limit too low";
    }
    std::vector<int> held;
    // The system hands out the lowest free number, so filling the low ones pushes the sockets
    // opened below past 1024.
    for (int i = 0; i < held_descriptors; ++i) held.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    MarkingProbe peer(AF_INET);
    MarkingProbe relay_target(AF_INET);
    UdpOutputTransport sender({Destination("127.0.0.1", peer.port())}, 8, 46);
    sender.StartListeningForResponses("127.0.0.1", relay_target.port());
    SendOne(sender);
    sockaddr_storage from{};
    // Takes the source address of the packet, which is that of the sending socket; the replies
    // below are addressed to it.
    ASSERT_EQ(peer.NextTos(&from), 184);
    const char reply[] = "reply";
    ASSERT_EQ(sendto(peer.fd(), reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&from), sizeof(sockaddr_in)),
              static_cast<ssize_t>(sizeof(reply)));
    EXPECT_EQ(relay_target.NextTos(), 184);  // relayed from the marked sending socket
    // A response from another address than the destination is relayed too.
    MarkingProbe stranger(AF_INET);
    // The stranger shares the loopback address but has another port. A connected UDP socket
    // accepts datagrams only from its peer, so this fails if the sending socket stays connected
    // while it listens for responses.
    ASSERT_EQ(sendto(stranger.fd(), reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&from), sizeof(sockaddr_in)),
              static_cast<ssize_t>(sizeof(reply)));
    EXPECT_EQ(relay_target.NextTos(), 184);
    SendOne(sender);  // and sending goes on
    EXPECT_EQ(peer.NextTos(), 184);
    for (const int fd : held) close(fd);
  }
}

// A group or the any-address answers nothing, and what went to it would come
// back to its receivers (this core's own among them): no relay starts.
TEST_F(UdpOutputTransportTest, AnswersAreNeverRelayedToAGroupOrTheAnyAddress) {
  for (const char* target : {"239.69.20.1", "0.0.0.0"}) {
    SCOPED_TRACE(target);
    // Set up before the sender, so that it sees what the call below logs.
    orvex::testing::CapturingLogSink log;
    MarkingProbe peer(AF_INET);
    UdpOutputTransport sender({Destination("127.0.0.1", peer.port())}, 8, 46);
    sender.StartListeningForResponses(target, 5004);
    EXPECT_TRUE(log.has(orvex::log::LogSeverity::kError, "Responses are not relayed to"));
    EXPECT_FALSE(log.any("Started listen thread"));
  }
}

// Unicast sockets are connected to their destination (no route lookup per
// packet). The port-unreachable answers of a receiver that is not listening
// yet then come back as errors of later sends; they must neither fail those
// sends nor count as send errors, as with an unconnected socket.
TEST_F(UdpOutputTransportTest, AReceiverThatIsNotListeningYetCostsNoErrorsAndIsHeardOnceItListens) {
  const int port = FreePort();
  const RemoteAddressConfig destination = Destination("127.0.0.1", port);
  UdpOutputTransport sender({destination}, 8, 46);
  ASSERT_TRUE(sender.IsReady());
  // One send would not show the problem: the unreachable answer to a packet is held on the
  // connected socket and handed to a later call, so it takes several in a row.
  for (int i = 0; i < 20; ++i) SendOne(sender);
  const orvex::ConnectionLiveStatus status = sender.GetLiveStatus(destination);
  // Packets count as sent once handed to the system, even though nobody received these.
  EXPECT_EQ(status.packets_sent, 20u);
  EXPECT_EQ(status.send_errors, 0u);
  EXPECT_EQ(status.packets_dropped, 0u);

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The same sender is used, without a rebuild. An error from the earlier sends may still be
  // pending on its socket, and this single packet has to get through regardless.
  SendOne(sender);
  pollfd wait{fd, POLLIN, 0};
  EXPECT_EQ(poll(&wait, 1, 2000), 1);
  close(fd);
}

// Two hosts on one link whose interface has only link-local IPv6: a
// link-local destination through it is judged reachable and is sent to from
// the interface's link-local address, the destination scoped to it; a
// routable destination through it is still refused, as there is no routable
// source to send from.
TEST(UdpOutputTransportLinkLocal, ALinkLocalDestinationIsSentToFromTheInterfacesLinkLocalAddress) {
  NamespaceHub hub(2);
  if (!hub.Available()) GTEST_SKIP() << hub.WhyNot();
  for (int i = 0; i < 2; ++i) {
    // Only a fixed link-local address, usable at once (no duplicate detection).
    const std::string ns = "ip -n " + hub.Name(i) + " -6 addr ";
    // Removes the link-local addresses the kernel assigned by itself, so that the fixed one below
    // is the only possible source.
    ASSERT_EQ(std::system((ns + "flush dev eth0 scope link >/dev/null 2>&1").c_str()), 0);
    // The index completes the address: namespace 0 gets fe80::10 and namespace 1 gets fe80::11.
    ASSERT_EQ(std::system((ns + "add fe80::1" + std::to_string(i) + "/64 dev eth0 nodad").c_str()), 0);
  }
  const int port = FreePort(AF_INET6);
  int receiver = -1;
  // Entering a network namespace affects only the calling thread, so a short-lived thread does it
  // and the test's own thread stays where it was. The socket keeps the namespace it was created
  // in, so the descriptor can be read from outside later.
  std::thread([&] {
    if (!hub.Enter(1)) return;
    receiver = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (bind(receiver, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      close(receiver);
      receiver = -1;
    }
  }).join();
  // Still -1 if the namespace could not be entered or the bind failed.
  ASSERT_GE(receiver, 0);
  // Written by the thread below and compared only after join, so no lock is needed. Assertions are
  // left to the test's thread, where they can end the test.
  std::string judged_link_local, judged_routable;
  bool sent = false;
  std::thread([&] {
    if (!hub.Enter(0)) return;
    orvex::NetworkPolicy::Instance().Update(true, orvex::AddressFamilyPreference::Auto);
    judged_link_local = Destination("fe80::11", port, "eth0").destination_error(true);
    judged_routable = Destination("2001:db8::11", port, "eth0").destination_error(true);
    UdpOutputTransport sender({Destination("fe80::11", port, "eth0")}, 8, 46);
    const auto packet = Packet(1, 0);
    sent = sender.SendAudio(packet.data(), packet.size(), 0, 0);
  }).join();
  // This test does not use the fixture, so nothing else would restore the policy, which the thread
  // changed for the whole process.
  orvex::NetworkPolicy::Instance().Update(false, orvex::AddressFamilyPreference::Auto);
  // An empty string means the destination was accepted.
  EXPECT_EQ(judged_link_local, "");
  EXPECT_EQ(judged_routable, "destination_interface_address 'eth0' has no routable IPv6 address here to send from");
  EXPECT_TRUE(sent);
  pollfd wait{receiver, POLLIN, 0};
  ASSERT_EQ(poll(&wait, 1, 5000), 1) << "nothing arrived on the other host";
  sockaddr_in6 from{};
  socklen_t from_length = sizeof from;
  std::uint8_t buffer[2048];
  EXPECT_GT(recvfrom(receiver, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length), 0);
  close(receiver);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &from.sin6_addr, text, sizeof text);
  // fe80::10 is the address given to namespace 0, the sending side.
  EXPECT_EQ(std::string(text), "fe80::10");
}

TEST(RemoteAddressConfigTest, SameEndpointComparesWhatIdentifiesTheDestination) {
  RemoteAddressConfig a = Destination("192.0.2.10", 5004, "eth0");
  RemoteAddressConfig b = a;
  // Latency and the clock identity flag change how a destination is served, not which one it is,
  // so both may differ.
  b.srt_settings.latency_ms = 500;
  b.send_clock_identity = true;
  EXPECT_TRUE(a.SameEndpoint(b));
  // Each variant below starts from a fresh copy of a and changes one field, so a failure points at
  // that field.
  RemoteAddressConfig by_name = a;
  by_name.ip_address = "media-host";
  EXPECT_FALSE(a.SameEndpoint(by_name));
  RemoteAddressConfig secured = a;
  secured.security.method = 1;
  EXPECT_FALSE(a.SameEndpoint(secured));
  RemoteAddressConfig avb = a;
  avb.avb_settings.stream_id = 7;
  EXPECT_FALSE(a.SameEndpoint(avb));
  RemoteAddressConfig tcp = a;
  tcp.transport_protocol = 2;
  EXPECT_FALSE(a.SameEndpoint(tcp));
}

}  // namespace
