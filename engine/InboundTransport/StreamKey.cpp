/*
 * Builds, orders and prints the map keys of receiving streams, holding an IPv4 address in network
 * byte order and the port in host order throughout.
 */
#include "InboundTransport/StreamKey.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "config/IpAddr.h"

std::strong_ordering operator<=>(const StreamKey& a, const StreamKey& b) {
  if (a.is_ipv6 != b.is_ipv6) return a.is_ipv6 ? std::strong_ordering::greater : std::strong_ordering::less;
  // Two IPv4 keys built here both have zero bytes, so as_uint64() decides: the port is in the high
  // half, and port 5004 sorts before 5006 whatever the addresses.
  if (a.ipv6_address == b.ipv6_address) {
    if (auto c = a.as_uint64() <=> b.as_uint64(); c != 0) return c;
    return std::strong_ordering::equal;
  }
  return a.ipv6_address <=> b.ipv6_address;
}

bool StreamKey::IsMulticast() const {
  if (is_ipv6) return ipv6_address[0] == 0xff;
  return (ntohl(ipv4_address) & 0xF0000000u) == 0xE0000000u;
}

std::string StreamKey::ToString() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (is_ipv6) {
    inet_ntop(AF_INET6, ipv6_address.data(), text, sizeof(text));
    return std::string("[") + text + "]:" + std::to_string(port);
  }
  in_addr address{};
  address.s_addr = ipv4_address;
  inet_ntop(AF_INET, &address, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(port);
}

StreamKey StreamKey::Ipv4(std::uint32_t in_addr_value, int port) {
  StreamKey key;
  key.ipv4_address = in_addr_value;
  key.port = port;
  return key;
}

StreamKey StreamKey::Ipv6(const std::array<std::uint8_t, 16>& address, int port) {
  StreamKey key;
  key.ipv6_address = address;
  key.port = port;
  key.is_ipv6 = true;
  return key;
}

StreamKey StreamKey::FromAddressText(const std::string& text, int port) {
  const auto address = orvex::IpAddr::parse(text);
  // "::" names any source as 0.0.0.0 does: the receivers look a stranger up
  // under the IPv4 key of 0 alone, whichever family it came from.
  if (!address || address->isUnspecified()) return Ipv4(0, port);
  if (const auto v4 = address->asIpv4()) return Ipv4(htonl(v4->value()), port);
  return Ipv6(address->bytes(), port);
}
