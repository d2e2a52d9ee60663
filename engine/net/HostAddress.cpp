/*
 * Parses the text as IPv4, then IPv6, and compares it with the system's interface list, taking
 * text that is neither as an interface name.
 */
#include "net/HostAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace orvex {

bool AddressIsOnThisHost(const std::string& text) {
  const std::string address = text.substr(0, text.find('/'));
  if (address.empty()) return false;
  in_addr v4{};
  in6_addr v6{};
  const bool is_v4 = ::inet_pton(AF_INET, address.c_str(), &v4) == 1;
  const bool is_v6 = !is_v4 && ::inet_pton(AF_INET6, address.c_str(), &v6) == 1;
  if (is_v4 && v4.s_addr == htonl(INADDR_ANY)) return false;
  if (is_v6 && IN6_IS_ADDR_UNSPECIFIED(&v6)) return false;
  ifaddrs* list = nullptr;
  // A failed listing reads as "not local".
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    // ifa_addr can be null, so it is tested before its family is read.
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) continue;
    const int family = entry->ifa_addr->sa_family;
    if (is_v4 && family == AF_INET) {
      found = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == v4.s_addr;
    } else if (is_v6 && family == AF_INET6) {
      // The scope id is not compared.
      found = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, &v6, sizeof v6) == 0;
    } else if (!is_v4 && !is_v6 && (family == AF_INET || family == AF_INET6)) {
      // A name matches only through an entry with an IPv4 or IPv6 address.
      found = address == entry->ifa_name;
    }
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace orvex
