/*
 * Converts clock identities between eight bytes, a 64-bit number and text, with byte 0 the most
 * significant.
 */
#include "common/PtpClockDomain.h"

#include <cstdio>

namespace orvex {

std::string ClockIdentityText(const std::uint8_t* b) {
  // Exact fit: 16 digits, 7 hyphens and the terminator.
  char text[24];
  std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X", b[0], b[1], b[2], b[3],
                b[4], b[5], b[6], b[7]);
  return text;
}

std::string ClockIdentityText(std::uint64_t identity) {
  std::uint8_t bytes[8];
  // The shift runs from 56 down to 0, undoing what ClockIdentityValue does.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(identity >> (56 - 8 * i));
  return ClockIdentityText(bytes);
}

std::uint64_t ClockIdentityValue(const std::uint8_t* identity_bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | identity_bytes[i];
  return value;
}

std::string PtpClockDomain::toString() const {
  return ClockIdentityText(identity) + ":" + std::to_string(domain);
}

}  // namespace orvex
