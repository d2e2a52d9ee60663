/*
 * Joins address and port into text such as "[2001:db8::1]:80", and reads both from a socket
 * address.
 */
#include "config/IpEndpoint.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace orvex {

std::string IpEndpoint::toString() const {
  return address.toUriHost() + ":" + std::to_string(port);
}

std::optional<IpEndpoint> IpEndpoint::fromSockaddr(const sockaddr* sa) {
  auto address = IpAddr::fromSockaddr(sa);
  if (!address) return std::nullopt;
  std::uint16_t port = 0;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    // IpAddr::fromSockaddr has already turned away null and other families, so the other branch is
    // IPv6.
    port = ntohs(in.sin_port);
  } else {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    port = ntohs(in6.sin6_port);
  }
  return IpEndpoint{*address, port};
}

}  // namespace orvex
