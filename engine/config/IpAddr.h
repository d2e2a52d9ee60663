#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/AddressErrors.h"
#include "config/Ipv4Addr.h"

struct sockaddr;
struct sockaddr_storage;

namespace orvex {

// An IPv4 or IPv6 address with its scope id. IPv4-mapped IPv6 addresses are
// always stored as IPv4 with scope 0.
class IpAddr {
 public:
  enum class Family : std::uint8_t { V4 = 4, V6 = 6 };

  IpAddr() = default;
  explicit IpAddr(Ipv4Addr v4);

  // An IPv4 or IPv6 literal; IPv6 optionally in brackets and with "%zone"
  // (decimal scope id or an interface name of this machine).
  static std::expected<IpAddr, IpAddrErr> parse(std::string_view text);
  // As parse, but an IPv6 zone naming an interface this machine does not
  // have (not yet, or no longer) is kept by its name, with scope 0, instead of
  // refused: a setting that names where to listen keeps the operator's text
  // and is not listened on until the interface is there (zoneMissing).
  static std::expected<IpAddr, IpAddrErr> parseKeepingZone(std::string_view text);
  static IpAddr fromIpv6Bytes(const std::array<std::uint8_t, 16>& bytes, std::uint32_t scopeId);
  static std::optional<IpAddr> fromSockaddr(const sockaddr* address);

  Family family() const { return family_; }
  bool isV4() const { return family_ == Family::V4; }
  bool isV6() const { return family_ == Family::V6; }
  // AF_INET or AF_INET6.
  int addressFamily() const;
  std::optional<Ipv4Addr> asIpv4() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  std::uint32_t scopeId() const { return scopeId_; }
  // The zone was given by the name of its interface ("fe80::1%eth0").
  bool zoneByName() const { return zoneByName_; }
  // The zone names an interface that was not there when the text was read.
  bool zoneMissing() const { return missingZone_[0] != '\0'; }
  // The address with its zone's interface looked up now: itself when its zone
  // is not missing, UnknownZone while the interface is still not there.
  std::expected<IpAddr, IpAddrErr> withZoneLookedUp() const;

  bool isMulticast() const;
  bool isLoopback() const;
  bool isLinkLocal() const;
  bool isUnspecified() const;

  // IPv6 in inet_ntop form plus "%scope" when the scope is not 0, or
  // "%name" when the zone is missing.
  std::string toString() const;
  // The same text as toString, written into `out` without allocating (for
  // packet threads); false, with `out` empty, when it does not fit.
  bool formatTo(char* out, std::size_t size) const;
  // The text a settings file and the settings API keep: toString(), but a
  // zone given by its interface's name is written by that name again, which a
  // reboot that numbers the interfaces anew does not make point elsewhere.
  // Looks the name up: not for packet threads.
  std::string toSettingText() const;
  // IPv6 in brackets, IPv4 as toString().
  std::string toUriHost() const;
  // Clears the storage and fills family, port (network order), address and
  // scope; returns the length of the filled socket address.
  unsigned toSockaddr(std::uint16_t port, sockaddr_storage& storage) const;

  // The same address and scope, however the zone was written.
  // Two missing zones are the same by their names.
  friend bool operator==(const IpAddr& a, const IpAddr& b) {
    return a.family_ == b.family_ && a.bytes_ == b.bytes_ && a.scopeId_ == b.scopeId_ &&
           a.missingZone_ == b.missingZone_;
  }
  friend std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b) {
    if (const auto order = a.family_ <=> b.family_; order != 0) return order;
    if (const auto order = a.bytes_ <=> b.bytes_; order != 0) return order;
    if (const auto order = a.scopeId_ <=> b.scopeId_; order != 0) return order;
    return a.missingZone_ <=> b.missingZone_;
  }

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> bytes_{};
  std::uint32_t scopeId_ = 0;
  bool zoneByName_ = false;
  // The name of a missing zone's interface, NUL-terminated; empty otherwise.
  // Room for more than an interface name's 15 bytes, so that a name too long
  // for any interface is kept (and never listened on) as well.
  std::array<char, 32> missingZone_{};

  static std::expected<IpAddr, IpAddrErr> parse(std::string_view text, bool keepMissingZone);
};

}  // namespace orvex
