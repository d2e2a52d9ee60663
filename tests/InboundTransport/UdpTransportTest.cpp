// The UDP receiver and sender against each other on real loopback sockets.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "support/FakeReceiveStream.h"
#include "InboundTransport/UdpInboundTransport.h"
#include "support/UdpTestSupport.h"
#include "OutputTransport/UdpOutputTransport.h"
#include "common/SourceClockIdentity.h"
#include "common/NetworkPolicy.h"
#include "net/TcpFramer.h"

namespace {

using udp_test::Destination;
using udp_test::FreePort;
using udp_test::Packet;
using udp_test::V4;
using udp_test::V6;

class UdpTransportTest : public ::testing::Test {
 protected:
  // The policy outlives a test. Were IPv6 left on by the IPv6 test, the join test that expects a
  // receiver without an IPv6 socket could fail, depending on the order they run in.
  void TearDown() override { orvex::NetworkPolicy::Instance().Initialize(false, orvex::AddressFamilyPreference::Auto); }

  // The id ends up in byte 1 of each packet, which tells the senders apart on arrival. The default
  // of 300 bytes is what the byte counts are worked out from. A failed send ends this helper, not
  // the calling test.
  void Send(UdpOutputTransport& sender, std::uint8_t id, int count, std::size_t size = 300) {
    for (int i = 0; i < count; ++i) {
      const auto packet = Packet(id, static_cast<std::uint32_t>(i), size);
      ASSERT_TRUE(sender.SendAudio(packet.data(), packet.size(), 0, 0));
    }
  }
};

TEST_F(UdpTransportTest, UnicastSendersReachTheirOwnStreamsAndStrangersAreCounted) {
  const int port = FreePort();
  UdpInboundTransport receiver;
  ASSERT_TRUE(receiver.StartListening(port, "", 0));
  EXPECT_EQ(receiver.GetDescription(), "UDP port " + std::to_string(port));
  EXPECT_EQ(receiver.GetTransportProtocol(), 1);
  auto first = std::make_shared<FakeReceiveStream>();
  auto second = std::make_shared<FakeReceiveStream>();
  const StreamKey first_key = StreamKey::Ipv4(V4("127.0.0.1"), port);
  const StreamKey second_key = StreamKey::Ipv4(V4("127.0.0.2"), port);
  receiver.RegisterStream(first_key, first);
  receiver.RegisterStream(second_key, second);

  // The third argument fixes the source address the datagrams leave with, and so the key they
  // match.
  UdpOutputTransport from_first({Destination("127.0.0.1", port, "127.0.0.1")}, 8, 46);
  UdpOutputTransport from_second({Destination("127.0.0.1", port, "127.0.0.2")}, 8, 46);
  UdpOutputTransport stranger({Destination("127.0.0.1", port, "127.0.0.3")}, 8, 46);
  ASSERT_TRUE(from_first.IsReady() && from_second.IsReady() && stranger.IsReady());

  // The stranger goes first, so its five datagrams are ahead of the ones waited for and are
  // counted by the time the status is read.
  Send(stranger, 3, 5);
  Send(from_second, 2, 20);
  Send(from_first, 1, 20);
  ASSERT_TRUE(first->WaitForPackets(20));
  ASSERT_TRUE(second->WaitForPackets(20));
  for (const auto& packet : first->packets()) EXPECT_EQ(packet[1], 1);
  for (const auto& packet : second->packets()) EXPECT_EQ(packet[1], 2);

  const orvex::ConnectionLiveStatus status = receiver.GetLiveStatus(second_key);
  EXPECT_EQ(status.status, orvex::kStatusReady);
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.packets_received, 20u);
  EXPECT_EQ(status.bytes_received, 20u * 300u);
  // Unmatched datagrams belong to no key, so they are counted for the port and shown through a
  // registered key: the stranger's 5 appear here although second_key received none of them.
  EXPECT_EQ(status.unmatched_packets, 5u);
  EXPECT_EQ(status.streams_sharing_port, 2u);
  EXPECT_FALSE(status.multicast);
  EXPECT_GT(status.last_packet_received_unix_ms, 0);
  ASSERT_EQ(status.peers.size(), 1u);
  EXPECT_EQ(status.peers[0].address, "127.0.0.2");
  EXPECT_GT(status.peers[0].port, 0);
  EXPECT_EQ(status.peers[0].packets_received, 20u);

