#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "config/AddressErrors.h"

namespace orvex {

// An IPv4 address in host order, first octet in the most significant byte.
class Ipv4Addr {
 public:
  constexpr Ipv4Addr() = default;
  constexpr explicit Ipv4Addr(std::uint32_t value) : value_(value) {}
  constexpr Ipv4Addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
      : value_((std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d) {}

  // Exactly four decimal fields 0-255, no leading zeros, nothing else.
  static std::expected<Ipv4Addr, Ipv4AddrErr> parse(std::string_view text);

  constexpr std::uint32_t value() const { return value_; }
  std::string toString() const;

  friend constexpr auto operator<=>(const Ipv4Addr&, const Ipv4Addr&) = default;

 private:
  std::uint32_t value_ = 0;
};

}  // namespace orvex
