#pragma once

// The key under which a receiving stream is registered with a transport: an
// address (which one is the receiver's rule; the UDP receiver uses the multicast
// group for multicast datagrams and the sender for unicast ones) and the local port.

#include <array>
#include <compare>
#include <cstdint>
#include <string>

struct StreamKey {
  std::uint32_t ipv4_address = 0;  // as held in an in_addr (network order); 0 in IPv6 keys
  std::int32_t port = 0;
  std::array<std::uint8_t, 16> ipv6_address{};  // all zero in IPv4 keys
  bool is_ipv6 = false;

  // Low 32 bits the IPv4 address as stored, high 32 bits the port.
  std::uint64_t as_uint64() const {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(port)) << 32) | ipv4_address;
  }
  bool IsMulticast() const;
  // IPv4 as "a.b.c.d:port", IPv6 as "[address]:port".
  std::string ToString() const;

  static StreamKey Ipv4(std::uint32_t in_addr_value, int port);
  static StreamKey Ipv6(const std::array<std::uint8_t, 16>& address, int port);
  // The key of an address literal (an IPv4-mapped IPv6 address counts as its
  // IPv4 address); the IPv4 key of 0 when the text is no address or the
  // any-address of either family.
  static StreamKey FromAddressText(const std::string& text, int port);

  friend bool operator==(const StreamKey&, const StreamKey&) = default;
  // IPv4 keys first; then by as_uint64() when the IPv6 bytes are equal, else by the bytes.
  friend std::strong_ordering operator<=>(const StreamKey& a, const StreamKey& b);
};