  // Re-registering replaces the stream and starts its counters afresh; an
  // unregistered key counts as unmatched.
  auto replacement = std::make_shared<FakeReceiveStream>();
  receiver.RegisterStream(second_key, replacement);
  EXPECT_EQ(receiver.GetLiveStatus(second_key).packets_received, 0u);
  receiver.UnregisterStream(first_key);
  EXPECT_EQ(receiver.GetRegisteredStreamCount(), 1u);
  // The datagrams that must not be delivered go first, and the one from the registered sender ends
  // the wait. When it arrives, the three before it have had their chance to reach the old stream.
  Send(from_first, 1, 3);
  Send(from_second, 2, 1);
  ASSERT_TRUE(replacement->WaitForPackets(1));
  EXPECT_EQ(first->packet_count(), 20u);
  // 5 from the stranger and 3 from the sender no longer registered make 8. The port's count runs
  // on through the re-registration, while the stream's own counters went back to 0.
  EXPECT_EQ(receiver.GetLiveStatus(second_key).unmatched_packets, 8u);
}

TEST_F(UdpTransportTest, LargestValidDatagramsArriveWholeAndOversizedOrEmptyOnesAreNotDelivered) {
  const int port = FreePort();
  UdpInboundTransport receiver;
  ASSERT_TRUE(receiver.StartListening(port, "", 0));
  auto stream = std::make_shared<FakeReceiveStream>();
  const StreamKey key = StreamKey::Ipv4(V4("127.0.0.1"), port);
  receiver.RegisterStream(key, stream);
  UdpOutputTransport sender({Destination("127.0.0.1", port)}, 8, 46);

  // 16 channels of L24 at 1 ms (48 samples): 12 + 16 * 48 * 3 = 2316 bytes; sealed +28.
  const std::size_t sizes[] = {2316, 2344, 8972, UdpInboundTransport::kMaxDatagramBytes};
  // One datagram for each size, the last exactly at the limit, which must still be delivered
  // whole.
  for (std::size_t size : sizes) Send(sender, 1, 1, size);
  // One byte over the limit, then far over it. Both leave the sender without error; it is the
  // receiver that discards them.
  Send(sender, 1, 1, UdpInboundTransport::kMaxDatagramBytes + 1);
  Send(sender, 1, 1, 60000);
  ASSERT_TRUE(sender.SendAudio(nullptr, 0, 0, 0));  // an empty datagram: nothing
  Send(sender, 1, 1, 100);  // marks the end
  ASSERT_TRUE(stream->WaitForPackets(5));
  const auto packets = stream->packets();
  // Four valid sizes and the 100-byte end mark. Because the mark was sent last, anything wrongly
  // delivered from the oversized or empty datagrams would have made the count larger.
  ASSERT_EQ(packets.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(packets[i].size(), sizes[i]);
  EXPECT_EQ(packets[4].size(), 100u);
  // Two oversized datagrams, two truncations: the empty one counts neither here nor as received.
  EXPECT_EQ(receiver.GetTruncatedDatagrams(), 2u);
  EXPECT_EQ(receiver.GetLiveStatus(key).packets_dropped, 2u);
  EXPECT_EQ(receiver.GetLiveStatus(key).packets_received, 5u);
}

class ThrowingStream : public IReceiveStream {
 public:
  // Runs on the receiver's own thread. An exception leaving a thread's function ends the whole
  // process, so the receiver has to catch it around each delivery.
  void ProcessPacket(std::uint8_t*, std::uint32_t) override { throw std::runtime_error("bad packet"); }
};

TEST_F(UdpTransportTest, AStreamThatThrowsDoesNotStopTheReceiveThread) {
  const int port = FreePort();
  UdpInboundTransport receiver;
  ASSERT_TRUE(receiver.StartListening(port, "", 0));
  receiver.RegisterStream(StreamKey::Ipv4(V4("127.0.0.2"), port), std::make_shared<ThrowingStream>());
  auto healthy = std::make_shared<FakeReceiveStream>();
  receiver.RegisterStream(StreamKey::Ipv4(V4("127.0.0.1"), port), healthy);
  UdpOutputTransport bad({Destination("127.0.0.1", port, "127.0.0.2")}, 8, 46);
  UdpOutputTransport good({Destination("127.0.0.1", port, "127.0.0.1")}, 8, 46);
  // The throwing stream gets its five datagrams first, so the healthy stream can receive its own
  // only if the thread got past the exceptions.
  Send(bad, 2, 5);
  Send(good, 1, 5);
  EXPECT_TRUE(healthy->WaitForPackets(5));
}

TEST_F(UdpTransportTest, ClockIdentityDatagramsReachTheStreamLikeAnyDatagram) {
  const int port = FreePort();
  UdpInboundTransport receiver;
  ASSERT_TRUE(receiver.StartListening(port, "", 0));
  auto stream = std::make_shared<FakeReceiveStream>();
  receiver.RegisterStream(StreamKey::Ipv4(V4("127.0.0.1"), port), stream);

  RemoteAddressConfig wants = Destination("127.0.0.1", port);
  // The wish is set per destination. The plain sender has the same destination without it, so its
  // SendPtpMaster() returns false.
  wants.send_clock_identity = true;
  UdpOutputTransport plain({Destination("127.0.0.1", port)}, 8, 46);
  UdpOutputTransport flagged({wants}, 8, 46);
  // The fields get different values that are not defaults, so one lost or swapped on the way makes
  // the comparison at the end fail.
  orvex::SourceClockIdentity identity;
  identity.grandmaster.identity = 0x0011223344556677ULL;
  identity.grandmaster.domain = 5;
  identity.epoch = 9;
  identity.boot_value = 0xABCDEF;
  identity.last_step_ns = -1;
  EXPECT_FALSE(plain.SendsSourceClockIdentity());
  EXPECT_FALSE(plain.SendPtpMaster(identity));
  EXPECT_TRUE(flagged.SendsSourceClockIdentity());
  ASSERT_TRUE(flagged.SendPtpMaster(identity));
  ASSERT_TRUE(stream->WaitForPackets(1));
  auto packet = stream->packets()[0];
  // Filled in by the check below with the offset at which the encoded identity starts; decoding
  // takes the bytes from there to the end of the packet.
  std::size_t body = 0;
  ASSERT_TRUE(TcpFramer::IsSourceClockIdentityDatagram(packet.data(), packet.size(), body));
  EXPECT_EQ(TcpFramer::DecodeSourceClockIdentity(packet.data() + body, packet.size() - body), identity);
}

TEST_F(UdpTransportTest, ListeningTwiceKeepsThePortAndABusyPortFailsWithTheSystemText) {
  const int port = FreePort();
  UdpInboundTransport receiver;
  ASSERT_TRUE(receiver.StartListening(port, "", 0));
  // Starting a receiver that already listens counts as success, but the new port is ignored: the
  // description still names the first one. To change port, callers must stop it first.
  EXPECT_TRUE(receiver.StartListening(port + 1, "", 0));
  EXPECT_EQ(receiver.GetDescription(), "UDP port " + std::to_string(port));

  // A socket without SO_REUSEADDR holds the port exclusively.
  const int busy_port = FreePort();
  const int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(busy_port));
  // The address was left zeroed apart from family and port, so this binds the port on all local
  // IPv4 addresses.
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  UdpInboundTransport blocked;
  EXPECT_FALSE(blocked.StartListening(busy_port, "", 0));
  EXPECT_FALSE(blocked.IsReady());
  EXPECT_EQ(blocked.GetLastError(), "bind() failed: Address already in use");
  // A receiver that failed to start can still be asked for a status. It reports not running for a
  // key that was never registered.
  EXPECT_EQ(blocked.GetLiveStatus(StreamKey::Ipv4(0, busy_port)).status, orvex::kStatusNotRunning);
  // The holder is a bare descriptor with no owner object, so it is closed by hand, after the last
  // check that needs the port taken.
  close(holder);

  receiver.StopListening();
  EXPECT_FALSE(receiver.IsReady());
  EXPECT_EQ(receiver.GetRegisteredStreamCount(), 0u);
}

