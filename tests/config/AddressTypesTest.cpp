#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/Endpoint.h"
#include "config/HostText.h"
#include "config/InterfaceAddress.h"
#include "config/IpAddr.h"
#include "config/IpEndpoint.h"
#include "config/Ipv4Addr.h"

namespace orvex {
namespace {

struct Ipv4Case {
  const char* text;
  const char* printed;  // null: refused with err
  Ipv4AddrErr err;
};

TEST(Ipv4AddrTest, ParseTable) {
  const Ipv4Case cases[] = {
      {"10.1.2.3", "10.1.2.3", {}},
      {"0.0.0.0", "0.0.0.0", {}},
      {"255.255.255.255", "255.255.255.255", {}},
      {"", nullptr, Ipv4AddrErr::Empty},
      {"::1", nullptr, Ipv4AddrErr::Ipv6NotSupported},
      {"fe80::1%en0", nullptr, Ipv4AddrErr::Ipv6NotSupported},
      {"1.2.3.04", nullptr, Ipv4AddrErr::Invalid},
      {"1.2.3", nullptr, Ipv4AddrErr::Invalid},
      {"1.2.3.4.5", nullptr, Ipv4AddrErr::Invalid},
      {"01.2.3.4", nullptr, Ipv4AddrErr::Invalid},
      {"256.1.1.1", nullptr, Ipv4AddrErr::Invalid},
      {"1..3.4", nullptr, Ipv4AddrErr::Invalid},
      {"1.2.3.4 ", nullptr, Ipv4AddrErr::Invalid},
      {"1.2.3.1000", nullptr, Ipv4AddrErr::Invalid},
      {"core-a", nullptr, Ipv4AddrErr::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Ipv4Addr::parse(c.text);
    if (c.printed) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->toString(), c.printed);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.err);
    }
  }
  EXPECT_EQ(Ipv4Addr::parse("192.168.1.2")->value(), 0xc0a80102u);
}

struct IpCase {
  const char* text;
  const char* printed;  // null: refused with err
  IpAddrErr err;
  std::uint32_t scope;
};

TEST(IpAddrTest, ParseAndPrintTable) {
  const IpCase cases[] = {
      {"10.1.2.3", "10.1.2.3", {}, 0},
      {"::1", "::1", {}, 0},
      {"[::1]", "::1", {}, 0},
      {"fe80::1%4", "fe80::1%4", {}, 4},
      {"FE80:0:0:0:0:0:0:1", "fe80::1", {}, 0},
      {"fe80::1%lo", nullptr, {}, 0},  // checked below: scope is lo's index
      {"::ffff:192.168.1.1", "192.168.1.1", {}, 0},
      {"fe80::1%0004", "fe80::1%4", {}, 4},
      {"", nullptr, IpAddrErr::Empty, 0},
      {"[1.2.3.4]", nullptr, IpAddrErr::Invalid, 0},
      {"core-a", nullptr, IpAddrErr::Invalid, 0},
      {"1:2:3:4:5:6:7:8:9", nullptr, IpAddrErr::Invalid, 0},
      {"fe80::1%", nullptr, IpAddrErr::UnknownZone, 0},
      {"fe80::1%nosuchif0", nullptr, IpAddrErr::UnknownZone, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = IpAddr::parse(c.text);
    if (std::string(c.text) == "fe80::1%lo") {
      ASSERT_TRUE(r);
      EXPECT_NE(r->scopeId(), 0u);
      continue;
    }
    if (c.printed) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->toString(), c.printed);
      EXPECT_EQ(r->scopeId(), c.scope);
      // The text written in place, as packet threads take it, is the same;
      // a buffer one byte short holds nothing.
      char text[64];
      ASSERT_TRUE(r->formatTo(text, sizeof text));
      EXPECT_STREQ(text, c.printed);
      EXPECT_FALSE(r->formatTo(text, std::strlen(c.printed)));
      EXPECT_STREQ(text, "");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.err);
    }
  }
  EXPECT_TRUE(IpAddr::parse("::ffff:192.168.1.1")->isV4());
}

