#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/AddressErrors.h"
#include "config/IpAddr.h"
#include "config/Ipv4Addr.h"

namespace orvex {

// A network interface given by an IPv4 address or an interface name, resolved
// to its IPv4 address on demand.
class InterfaceAddress {
 public:
  // The IPv4 address, an interface name (no address), or an error Empty,
  // InvalidIpv4, Ipv6NotSupported or InvalidName.
  struct Classified {
    bool isAddress = false;  // false: an interface name
    Ipv4Addr address;
  };
  static std::expected<Classified, InterfaceAddressErr> classify(std::string_view text);

  // Checks the text; an IPv4 literal is resolved, a name is not looked up.
  static std::expected<InterfaceAddress, InterfaceAddressErr> parse(std::string_view text);
  static InterfaceAddress createUnresolved(std::string text);
  static std::expected<InterfaceAddress, InterfaceAddressErr> createResolved(std::string text);

  // The first IPv4 address of the interface (or the literal); kept on success.
  std::expected<Ipv4Addr, InterfaceAddressErr> resolve();
  // Every IPv4 and IPv6 address of the interface, in listing order.
  std::expected<std::vector<IpAddr>, InterfaceAddressErr> resolveAll() const;

  const std::string& text() const { return text_; }
  const std::optional<Ipv4Addr>& resolved() const { return resolved_; }

  friend bool operator==(const InterfaceAddress& a, const InterfaceAddress& b) {
    return a.text_ == b.text_;
  }

 private:
  std::string text_;
  std::optional<Ipv4Addr> resolved_;
};

// The interface that an entry of the system's address list (getifaddrs)
// belongs to. Linux names an IPv4 address by its label: the interface's name,
// or that name, a colon and a suffix for an alias ("eth0:1", as ifupdown and
// "ip addr add ... label" make). Interface names never hold a colon.
std::string_view InterfaceOfAddressLabel(std::string_view listed_name);

}  // namespace orvex
