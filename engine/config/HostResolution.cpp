#include "config/HostResolution.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "config/IpEndpoint.h"
#include "config/ServiceUtils.h"
#include "common/NetworkPolicy.h"

namespace orvex {

bool HasNumericTopLabel(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  const auto dot = host.rfind('.');
  std::string_view label = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (label.empty()) return false;
  const bool hex = label.size() > 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X');
  if (hex) label.remove_prefix(2);
  return std::all_of(label.begin(), label.end(), [hex](char c) {
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
  });
}

std::vector<IpAddr> SystemHostLookup(const std::string& host, int family) {
  if (HasNumericTopLabel(host)) return {};
  addrinfo hints{};
  hints.ai_flags = 0;
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* result = nullptr;
  std::vector<IpAddr> addresses;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) return addresses;
  for (const addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
    const std::optional<IpAddr> address = IpAddr::fromSockaddr(entry->ai_addr);
    if (!address) continue;
    if (std::find(addresses.begin(), addresses.end(), *address) != addresses.end()) continue;
    addresses.push_back(*address);
  }
  freeaddrinfo(result);
  return addresses;
}

std::vector<IpAddr> OrderByPolicy(std::vector<IpAddr> addresses) {
  const NetworkPolicy& policy = NetworkPolicy::Instance();
  std::erase_if(addresses, [&](const IpAddr& a) { return !policy.AllowsFamily(a.addressFamily()); });
  std::stable_sort(addresses.begin(), addresses.end(), [&](const IpAddr& a, const IpAddr& b) {
    return policy.FamilyRank(a.addressFamily()) < policy.FamilyRank(b.addressFamily());
  });
  return addresses;
}

std::vector<IpAddr> ResolveHostAddresses(std::string_view host, const HostLookup& lookup) {
  if (host.empty()) return {};
  if (auto literal = IpAddr::parse(host)) return OrderByPolicy({*literal});
  if (!lookup) return {};
  return OrderByPolicy(lookup(std::string(host), NetworkPolicy::Instance().ResolveFamily()));
}

std::optional<IpAddr> ResolveHost(std::string_view host, const HostLookup& lookup) {
  std::vector<IpAddr> addresses = ResolveHostAddresses(host, lookup);
  if (addresses.empty()) return std::nullopt;
  return addresses.front();
}

bool IsIpLiteral(std::string_view text) { return IpAddr::parse(text).has_value(); }

bool IsLocalAddress(const IpAddr& address) {
  if (address.isUnspecified()) return true;
  const int fd = socket(address.addressFamily(), SOCK_DGRAM, 0);
  if (fd < 0) return true;
  sockaddr_storage storage{};
  const unsigned length = address.toSockaddr(0, storage);
  bool local = true;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0 && errno == EADDRNOTAVAIL) {
    local = false;
  }
  close(fd);
  return local;
}

std::string FormatSockaddr(const sockaddr* address) {
  const std::optional<IpEndpoint> endpoint = IpEndpoint::fromSockaddr(address);
  return endpoint ? endpoint->toString() : std::string();
}

bool AddressIsLocal(const std::string& address) {
  const auto parsed = IpAddr::parse(address.substr(0, address.find('/')));
  if (!parsed || parsed->isUnspecified()) return false;
  // Read from the interfaces, never from a trial bind: a bind says yes to any
  // IPv6 address where nonlocal binding is allowed (as beside keepalived), and
  // refuses a link-local one without a scope for another reason than absence.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || !(it->ifa_flags & IFF_UP)) continue;
    const auto own = IpAddr::fromSockaddr(it->ifa_addr);
    if (!own || own->isV4() != parsed->isV4() || own->bytes() != parsed->bytes()) continue;
    // The IPv4 loopback interface is not among the interfaces a peer reaches.
    if (own->isV4() && (it->ifa_flags & IFF_LOOPBACK)) continue;
    found = parsed->scopeId() == 0 || parsed->scopeId() == own->scopeId();
  }
  freeifaddrs(list);
  return found;
}

}  // namespace orvex
