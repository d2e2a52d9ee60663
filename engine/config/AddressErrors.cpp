/*
 * Turns each parser's error code into a fixed phrase, with one switch per enum. The phrases are
 * literals, so the views returned stay valid for the whole run. A value outside its enum gets a
 * general phrase that the four functions share.
 */
#include "config/AddressErrors.h"

namespace orvex {
namespace {
constexpr std::string_view kInvalid = "is invalid";
}

std::string_view describeIpAddrErr(IpAddrErr err) {
  // There is no default case, so that a compiler that checks switches over enums can point out a
  // new code without a phrase.
  switch (err) {
    case IpAddrErr::Empty: return "is empty";
    case IpAddrErr::Invalid: return "is not a valid IPv4 or IPv6 address";
    case IpAddrErr::UnknownZone: return "has a zone that is not a network interface on this machine";
  }
  return kInvalid;
}

std::string_view describeIpv4AddrErr(Ipv4AddrErr err) {
  switch (err) {
    case Ipv4AddrErr::Empty: return "is empty";
    case Ipv4AddrErr::Invalid: return "is not a valid IPv4 address";
    case Ipv4AddrErr::Ipv6NotSupported: return "is an IPv6 address, which is not supported";
  }
  return kInvalid;
}

// The first four phrases speak of the text itself, the last three of this machine's interfaces, so
// the same text can get a different answer on another machine.
std::string_view describeInterfaceAddressErr(InterfaceAddressErr err) {
  switch (err) {
    case InterfaceAddressErr::Empty: return "is empty";
    case InterfaceAddressErr::InvalidIpv4: return "is not a valid IPv4 address";
    case InterfaceAddressErr::Ipv6NotSupported: return "is an IPv6 address, which is not supported";
    case InterfaceAddressErr::InvalidName:
      return "is neither an IPv4 address nor a valid network interface name";
    case InterfaceAddressErr::NoSuchInterface:
      return "is not the name of a network interface on this machine";
    case InterfaceAddressErr::NoIpv4Address: return "is a network interface with no IPv4 address";
    case InterfaceAddressErr::LookupFailed:
      return "could not be looked up, because listing the network interfaces failed";
  }
  return kInvalid;
}

std::string_view describeEndpointErr(EndpointErr err) {
  switch (err) {
    case EndpointErr::Empty: return "is empty";
    case EndpointErr::MissingPort: return "has no port after a ':'";
    case EndpointErr::BadPort: return "does not end in a port from 1 to 65535";
    case EndpointErr::BadHost: return "does not start with an IP address or hostname";
    // A bare IPv6 address leaves the port unclear: "fe80::1:5060" can be read as an address alone
    // or as "fe80::1" with port 5060.
    case EndpointErr::UnbracketedIpv6:
      return "has an IPv6 address without brackets; write it as [address]:port";
  }
  return kInvalid;
}

}  // namespace orvex