TEST_F(UdpTransportTest, FailedGroupJoinMarksOnlyThatGroupsKey) {
  const int port = FreePort();
  UdpInboundTransport receiver;
  ASSERT_TRUE(receiver.StartListening(port, "", 0));
  const StreamKey group_key = StreamKey::Ipv4(V4("239.69.7.7"), port);
  const StreamKey unicast_key = StreamKey::Ipv4(V4("127.0.0.1"), port);
  receiver.RegisterStream(group_key, std::make_shared<FakeReceiveStream>());
  receiver.RegisterStream(unicast_key, std::make_shared<FakeReceiveStream>());

  // An interface text that does not parse is rejected before anything is asked of the kernel. That
  // sets the receiver's last error but leaves the group's status alone, unlike the refused join
  // further down.
  EXPECT_FALSE(receiver.JoinMulticast("239.69.7.7", ""));
  EXPECT_EQ(receiver.GetLastError(), "Invalid interface address");
  EXPECT_EQ(receiver.GetLiveStatus(group_key).status, orvex::kStatusReady);  // no membership record
  EXPECT_FALSE(receiver.JoinMulticast("not-a-group", "0.0.0.0"));
  EXPECT_EQ(receiver.GetLastError(), "Invalid multicast address");

  // No interface holds this address, so the kernel refuses the join.
  EXPECT_FALSE(receiver.JoinMulticast("239.69.7.7", "192.0.2.201"));
  const orvex::ConnectionLiveStatus failed = receiver.GetLiveStatus(group_key);
  EXPECT_EQ(failed.status, orvex::kStatusError);
  EXPECT_TRUE(failed.HasError(orvex::ConnectionError::MulticastJoinFailed));
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // system's wording after it open.
  EXPECT_EQ(failed.last_error.rfind("IP_ADD_MEMBERSHIP failed: ", 0), 0u) << failed.last_error;
  EXPECT_TRUE(failed.multicast);
  EXPECT_FALSE(failed.multicast_joined);
  const orvex::ConnectionLiveStatus unicast = receiver.GetLiveStatus(unicast_key);
  EXPECT_EQ(unicast.status, orvex::kStatusReady);
  EXPECT_TRUE(unicast.errors.empty());
  // The group's failure is its own key's: the port's other sources show none.
  EXPECT_EQ(unicast.last_error, "");
  // A key with no stream can be queried too, and another group's failure must not show up there.
  EXPECT_EQ(receiver.GetLiveStatus(StreamKey::Ipv4(V4("239.69.8.8"), port)).last_error, "");

  // Without IPv6 at start there is no IPv6 socket to join on.
  EXPECT_FALSE(receiver.HasIpv6Socket());
  EXPECT_FALSE(receiver.JoinMulticast("ff15::69", ""));
  EXPECT_EQ(receiver.GetLastError(),
            "no IPv6 socket on this port (is IPv6 enabled, and has the core restarted since?)");
}

