#include "config/InterfaceLookup.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/IpAddr.h"
#include "net/Ipv6Socket.h"
#include "support/NetHelpers.h"

namespace {

using orvex::testing::Addr;
using orvex::testing::ReadInt;

using orvex::IpAddr;

TEST(InterfaceLookupTest, SpecificUnicastIpv4Table) {
  struct Case {
    const char* text;
    bool specific;
  } cases[] = {{"0.0.0.0", false},        {"224.0.0.1", false}, {"239.255.255.255", false},
               {"255.255.255.255", true}, {"10.0.0.1", true},   {"", false},
               {"eth0", false},           {"::1", false}};
  for (const Case& c : cases) EXPECT_EQ(orvex::isSpecificUnicastIpv4(c.text), c.specific) << c.text;
}

TEST(InterfaceLookupTest, LoopbackInterfaceByAddressAndName) {
  const auto local = orvex::localIpv4Interface("127.0.0.1");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->name, "lo");
  EXPECT_EQ(local->index, if_nametoindex("lo"));
  EXPECT_EQ(local->prefix_length, 8);
  EXPECT_EQ(local->subnet, "127.0.0.0/8");
  EXPECT_EQ(orvex::interfaceNameForIpv4("127.0.0.1"), std::optional<std::string>("lo"));
  // This lookup takes addresses only: one that is not held and the name "lo" both give no value.
  EXPECT_FALSE(orvex::localIpv4Interface("192.0.2.201").has_value());
  EXPECT_FALSE(orvex::localIpv4Interface("lo").has_value());

  const auto by_name = orvex::InterfaceAddressesFor("lo");
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(by_name->index, if_nametoindex("lo"));
  EXPECT_NE(std::find(by_name->addresses.begin(), by_name->addresses.end(), Addr("127.0.0.1")),
            by_name->addresses.end());
  EXPECT_TRUE(by_name->RoutableIpv6().empty());  // ::1 is loopback

  const auto by_address = orvex::InterfaceAddressesFor("127.0.0.1");
  ASSERT_TRUE(by_address.has_value());
  EXPECT_EQ(by_address->name, "lo");

  // A text that is no address is kept as an interface name even if no such interface exists.
  // Callers get a record with index 0 and no addresses, so has_value() alone does not prove that
  // the interface is there.
  const auto unknown = orvex::InterfaceAddressesFor("nosuchif0");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->name, "nosuchif0");
  EXPECT_EQ(unknown->index, 0u);
  EXPECT_TRUE(unknown->addresses.empty());
  EXPECT_FALSE(orvex::InterfaceAddressesFor("").has_value());
  EXPECT_FALSE(orvex::InterfaceAddressesFor("192.0.2.201").has_value());
}

TEST(InterfaceLookupTest, Ipv6InterfaceResolutionTable) {
  // Empty text is a valid choice, not an error: index 0 and no source leave the interface to the
  // system.
  const auto empty = orvex::ResolveIpv6Interface("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->index, 0u);
  EXPECT_FALSE(empty->source.has_value());

  // The zone after the percent sign becomes the index, here 7, and the source keeps that zone.
  const auto scoped = orvex::ResolveIpv6Interface("fe80::1%7");
  ASSERT_TRUE(scoped.has_value());
  EXPECT_EQ(scoped->index, 7u);
  EXPECT_EQ(scoped->source, Addr("fe80::1%7"));

  const auto loopback = orvex::ResolveIpv6Interface("lo");  // only ::1: no routable source
  ASSERT_TRUE(loopback.has_value());
  EXPECT_EQ(loopback->index, if_nametoindex("lo"));
  EXPECT_FALSE(loopback->source.has_value());

  EXPECT_FALSE(orvex::ResolveIpv6Interface("192.0.2.201").has_value());
}

TEST(InterfaceLookupTest, Ipv6AddressNamesTheInterfaceHoldingIt) {
  const auto lo = orvex::InterfaceAddressesFor("lo");
  ASSERT_TRUE(lo.has_value());
  // A host with IPv6 disabled has no ::1 on loopback, and the checks below would then fail without
  // any fault in the lookup.
  if (std::find(lo->addresses.begin(), lo->addresses.end(), Addr("::1")) == lo->addresses.end()) {
    GTEST_SKIP() << "the loopback interface has no ::1 here (IPv6 disabled)";
  }
  const auto held = orvex::InterfaceAddressesFor("::1");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->name, "lo");
  EXPECT_EQ(held->index, if_nametoindex("lo"));
  const auto bracketed = orvex::InterfaceAddressesFor("[::1]");
  ASSERT_TRUE(bracketed.has_value());
  EXPECT_EQ(bracketed->name, "lo");
  EXPECT_EQ(bracketed->index, if_nametoindex("lo"));
  const auto resolved = orvex::ResolveIpv6Interface("::1");
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->index, if_nametoindex("lo"));
  EXPECT_EQ(resolved->source, Addr("::1"));

  const auto not_held = orvex::InterfaceAddressesFor("2001:db8::77");
  ASSERT_TRUE(not_held.has_value());
  EXPECT_EQ(not_held->index, 0u);
}

