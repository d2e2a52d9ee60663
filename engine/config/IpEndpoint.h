#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "config/IpAddr.h"

namespace orvex {

// An address and a port (host order).
struct IpEndpoint {
  IpAddr address;
  std::uint16_t port = 0;

  // toUriHost() ":" port, e.g. [fe80::1%4]:5004.
  std::string toString() const;
  static std::optional<IpEndpoint> fromSockaddr(const sockaddr* address);

  friend auto operator<=>(const IpEndpoint&, const IpEndpoint&) = default;
};

}  // namespace orvex
