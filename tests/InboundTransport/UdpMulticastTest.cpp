// Multicast through the UDP sender and receiver inside two network namespaces
// joined by a veth pair: senders on side a, the receiver on side b.

#include <gtest/gtest.h>

#include <memory>

#include "support/FakeReceiveStream.h"
#include "InboundTransport/UdpInboundTransport.h"
#include "support/UdpTestSupport.h"
#include "support/NetworkNamespace.h"
#include "common/NetworkPolicy.h"
#include "OutputTransport/UdpOutputTransport.h"

namespace {

using udp_test::Destination;
using udp_test::Packet;
using udp_test::V4;
using udp_test::V6;

// SetUp makes a fresh namespace pair for each test and ports are counted per network namespace, so
// a fixed port here cannot clash with one in use on the host.
constexpr int kPort = 5004;
constexpr int kPackets = 50;

// The tests share one order of work: enter a side, create sockets or change memberships there,
// then leave. A socket stays in the namespace it was created in, so the traffic still crosses the
// link after Leave(). Interface names and addresses mean something only inside their own side,
// which is why joins, leaves and membership checks on the receiver go back into side b first.
class UdpMulticastTest : public ::testing::Test {
 protected:
  // A skip raised here keeps the test body from running, so the tests can use namespaces_ without
  // checking it. TearDown still runs after a skip.
  void SetUp() override {
    namespaces_ = std::make_unique<NetworkNamespacePair>();
    if (!namespaces_->Available()) GTEST_SKIP() << "multicast test skipped: " << namespaces_->WhyNot();
  }
  // A failed ASSERT returns from the test at once, possibly while the thread is still inside a
  // side; Leave() here keeps the next test from starting there. The policy is a process-wide
  // singleton, so the IPv6 tests' change to it has to be undone as well.
  void TearDown() override {
    if (namespaces_) namespaces_->Leave();
    orvex::NetworkPolicy::Instance().Initialize(false, orvex::AddressFamilyPreference::Auto);
  }

  // The interface may be an address, which then becomes the sender's source, or a link name.
  // ASSERT cannot be used in a function that returns a value, so a failed entry is only recorded
  // and the sender is still returned; callers check IsReady() before relying on it.
  std::unique_ptr<UdpOutputTransport> SenderInA(const std::string& group, const std::string& interface) {
    EXPECT_TRUE(namespaces_->EnterA());
    auto sender = std::make_unique<UdpOutputTransport>(
        std::vector<RemoteAddressConfig>{Destination(group, kPort, interface)}, 8, 46);
    namespaces_->Leave();
    return sender;
  }

  // The packet number starts again at 0 on each call. A failed ASSERT ends this helper only: the
  // test is marked failed, but its body goes on to the next line.
  static void Send(UdpOutputTransport& sender, std::uint8_t id, int count) {
    for (int i = 0; i < count; ++i) {
      const auto packet = Packet(id, static_cast<std::uint32_t>(i));
      ASSERT_TRUE(sender.SendAudio(packet.data(), packet.size(), 0, 0)) << sender.GetLastError();
    }
  }

