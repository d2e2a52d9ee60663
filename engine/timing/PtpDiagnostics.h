#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "timing/PtpFault.h"

// The published result of one 10 s receive window: the fault class, the domains
// that carried PTPv2 traffic (ascending) and a one-line description.
struct PtpDiagnostics {
  PtpFault fault = PtpFault::kNone;
  std::vector<std::uint32_t> observed_domains;
  std::string detail;
};
