/*
 * Checks the listing of local interfaces from its parts up to the whole. Tables of literal text
 * drive the two route parsers, which reduce a kernel route table to one default gateway for each
 * interface, and further tables cover mask lengths and multicast flags. The full listing then runs
 * twice: on the machine itself, where only general rules can be checked, and in a network
 * namespace whose interfaces are set up beforehand, where exact results can be. The namespace test
 * has to finish its setup before it enters the namespace and lists.
 */
#include "net/LocalInterfaces.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/NetworkNamespace.h"
#include "config/IpAddr.h"
#include "support/NetHelpers.h"

namespace orvex {
// Readable failures.
void PrintTo(const LocalAddress& entry, std::ostream* out) {
  *out << entry.address << "/" << entry.prefix_length;
}
}  // namespace orvex

namespace {

using orvex::testing::Shell;

using Gateways = std::map<std::string, std::string>;

// Goes in front of the IPv4 cases because the parser drops the first line unread. Without it the
// first route of a case would be lost, as the case with a route on that line shows.
constexpr const char* kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// IPv4 addresses stand in the table as hexadecimal with the lowest byte first: 0101A8C0 is read
// from the right as C0.A8.01.01, which is 192.168.1.1. A line counts only if destination and mask
// are both zero, the gateway is not zero and the flags have both low bits, so 0003 passes while
// 0001 and 0002 do not. With metrics 100, 50 and 50 for eth0, the second line wins and the third,
// being equal, does not replace it.
TEST(ParseProcNetRouteTest, Table) {
  struct Case {
    const char* name;
    std::string text;
    // Interface name to gateway address; an interface without a usable default route has no entry.
    Gateways expected;
  } cases[] = {
      {"default route through a gateway",
       std::string(kRouteHeader) +
           "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
           "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       {{"eth0", "192.168.1.1"}}},
      {"header only", kRouteHeader, {}},
      {"the first line is a header even when it looks like a route",
       "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", {}},
      {"lowest metric wins, an equal later metric does not replace",
       std::string(kRouteHeader) +
           "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
           "eth0\t00000000\t0201A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n"
           "eth0\t00000000\t0301A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n"
           "eth1\t00000000\t01000A0A\t0003\t0\t0\t7\t00000000\t0\t0\t0\n",
       {{"eth0", "192.168.1.2"}, {"eth1", "10.10.0.1"}}},
      {"carriage returns, blank lines and lower-case hex",
       std::string("Iface\tDestination\r\n\r\n") +
           "wlan0\t00000000\t fe01a8c0\t0003\t0\t0\t0\t00000000\t0\t0\t0\r\n",
       {{"wlan0", "192.168.1.254"}}},
      {"not a default route, no gateway, flags without the gateway bit",
       std::string(kRouteHeader) +
           "eth0\t0001A8C0\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
           "eth1\t00000000\t0101A8C0\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
           "eth2\t00000000\t00000000\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
           "eth3\t00000000\t0101A8C0\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
           "eth4\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n",
       {}},
      {"malformed lines are skipped",
       std::string(kRouteHeader) +
           "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\n"                          // 7 fields
           "eth1\t00000000\t0101A8XX\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"       // bad hex
           "eth2\t00000000\t\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"               // field missing
           "eth3\t00000000\t10101010101A8C0A0\t0003\t0\t0\t0\t00000000\t0\t0\n" // 17 digits
           "eth4\t00000000\t0101A8C0\t0003\t0\t0\tbad\t00000000\t0\t0\t0\n",    // metric 0
       {{"eth4", "192.168.1.1"}}},
      {"the route table of a live host with trailing blanks",
       "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT    \n"
       "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0                \n",
       {{"eth0", "192.0.2.1"}}},
      {"empty text", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(orvex::ParseProcNetRoute(c.text), c.expected) << c.name;
}

// Builds one ipv6_route line: destination, prefix length, next hop, metric, flags, interface.
std::string Ipv6Line(const std::string& destination, const std::string& prefix,
                     const std::string& next_hop, const std::string& metric,
                     const std::string& flags, const std::string& interface) {
  // The literal fields are ones the cases do not vary. Fields are separated by runs of blanks, so
  // empty flags leave a line with nine fields instead of ten, which one malformed case relies on.
  return destination + " " + prefix + " 00000000000000000000000000000000 00 " + next_hop + " " +
         metric + " 00000001 00000000 " + flags + "     " + interface + "\n";
}

// Unlike the IPv4 table this one has no header, so the first line already counts, and addresses
// are written in reading order with no bytes to swap. The metric is hexadecimal: 0000000a is 10
// and loses to 00000009, and of the two lines with 9 the earlier one stays, giving fe80::1.
// Destination and prefix length must both be zero, and routes on "lo" are left out even when they
// otherwise qualify.
TEST(ParseProcNetIpv6RouteTest, Table) {
  const std::string zero(32, '0');
  const std::string gateway1 = "fd000000000000000000000000000001";
  const std::string gateway2 = "20010db8000000000000000000000002";
  const std::string linkLocal = "fe800000000000000000000000000001";
  struct Case {
    const char* name;
    std::string text;
    Gateways expected;
  } cases[] = {
      {"default route, no header skipped",
       Ipv6Line(zero, "00", gateway1, "00000400", "00000003", "eth0") +
           Ipv6Line("fd000000000000000000000000000000", "40", zero, "00000100", "00000001",
                    "eth0"),
       {{"eth0", "fd00::1"}}},
      {"next hop without scope, lowest hexadecimal metric wins",
       Ipv6Line(zero, "00", gateway1, "0000000a", "00000003", "eth0") +
           Ipv6Line(zero, "00", linkLocal, "00000009", "00000003", "eth0") +
           Ipv6Line(zero, "00", gateway2, "00000009", "00000003", "eth0"),
       {{"eth0", "fe80::1"}}},
      {"carriage returns and upper-case hex",
       "\r\n" + Ipv6Line(zero, "00", "20010DB8000000000000000000000002", "00000400", "00000003",
                         "eth1\r"),
       {{"eth1", "2001:db8::2"}}},
      {"loopback, no gateway, not default, flags without the gateway bit",
       Ipv6Line(zero, "00", gateway1, "00000400", "00000003", "lo") +
           Ipv6Line(zero, "00", zero, "ffffffff", "00200200", "eth1") +
           Ipv6Line(zero, "40", gateway1, "00000400", "00000003", "eth2") +
           Ipv6Line("20010db8000000000000000000000000", "00", gateway1, "00000400", "00000003",
                    "eth3") +
           Ipv6Line(zero, "00", gateway1, "00000400", "00000001", "eth4"),
       {}},
      {"malformed lines are skipped",
       Ipv6Line(zero.substr(1), "00", gateway1, "00000400", "00000003", "eth0") +  // 31 digits
           Ipv6Line(zero, "00", gateway1 + "0", "00000400", "00000003", "eth1") +  // 33 digits
           Ipv6Line(zero, "00", gateway1, "0000040g", "00000003", "eth2") +        // bad metric
           Ipv6Line(zero, "00", gateway1, "00000400", "", "eth3") +                 // 9 fields
           Ipv6Line(zero, "00", gateway2, "00000400", "00000003", "eth4"),
       {{"eth4", "2001:db8::2"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orvex::ParseProcNetIpv6Route(c.text), c.expected) << c.name;
  }
}

// The length is the run of one bits from the front, and counting ends at the first zero bit. For
// ff fe ff ff that is 8 + 7 = 15, whatever follows; seven full bytes and 0x80 give 56 + 1 = 57. An
// empty mask gives 0, and its data pointer may be null, so the length has to be checked before
// reading.
TEST(PrefixLengthOfMaskTest, Table) {
  struct Case {
    std::vector<unsigned char> mask;
    int prefix;
  } cases[] = {
      {{0xff, 0xff, 0xff, 0x00}, 24},
      {{0xff, 0xff, 0xff, 0xff}, 32},
      {{0x00, 0x00, 0x00, 0x00}, 0},
      {{0xff, 0x00, 0xff, 0x00}, 8},   // a hole: only the leading run counts
      {{0xff, 0xfe, 0xff, 0xff}, 15},
      {{0xff, 0xff, 0xfc, 0x00}, 22},
      {{}, 0},
      {std::vector<unsigned char>(16, 0xff), 128},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0}, 64},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0, 1}, 57},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orvex::PrefixLengthOfMask(c.mask.data(), c.mask.size()), c.prefix)
        << ::testing::PrintToString(c.mask);
  }
}

// The two kinds of flags have opposite senses. An interface flag must be set for multicast to
// work, whereas adapter bit 0x10 turns it off: no bits at all means capable, and so do all the
// bits around 0x10.
TEST(MulticastCapableTest, FromInterfaceAndAdapterFlags) {
  EXPECT_TRUE(orvex::MulticastCapableFromIfFlags(IFF_UP | IFF_MULTICAST));
  EXPECT_FALSE(orvex::MulticastCapableFromIfFlags(IFF_UP | IFF_BROADCAST));
  EXPECT_TRUE(orvex::MulticastCapableFromAdapterFlags(0));
  EXPECT_TRUE(orvex::MulticastCapableFromAdapterFlags(0x0f | 0x20));
  EXPECT_FALSE(orvex::MulticastCapableFromAdapterFlags(0x10));
}

// Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper, so the
// caller goes on with its next check.
void ExpectSaneAddresses(const std::vector<orvex::LocalAddress>& addresses, bool v4,
                         const std::string& name) {
  for (const orvex::LocalAddress& entry : addresses) {
    const auto parsed = orvex::IpAddr::parse(entry.address);
    // Has to stop here on failure, since the checks below dereference the parsed address.
    ASSERT_TRUE(parsed.has_value()) << name << " " << entry.address;
    EXPECT_EQ(parsed->isV4(), v4) << name << " " << entry.address;
    EXPECT_FALSE(parsed->isUnspecified()) << name;
    EXPECT_FALSE(parsed->isV6() && parsed->isLinkLocal()) << name << " " << entry.address;
    // Addresses are listed bare, without brackets or a zone.
    EXPECT_EQ(entry.address.find_first_of("[]%"), std::string::npos) << entry.address;
    EXPECT_GE(entry.prefix_length, 0);
    EXPECT_LE(entry.prefix_length, v4 ? 32 : 128);
  }
}

TEST(ListLocalInterfacesTest, ThisMachineWithoutLoopback) {
  const std::vector<orvex::LocalInterface> interfaces = orvex::ListLocalInterfaces();
  // Read separately from the listing, so the comparison below holds only if the default routes do
  // not change between the two reads.
  const orvex::DefaultGateways gateways = orvex::ReadDefaultGateways();
  std::set<std::string> names;
  for (const orvex::LocalInterface& interface : interfaces) {
    SCOPED_TRACE(interface.name);
    EXPECT_FALSE(interface.name.empty());
    EXPECT_NE(interface.name, "lo");
    // The second member of the result is false when the name was already in the set.
    EXPECT_TRUE(names.insert(interface.name).second) << "listed twice";
    EXPECT_EQ(interface.index, if_nametoindex(interface.name.c_str()));
    // An interface with no address left to show must not be listed; one family is enough.
    EXPECT_FALSE(interface.ipv4.empty() && interface.ipv6.empty());
    ExpectSaneAddresses(interface.ipv4, true, interface.name);
    ExpectSaneAddresses(interface.ipv6, false, interface.name);
    for (const auto& entry : interface.ipv4) EXPECT_NE(entry.address.rfind("127.", 0), 0u);
    for (const auto& entry : interface.ipv6) EXPECT_NE(entry.address, "::1");
    const auto v4 = gateways.ipv4.find(interface.name);
    // A missing gateway is reported as an empty string.
    EXPECT_EQ(interface.ipv4_gateway, v4 == gateways.ipv4.end() ? "" : v4->second);
    const auto v6 = gateways.ipv6.find(interface.name);
    EXPECT_EQ(interface.ipv6_gateway, v6 == gateways.ipv6.end() ? "" : v6->second);
  }
}

// A namespace of known interfaces: the veth end with two addresses per family
// (and a third under an alias's label, as ifupdown's "eth0:1" makes) and a
// default route, an interface that is down, and one whose only IPv6 address
// is link-local.
TEST(ListLocalInterfacesTest, KnownInterfacesInANamespace) {
  NetworkNamespacePair pair;
  // Not every machine or user may create namespaces, so the test is skipped there and does not
  // fail.
  if (!pair.Available()) GTEST_SKIP() << "Network namespaces: " << pair.WhyNot();
  // These commands act on the namespace from outside, so the test thread need not enter it until
  // the listing.
  const std::string ns = "ip -n " + pair.NameA() + " ";
  ASSERT_TRUE(Shell(ns + "route add default via " + NetworkNamespacePair::kB));
  ASSERT_TRUE(Shell(ns + "-6 route add default via " + std::string(NetworkNamespacePair::kBv6)));
  ASSERT_TRUE(Shell(ns + "addr add 10.234.0.1/16 dev " + NetworkNamespacePair::kLinkA + " label " +
                    NetworkNamespacePair::kLinkA + ":1"));
  // This interface gets an address but is never brought up, so its absence from the result shows
  // that an address alone is not enough.
  ASSERT_TRUE(Shell(ns + "link add orvDown type veth peer name orvDownPeer"));
  ASSERT_TRUE(Shell(ns + "addr add 10.232.0.1/16 dev orvDown"));
  ASSERT_TRUE(Shell(ns + "link add orvLink type veth peer name orvLinkPeer"));
  ASSERT_TRUE(Shell(ns + "addr add 169.254.7.7/16 dev orvLink"));
  // With nodad the address skips duplicate address detection and is usable at once, so it is its
  // link-local scope that keeps it out of the list.
  ASSERT_TRUE(Shell(ns + "addr add fe80::1/64 dev orvLink nodad"));
  // The peer end stays down, so this link has no carrier. It is listed all the same: being set up
  // is what counts.
  ASSERT_TRUE(Shell(ns + "link set orvLink multicast off up"));
  ASSERT_TRUE(pair.EnterA());
  const std::vector<orvex::LocalInterface> interfaces = orvex::ListLocalInterfaces();
  // Leaves before the checks, because a failed ASSERT returns at once and would skip a later call.
  pair.Leave();

  // Loopback, the down interface and the two peers without addresses are missing. The alias label
  // makes no third entry either: its address belongs to the interface itself.
  ASSERT_EQ(interfaces.size(), 2u);
  const orvex::LocalInterface& veth = interfaces[0];
  EXPECT_EQ(veth.name, NetworkNamespacePair::kLinkA);
  // Only tested for not being zero, as a lookup by name would no longer run inside the namespace.
  EXPECT_NE(veth.index, 0u);
  // The kernel lists each subnet's primary address before the secondaries,
  // and the newer IPv6 address first; the order is its own.
  std::vector<orvex::LocalAddress> ipv4 = veth.ipv4;
  // Sorted as text, not by number, so the expected list has to stand in text order as well; keep
  // that in mind when changing the address constants.
  std::sort(ipv4.begin(), ipv4.end(), [](const auto& a, const auto& b) { return a.address < b.address; });
  EXPECT_EQ(ipv4, (std::vector<orvex::LocalAddress>{{NetworkNamespacePair::kA1, 24},
                                                    {NetworkNamespacePair::kA2, 24},
                                                    {"10.234.0.1", 16}}));
  std::vector<orvex::LocalAddress> ipv6 = veth.ipv6;
  std::sort(ipv6.begin(), ipv6.end(),
            [](const auto& a, const auto& b) { return a.address < b.address; });
  EXPECT_EQ(ipv6, (std::vector<orvex::LocalAddress>{{NetworkNamespacePair::kA1v6, 64},
                                                    {NetworkNamespacePair::kA2v6, 64}}));
  EXPECT_EQ(veth.ipv4_gateway, NetworkNamespacePair::kB);
  EXPECT_EQ(veth.ipv6_gateway, NetworkNamespacePair::kBv6);
  EXPECT_TRUE(veth.multicast);

  const orvex::LocalInterface& linkLocal = interfaces[1];
  EXPECT_EQ(linkLocal.name, "orvLink");
  EXPECT_EQ(linkLocal.ipv4, (std::vector<orvex::LocalAddress>{{"169.254.7.7", 16}}));
  // Its one IPv6 address, fe80::1, is link-local and filtered out, and the IPv4 address alone
  // keeps the interface in the list.
  EXPECT_TRUE(linkLocal.ipv6.empty());
  EXPECT_EQ(linkLocal.ipv4_gateway, "");
  EXPECT_FALSE(linkLocal.multicast);
}

}  // namespace
