#pragma once

#include <cstdint>

// Why the PTP clock is not locked, as the diagnostics classify the last window
// of traffic. The numbering equals the gRPC enum PtpFault.
enum class PtpFault : std::uint8_t {
  kNone = 0,
  kNoTraffic = 1,
  kDomainMismatch = 2,
  kNoDelayResponse = 3,
  kTxFailing = 4,
  kSocketsDown = 5,
  kWrongVersion = 6,
};

// "none", "no_traffic", "domain_mismatch", "no_delay_response", "tx_failing",
// "sockets_down", "wrong_version"; values outside 1..6 give "none".
const char* ptp_fault_name(PtpFault fault);
