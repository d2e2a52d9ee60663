#pragma once

// Turns interface texts of stream definitions and settings (a name such as
// "eth0", or one of the interface's addresses) into the interface's name, index
// and addresses. Stateless: every call reads a fresh interface list.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/IpAddr.h"

namespace orvex {

// One IPv4 address of a local interface.
struct LocalIpv4Interface {
  std::string name;
  std::uint32_t index = 0;
  std::string address;
  int prefix_length = 0;
  std::string subnet;  // e.g. 192.168.10.0/24
};

// An interface with all its addresses, IPv4 and IPv6, in system order.
struct LocalInterfaceAddresses {
  std::string name;
  std::uint32_t index = 0;
  std::vector<IpAddr> addresses;

  // The IPv6 addresses that are not link-local, loopback, unspecified or multicast.
  std::vector<IpAddr> RoutableIpv6() const;
};

// What an IPv6 socket needs to reach a destination through an interface.
struct Ipv6Interface {
  std::uint32_t index = 0;  // 0: the system chooses
  std::optional<IpAddr> source;
};

// A dotted IPv4 address other than 0.0.0.0 and 224.0.0.0/4.
bool isSpecificUnicastIpv4(const std::string& text);
std::optional<LocalIpv4Interface> localIpv4Interface(const std::string& address);
std::optional<std::string> interfaceNameForIpv4(const std::string& address);
// The link-layer address of the interface holding that IPv4 address, as six
// lower-case hexadecimal pairs joined by "-" (the form of an SDP "localmac"
// clock and an NMOS port id); empty when no interface holds it or it has none.
std::string interfaceMacForIpv4(const std::string& address);
// Nothing for an empty text or an IPv4 address no interface holds; an IPv6
// address yields the interface holding it. An unknown name (or an IPv6 address
// no interface holds) still yields a record (index 0, maybe no addresses).
std::optional<LocalInterfaceAddresses> InterfaceAddressesFor(const std::string& interface);
// Nothing means the text designates no interface (a name no interface bears
// here among them: never index 0, the system's choice). The source is the
// interface's first routable IPv6 address; for a link-local destination
// (fe80::/10), which is reached only on its link, its first link-local
// address, with the interface's index as its scope. An interface given as an
// address is its own source (a link-local one scoped to its interface).
std::optional<Ipv6Interface> ResolveIpv6Interface(const std::string& interface,
                                                  const std::optional<IpAddr>& destination = std::nullopt);
// A link-local destination without a scope gets the interface's index as its
// scope (a socket cannot reach fe80::/10 without one); any other is as given.
IpAddr ScopedDestination(const IpAddr& destination, std::uint32_t interface_index);

// True when this host's routes make the IPv4 address a broadcast address
// (255.255.255.255, an interface's subnet broadcast, the loopback one): a
// datagram socket may send there only with SO_BROADCAST, which no stream
// sets, so every packet would be refused ("Permission denied"). The kernel
// is asked, through a datagram socket's connect, which looks up the route and
// sends nothing. Control threads only (a socket is opened).
bool IsIpv4BroadcastHere(const IpAddr& address);

}  // namespace orvex
