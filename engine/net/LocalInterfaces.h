#pragma once

// The host's usable interfaces with their addresses, prefix lengths, default
// gateways and multicast capability, and the parsers of the Linux route tables
// that supply the gateways. Stateless: every call reads the system afresh.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

// One address of an interface.
struct LocalAddress {
  std::string address;    // dotted IPv4, or IPv6 without brackets
  int prefix_length = 0;  // 0 when the system reports no netmask

  friend bool operator==(const LocalAddress&, const LocalAddress&) = default;
};

struct LocalInterface {
  std::string name;
  std::uint32_t index = 0;  // 0 when the system reports none
  std::vector<LocalAddress> ipv4;
  std::vector<LocalAddress> ipv6;
  std::string ipv4_gateway;  // empty when none is known
  std::string ipv6_gateway;
  bool multicast = true;

  friend bool operator==(const LocalInterface&, const LocalInterface&) = default;
};

// Interface name to default gateway address text, per family.
struct DefaultGateways {
  std::map<std::string, std::string> ipv4;
  std::map<std::string, std::string> ipv6;
};

// The interfaces that are up, not loopback and have an address other than an
// unspecified or IPv6 link-local one, in the order of their first such address.
// Empty when the system list cannot be read.
std::vector<LocalInterface> ListLocalInterfaces();

// The default gateways from the kernel's route tables; empty maps where the
// tables are not available.
DefaultGateways ReadDefaultGateways();

// Interface name to IPv4 default gateway, from /proc/net/route text. Only
// default routes through a gateway count; the lowest metric wins per interface.
std::map<std::string, std::string> ParseProcNetRoute(std::string_view text);

// Interface name to IPv6 default gateway, from /proc/net/ipv6_route text.
std::map<std::string, std::string> ParseProcNetIpv6Route(std::string_view text);

// Leading one bits of a netmask in network order (a mask with holes counts
// only its leading run); 0 for length 0.
int PrefixLengthOfMask(const unsigned char* mask, std::size_t length);

// True when the interface flags carry IFF_MULTICAST.
bool MulticastCapableFromIfFlags(unsigned flags);
// For hosts that report adapter flags: true unless the no-multicast bit (0x10) is set.
bool MulticastCapableFromAdapterFlags(unsigned long flags);

}  // namespace orvex
