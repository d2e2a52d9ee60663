#pragma once

// Error codes of the address and endpoint parsers. Each describe function gives
// a predicate phrase that callers write after the offending text.

#include <cstdint>
#include <string_view>

namespace orvex {

enum class IpAddrErr : std::uint8_t { Empty = 0, Invalid = 1, UnknownZone = 2 };

enum class Ipv4AddrErr : std::uint8_t { Empty = 0, Invalid = 1, Ipv6NotSupported = 2 };

enum class InterfaceAddressErr : std::uint8_t {
  Empty = 0,
  InvalidIpv4 = 1,
  Ipv6NotSupported = 2,
  InvalidName = 3,
  NoSuchInterface = 4,
  NoIpv4Address = 5,
  LookupFailed = 6,
};

enum class EndpointErr : std::uint8_t {
  Empty = 0,
  MissingPort = 1,
  BadPort = 2,
  BadHost = 3,
  UnbracketedIpv6 = 4,
};

std::string_view describeIpAddrErr(IpAddrErr err);
std::string_view describeIpv4AddrErr(Ipv4AddrErr err);
std::string_view describeInterfaceAddressErr(InterfaceAddressErr err);
std::string_view describeEndpointErr(EndpointErr err);

}  // namespace orvex
