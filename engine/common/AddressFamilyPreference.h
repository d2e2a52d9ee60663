#pragma once

#include <cstdint>

namespace orvex {

// The engine's choice of address family. Settings text: "auto", "ipv4", "ipv6".
enum class AddressFamilyPreference : std::int32_t {
  Auto = 0,
  Ipv4 = 1,
  Ipv6 = 2,
};

}  // namespace orvex
