/*
 * Splits the count into whole milliseconds and a remainder with integer arithmetic alone, so
 * nothing is rounded.
 */
#include "common/MillisecondsText.h"

namespace orvex {

std::string MillisecondsText(std::int64_t ns) {
  // Unsigned magnitude, so that the smallest int64 has one too.
  const bool negative = ns < 0;
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string text = negative ? "-" : "";
  text += std::to_string(magnitude / 1'000'000);
  std::uint64_t fraction = magnitude % 1'000'000;
  if (fraction != 0) {
    std::string digits = std::to_string(fraction);
    // Leading zeros keep the place value: 1,050,000 ns leaves 50000, padded to 050000 and trimmed
    // to 05, giving "1.05".
    digits.insert(0, 6 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text;
}

}  // namespace orvex