TEST(InterfaceLookupTest, RoutableIpv6SkipsScopedAndSpecialAddresses) {
  orvex::LocalInterfaceAddresses record;
  record.addresses = {Addr("fe80::1"), Addr("10.0.0.1"), Addr("::1"), Addr("ff02::1"), Addr("2001:db8::1"),
                      Addr("::"),      Addr("fd00::5")};
  // The order of the input is kept, and the unique local fd00::5 counts as routable. IPv4,
  // link-local, loopback, multicast and unspecified entries drop out.
  EXPECT_EQ(record.RoutableIpv6(), (std::vector<IpAddr>{Addr("2001:db8::1"), Addr("fd00::5")}));
}

TEST(Ipv6SocketTest, MulticastSendOptionsClampTheHopLimit) {
  const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  std::string error;
  // Hop limits are brought into the range 1 to 255 instead of being refused: 0 becomes 1 here, and
  // 300 becomes 255 below.
  ASSERT_TRUE(orvex::SetIpv6MulticastSend(fd, 0, 0, true, error)) << error;
  EXPECT_EQ(ReadInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 1);
  EXPECT_EQ(ReadInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF), 0);
  ASSERT_TRUE(orvex::SetIpv6MulticastSend(fd, if_nametoindex("lo"), 300, false, error)) << error;
  EXPECT_EQ(ReadInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 255);
  EXPECT_EQ(ReadInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP), 0);
  EXPECT_FALSE(orvex::SetIpv6MulticastSend(fd, 99999, 8, true, error));
  EXPECT_EQ(error.rfind("IPV6_MULTICAST_IF failed: ", 0), 0u);

  EXPECT_TRUE(orvex::SetIpv6Only(fd, true));
  EXPECT_EQ(ReadInt(fd, IPPROTO_IPV6, IPV6_V6ONLY), 1);
  EXPECT_TRUE(orvex::EnableIpv6PacketInfo(fd));
  EXPECT_EQ(orvex::SocketFamily(fd), AF_INET6);
  close(fd);
  // The number now names no open descriptor, so the family is unknown. Nothing may open a
  // descriptor between close and this call, since the system could hand out the same number again.
  EXPECT_EQ(orvex::SocketFamily(fd), AF_UNSPEC);
}

TEST(Ipv6SocketTest, BindAnyAndJoinErrorsNameTheEndpointAndGroup) {
  const int first = socket(AF_INET6, SOCK_DGRAM, 0);
  const int second = socket(AF_INET6, SOCK_DGRAM, 0);
  std::string error;
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. The second bind
  // must collide with it while the first socket is still open.
  ASSERT_TRUE(orvex::BindAny(first, AF_INET6, 0, error)) << error;
  sockaddr_in6 bound{};
  socklen_t length = sizeof(bound);
  getsockname(first, reinterpret_cast<sockaddr*>(&bound), &length);
  const unsigned short port = ntohs(bound.sin6_port);
  EXPECT_FALSE(orvex::BindAny(second, AF_INET6, port, error));
  EXPECT_EQ(error.rfind("bind [::]:" + std::to_string(port) + " failed: ", 0), 0u) << error;

  // A unicast address is no group: both kinds of join fail with their own text.
  EXPECT_FALSE(orvex::JoinIpv6Group(first, Addr("2001:db8::1"), 0, std::nullopt, error));
  EXPECT_EQ(error.rfind("MCAST_JOIN_GROUP 2001:db8::1 failed: ", 0), 0u) << error;
  EXPECT_FALSE(orvex::JoinIpv6Group(first, Addr("2001:db8::1"), 0, Addr("2001:db8::2"), error));
  EXPECT_EQ(error.rfind("MCAST_JOIN_SOURCE_GROUP 2001:db8::1 from 2001:db8::2 failed: ", 0), 0u) << error;
  // An IPv4 source makes an any-source join.
  EXPECT_FALSE(orvex::JoinIpv6Group(first, Addr("2001:db8::1"), 0, Addr("10.0.0.1"), error));
  EXPECT_EQ(error.rfind("MCAST_JOIN_GROUP ", 0), 0u) << error;
  close(first);
  close(second);
}

}  // namespace