TEST(IpAddrTest, Classification) {
  auto ip = [](const char* t) { return *IpAddr::parse(t); };
  EXPECT_TRUE(ip("169.254.1.1").isLinkLocal());
  EXPECT_TRUE(ip("fe80::1").isLinkLocal());
  EXPECT_TRUE(ip("ff02::1").isLinkLocal());
  EXPECT_FALSE(ip("fe00::1").isLinkLocal());
  EXPECT_FALSE(ip("ff05::1").isLinkLocal());
  EXPECT_TRUE(ip("239.1.1.1").isMulticast());
  EXPECT_FALSE(ip("240.0.0.1").isMulticast());
  EXPECT_TRUE(ip("ff05::1").isMulticast());
  EXPECT_TRUE(ip("127.8.0.1").isLoopback());
  EXPECT_TRUE(ip("::1").isLoopback());
  EXPECT_FALSE(ip("::2").isLoopback());
  EXPECT_TRUE(ip("0.0.0.0").isUnspecified());
  EXPECT_TRUE(ip("::").isUnspecified());
  EXPECT_EQ(ip("::1").addressFamily(), AF_INET6);
  EXPECT_EQ(ip("1.2.3.4").addressFamily(), AF_INET);
  EXPECT_FALSE(ip("::1").asIpv4());
  EXPECT_EQ(ip("1.2.3.4").asIpv4()->toString(), "1.2.3.4");
}

TEST(IpAddrTest, SocketAddressRoundTrip) {
  sockaddr_storage storage;
  std::memset(&storage, 0xab, sizeof storage);
  const IpAddr v6 = *IpAddr::parse("fe80::1%4");
  EXPECT_EQ(v6.toSockaddr(5004, storage), sizeof(sockaddr_in6));
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  EXPECT_EQ(in6->sin6_family, AF_INET6);
  EXPECT_EQ(ntohs(in6->sin6_port), 5004);
  EXPECT_EQ(in6->sin6_scope_id, 4u);
  EXPECT_EQ(in6->sin6_flowinfo, 0u);
  auto back = IpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&storage));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->address, v6);
  EXPECT_EQ(back->toString(), "[fe80::1%4]:5004");

  const IpAddr v4 = *IpAddr::parse("10.0.0.7");
  EXPECT_EQ(v4.toSockaddr(80, storage), sizeof(sockaddr_in));
  auto v4back = IpEndpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&storage));
  ASSERT_TRUE(v4back);
  EXPECT_EQ(v4back->toString(), "10.0.0.7:80");

  // An IPv4-mapped socket address comes back as IPv4 without scope.
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_scope_id = 9;
  inet_pton(AF_INET6, "::ffff:10.1.1.1", &mapped.sin6_addr);
  auto m = IpAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&mapped));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->isV4());
  EXPECT_EQ(m->scopeId(), 0u);
  EXPECT_FALSE(IpAddr::fromSockaddr(nullptr));
  sockaddr unix_addr{};
  unix_addr.sa_family = AF_UNIX;
  EXPECT_FALSE(IpAddr::fromSockaddr(&unix_addr));
}

TEST(HostTextTest, FormatAndHostnames) {
  EXPECT_EQ(formatHostPort("::1", 443), "[::1]:443");
  EXPECT_EQ(formatHostPort("[::1]", 443), "[::1]:443");
  EXPECT_EQ(formatHostPort("core-a", 443), "core-a:443");
  EXPECT_TRUE(looksLikeIpv6Literal("[fe80::1%en0]"));
  EXPECT_TRUE(looksLikeIpv6Literal("::ffff:1.2.3.4"));
  EXPECT_FALSE(looksLikeIpv6Literal("core-a"));
  EXPECT_FALSE(looksLikeIpv6Literal("%en0"));
  EXPECT_FALSE(looksLikeIpv6Literal("127.0.0.1:5004"));  // a port after an IPv4 address
  EXPECT_FALSE(looksLikeIpv6Literal("[cafe:5004]"));
  EXPECT_TRUE(isValidHostname("core-a.local"));
  EXPECT_TRUE(isValidHostname(std::string(63, 'a')));
  const std::string longName = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                               std::string(63, 'c') + "." + std::string(62, 'd');
  EXPECT_EQ(longName.size(), 254u);
  EXPECT_FALSE(isValidHostname(longName));
  EXPECT_TRUE(isValidHostname(longName.substr(1)));
  for (const char* bad : {"", "-a.b", "a-.b", "a..b", "a.b.", ".a", "bad_host"}) {
    EXPECT_FALSE(isValidHostname(bad)) << bad;
  }
  EXPECT_FALSE(isValidHostname(std::string(64, 'a')));
}

struct EndpointCase {
  const char* text;
  const char* host;  // null: refused with err
  std::uint16_t port;
  EndpointErr err;
};

