#include "config/InterfaceLookup.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/InterfaceAddress.h"

namespace orvex {
namespace {

struct Ipv4Entry {
  std::string name;
  std::uint32_t index = 0;
  in_addr address{};
  in_addr netmask{};
};

std::optional<Ipv4Entry> FindIpv4Entry(const std::string& text) {
  if (text.empty()) return std::nullopt;
  in_addr wanted{};
  if (inet_pton(AF_INET, text.c_str(), &wanted) != 1) return std::nullopt;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<Ipv4Entry> found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (address->sin_addr.s_addr != wanted.s_addr) continue;
    Ipv4Entry result;
    result.name = InterfaceOfAddressLabel(entry->ifa_name);  // the interface, not an alias's label
    result.index = if_nametoindex(result.name.c_str());
    result.address = address->sin_addr;
    if (entry->ifa_netmask != nullptr) {
      result.netmask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr;
    }
    found = result;
    break;
  }
  freeifaddrs(list);
  return found;
}

// The name of the interface holding the IPv6 address text, bare or in
// brackets (a zone after '%' is ignored); nothing when it is not an IPv6
// address or no interface holds it.
std::optional<std::string> InterfaceNameForIpv6(const std::string& text) {
  const auto parsed = IpAddr::parse(text);
  if (!parsed || !parsed->isV6()) return std::nullopt;
  in6_addr wanted{};
  std::memcpy(&wanted, parsed->bytes().data(), sizeof wanted);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family != AF_INET6) continue;
    const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
    if (std::memcmp(&address->sin6_addr, &wanted, sizeof wanted) != 0) continue;
    found = entry->ifa_name;
    break;
  }
  freeifaddrs(list);
  return found;
}

std::string DottedIpv4(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof(text));
  return text;
}

}  // namespace

std::vector<IpAddr> LocalInterfaceAddresses::RoutableIpv6() const {
  std::vector<IpAddr> routable;
  for (const IpAddr& address : addresses) {
    if (!address.isV6()) continue;
    if (address.isLinkLocal() || address.isLoopback() || address.isUnspecified() ||
        address.isMulticast()) {
      continue;
    }
    routable.push_back(address);
  }
  return routable;
}

bool isSpecificUnicastIpv4(const std::string& text) {
  in_addr address{};
  if (text.empty() || inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  const std::uint32_t host = ntohl(address.s_addr);
  if (host == 0) return false;
  if ((host & 0xF0000000u) == 0xE0000000u) return false;
  return true;
}

std::optional<LocalIpv4Interface> localIpv4Interface(const std::string& address) {
  const std::optional<Ipv4Entry> entry = FindIpv4Entry(address);
  if (!entry) return std::nullopt;
  LocalIpv4Interface result;
  result.name = entry->name;
  result.index = entry->index;
  result.address = address;
  const std::uint32_t mask = ntohl(entry->netmask.s_addr);
  int prefix = 0;
  while (prefix < 32 && (mask & (0x80000000u >> prefix)) != 0) ++prefix;
  result.prefix_length = prefix;
  in_addr network{};
  network.s_addr = entry->address.s_addr & entry->netmask.s_addr;
  result.subnet = DottedIpv4(network) + "/" + std::to_string(prefix);
  return result;
}

std::optional<std::string> interfaceNameForIpv4(const std::string& address) {
  const std::optional<Ipv4Entry> entry = FindIpv4Entry(address);
  if (!entry || entry->name.empty()) return std::nullopt;
  return entry->name;
}

std::string interfaceMacForIpv4(const std::string& address) {
  const std::optional<std::string> name = interfaceNameForIpv4(address);
  if (!name) return {};
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string mac;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET || entry->ifa_name == nullptr ||
        *name != entry->ifa_name)
      continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    if (link->sll_halen != 6) continue;
    char text[18] = {};
    std::snprintf(text, sizeof text, "%02x-%02x-%02x-%02x-%02x-%02x", link->sll_addr[0], link->sll_addr[1],
                  link->sll_addr[2], link->sll_addr[3], link->sll_addr[4], link->sll_addr[5]);
    mac = text;
    break;
  }
  freeifaddrs(list);
  return mac;
}

std::optional<LocalInterfaceAddresses> InterfaceAddressesFor(const std::string& interface) {
  if (interface.empty()) return std::nullopt;
  LocalInterfaceAddresses record;
  bool is_ipv4 = false;
  in_addr v4{};
  if (inet_pton(AF_INET, interface.c_str(), &v4) == 1) {
    is_ipv4 = true;
    const std::optional<LocalIpv4Interface> local = localIpv4Interface(DottedIpv4(v4));
    if (!local) return std::nullopt;
    record.name = local->name;
    record.index = local->index;
  } else {
    record.name = InterfaceNameForIpv6(interface).value_or(interface);
  }
  if (auto all = InterfaceAddress::createUnresolved(record.name).resolveAll()) {
    record.addresses = std::move(*all);
  }
  if (record.index == 0) {
    for (const IpAddr& address : record.addresses) {
      if (!address.isV4()) continue;
      if (auto local = localIpv4Interface(address.toString())) {
        record.index = local->index;
        break;
      }
    }
    if (record.index == 0) record.index = if_nametoindex(record.name.c_str());
  }
  if (record.addresses.empty() && is_ipv4) {
    if (auto parsed = IpAddr::parse(DottedIpv4(v4))) record.addresses.push_back(*parsed);
  }
  return record;
}

std::optional<Ipv6Interface> ResolveIpv6Interface(const std::string& interface,
                                                  const std::optional<IpAddr>& destination) {
  if (interface.empty()) return Ipv6Interface{};
  if (auto parsed = IpAddr::parse(interface); parsed && parsed->isV6()) {
    Ipv6Interface result;
    if (parsed->scopeId() != 0) {
      result.index = parsed->scopeId();
    } else if (auto record = InterfaceAddressesFor(interface)) {
      result.index = record->index;
    }
    result.source = parsed->isLinkLocal() ? ScopedDestination(*parsed, result.index) : *parsed;
    return result;
  }
  const std::optional<LocalInterfaceAddresses> record = InterfaceAddressesFor(interface);
  // A name no interface bears here (one that is gone, or not up yet) is no
  // interface: index 0 would let the system pick one, and the stream's audio
  // would leave by whichever network the routes favour.
  if (!record || record->index == 0) return std::nullopt;
  Ipv6Interface result;
  result.index = record->index;
  if (destination && destination->isV6() && destination->isLinkLocal()) {
    for (const IpAddr& address : record->addresses)
      if (address.isV6() && address.isLinkLocal()) {
        result.source = IpAddr::fromIpv6Bytes(address.bytes(), record->index);
        break;
      }
    return result;
  }
  const std::vector<IpAddr> routable = record->RoutableIpv6();
  if (!routable.empty()) result.source = routable.front();
  return result;
}

IpAddr ScopedDestination(const IpAddr& destination, std::uint32_t interface_index) {
  if (!destination.isV6() || !destination.isLinkLocal() || destination.scopeId() != 0 || interface_index == 0)
    return destination;
  return IpAddr::fromIpv6Bytes(destination.bytes(), interface_index);
}

bool IsIpv4BroadcastHere(const IpAddr& address) {
  if (!address.isV4() || address.isMulticast()) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage storage{};
  const unsigned length = address.toSockaddr(9, storage);
  const bool broadcast =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0 && errno == EACCES;
  ::close(fd);
  return broadcast;
}

}  // namespace orvex
