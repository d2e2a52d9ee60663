/*
 * Tests how a return route is judged and described, first on hand-filled results and then on real
 * lookups. The table tests pass ReturnRoute values straight to Problem and describeReturnRoute, so
 * they need no particular network. The other tests call checkReturnRoute, which fills the same
 * fields from the machine or from a network namespace built with ip commands. In the namespace
 * test the lookups run between EnterA and Leave, and their results are checked afterwards.
 */
#include "net/ReturnRoute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "config/InterfaceLookup.h"
#include "support/NetworkNamespace.h"
#include "support/NetHelpers.h"

namespace {

using orvex::testing::Shell;

using orvex::ReturnRoute;

// Stands for a lookup that was made, so rows for one that was not made start from a plain
// ReturnRoute instead. With the defaults, Route("eth0", "eth1") means no gateway, no note and an
// eth0 that can reach the peer.
ReturnRoute Route(std::string configured, std::string via, std::string gateway = {},
                  bool reaches = true, std::string note = {}) {
  ReturnRoute route;
  route.lookup_made = true;
  route.configured_interface = std::move(configured);
  route.route_interface = std::move(via);
  route.gateway = std::move(gateway);
  route.configured_reaches_peer = reaches;
  route.note = std::move(note);
  return route;
}

TEST(ReturnRouteTest, ProblemTable) {
  ReturnRoute no_lookup;
  no_lookup.note = "route lookup not supported on this platform";
  // Being pinned decides which fields count. Pinned, the verdict follows configured_reaches_peer:
  // eth0 against eth1 is no problem while eth0 reaches the peer, and eth0 against eth0 is one when
  // it does not. Not pinned, differing names are the problem, unless no interface is configured. A
  // lookup that was not made counts as no problem, while one that found no route does count as
  // one.
  struct Case {
    const char* name;
    ReturnRoute route;
    bool pinned;
    bool problem;
  } cases[] = {
      {"no lookup made", no_lookup, true, false},
      {"no route at all", Route("eth0", "", "", true, "Network is unreachable"), false, true},
      {"pinned, configured interface reaches the peer", Route("eth0", "eth1"), true, false},
      {"pinned, configured interface has no way there", Route("eth0", "eth0", "", false), true, true},
      {"no configured interface", Route("", "eth1"), false, false},
      {"same interface", Route("eth0", "eth0", "10.0.0.1"), false, false},
      {"other interface, not pinned", Route("eth0", "eth1", "10.1.0.1"), false, true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.route.Problem(c.pinned), c.problem) << c.name;
}

TEST(ReturnRouteTest, DescriptionTable) {
  ReturnRoute no_lookup;
  no_lookup.note = "not a unicast IPv4 peer";
  struct Case {
    ReturnRoute route;
    // An empty local address drops the "from ..." part of the sentence. Two rows have an empty
    // route interface: the one with a note reads as no route, the one without as an unknown
    // interface.
    const char* local;
    bool pinned;
    std::string text;
  } cases[] = {
      {no_lookup, "", false, "could not check the route to 10.0.0.9: not a unicast IPv4 peer"},
      {ReturnRoute{}, "", false, "could not check the route to 10.0.0.9"},
      {Route("", "", "", true, "Network is unreachable"), "10.0.0.2", false,
       "no route to 10.0.0.9 from 10.0.0.2: Network is unreachable"},
      {Route("", "eth0", "10.0.0.1"), "", false,
       "the OS routes traffic to 10.0.0.9 via eth0 (gateway 10.0.0.1)"},
      {Route("eth0", ""), "10.0.0.2", false,
       "the OS routes traffic to 10.0.0.9 from 10.0.0.2 via an unknown interface, the configured "
       "interface"},
      {Route("eth0", "eth0"), "10.0.0.2", true,
       "the OS routes traffic to 10.0.0.9 from 10.0.0.2 via eth0, the configured interface"},
      {Route("eth0", "eth1", "10.1.0.1", true), "10.0.0.2", true,
       "the OS routes traffic to 10.0.0.9 from 10.0.0.2 via eth1 (gateway 10.1.0.1), not the "
       "configured eth0; the socket is pinned to eth0, so it still sends there"},
      {Route("eth0", "eth1", "10.1.0.1", false), "10.0.0.2", true,
       "the OS routes traffic to 10.0.0.9 from 10.0.0.2 via eth1 (gateway 10.1.0.1), not the "
       "configured eth0; the socket is pinned to eth0, which has no gateway towards 10.0.0.9, so "
       "replies cannot get there. Add a route to 10.0.0.9 via eth0 (for example a default route "
       "with a higher metric) or a source-based rule (ip rule add from 10.0.0.2 table N)"},
      {Route("eth0", "eth1"), "10.0.0.2", false,
       "the OS routes traffic to 10.0.0.9 from 10.0.0.2 via eth1, not the configured eth0, so "
       "replies leave from the wrong interface and a firewall may drop them. Add a source-based "
       "rule (ip rule add from 10.0.0.2 table N) so traffic from 10.0.0.2 leaves via eth0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orvex::describeReturnRoute(c.route, "10.0.0.9", c.local, c.pinned), c.text);
  }
}

TEST(ReturnRouteTest, ChecksStopEarlyForPeersAndAddressesThatCannotBeChecked) {
  for (const char* peer : {"239.1.1.1", "0.0.0.0", "", "fd00::1", "host.example"}) {
    const ReturnRoute route = orvex::checkReturnRoute(peer, "");
    EXPECT_FALSE(route.lookup_made) << peer;
    EXPECT_EQ(route.note, "not a unicast IPv4 peer") << peer;
  }
  // This peer is a unicast address, so here it is the local address that ends the check, and the
  // note names it. The test counts on the machine not having 10.9.9.9.
  const ReturnRoute route = orvex::checkReturnRoute("192.0.2.77", "10.9.9.9");
  EXPECT_FALSE(route.lookup_made);
  EXPECT_EQ(route.note, "10.9.9.9 is not an address on this machine");
  EXPECT_FALSE(route.Problem(true));
}

TEST(ReturnRouteTest, LoopbackPeerIsRoutedByTheConfiguredInterface) {
  const ReturnRoute route = orvex::checkReturnRoute("127.0.0.1", "127.0.0.1");
  ASSERT_TRUE(route.lookup_made) << route.note;
  EXPECT_EQ(route.configured_interface, "lo");
  EXPECT_EQ(route.route_interface, "lo");
  EXPECT_EQ(route.gateway, "");
  EXPECT_TRUE(route.configured_reaches_peer);
  EXPECT_FALSE(route.Problem(true));
  EXPECT_FALSE(route.Problem(false));
}

// Namespace a has the veth end (10.231.0.0/24, a default route via b; one
// more address under an alias's label) and a second interface with
// 10.233.0.1/24 and no route beyond its subnet.
TEST(ReturnRouteTest, RoutesInANamespace) {
  NetworkNamespacePair pair;
  if (!pair.Available()) GTEST_SKIP() << "Network namespaces: " << pair.WhyNot();
  const std::string ns = "ip -n " + pair.NameA() + " ";
  ASSERT_TRUE(Shell(ns + "link add orvOther type veth peer name orvOtherPeer"));
  ASSERT_TRUE(Shell(ns + "addr add 10.233.0.1/24 dev orvOther"));
  ASSERT_TRUE(Shell(ns + "link set orvOther up"));
  ASSERT_TRUE(Shell(ns + "addr add 10.231.0.9/24 dev " + NetworkNamespacePair::kLinkA + " label " +
                    NetworkNamespacePair::kLinkA + ":1"));
  ASSERT_TRUE(pair.EnterA());
  const ReturnRoute unreachable = orvex::checkReturnRoute("10.99.0.1", NetworkNamespacePair::kA1);
  // Kept in a variable and asserted after Leave(), because a failing ASSERT returns at once and
  // would skip that call.
  const bool routed = Shell(ns + "route add default via " + NetworkNamespacePair::kB);
  const ReturnRoute direct = orvex::checkReturnRoute(NetworkNamespacePair::kB, NetworkNamespacePair::kA1);
  const ReturnRoute via_gateway = orvex::checkReturnRoute("10.99.0.1", NetworkNamespacePair::kA1);
  // The source address belongs to orvOther, but without a source-based rule the kernel takes the
  // default route on the other link.
  const ReturnRoute wrong = orvex::checkReturnRoute("10.99.0.1", "10.233.0.1");
  const ReturnRoute alias = orvex::checkReturnRoute("10.99.0.1", "10.231.0.9");
  const std::optional<orvex::LocalInterfaceAddresses> alias_interface = orvex::InterfaceAddressesFor("10.231.0.9");
  pair.Leave();
  ASSERT_TRUE(routed);

  // The lookup counts as made although it found nothing; the empty interface together with a note
  // tells "no route" from "not checked".
  EXPECT_TRUE(unreachable.lookup_made);
  EXPECT_EQ(unreachable.route_interface, "");
  EXPECT_FALSE(unreachable.note.empty());
  EXPECT_TRUE(unreachable.Problem(false));

  EXPECT_EQ(direct.configured_interface, NetworkNamespacePair::kLinkA);
  EXPECT_EQ(direct.route_interface, NetworkNamespacePair::kLinkA);
  EXPECT_EQ(direct.gateway, "");
  EXPECT_FALSE(direct.Problem(true));

  EXPECT_EQ(via_gateway.route_interface, NetworkNamespacePair::kLinkA);
  EXPECT_EQ(via_gateway.gateway, NetworkNamespacePair::kB);
  EXPECT_FALSE(via_gateway.Problem(false));

  EXPECT_EQ(wrong.configured_interface, "orvOther");
  EXPECT_EQ(wrong.route_interface, NetworkNamespacePair::kLinkA);
  EXPECT_FALSE(wrong.configured_reaches_peer);
  EXPECT_TRUE(wrong.Problem(false));
  // Pinning does not help here, since orvOther has no route of its own to 10.99.0.1.
  EXPECT_TRUE(wrong.Problem(true));

  // An alias's address is its interface's: replies leave by that interface.
  EXPECT_EQ(alias.configured_interface, NetworkNamespacePair::kLinkA);
  EXPECT_EQ(alias.route_interface, NetworkNamespacePair::kLinkA);
  EXPECT_TRUE(alias.configured_reaches_peer);
  EXPECT_FALSE(alias.Problem(false));
  EXPECT_FALSE(alias.Problem(true));
  ASSERT_TRUE(alias_interface.has_value());
  // The name is the link's own, without the ":1" of the label.
  EXPECT_EQ(alias_interface->name, NetworkNamespacePair::kLinkA);
  EXPECT_NE(std::find(alias_interface->addresses.begin(), alias_interface->addresses.end(),
                      *orvex::IpAddr::parse("10.231.0.9")),
            alias_interface->addresses.end());
}

}  // namespace
