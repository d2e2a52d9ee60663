#pragma once

// Whether the source of an mDNS query lies on the link the query came in on:
// a link-local address (169.254/16, fe80::/10), or an address inside a subnet
// of an address of the receiving interface. A responder answers only those,
// since a querier off the link would drop the answer and a query from afar
// is someone else's probe of this host. The interfaces' subnets are read from
// the host (getifaddrs) at most every two seconds; one object per responder
// thread, not shared.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

class MdnsUnicastShare;

class OnLinkSources {
 public:
  struct Subnet {
    unsigned interface_index = 0;
    int family = AF_UNSPEC;
    std::array<std::uint8_t, 16> address{};  // the first 4 bytes for IPv4
    unsigned prefix_bits = 0;
  };
  // interface_index 0 (unknown) accepts a subnet of any interface.
  bool OnLink(const sockaddr_storage& source, unsigned interface_index);

  static std::vector<Subnet> HostSubnets();
  // The interface a datagram read by recvmsg came in on, from its
  // IP_PKTINFO or IPV6_PKTINFO control message; 0 (unknown) without one.
  static unsigned ArrivalInterface(msghdr& message);
  // Reads one datagram of an IPv4 socket with IP_PKTINFO set into the
  // buffer: its length, with its sender in from, or -1 when the read failed
  // or the sender is not IPv4 or not on the link it came in on. A datagram
  // sent to the host's own address is passed on to the share's other
  // readers, when a share is given.
  long ReceiveOnLinkIpv4(int socket, std::uint8_t* buffer, std::size_t capacity, sockaddr_in& from,
                         MdnsUnicastShare* share = nullptr);

 private:
  std::vector<Subnet> subnets_;
  std::chrono::steady_clock::time_point read_at_{};
  bool read_ = false;
};
