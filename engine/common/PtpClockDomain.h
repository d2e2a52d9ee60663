#pragma once

#include <cstdint>
#include <string>

namespace orvex {

// A PTP clock identity (the 8 identity bytes read as a big-endian number) and
// the domain it serves.
struct PtpClockDomain {
  std::uint64_t identity = 0;
  std::uint8_t domain = 0;

  // "00-1B-21-FF-FE-0A-0B-0C:0": the identity text, ':' and the domain.
  std::string toString() const;
  friend bool operator==(const PtpClockDomain&, const PtpClockDomain&) = default;
};

// The 8 identity bytes as two-digit upper-case hex separated by '-'.
std::string ClockIdentityText(const std::uint8_t* identity_bytes);
std::string ClockIdentityText(std::uint64_t identity);
// The 8 bytes read as a big-endian number.
std::uint64_t ClockIdentityValue(const std::uint8_t* identity_bytes);

}  // namespace orvex
