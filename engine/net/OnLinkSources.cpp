/*
 * Tells whether a sender is on the receiving link by comparing its address with the subnets of the
 * host's interfaces. ReceiveOnLinkIpv4 runs the whole path: it reads a datagram, finds the arrival
 * interface, checks the sender, and only then shares the datagram with other readers. OnLink keeps
 * the subnet list in members without a lock, so each object must stay on one thread.
 */
#include "net/OnLinkSources.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>

#include "net/MdnsUnicastShare.h"

namespace {

// How long the interfaces' subnets are trusted before they are read again.
constexpr auto kRereadAfter = std::chrono::seconds(2);

unsigned PrefixBits(const std::uint8_t* mask, std::size_t bytes) {
  unsigned bits = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      if ((mask[i] >> bit & 1) == 0) return bits;
      ++bits;
    }
  }
  return bits;
}

bool SamePrefix(const std::uint8_t* a, const std::uint8_t* b, unsigned bits) {
  const unsigned whole = bits / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  const unsigned rest = bits % 8;
  // Needed for more than speed: with 128 bits, whole is 16, and the line below would read past the
  // end of the address.
  if (rest == 0) return true;
  const std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

std::vector<OnLinkSources::Subnet> OnLinkSources::HostSubnets() {
  std::vector<Subnet> subnets;
  ifaddrs* list = nullptr;
  // A failed read gives an empty list, with which OnLink accepts only link-local senders until its
  // next read.
  if (::getifaddrs(&list) != 0) return subnets;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null pointer here.
    if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr) continue;
    Subnet subnet;
    subnet.interface_index = ::if_nametoindex(entry->ifa_name);
    subnet.family = entry->ifa_addr->sa_family;
    if (subnet.family == AF_INET) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
      std::memcpy(subnet.address.data(), &address->sin_addr, 4);
      subnet.prefix_bits = PrefixBits(reinterpret_cast<const std::uint8_t*>(&mask->sin_addr), 4);
    } else if (subnet.family == AF_INET6) {
      const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask);
      std::memcpy(subnet.address.data(), &address->sin6_addr, 16);
      subnet.prefix_bits = PrefixBits(reinterpret_cast<const std::uint8_t*>(&mask->sin6_addr), 16);
    } else {
      continue;
    }
    subnets.push_back(subnet);
  }
  ::freeifaddrs(list);
  return subnets;
}

bool OnLinkSources::OnLink(const sockaddr_storage& source, unsigned interface_index) {
  std::array<std::uint8_t, 16> address{};
  const int family = source.ss_family;
  if (family == AF_INET) {
    std::memcpy(address.data(), &reinterpret_cast<const sockaddr_in*>(&source)->sin_addr, 4);
    if (address[0] == 169 && address[1] == 254) return true;
  } else if (family == AF_INET6) {
    std::memcpy(address.data(), &reinterpret_cast<const sockaddr_in6*>(&source)->sin6_addr, 16);
    // Only the top two bits of the second byte belong to the /10: 0xBF & 0xC0 is 0x80 and passes,
    // 0xC0 & 0xC0 is 0xC0 and does not.
    if (address[0] == 0xFE && (address[1] & 0xC0) == 0x80) return true;
  } else {
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  // The flag forces the first read: soon after boot the steady clock can be less than two seconds
  // past the zero read_at_ starts with.
  if (!read_ || now - read_at_ >= kRereadAfter) {
    subnets_ = HostSubnets();
    read_at_ = now;
    read_ = true;
  }
  for (const Subnet& subnet : subnets_) {
    if (subnet.family != family) continue;
    if (interface_index != 0 && subnet.interface_index != interface_index) continue;
    if (SamePrefix(subnet.address.data(), address.data(), subnet.prefix_bits)) return true;
  }
  return false;
}

unsigned OnLinkSources::ArrivalInterface(msghdr& message) {
  unsigned arrived_on = 0;
  for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr; item = CMSG_NXTHDR(&message, item)) {
    if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(item), sizeof info);
      arrived_on = static_cast<unsigned>(info.ipi_ifindex);
    } else if (item->cmsg_level == IPPROTO_IPV6 && item->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(item), sizeof info);
      arrived_on = info.ipi6_ifindex;
    }
  }
  return arrived_on;
}

long OnLinkSources::ReceiveOnLinkIpv4(int socket, std::uint8_t* buffer, std::size_t capacity, sockaddr_in& from,
                                      MdnsUnicastShare* share) {
  // Aligned because the CMSG macros read the buffer as cmsghdr, and sized for the one control
  // message expected, IP_PKTINFO.
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))];
  sockaddr_storage source{};
  iovec part{buffer, capacity};
  msghdr message{};
  message.msg_name = &source;
  message.msg_namelen = sizeof source;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(socket, &message, 0);
  // An empty datagram is no failure: n is 0 and goes through the same checks.
  if (n < 0 || source.ss_family != AF_INET) return -1;
  const unsigned arrived_on = ArrivalInterface(message);
  if (!OnLink(source, arrived_on)) return -1;
  // Comes after the link check, so other readers get no datagram from a sender this one refused.
  // SentToGroup keeps group datagrams out, which each reader receives from the kernel itself and
  // would otherwise see twice.
  if (share != nullptr && !MdnsUnicastShare::SentToGroup(message))
    share->Pass(buffer, static_cast<std::size_t>(n), source, message.msg_namelen, arrived_on);
  std::memcpy(&from, &source, sizeof from);
  return static_cast<long>(n);
}