  std::unique_ptr<NetworkNamespacePair> namespaces_;
};

// Two source addresses send to two groups on one port. The first group's stream accepts one
// source, the second group's stream accepts both, so the filter is shown to act per stream and not
// on the whole port.
TEST_F(UdpMulticastTest, Ipv4SourceFilterKeepsTheChosenSenderAndCountsTheOther) {
  ASSERT_TRUE(namespaces_->EnterB());
  UdpInboundTransport receiver;
  ASSERT_TRUE(receiver.StartListening(kPort, "", 0));
  // A multicast stream is keyed by the group it listens to, not by the sender's address. The
  // permitted source belongs to the stream object instead.
  const StreamKey key = StreamKey::Ipv4(V4("239.69.10.1"), kPort);
  auto filtered = std::make_shared<FakeReceiveStream>(V4(NetworkNamespacePair::kA1));
  receiver.RegisterStream(key, filtered);
  ASSERT_TRUE(receiver.JoinMulticast("239.69.10.1", NetworkNamespacePair::kB)) << receiver.GetLastError();
  // A second group on the same port with no filter hears both senders.
  const StreamKey open_key = StreamKey::Ipv4(V4("239.69.10.2"), kPort);
  auto open = std::make_shared<FakeReceiveStream>();
  receiver.RegisterStream(open_key, open);
  ASSERT_TRUE(receiver.JoinMulticast("239.69.10.2", NetworkNamespacePair::kB));
  namespaces_->Leave();

  // One sender for each pair of source address and group. The two senders of a group differ only
  // in their source address, which is all the filter has to tell them apart.
  auto chosen = SenderInA("239.69.10.1", NetworkNamespacePair::kA1);
  auto other = SenderInA("239.69.10.1", NetworkNamespacePair::kA2);
  auto chosen_open = SenderInA("239.69.10.2", NetworkNamespacePair::kA1);
  auto other_open = SenderInA("239.69.10.2", NetworkNamespacePair::kA2);
  ASSERT_TRUE(chosen->IsReady() && other->IsReady() && chosen_open->IsReady() && other_open->IsReady());
  EXPECT_EQ(chosen->GetDescription(), "UDP[239.69.10.1:5004]");
  EXPECT_TRUE(chosen->GetLiveStatus(Destination("239.69.10.1", kPort, NetworkNamespacePair::kA1)).multicast);

  // The sender to be rejected goes first, so its datagrams are ahead of the ones waited for below.
  // Sent last, they might not be counted yet when the status is read.
  Send(*other, 2, kPackets);
  Send(*chosen, 1, kPackets);
  Send(*other_open, 2, kPackets);
  Send(*chosen_open, 1, kPackets);
  ASSERT_TRUE(open->WaitForPackets(2 * kPackets));
  ASSERT_TRUE(filtered->WaitForPackets(kPackets));
  // Byte 1 of a packet holds the id given to Send(), so a 2 here would be a datagram from the
  // rejected sender.
  for (const auto& packet : filtered->packets()) EXPECT_EQ(packet[1], 1);

  const orvex::ConnectionLiveStatus status = receiver.GetLiveStatus(key);
  EXPECT_EQ(status.status, orvex::kStatusReady);
  EXPECT_TRUE(status.multicast);
  EXPECT_TRUE(status.multicast_joined);
  // 100 datagrams went to this group: the 50 from kA1 count as received and the 50 from kA2 only
  // as filtered, so neither counter includes the other.
  EXPECT_EQ(status.packets_received, static_cast<std::uint64_t>(kPackets));
  EXPECT_EQ(status.filtered_sender_packets, static_cast<std::uint64_t>(kPackets));
  // A rejected sender does not become a peer: two hosts sent to the group, but one is listed.
  ASSERT_EQ(status.peers.size(), 1u);
  EXPECT_EQ(status.peers[0].address, NetworkNamespacePair::kA1);
  const orvex::ConnectionLiveStatus open_status = receiver.GetLiveStatus(open_key);
  EXPECT_EQ(open_status.filtered_sender_packets, 0u);
  // Without a filter both senders count, 50 + 50 = 100, and nothing is booked as filtered.
  EXPECT_EQ(open_status.packets_received, static_cast<std::uint64_t>(2 * kPackets));

  // After leaving, the group's datagrams no longer reach the port.
  ASSERT_TRUE(namespaces_->EnterB());
  // The leave names the same group and interface as the join did. The first group stays joined and
  // serves as the control below.
  EXPECT_TRUE(receiver.LeaveMulticast("239.69.10.2", NetworkNamespacePair::kB));
  namespaces_->Leave();
  // Silence cannot be waited for, so five datagrams go to the group just left and then one to the
  // group still joined. Once that one arrives as number 51, the open stream must still stand at
  // 100.
  Send(*chosen_open, 1, 5);
  Send(*chosen, 1, 1);
  ASSERT_TRUE(filtered->WaitForPackets(kPackets + 1));
  EXPECT_EQ(open->packet_count(), static_cast<std::size_t>(2 * kPackets));
}

TEST_F(UdpMulticastTest, Ipv6SourceFilterKeepsTheChosenSenderAndCountsTheOther) {
  // This has to come before StartListening(), because the IPv6 socket is created there or not at
  // all.
  orvex::NetworkPolicy::Instance().Initialize(true, orvex::AddressFamilyPreference::Auto);
  ASSERT_TRUE(namespaces_->EnterB());
  UdpInboundTransport receiver;
  ASSERT_TRUE(receiver.StartListening(kPort, "", 0));
  ASSERT_TRUE(receiver.HasIpv6Socket());
  const StreamKey key = StreamKey::Ipv6(V6("ff15::6910"), kPort);
  // The IPv4 source is given as 0 and the IPv6 source as text; the text is what the filter
  // compares here.
  auto stream = std::make_shared<FakeReceiveStream>(0, NetworkNamespacePair::kA1v6);
  receiver.RegisterStream(key, stream);
  // The IPv6 group is joined by link name, where the IPv4 test gives the interface's address.
  ASSERT_TRUE(receiver.JoinMulticast("ff15::6910", NetworkNamespacePair::kLinkB)) << receiver.GetLastError();
  namespaces_->Leave();

  // The interface given by address: that address is the source.
  auto chosen = SenderInA("ff15::6910", NetworkNamespacePair::kA1v6);
  auto other = SenderInA("ff15::6910", NetworkNamespacePair::kA2v6);
  ASSERT_TRUE(chosen->IsReady()) << chosen->GetLastError();
  ASSERT_TRUE(other->IsReady()) << other->GetLastError();
  Send(*other, 2, kPackets);
  Send(*chosen, 1, kPackets);
  ASSERT_TRUE(stream->WaitForPackets(kPackets));
  for (const auto& packet : stream->packets()) EXPECT_EQ(packet[1], 1);
  const orvex::ConnectionLiveStatus status = receiver.GetLiveStatus(key);
  EXPECT_TRUE(status.multicast_joined);
  EXPECT_EQ(status.packets_received, static_cast<std::uint64_t>(kPackets));
  // The same split as for IPv4: of 100 datagrams, 50 are received and 50 filtered.
  EXPECT_EQ(status.filtered_sender_packets, static_cast<std::uint64_t>(kPackets));
  ASSERT_EQ(status.peers.size(), 1u);
  EXPECT_EQ(status.peers[0].address, NetworkNamespacePair::kA1v6);

  // By interface name the source is one of the interface's routable addresses,
  // and the group is reached through that interface.
  auto by_name = SenderInA("ff15::6910", NetworkNamespacePair::kLinkA);
  ASSERT_TRUE(by_name->IsReady()) << by_name->GetLastError();
  Send(*by_name, 3, 1);
  Send(*chosen, 1, 1);
  ASSERT_TRUE(stream->WaitForPackets(kPackets + 1));
  // Which source address by_name gets is left to the host, so its datagram may be received or
  // filtered. Only the sum is fixed: 50 + 50 from before, one from by_name and one from chosen
  // make 102. With kA1v6 as its source the split is 52 and 50, with another address 51 and 51.
  EXPECT_EQ(receiver.GetLiveStatus(key).packets_received + receiver.GetLiveStatus(key).filtered_sender_packets,
            static_cast<std::uint64_t>(2 * kPackets + 2));
}

TEST_F(UdpMulticastTest, SenderWhoseInterfaceHasNoIpv4AddressFails) {
  ASSERT_TRUE(namespaces_->EnterA());
  // Both destinations have the same group and port and differ only in the interface, so the status
  // looked up below has to be matched on the interface too. The constructor does not throw for an
  // unknown name; the failure shows in that destination's status.
  UdpOutputTransport sender({Destination("239.69.10.1", kPort, "lo"), Destination("239.69.10.1", kPort, "nosuch0")},
                            8, 46);
  namespaces_->Leave();
  // lo of a fresh namespace has 127.0.0.1 but no multicast; the unknown name has no address at all.
  const orvex::ConnectionLiveStatus missing = sender.GetLiveStatus(Destination("239.69.10.1", kPort, "nosuch0"));
  EXPECT_EQ(missing.status, orvex::kStatusError);
  EXPECT_TRUE(missing.HasError(orvex::ConnectionError::InterfaceNotFound));
  EXPECT_EQ(missing.last_error, "could not resolve destination interface 'nosuch0'");
}

}  // namespace

