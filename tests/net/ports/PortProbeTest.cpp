// Port probes of new stream definitions: the bind test itself, which legs bind
// locally, and the refusals of the receive and listening send definitions.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "config/RemoteAddressConfig.h"
#include "config/SystemConfig.h"
#include "common/NetworkPolicy.h"
#include "net/ports/PortProbe.h"
#include "net/ports/SocketManager.h"
#include "support/FakeReceiveStream.h"
#include "support/FreePort.h"
#include "support/HeldPort.h"

namespace port_probe_test {

using orvex::PortKind;

using orvex::testing::HeldPort;

RemoteAddressConfig Leg(int protocol, int port, int role = 0) {
  RemoteAddressConfig config;
  config.ip_address = "127.0.0.1";
  config.port = port;
  config.transport_protocol = protocol;
  config.tcp_role = role;
  return config;
}

TEST(PortProbe, BindsAndExplainsWhyNot) {
  const int port = orvex::testing::FreePort(SOCK_DGRAM);
  EXPECT_TRUE(orvex::ProbeLocalPort(static_cast<unsigned short>(port), PortKind::UDP, "").free);
  HeldPort held(port, SOCK_DGRAM);
  ASSERT_TRUE(held.held());
  const auto taken = orvex::ProbeLocalPort(static_cast<unsigned short>(port), PortKind::UDP, "");
  EXPECT_FALSE(taken.free);
  EXPECT_TRUE(taken.in_use);
  EXPECT_EQ(taken.reason, "0.0.0.0:" + std::to_string(port) + "/UDP is in use: Address already in use");

  const auto name = orvex::ProbeLocalPort(5004, PortKind::TCP, "host.example.test");
  EXPECT_FALSE(name.free);
  EXPECT_FALSE(name.in_use);
  EXPECT_EQ(name.reason, "'host.example.test' is not an IP address");
  // An address this machine does not have: another failure, not "in use".
  const auto foreign = orvex::ProbeLocalPort(5004, PortKind::TCP, "192.0.2.200");
  EXPECT_FALSE(foreign.in_use);
  EXPECT_EQ(foreign.reason.rfind("cannot bind 192.0.2.200:5004/TCP: ", 0), 0u) << foreign.reason;
  EXPECT_STREQ(orvex::PortKindName(PortKind::TCP), "TCP");
  EXPECT_STREQ(orvex::PortKindName(static_cast<PortKind>(7)), "UDP");
}

TEST(PortProbe, LocalBindsByProtocolAndRole) {
  struct Case {
    int protocol, role;
    std::optional<PortKind> inbound, outbound;
  };
  const Case cases[] = {
      {1, 0, PortKind::UDP, std::nullopt},          {4, 0, PortKind::UDP, std::nullopt},
      {2, 0, PortKind::TCP, std::nullopt},          {2, 1, std::nullopt, std::nullopt},
      {2, 2, PortKind::TCP, PortKind::TCP},         {3, 1, PortKind::TCP, std::nullopt},
      {3, 2, PortKind::TCP, PortKind::TCP},         {6, 2, PortKind::UDP, PortKind::UDP},
      {6, 1, std::nullopt, std::nullopt},           {5, 0, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orvex::LocalBindFor(Leg(c.protocol, 5004, c.role), true), c.inbound) << c.protocol << "/" << c.role;
    EXPECT_EQ(orvex::LocalBindFor(Leg(c.protocol, 5004, c.role), false), c.outbound) << c.protocol << "/" << c.role;
  }
}

TEST(PortProbe, DefinitionsAreRefusedOnlyForRealConflicts) {
  // A TCP receiver open in the registry refuses a UDP definition on its port.
  const int port = orvex::testing::FreePort(SOCK_STREAM);
  auto settings = *orvex::SystemConfig::inMemory(orvex::SystemConfigData{});
  auto& registry = orvex::SocketManager::Instance();
  const auto subscription =
      registry.Subscribe(Leg(2, port), StreamKey::Ipv4(inet_addr("127.0.0.1"), port),
                         std::make_shared<FakeReceiveStream>(), "", "", 8, settings, "PortProbeTest",
                         orvex::TrafficClass::Audio);
  ASSERT_TRUE(subscription);
  EXPECT_EQ(orvex::InboundPortInUse(Leg(1, port)), "port " + std::to_string(port) +
                                                        " already receives transport protocol 2 in this core; one "
                                                        "port can only have one transport type");
  // The same protocol shares the port without a probe.
  EXPECT_EQ(orvex::InboundPortInUse(Leg(2, port)), "");
  registry.Unsubscribe(*subscription);

  const int held_port = orvex::testing::FreePort(SOCK_STREAM);
  HeldPort held(held_port, SOCK_STREAM);
  ASSERT_TRUE(held.held());
  EXPECT_NE(orvex::InboundPortInUse(Leg(2, held_port)).find("/TCP is in use"), std::string::npos);
  // A connecting TCP receiver binds nothing; a TCP sender listens only in listen role.
  EXPECT_EQ(orvex::InboundPortInUse(Leg(2, held_port, 1)), "");
  EXPECT_EQ(orvex::OutboundListenPortInUse(Leg(2, held_port, 1)), "");
  EXPECT_NE(orvex::OutboundListenPortInUse(Leg(2, held_port, 2)).find("is in use"), std::string::npos);
  EXPECT_EQ(orvex::InboundPortInUse(Leg(1, 0)), "");
  EXPECT_EQ(orvex::OutboundListenPortInUse(Leg(2, 70000, 2)), "");
}


// A receiver of a multicast group shares its port with the other receivers of
// this host that allow it, as its own socket does; a port held without reuse,
// or a unicast port however it is held, is refused.
TEST(PortProbe, AMulticastReceiverSharesItsPortWithReceiversThatAllowIt) {
  struct Case {
    const char* name;
    const char* address;
    int protocol;
    bool held_with_reuse;
    bool refused;
  };
  const Case cases[] = {
      {"group, held with reuse", "239.69.1.20", 1, true, false},
      {"group, held without reuse", "239.69.1.20", 1, false, true},
      {"unicast, held with reuse", "127.0.0.1", 1, true, true},
      {"DTLS on a group, held with reuse", "239.69.1.20", 4, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = orvex::testing::FreePort(SOCK_DGRAM);
    HeldPort held(port, SOCK_DGRAM, AF_INET, c.held_with_reuse);
    ASSERT_TRUE(held.held());
    RemoteAddressConfig leg = Leg(c.protocol, port);
    leg.ip_address = c.address;
    const std::string refusal = orvex::InboundPortInUse(leg);
    if (c.refused)
      EXPECT_EQ(refusal, "0.0.0.0:" + std::to_string(port) + "/UDP is in use: Address already in use");
    else
      EXPECT_EQ(refusal, "");
  }
}


// The wildcard probe covers the families the listeners bind: IPv4 always,
// IPv6 too when IPv6 was on at start. A port held on IPv6 alone is free for an
// IPv4-only engine and in use, named by the IPv6 wildcard, for a dual-stack
// one; an explicit IPv4 address is probed on that address alone.
TEST(PortProbe, TheWildcardCoversTheFamiliesTheListenersBind) {
  auto& policy = orvex::NetworkPolicy::Instance();
  const bool ipv6_before = policy.ipv6_at_start();
  const auto preference_before = policy.preference();
  struct Case {
    const char* name;
    bool ipv6_at_start;
    int held_family;  // AF_UNSPEC: nothing held
    PortKind kind;
    const char* address;
    const char* in_use_label;  // empty: free
  };
  const Case cases[] = {
      {"IPv4 only, held on IPv6", false, AF_INET6, PortKind::UDP, "", ""},
      {"dual stack, held on IPv6, UDP", true, AF_INET6, PortKind::UDP, "", "[::]"},
      {"dual stack, held on IPv6, TCP", true, AF_INET6, PortKind::TCP, "", "[::]"},
      {"dual stack, held on IPv4", true, AF_INET, PortKind::UDP, "", "0.0.0.0"},
      {"dual stack, nothing held", true, AF_UNSPEC, PortKind::TCP, "", ""},
      {"dual stack, held on IPv6, IPv4 address asked", true, AF_INET6, PortKind::UDP, "0.0.0.0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    policy.Initialize(c.ipv6_at_start, preference_before);
    const int type = c.kind == PortKind::TCP ? SOCK_STREAM : SOCK_DGRAM;
    const int port = orvex::testing::FreePort(type);
    std::optional<HeldPort> held;
    if (c.held_family != AF_UNSPEC) {
      held.emplace(port, type, c.held_family);
      if (!held->held()) GTEST_SKIP() << "this machine cannot bind the port on family " << c.held_family;
    }
    const auto probe = orvex::ProbeLocalPort(static_cast<unsigned short>(port), c.kind, c.address);
    const std::string label = std::string(c.in_use_label);
    EXPECT_EQ(probe.free, label.empty()) << probe.reason;
    EXPECT_EQ(probe.in_use, !label.empty()) << probe.reason;
    if (!label.empty()) {
      EXPECT_EQ(probe.reason, label + ":" + std::to_string(port) + "/" + orvex::PortKindName(c.kind) +
                                  " is in use: Address already in use");
    }
    // The stream definitions judge by the same probe.
    if (c.held_family == AF_INET6 && c.address[0] == '\0') {
      const int protocol = c.kind == PortKind::TCP ? 2 : 6;
      EXPECT_EQ(orvex::OutboundListenPortInUse(Leg(protocol, port, 2)), probe.reason);
      EXPECT_EQ(orvex::InboundPortInUse(Leg(protocol, port, 2)), probe.reason);
    }
  }
  policy.Initialize(ipv6_before, preference_before);
}

}  // namespace port_probe_test
