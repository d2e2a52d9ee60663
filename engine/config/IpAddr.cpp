/*
 * Turns address text, raw bytes and socket addresses into one value and back. Parsing tries IPv4
 * first, then strips brackets, resolves the zone to a scope id and lets inet_pton judge the rest.
 * Text and socket input both end in fromIpv6Bytes for IPv6, so mapped addresses become IPv4 on
 * either path. A zone kept by name has scope 0 until withZoneLookedUp finds its interface.
 */
#include "config/IpAddr.h"

#include <cstdio>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "config/HostText.h"

namespace orvex {
namespace {

bool isV4Mapped(const std::array<std::uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

// A zone of decimal digits whose value fits in 32 bits.
std::optional<std::uint32_t> numericZone(std::string_view zone) {
  std::uint64_t value = 0;
  for (char c : zone) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the next multiplication cannot wrap 64 bits. 4294967295 passes;
    // 4294967296 is no number here and the caller then tries it as an interface name.
    if (value > 0xffffffffull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

IpAddr::IpAddr(Ipv4Addr v4) : family_(Family::V4) {
  const std::uint32_t v = v4.value();
  bytes_[0] = static_cast<std::uint8_t>(v >> 24);
  bytes_[1] = static_cast<std::uint8_t>(v >> 16);
  bytes_[2] = static_cast<std::uint8_t>(v >> 8);
  bytes_[3] = static_cast<std::uint8_t>(v);
}

std::expected<IpAddr, IpAddrErr> IpAddr::parse(std::string_view text) { return parse(text, false); }

std::expected<IpAddr, IpAddrErr> IpAddr::parseKeepingZone(std::string_view text) { return parse(text, true); }

std::expected<IpAddr, IpAddrErr> IpAddr::parse(std::string_view text, bool keepMissingZone) {
  if (text.empty()) return std::unexpected(IpAddrErr::Empty);
  if (auto v4 = Ipv4Addr::parse(text)) return IpAddr(*v4);
  const std::string_view bare = detail::stripBrackets(text);
  const std::size_t percent = bare.find('%');
  const std::string_view address = bare.substr(0, percent);
  if (!detail::isIpv6Charset(address)) return std::unexpected(IpAddrErr::Invalid);
  std::uint32_t scope = 0;
  bool byName = false;
  std::string_view missing;
  if (percent != std::string_view::npos) {
    const std::string_view zone = bare.substr(percent + 1);
    if (zone.empty()) return std::unexpected(IpAddrErr::UnknownZone);
    // Digits are taken as a scope id before any name lookup, so "%2" means index 2 without a check
    // that such an interface exists.
    if (auto numeric = numericZone(zone)) {
      scope = *numeric;
    } else {
      const std::string name(zone);
      scope = if_nametoindex(name.c_str());
      // A name the text cannot be kept by (longer than the room, or with a
      // NUL, a '%', a '/' or a space) is refused even when kept names are
      // asked for.
      const bool keepable = keepMissingZone && zone.size() < sizeof missingZone_ &&
                            zone.find_first_of(std::string_view("\0%/ ", 4)) == std::string_view::npos;
      if (scope == 0 && !keepable) return std::unexpected(IpAddrErr::UnknownZone);
      if (scope == 0) missing = zone;
      // Set for a missing zone too, so that once the interface is found toSettingText still writes
      // its name.
      byName = true;
    }
  }
  std::array<std::uint8_t, 16> bytes{};
  const std::string addressText(address);
  if (inet_pton(AF_INET6, addressText.c_str(), bytes.data()) != 1)
    return std::unexpected(IpAddrErr::Invalid);
  IpAddr out = fromIpv6Bytes(bytes, scope);
  // A mapped address came back as IPv4 with its scope dropped, so it must not take a zone name
  // either.
  out.zoneByName_ = out.isV6() && byName;
  // A kept name is shorter than the zeroed array, so the terminating NUL is already there.
  if (out.isV6() && !missing.empty()) std::memcpy(out.missingZone_.data(), missing.data(), missing.size());
  return out;
}

std::expected<IpAddr, IpAddrErr> IpAddr::withZoneLookedUp() const {
  if (!zoneMissing()) return *this;
  const unsigned index = if_nametoindex(missingZone_.data());
  if (index == 0) return std::unexpected(IpAddrErr::UnknownZone);
  IpAddr out = *this;
  out.scopeId_ = index;
  out.missingZone_ = {};
  return out;
}

IpAddr IpAddr::fromIpv6Bytes(const std::array<std::uint8_t, 16>& bytes, std::uint32_t scopeId) {
  if (isV4Mapped(bytes))
    return IpAddr(Ipv4Addr(bytes[12], bytes[13], bytes[14], bytes[15]));
  IpAddr out;
  out.family_ = Family::V6;
  out.bytes_ = bytes;
  out.scopeId_ = scopeId;
  return out;
}

std::optional<IpAddr> IpAddr::fromSockaddr(const sockaddr* address) {
  if (!address) return std::nullopt;
  if (address->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    // Ipv4Addr takes its number in host order, the socket address holds network order.
    return IpAddr(Ipv4Addr(ntohl(in.sin_addr.s_addr)));
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    return fromIpv6Bytes(bytes, in6.sin6_scope_id);
  }
  return std::nullopt;
}

int IpAddr::addressFamily() const { return isV4() ? AF_INET : AF_INET6; }

std::optional<Ipv4Addr> IpAddr::asIpv4() const {
  if (!isV4()) return std::nullopt;
  return Ipv4Addr(bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
}

bool IpAddr::isMulticast() const {
  // IPv4 multicast is 224 to 239 in the first byte, which all share the high bits 0xe0; IPv6
  // multicast starts with 0xff.
  return isV4() ? (bytes_[0] & 0xf0) == 0xe0 : bytes_[0] == 0xff;
}

bool IpAddr::isLoopback() const {
  if (isV4()) return bytes_[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes_[i] != 0) return false;
  return bytes_[15] == 1;
}

bool IpAddr::isLinkLocal() const {
  if (isV4()) return bytes_[0] == 169 && bytes_[1] == 254;
  // The prefix fe80::/10 fixes just the top two bits of the second byte, so fe80 to febf match.
  if (bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80) return true;
  // Multicast of link scope counts as well: the low four bits of the second byte are the scope, 2
  // in ff02::1.
  return bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 2;
}

bool IpAddr::isUnspecified() const {
  const int n = isV4() ? 4 : 16;
  for (int i = 0; i < n; ++i)
    if (bytes_[i] != 0) return false;
  return true;
}

std::string IpAddr::toString() const {
  // INET6_ADDRSTRLEN already counts the NUL; the 33 more bytes hold the '%' and a kept zone name
  // of up to 31 bytes.
  char buffer[INET6_ADDRSTRLEN + 33] = {};
  if (!formatTo(buffer, sizeof buffer)) return {};
  return buffer;
}

bool IpAddr::formatTo(char* out, std::size_t size) const {
  if (size == 0) return false;
  out[0] = '\0';
  const bool written = inet_ntop(isV4() ? AF_INET : AF_INET6, bytes_.data(), out, static_cast<socklen_t>(size));
  if (!written) {
    out[0] = '\0';
    return false;
  }
  if (!isV4() && (scopeId_ != 0 || zoneMissing())) {
    const std::size_t used = std::strlen(out);
    const int more = zoneMissing() ? std::snprintf(out + used, size - used, "%%%s", missingZone_.data())
                                   : std::snprintf(out + used, size - used, "%%%u", scopeId_);
    // snprintf returns the length it wanted without the NUL, so a result equal to the room left is
    // already cut. The whole text is dropped, as a clipped zone could name another interface.
    if (more < 0 || static_cast<std::size_t>(more) >= size - used) {
      out[0] = '\0';
      return false;
    }
  }
  return true;
}

std::string IpAddr::toSettingText() const {
  if (zoneMissing()) return toString();
  char name[IF_NAMESIZE] = {};
  // An interface that has gone since parsing has no name to look up, so the text falls back to the
  // numeric scope.
  if (!zoneByName_ || scopeId_ == 0 || if_indextoname(scopeId_, name) == nullptr) return toString();
  char address[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, bytes_.data(), address, sizeof address) == nullptr) return toString();
  return std::string(address) + "%" + name;
}

std::string IpAddr::toUriHost() const {
  if (isV4()) return toString();
  return "[" + toString() + "]";
}

unsigned IpAddr::toSockaddr(std::uint16_t port, sockaddr_storage& storage) const {
  std::memset(&storage, 0, sizeof storage);
  if (isV4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    // The bytes are already in network order and are copied as they are; the port alone needs
    // converting.
    std::memcpy(&in.sin_addr, bytes_.data(), 4);
    std::memcpy(&storage, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  in6.sin6_flowinfo = 0;
  std::memcpy(&in6.sin6_addr, bytes_.data(), 16);
  // A missing zone goes out as scope 0, since no lookup happens here; withZoneLookedUp has to come
  // before.
  in6.sin6_scope_id = scopeId_;
  std::memcpy(&storage, &in6, sizeof in6);
  return sizeof in6;
}

}  // namespace orvex