// A group reaches the receiver in whatever form its text took on the way (a
// zone naming the link, capitals): the key's status is the group's, joined
// while joined and no longer once left.
TEST_F(UdpMulticastTest, Ipv6GroupStatusFollowsTheGroupWhateverItsText) {
  orvex::NetworkPolicy::Instance().Initialize(true, orvex::AddressFamilyPreference::Auto);
  // joined_as is the text handed to the join and the leave, group the plain form the stream key is
  // built from. The test holds only if both lead to the same group.
  struct Case {
    const char* joined_as;
    const char* group;
  };
  const Case cases[] = {
      {"ff12::6910%orvB", "ff12::6910"},
      {"FF15::6911", "ff15::6911"},
      {"ff15:0:0:0:0:0:0:6912", "ff15::6912"},
  };
  ASSERT_TRUE(namespaces_->EnterB());
  UdpInboundTransport receiver;
  ASSERT_TRUE(receiver.StartListening(kPort, "", 0));
  ASSERT_TRUE(receiver.HasIpv6Socket());
  // Kept in the order of cases, so streams[0] belongs to ff12::6910.
  std::vector<std::shared_ptr<FakeReceiveStream>> streams;
  for (const Case& c : cases) {
    const StreamKey key = StreamKey::Ipv6(V6(c.group), kPort);
    streams.push_back(std::make_shared<FakeReceiveStream>(0, ""));
    receiver.RegisterStream(key, streams.back());
    ASSERT_TRUE(receiver.JoinMulticast(c.joined_as, NetworkNamespacePair::kLinkB)) << receiver.GetLastError();
  }
  namespaces_->Leave();

  // ff12 is a link-local scope, which has no meaning without a link, so the sender is given its
  // link by name. Of the three groups only this one carries traffic; the other two are checked
  // through their status.
  auto sender = SenderInA("ff12::6910", NetworkNamespacePair::kLinkA);
  ASSERT_TRUE(sender->IsReady()) << sender->GetLastError();
  Send(*sender, 1, 1);
  ASSERT_TRUE(streams[0]->WaitForPackets(1));

  // The zone names a link of side b.
  ASSERT_TRUE(namespaces_->EnterB());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.joined_as);
    const StreamKey key = StreamKey::Ipv6(V6(c.group), kPort);
    const orvex::ConnectionLiveStatus joined = receiver.GetLiveStatus(key);
    EXPECT_TRUE(joined.multicast_joined);
    EXPECT_EQ(joined.status, orvex::kStatusReady);
    // Each group is left within its own turn, so the later groups must still show as joined after
    // the earlier ones have gone.
    ASSERT_TRUE(receiver.LeaveMulticast(c.joined_as, NetworkNamespacePair::kLinkB));
    EXPECT_FALSE(receiver.GetLiveStatus(key).multicast_joined);
  }
  namespaces_->Leave();
}