TEST(EndpointTest, ParseTable) {
  const EndpointCase cases[] = {
      {"core-a:7000", "core-a", 7000, {}},
      {"10.0.0.1:80", "10.0.0.1", 80, {}},
      {"[fe80::1%4]:7000", "fe80::1%4", 7000, {}},
      {"[fe80::1%lo]:7000", "fe80::1%lo", 7000, {}},
      {"[::1]:443", "::1", 443, {}},
      {"core-a:0080", "core-a", 80, {}},
      {"", nullptr, 0, EndpointErr::Empty},
      {"fe80::1:7000", nullptr, 0, EndpointErr::UnbracketedIpv6},
      {"core-a", nullptr, 0, EndpointErr::MissingPort},
      {"[::1]", nullptr, 0, EndpointErr::MissingPort},
      {"[::1]x80", nullptr, 0, EndpointErr::MissingPort},
      {"core-a:0", nullptr, 0, EndpointErr::BadPort},
      {"core-a:", nullptr, 0, EndpointErr::BadPort},
      {"core-a:70000", nullptr, 0, EndpointErr::BadPort},
      {"core-a:99999999999", nullptr, 0, EndpointErr::BadPort},
      {"core-a:8o", nullptr, 0, EndpointErr::BadPort},
      {"bad_host:7000", nullptr, 0, EndpointErr::BadHost},
      {"1.2.3:7000", nullptr, 0, EndpointErr::BadHost},
      {":7000", nullptr, 0, EndpointErr::BadHost},
      {"[10.0.0.1]:7000", nullptr, 0, EndpointErr::BadHost},
      {"[::ffff:10.0.0.1]:7000", nullptr, 0, EndpointErr::BadHost},
      {"[::1:7000", nullptr, 0, EndpointErr::BadHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Endpoint::parse(c.text);
    if (c.host) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->host(), c.host);
      EXPECT_EQ(r->port(), c.port);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.err);
    }
  }
  EXPECT_EQ(Endpoint::parse("[::1]:443")->toString(), "[::1]:443");
  EXPECT_EQ(Endpoint::parse("core-a:7000")->withPort(50151).toString(), "core-a:50151");
}

TEST(InterfaceAddressTest, ClassifyParseAndResolve) {
  auto name = InterfaceAddress::parse("en0");
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->resolved());
  auto literal = InterfaceAddress::parse("10.0.0.5");
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->resolved()->toString(), "10.0.0.5");
  EXPECT_EQ(InterfaceAddress::parse("10.0.0.256").error(), InterfaceAddressErr::InvalidIpv4);
  EXPECT_EQ(InterfaceAddress::parse("abcdefghijklmnop").error(), InterfaceAddressErr::InvalidName);
  EXPECT_EQ(InterfaceAddress::parse("a/b").error(), InterfaceAddressErr::InvalidName);
  EXPECT_EQ(InterfaceAddress::parse("a b").error(), InterfaceAddressErr::InvalidName);
  EXPECT_EQ(InterfaceAddress::parse("").error(), InterfaceAddressErr::Empty);
  EXPECT_EQ(InterfaceAddress::parse("::1").error(), InterfaceAddressErr::Ipv6NotSupported);

  auto missing = InterfaceAddress::createUnresolved("nosuchif0");
  EXPECT_EQ(missing.resolve().error(), InterfaceAddressErr::NoSuchInterface);
  EXPECT_EQ(InterfaceAddress::createResolved("nosuchif0").error(),
            InterfaceAddressErr::NoSuchInterface);

  // The loopback interface exists on every Linux host with 127.0.0.1.
  auto lo = InterfaceAddress::createResolved("lo");
  ASSERT_TRUE(lo) << describeInterfaceAddressErr(lo.error());
  EXPECT_EQ(lo->resolved()->toString(), "127.0.0.1");
  auto all = lo->resolveAll();
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->empty());
  auto one = InterfaceAddress::createUnresolved("10.1.1.1").resolveAll();
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
}

TEST(AddressErrorsTest, PhrasesAndUnknownNumbers) {
  EXPECT_EQ(describeEndpointErr(EndpointErr::UnbracketedIpv6),
            "has an IPv6 address without brackets; write it as [address]:port");
  EXPECT_EQ(describeIpAddrErr(static_cast<IpAddrErr>(9)), "is invalid");
  EXPECT_EQ(describeInterfaceAddressErr(InterfaceAddressErr::NoIpv4Address),
            "is a network interface with no IPv4 address");
  EXPECT_EQ(describeIpv4AddrErr(Ipv4AddrErr::Ipv6NotSupported),
            "is an IPv6 address, which is not supported");
}

}  // namespace
}  // namespace orvex
