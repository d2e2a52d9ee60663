#pragma once

// Which address family is tried first when a host has addresses of both
// (setting `address_family_preference` of section network: auto, ipv4, ipv6).

#include <cstdint>

namespace orvex {

enum class AddressFamilyPreference : std::uint8_t { Auto = 0, Ipv4 = 1, Ipv6 = 2 };

}  // namespace orvex