// A group held on two interfaces of side b (its link and lo) is joined while
// either holds it: a refused join on a third interface and the leave of one of
// the two change nothing the group's key shows; the last leave ends it.
TEST_F(UdpMulticastTest, Ipv4GroupJoinedOnTwoInterfacesStaysJoinedWhileEitherHoldsIt) {
  constexpr const char* kGroup = "239.69.10.5";
  const StreamKey key = StreamKey::Ipv4(V4(kGroup), kPort);
  ASSERT_TRUE(namespaces_->EnterB());
  UdpInboundTransport receiver;
  ASSERT_TRUE(receiver.StartListening(kPort, "", 0));
  auto stream = std::make_shared<FakeReceiveStream>();
  receiver.RegisterStream(key, stream);
  // Two memberships of one group on one socket, told apart by the interface. The kernel keeps them
  // separately, so each needs its own leave.
  ASSERT_TRUE(receiver.JoinMulticast(kGroup, NetworkNamespacePair::kB)) << receiver.GetLastError();
  ASSERT_TRUE(receiver.JoinMulticast(kGroup, "127.0.0.1")) << receiver.GetLastError();
  // No interface of side b holds this address.
  EXPECT_FALSE(receiver.JoinMulticast(kGroup, "192.0.2.201"));
  // A step leaves at most one interface and then reads the status; a null left reads it as the
  // joins left it.
  struct Step {
    const char* left;  // the interface whose join goes, or none
    bool joined;
  };
  const Step steps[] = {{nullptr, true}, {"127.0.0.1", true}, {NetworkNamespacePair::kB, false}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.left ? step.left : "refused join only");
    if (step.left) ASSERT_TRUE(receiver.LeaveMulticast(kGroup, step.left));
    const orvex::ConnectionLiveStatus status = receiver.GetLiveStatus(key);
    EXPECT_EQ(status.multicast_joined, step.joined);
    // While the group is held anywhere, the refused join must not show as an error either. After
    // the last leave only the joined flag is checked.
    if (step.joined) {
      EXPECT_EQ(status.status, orvex::kStatusReady);
      EXPECT_TRUE(status.errors.empty());
      EXPECT_EQ(status.last_error, "");
    }
  }
  namespaces_->Leave();
}

