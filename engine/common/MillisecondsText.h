#pragma once

// Nanoseconds as a decimal count of milliseconds for log lines: "14103400.5"
// for 14,103,400,500,000 ns, never in exponent form however large, with the
// fraction exact (at most six digits, trailing zeros left out).

#include <cstdint>
#include <string>

namespace orvex {

std::string MillisecondsText(std::int64_t ns);

}  // namespace orvex
