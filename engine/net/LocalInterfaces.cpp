/*
 * Builds the interface list in two passes: the entries of getifaddrs are filtered and merged by
 * interface name, then the default gateways parsed from the Linux route tables are attached by
 * that same name. The parsers take text instead of paths, so they need no system files. An
 * unreadable table counts as empty and a route line with a malformed address or flags is skipped,
 * so trouble with gateways leaves a gateway blank but never loses an interface.
 */
#include "net/LocalInterfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

#include "config/InterfaceAddress.h"
#include "config/IpAddr.h"

namespace orvex {
namespace {

// The non-empty lines of the text, each without one trailing carriage return.
std::vector<std::string_view> Lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // On a last line without a newline, end is npos and substr takes all that remains.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Splits at runs of spaces and tabs, so the padding of the kernel's columns yields no empty
// fields. The fields are views into the line.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    // Trailing blanks leave end equal to at, and nothing is added.
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

bool IsHexDigits(std::string_view text) {
  for (char c : text) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

// A value of 1 to 16 hexadecimal digits.
std::optional<std::uint64_t> Hex64(std::string_view text) {
  // Sixteen digits fill 64 bits exactly, so the conversion below can neither overflow nor fail and
  // its result needs no check.
  if (text.empty() || text.size() > 16 || !IsHexDigits(text)) return std::nullopt;
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return value;
}

// Exactly 32 hexadecimal digits as 16 bytes.
std::optional<std::array<std::uint8_t, 16>> Hex128(std::string_view text) {
  if (text.size() != 32 || !IsHexDigits(text)) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  for (size_t i = 0; i < 16; ++i) {
    // Digits 2i and 2i+1 form byte i: text starting "fe80" gives 0xfe, then 0x80, which is already
    // network order.
    std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, bytes[i], 16);
  }
  return bytes;
}

// Keeps the gateway of the strictly lowest metric per interface.
struct Best {
  std::map<std::string, std::pair<std::uint64_t, std::string>> routes;
  void Offer(std::string_view name, std::uint64_t metric, std::string gateway) {
    // The gateway is copied here, not moved, so it is still intact for the replacement below. On
    // equal metrics the first route stays: offers of 100, 100 and 50 keep the first, then switch
    // to the third.
    auto [it, inserted] = routes.try_emplace(std::string(name), metric, gateway);
    if (!inserted && metric < it->second.first) it->second = {metric, std::move(gateway)};
  }
  std::map<std::string, std::string> Gateways() const {
    std::map<std::string, std::string> out;
    for (const auto& [name, route] : routes) out.emplace(name, route.second);
    return out;
  }
};

// Reads to the end of the stream instead of asking for a size, since files under /proc report 0. A
// file that cannot be opened gives an empty string, which the parsers turn into an empty map.
std::string ReadWholeFile(const char* path) {
  std::ifstream file(path);
  if (!file) return {};
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

std::map<std::string, std::string> ParseProcNetRoute(std::string_view text) {
  Best best;
  const std::vector<std::string_view> lines = Lines(text);
  // Starts at 1 because the first line holds the column titles.
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string_view> f = Fields(lines[i]);
    // Fields used: 0 interface, 1 destination, 2 gateway, 3 flags, 6 metric, 7 mask. Longer lines
    // are accepted and the extra columns ignored.
    if (f.size() < 8) continue;
    const auto destination = Hex64(f[1]);
    const auto gateway = Hex64(f[2]);
    const auto flags = Hex64(f[3]);
    const auto mask = Hex64(f[7]);
    if (!destination || !gateway || !flags || !mask) continue;
    std::uint64_t metric = 0;
    // The metric is decimal, unlike the hexadecimal address columns. An unreadable one becomes 0,
    // the most preferred value, instead of dropping the route.
    if (std::from_chars(f[6].data(), f[6].data() + f[6].size(), metric).ec != std::errc{}) {
      metric = 0;
    }
    // A default route has destination and mask 0. Flag bits 1 and 2 are RTF_UP and RTF_GATEWAY and
    // both must be set: 0003 passes, while 0001, a route without a gateway, does not.
    if (*destination != 0 || *mask != 0 || *gateway == 0 || (*flags & 3) != 3) continue;
    const std::uint64_t g = *gateway;
    // The kernel prints the address as a host integer, so on a little-endian host the first octet
    // is the lowest byte: 0101A8C0 becomes 192.168.1.1.
    const std::string dotted = std::to_string(g & 0xff) + "." + std::to_string((g >> 8) & 0xff) +
                               "." + std::to_string((g >> 16) & 0xff) + "." +
                               std::to_string((g >> 24) & 0xff);
    best.Offer(f[0], metric, dotted);
  }
  return best.Gateways();
}

std::map<std::string, std::string> ParseProcNetIpv6Route(std::string_view text) {
  Best best;
  // This table has no title line, so reading starts with the first line.
  for (std::string_view line : Lines(text)) {
    const std::vector<std::string_view> f = Fields(line);
    // Fields used: 0 destination, 1 prefix length, 4 next hop, 5 metric, 8 flags, 9 interface.
    // Here the metric is hexadecimal too, and a malformed one drops the line.
    if (f.size() < 10) continue;
    const auto destination = Hex128(f[0]);
    const auto prefix = Hex64(f[1]);
    const auto next_hop = Hex128(f[4]);
    const auto metric = Hex64(f[5]);
    const auto flags = Hex64(f[8]);
    if (!destination || !prefix || !next_hop || !metric || !flags) continue;
    const std::array<std::uint8_t, 16> zero{};
    if (*prefix != 0 || *destination != zero || *next_hop == zero || (*flags & 3) != 3) continue;
    if (f[9] == "lo") continue;
    best.Offer(f[9], *metric, IpAddr::fromIpv6Bytes(*next_hop, 0).toString());
  }
  return best.Gateways();
}

int PrefixLengthOfMask(const unsigned char* mask, std::size_t length) {
  int prefix = 0;
  for (std::size_t i = 0; i < length; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      if ((mask[i] & (1u << bit)) == 0) return prefix;
      ++prefix;
    }
  }
  return prefix;
}

bool MulticastCapableFromIfFlags(unsigned flags) { return (flags & IFF_MULTICAST) != 0; }

bool MulticastCapableFromAdapterFlags(unsigned long flags) { return (flags & 0x10) == 0; }

DefaultGateways ReadDefaultGateways() {
  DefaultGateways gateways;
#if defined(__linux__)
  gateways.ipv4 = ParseProcNetRoute(ReadWholeFile("/proc/net/route"));
  gateways.ipv6 = ParseProcNetIpv6Route(ReadWholeFile("/proc/net/ipv6_route"));
#endif
  return gateways;
}

std::vector<LocalInterface> ListLocalInterfaces() {
  std::vector<LocalInterface> interfaces;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return interfaces;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is checked before the
    // family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const int family = entry->ifa_addr->sa_family;
    // On Linux this also drops the AF_PACKET entries, which carry hardware addresses.
    if (family != AF_INET && family != AF_INET6) continue;
    const std::optional<IpAddr> address = IpAddr::fromSockaddr(entry->ifa_addr);
    if (!address || address->isUnspecified()) continue;
    if (address->isV6() && address->isLinkLocal()) continue;

    int prefix = 0;
    // The mask is read through the structure of the entry's own family, so a missing mask or one
    // of another family leaves the prefix at 0.
    if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == family) {
      if (family == AF_INET) {
        const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
        prefix = PrefixLengthOfMask(reinterpret_cast<const unsigned char*>(&mask->sin_addr), 4);
      } else {
        const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask);
        prefix = PrefixLengthOfMask(reinterpret_cast<const unsigned char*>(&mask->sin6_addr), 16);
      }
    }

    // An alias's addresses ("eth0:1") are its interface's.
    const std::string name(InterfaceOfAddressLabel(entry->ifa_name));
    // Looked up anew for each entry, because a push_back may move the vector's elements and leave
    // an older pointer dangling. The linear search also keeps the order of first appearance.
    LocalInterface* interface = nullptr;
    for (LocalInterface& known : interfaces) {
      if (known.name == name) {
        interface = &known;
        break;
      }
    }
    if (interface == nullptr) {
      LocalInterface added;
      added.name = name;
      added.index = if_nametoindex(name.c_str());
      // Index and multicast capability come from the first entry kept for a name; later entries
      // only add addresses.
      added.multicast = MulticastCapableFromIfFlags(entry->ifa_flags);
      interfaces.push_back(std::move(added));
      interface = &interfaces.back();
    }
    // An IPv4-mapped IPv6 address converts to IPv4 and is listed as one.
    (address->isV4() ? interface->ipv4 : interface->ipv6)
        .push_back({address->toString(), prefix});
  }
  // Names and addresses were copied into strings, so nothing in the result points into the freed
  // list.
  freeifaddrs(list);

  const DefaultGateways gateways = ReadDefaultGateways();
  for (LocalInterface& interface : interfaces) {
    if (auto it = gateways.ipv4.find(interface.name); it != gateways.ipv4.end()) {
      interface.ipv4_gateway = it->second;
    }
    if (auto it = gateways.ipv6.find(interface.name); it != gateways.ipv6.end()) {
      interface.ipv6_gateway = it->second;
    }
  }
  return interfaces;
}

}  // namespace orvex