// The host drops a group's membership with the device it was joined on: the
// veth pair removed and made again, the group is joined again on the new one.
TEST_F(UdpMulticastTest, GroupIsJoinedAgainOnAnInterfaceRemovedAndMadeAgain) {
  // The IPv4 row joins by address and the IPv6 row by link name, so finding the device again is
  // tried from both kinds of text.
  struct Row {
    const char* group;
    const char* join_on;  // side b's interface, as the receiver is given it
    const char* send_from;
    bool ipv6;
  };
  const Row rows[] = {{"239.69.10.7", NetworkNamespacePair::kB, NetworkNamespacePair::kA1, false},
                      {"ff15::6917", NetworkNamespacePair::kLinkB, NetworkNamespacePair::kA1v6, true}};
  const std::string a = namespaces_->NameA();
  const std::string b = namespaces_->NameB();
  // Runs a shell command with its output discarded and is true only for exit status 0. The
  // commands name their namespace themselves, so they are run after Leave().
  const auto run = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.group);
    // Set for each row before its receiver starts: the IPv4 row runs with IPv6 off, the IPv6 row
    // needs it on to get a socket.
    orvex::NetworkPolicy::Instance().Initialize(row.ipv6, orvex::AddressFamilyPreference::Auto);
    const StreamKey key = row.ipv6 ? StreamKey::Ipv6(V6(row.group), kPort) : StreamKey::Ipv4(V4(row.group), kPort);
    ASSERT_TRUE(namespaces_->EnterB());
    UdpInboundTransport receiver;
    ASSERT_TRUE(receiver.StartListening(kPort, "", 0));
    auto stream = std::make_shared<FakeReceiveStream>();
    receiver.RegisterStream(key, stream);
    ASSERT_TRUE(receiver.JoinMulticast(row.group, row.join_on)) << receiver.GetLastError();
    namespaces_->Leave();
    // The temporary sender lives until the end of this statement, so it is still open throughout
    // Send(). A new one is made after the link is rebuilt.
    Send(*SenderInA(row.group, row.send_from), 1, 5);
    ASSERT_TRUE(stream->WaitForPackets(5));
    // An address that goes for a while leaves the device and its membership.
    const std::string address = row.ipv6 ? std::string(NetworkNamespacePair::kBv6) + "/64"
                                         : std::string(NetworkNamespacePair::kB) + "/24";
    ASSERT_TRUE(run("ip -n " + b + " addr del " + address + " dev " + NetworkNamespacePair::kLinkB));
    ASSERT_TRUE(namespaces_->EnterB());
    // In the IPv4 row the group was joined by the very address that is now missing, so the check
    // must not take an address it cannot find for a lost device.
    receiver.KeepMembershipsJoined();
    EXPECT_TRUE(receiver.GetLiveStatus(key).multicast_joined);
    namespaces_->Leave();
    // nodad skips duplicate address detection, so the IPv6 address is usable at once instead of
    // being tentative for a while.
    ASSERT_TRUE(run("ip -n " + b + " addr add " + address + " dev " + NetworkNamespacePair::kLinkB +
                    (row.ipv6 ? " nodad" : "")));

    // Deleting one end of a veth pair removes the other end too, so this command on side a takes
    // the receiver's device away on side b.
    ASSERT_TRUE(run("ip -n " + a + " link del " + NetworkNamespacePair::kLinkA));
    ASSERT_TRUE(namespaces_->EnterB());
    receiver.KeepMembershipsJoined();
    orvex::ConnectionLiveStatus status = receiver.GetLiveStatus(key);
    namespaces_->Leave();
    EXPECT_EQ(status.status, orvex::kStatusError);
    EXPECT_FALSE(status.multicast_joined);
    EXPECT_NE(status.last_error.find("is gone"), std::string::npos) << status.last_error;

    // The new devices have the old names and addresses but are different devices to the kernel, so
    // the old membership does not carry over. Addresses of both families are restored in either
    // row, because the second row starts on the link the first one rebuilt.
    const std::vector<std::string> remake = {
        "ip link add " + std::string(NetworkNamespacePair::kLinkA) + " netns " + a + " type veth peer name " +
            NetworkNamespacePair::kLinkB + " netns " + b,
        "ip -n " + a + " addr add " + NetworkNamespacePair::kA1 + "/24 dev " + NetworkNamespacePair::kLinkA,
        "ip -n " + b + " addr add " + NetworkNamespacePair::kB + "/24 dev " + NetworkNamespacePair::kLinkB,
        "ip -n " + a + " addr add " + NetworkNamespacePair::kA1v6 + "/64 dev " + NetworkNamespacePair::kLinkA + " nodad",
        "ip -n " + b + " addr add " + NetworkNamespacePair::kBv6 + "/64 dev " + NetworkNamespacePair::kLinkB + " nodad",
        "ip -n " + a + " link set " + NetworkNamespacePair::kLinkA + " up",
        "ip -n " + b + " link set " + NetworkNamespacePair::kLinkB + " up"};
    for (const std::string& command : remake) ASSERT_TRUE(run(command)) << command;
    // Ready means three things on side b: the link is up, it has a link-local IPv6 address, and no
    // address is still tentative. A join or datagram before that could fail for reasons that have
    // nothing to do with the receiver.
    const std::string up = "ip -n " + b + " link show " + NetworkNamespacePair::kLinkB + " | grep -q 'state UP' && ip -n " +
                           b + " -6 addr show dev " + NetworkNamespacePair::kLinkB + " scope link | grep -q inet6 && ! ip -n " +
                           b + " -6 addr | grep -q tentative";
    bool ready = false;
    // Polls up to 300 times with 10 ms between tries, about 3 seconds of sleep at most, plus the
    // time the commands take.
    for (int attempt = 0; attempt < 300 && !ready; ++attempt) {
      ready = run("(" + up + ")");
      if (!ready) usleep(10000);
    }
    ASSERT_TRUE(ready);
    ASSERT_TRUE(namespaces_->EnterB());
    // The test never calls JoinMulticast() a second time; this check alone has to put the
    // membership back, from the group and interface given in the first join.
    receiver.KeepMembershipsJoined();
    status = receiver.GetLiveStatus(key);
    namespaces_->Leave();
    EXPECT_EQ(status.status, orvex::kStatusReady) << status.last_error;
    EXPECT_TRUE(status.multicast_joined);
    Send(*SenderInA(row.group, row.send_from), 2, 5);
    // 5 datagrams from before the removal and 5 after make 10 on the same stream, so its
    // registration has outlived the device.
    EXPECT_TRUE(stream->WaitForPackets(10)) << stream->packet_count();
    ASSERT_TRUE(namespaces_->EnterB());
    EXPECT_TRUE(receiver.LeaveMulticast(row.group, row.join_on));
    // Closes the sockets while still on side b, and frees the port before the next row starts its
    // own receiver.
    receiver.StopListening();
    namespaces_->Leave();
  }
}