TEST_F(UdpTransportTest, Ipv6UnicastOnLoopback) {
  // Must precede StartListening(), which decides whether there is an IPv6 socket. TearDown
  // switches it off again.
  orvex::NetworkPolicy::Instance().Initialize(true, orvex::AddressFamilyPreference::Auto);
  const int port = FreePort(AF_INET6);
  UdpInboundTransport receiver;
  ASSERT_TRUE(receiver.StartListening(port, "", 0));
  // A host without usable IPv6 is no fault of the receiver, so the test is skipped there and not
  // failed.
  if (!receiver.HasIpv6Socket()) GTEST_SKIP() << "this host gives no IPv6 socket on port " << port;
  auto stream = std::make_shared<FakeReceiveStream>();
  auto ipv4_stream = std::make_shared<FakeReceiveStream>();
  const StreamKey key = StreamKey::Ipv6(V6("::1"), port);
  receiver.RegisterStream(key, stream);
  // One port serves both families, each with its own stream, so a datagram given to the wrong
  // family's stream would upset the counts below.
  receiver.RegisterStream(StreamKey::Ipv4(V4("127.0.0.1"), port), ipv4_stream);

  UdpOutputTransport sender({Destination("::1", port)}, 8, 46);
  ASSERT_TRUE(sender.IsReady()) << sender.GetLastError();
  UdpOutputTransport ipv4_sender({Destination("127.0.0.1", port)}, 8, 46);
  Send(sender, 6, 10);
  // 9000 bytes less 40 for the IPv6 header and 8 for the UDP header is 8952.
  Send(sender, 6, 1, 8952);  // a jumbo frame's IPv6 UDP payload
  Send(sender, 6, 1, UdpInboundTransport::kMaxDatagramBytes + 100);
  Send(ipv4_sender, 4, 2);
  Send(sender, 6, 1);
  // 10 small datagrams, the jumbo one and the final one make 12. The oversized one is missing from
  // the sum, and the two IPv4 datagrams go to the other stream.
  ASSERT_TRUE(stream->WaitForPackets(12));
  ASSERT_TRUE(ipv4_stream->WaitForPackets(2));
  // Index 10 is the eleventh packet, the jumbo one sent right after the first ten.
  EXPECT_EQ(stream->packets()[10].size(), 8952u);
  EXPECT_EQ(stream->packet_count(), 12u);
  const orvex::ConnectionLiveStatus status = receiver.GetLiveStatus(key);
  EXPECT_EQ(status.packets_received, 12u);
  EXPECT_EQ(status.packets_dropped, 1u);  // the oversized one, counted on IPv6 too
  ASSERT_EQ(status.peers.size(), 1u);
  EXPECT_EQ(status.peers[0].address, "::1");
  EXPECT_EQ(receiver.GetTruncatedDatagrams(), 1u);
}

}  // namespace
