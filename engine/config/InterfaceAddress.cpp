#include "config/InterfaceAddress.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace orvex {
namespace {

// Every address of the interface with this name, in listing order: those of
// its aliases too, and an alias's own when the name is the alias's label.
std::expected<std::vector<IpAddr>, InterfaceAddressErr> lookupInterface(const std::string& name) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::unexpected(InterfaceAddressErr::LookupFailed);
  std::vector<IpAddr> out;
  bool found = false;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_name || (name != it->ifa_name && name != InterfaceOfAddressLabel(it->ifa_name))) continue;
    found = true;
    if (!it->ifa_addr) continue;
    const int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    if (auto address = IpAddr::fromSockaddr(it->ifa_addr)) out.push_back(*address);
  }
  freeifaddrs(list);
  if (!found) return std::unexpected(InterfaceAddressErr::NoSuchInterface);
  return out;
}

}  // namespace

std::string_view InterfaceOfAddressLabel(std::string_view listed_name) {
  return listed_name.substr(0, listed_name.find(':'));
}

std::expected<InterfaceAddress::Classified, InterfaceAddressErr> InterfaceAddress::classify(
    std::string_view text) {
  auto v4 = Ipv4Addr::parse(text);
  if (v4) return Classified{true, *v4};
  if (v4.error() == Ipv4AddrErr::Empty) return std::unexpected(InterfaceAddressErr::Empty);
  if (v4.error() == Ipv4AddrErr::Ipv6NotSupported)
    return std::unexpected(InterfaceAddressErr::Ipv6NotSupported);
  if (text.find_first_not_of("0123456789.") == std::string_view::npos)
    return std::unexpected(InterfaceAddressErr::InvalidIpv4);
  if (text.size() > 15) return std::unexpected(InterfaceAddressErr::InvalidName);
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u == 127 || c == '/') return std::unexpected(InterfaceAddressErr::InvalidName);
  }
  return Classified{};
}

std::expected<InterfaceAddress, InterfaceAddressErr> InterfaceAddress::parse(
    std::string_view text) {
  auto kind = classify(text);
  if (!kind) return std::unexpected(kind.error());
  InterfaceAddress out;
  out.text_ = std::string(text);
  if (kind->isAddress) out.resolved_ = kind->address;
  return out;
}

InterfaceAddress InterfaceAddress::createUnresolved(std::string text) {
  InterfaceAddress out;
  out.text_ = std::move(text);
  return out;
}

std::expected<InterfaceAddress, InterfaceAddressErr> InterfaceAddress::createResolved(
    std::string text) {
  InterfaceAddress out = createUnresolved(std::move(text));
  auto result = out.resolve();
  if (!result) return std::unexpected(result.error());
  return out;
}

std::expected<Ipv4Addr, InterfaceAddressErr> InterfaceAddress::resolve() {
  auto kind = classify(text_);
  if (!kind) return std::unexpected(kind.error());
  if (kind->isAddress) {
    resolved_ = kind->address;
    return kind->address;
  }
  auto all = lookupInterface(text_);
  if (!all) return std::unexpected(all.error());
  for (const IpAddr& address : *all) {
    if (auto v4 = address.asIpv4()) {
      resolved_ = *v4;
      return *v4;
    }
  }
  return std::unexpected(InterfaceAddressErr::NoIpv4Address);
}

std::expected<std::vector<IpAddr>, InterfaceAddressErr> InterfaceAddress::resolveAll() const {
  auto kind = classify(text_);
  if (!kind) return std::unexpected(kind.error());
  if (kind->isAddress) return std::vector<IpAddr>{IpAddr(kind->address)};
  return lookupInterface(text_);
}

}  // namespace orvex