// A join the host refused is left to its caller: the membership check never
// joins it later behind the caller's back.
TEST_F(UdpMulticastTest, RefusedJoinIsNotJoinedLaterByTheMembershipCheck) {
  // A command prefix that is completed with a number below. The setting belongs to side b's
  // namespace, so the host's own limit is left alone.
  const std::string limit = "ip netns exec " + namespaces_->NameB() + " sysctl -qw net.ipv4.igmp_max_memberships=";
  // The kernel applies this limit to each socket: with 1, the first group joined takes the only
  // place and the second is refused.
  ASSERT_EQ(std::system((limit + "1 >/dev/null 2>&1").c_str()), 0);
  const StreamKey refused_key = StreamKey::Ipv4(V4("239.69.10.9"), kPort);
  ASSERT_TRUE(namespaces_->EnterB());
  UdpInboundTransport receiver;
  ASSERT_TRUE(receiver.StartListening(kPort, "", 0));
  receiver.RegisterStream(refused_key, std::make_shared<FakeReceiveStream>());
  ASSERT_TRUE(receiver.JoinMulticast("239.69.10.8", NetworkNamespacePair::kB)) << receiver.GetLastError();
  EXPECT_FALSE(receiver.JoinMulticast("239.69.10.9", NetworkNamespacePair::kB));
  namespaces_->Leave();
  // With room for 20 groups a retry would now succeed. Had the limit stayed at 1, a later join
  // would fail anyway and the test would prove nothing.
  ASSERT_EQ(std::system((limit + "20 >/dev/null 2>&1").c_str()), 0);
  ASSERT_TRUE(namespaces_->EnterB());
  receiver.KeepMembershipsJoined();
  // The refusal stays visible: the key still reports the error after the check, neither retried
  // nor cleared.
  const orvex::ConnectionLiveStatus status = receiver.GetLiveStatus(refused_key);
  receiver.StopListening();
  namespaces_->Leave();
  EXPECT_FALSE(status.multicast_joined);
  EXPECT_EQ(status.status, orvex::kStatusError);
}
